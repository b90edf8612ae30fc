/*
 * Hands named events to every registered sink as JSON text. The payload is serialised once, then
 * each sink is called on the emitting thread in order of registration.
 */
#include "app/events.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace orvel::app {

namespace {
std::mutex g_mu;
std::map<int, EventSink> g_sinks;
int g_next = 1;
}  // namespace

int add_event_sink(EventSink sink) {
    std::lock_guard lock(g_mu);
    int id = g_next++;
    g_sinks.emplace(id, std::move(sink));
    return id;
}

void remove_event_sink(int id) {
    std::lock_guard lock(g_mu);
    g_sinks.erase(id);
}

namespace {
void send(std::string_view name, const std::string& body) {
    std::string n(name);
    // The sinks are copied under the lock and called outside it, so a sink may add or remove sinks
    // without deadlock; one removed meanwhile can still receive this event.
    std::map<int, EventSink> sinks;
    {
        std::lock_guard lock(g_mu);
        sinks = g_sinks;
    }
    for (auto& [id, s] : sinks) s(n, body);
}
}  // namespace

void emit(std::string_view name, const nlohmann::json& payload) {
    send(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
    send(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void emit_library_changed() { emit("library://changed", nullptr); }

}  // namespace orvel::app
