/*
 * Turns internal faults into PANIC log entries with a call stack. Exceptions arrive through
 * run_guarded, which lets its caller go on, or through the terminate handler, which ends the
 * process; fatal signals end it too. All of them pass through log_panic.
 */
#include "app/panic.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/log.h"

namespace orvel::app {

namespace {

std::string demangle_frame(const char* sym) {
    // "binary(mangled+0x1f) [0xaddr]"
    std::string s(sym);
    auto open = s.find('(');
    auto plus = s.find('+', open == std::string::npos ? 0 : open);
    // "app(_Z3foov+0x1f) [0x1]" becomes "app(foo()+0x1f) [0x1]". A frame without a symbol name,
    // such as "app(+0x1f)", or with a name that does not demangle stays as it is.
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
    std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !dem) return s;
    std::string out = s.substr(0, open + 1) + dem + s.substr(plus);
    std::free(dem);
    return out;
}

std::string location_text(const std::source_location& loc) {
    return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

}  // namespace

void panic(const std::string& message, std::source_location loc) { throw Panic(message, loc); }

std::string capture_backtrace(int skip) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** syms = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = skip; i < n; ++i) {
        // Frames are numbered from 0 after the skipped ones. If the symbol lookup fails, each
        // frame shows "?".
        out += fmt::format("{:>3}: {}", i - skip, syms ? demangle_frame(syms[i]) : std::string("?"));
        if (i + 1 < n) out.push_back('\n');
    }
    std::free(syms);
    return out;
}

void log_panic(std::string_view location, std::string_view message) {
    std::string text = fmt::format("panicked at {}", location);
    if (!message.empty()) text += fmt::format(":\n{}", message);
    // The two skipped frames are meant for capture_backtrace and this function, so the list starts
    // at the caller.
    text += "\n" + capture_backtrace(2);
    log_line("PANIC", text);
}

void log_current_exception(std::source_location loc) {
    std::string where = location_text(loc);
    try {
        // Rethrows the exception being handled to learn its type; with none, this would itself
        // terminate. Panic must be caught before std::exception, its base, or the place where it
        // was raised would be lost. Other exceptions are logged with the location of the call to
        // this function.
        throw;
    } catch (const Panic& p) {
        log_panic(location_text(p.where), p.what());
    } catch (const std::exception& e) {
        log_panic(where, e.what());
    } catch (...) {
        log_panic(where, "unknown exception");
    }
}

namespace {

[[noreturn]] void on_terminate() {
    if (std::current_exception()) {
        log_current_exception();
    } else {
        log_panic("std::terminate", "terminate called without an active exception");
    }
    std::fputs("Orvel Reader panicked; see the log for details\n", stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, so pending standard
    // output is written out here.
    std::fflush(stdout);
    std::_Exit(101);
}

[[maybe_unused]] void on_fatal_signal(int sig) {
    // Best effort: the log writer is not async-signal-safe, but the process is ending anyway.
    log_panic("signal handler", fmt::format("fatal signal {} ({})", sig, strsignal(sig)));
    std::_Exit(101);
}

}  // namespace

void install_panic_hook() {
    std::set_terminate(on_terminate);
#if !defined(__SANITIZE_ADDRESS__)
    // Left out under AddressSanitizer, so that these handlers do not replace its own.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fatal_signal);
#endif
}

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        log_current_exception();
    }
}

}  // namespace orvel::app
