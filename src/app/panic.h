#pragma once
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::app {

// An internal fault raised on purpose: a broken invariant. Carries where it was raised.
class Panic : public std::logic_error {
public:
    explicit Panic(const std::string& what, std::source_location loc = std::source_location::current())
        : std::logic_error(what), where(loc) {}
    std::source_location where;
};

[[noreturn]] void panic(const std::string& message, std::source_location loc = std::source_location::current());

// The current thread's call stack, one frame per line.
std::string capture_backtrace(int skip = 1);

// Writes the PANIC line: "panicked at FILE:LINE:COL:\nMESSAGE\nBACKTRACE".
void log_panic(std::string_view location, std::string_view message);

// The PANIC line for the exception being handled (call inside a catch block).
void log_current_exception(std::source_location loc = std::source_location::current());

// Installs the terminate handler and the fatal-signal handlers that log PANIC lines and end
// the process with exit code 101.
void install_panic_hook();

// Runs fn; an exception that escapes it is logged as a panic instead of ending the process.
// For the entry of every thread the program starts.
void run_guarded(const std::function<void()>& fn);

}  // namespace orvel::app
