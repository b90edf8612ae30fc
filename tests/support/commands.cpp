/*
 * Runs commands through the app dispatcher and turns their outcome into test results. The other
 * call helpers go through call, and an unexpected outcome records a non-fatal failure and returns
 * an empty value, so the test carries on.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include "app/events.h"

namespace orvel::test {

app::CommandResult call(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = app::call_command(core, name, args);
    // Only a successful answer is converted; an error passes through unchanged.
    if (r) *r = app::answer_value(std::move(*r));
    return r;
}

nlohmann::ordered_json call_ok(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = call(core, name, args);
    if (!r) ADD_FAILURE() << name << " failed: " << r.error();
    return r ? *r : nlohmann::ordered_json();
}

nlohmann::json call_json(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = call(core, name, args);
    if (!r) ADD_FAILURE() << name << " failed: " << r.error();
    // Going through text rebuilds the ordered answer as plain json, whose objects sort their keys.
    return r ? nlohmann::json::parse(r->dump()) : nlohmann::json();
}

std::string call_err(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = call(core, name, args);
    if (r) ADD_FAILURE() << name << " succeeded: " << r->dump();
    return r ? std::string() : r.error();
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& answer) {
    std::vector<std::string> out;
    for (const auto& [key, value] : answer.items()) out.push_back(key);
    return out;
}

EventCounter::EventCounter(std::string name, std::optional<std::string> payload)
    : name_(std::move(name)), payload_(std::move(payload)) {
    // Registered last, once the members the callback reads are set. It captures this, so the
    // destructor must remove it.
    id_ = app::add_event_sink([this](const std::string& n, const std::string& p) {
        if (n == name_ && (!payload_ || p == *payload_)) ++count_;
    });
}

EventCounter::~EventCounter() { app::remove_event_sink(id_); }

}  // namespace orvel::test
