#pragma once
// Commands called as the interface calls them, and the events they send.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"

namespace orvel::test {

// Runs a command on the calling thread; an answer written as text comes back as a value.
app::CommandResult call(core::Core& core, std::string_view name, const nlohmann::json& args = nlohmann::json::object());

// Runs a command that must succeed; answers its value.
nlohmann::ordered_json call_ok(core::Core& core, std::string_view name,
                               const nlohmann::json& args = nlohmann::json::object());

// The same, with the keys sorted, for comparing with plain json values.
nlohmann::json call_json(core::Core& core, std::string_view name,
                         const nlohmann::json& args = nlohmann::json::object());

// Runs a command that must fail; answers its error text.
std::string call_err(core::Core& core, std::string_view name, const nlohmann::json& args = nlohmann::json::object());

// The keys of an answer's object, in the order the handler wrote them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& answer);

// Counts the events of one name (and, when given, one payload) while alive.
class EventCounter {
public:
    explicit EventCounter(std::string name, std::optional<std::string> payload = std::nullopt);
    ~EventCounter();
    EventCounter(const EventCounter&) = delete;
    EventCounter& operator=(const EventCounter&) = delete;
    int count() const { return count_; }

private:
    std::string name_;
    std::optional<std::string> payload_;
    int id_ = 0;
    std::atomic<int> count_{0};
};

}  // namespace orvel::test
