#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::app {

// Receives every event: its name and its payload as JSON text.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

// Registers a sink (the desktop shell, the browser bridge); answers its id.
int add_event_sink(EventSink sink);
void remove_event_sink(int id);

// Sends an event to the interface through every registered sink.
void emit(std::string_view name, const nlohmann::json& payload);
// The same for a payload whose keys must keep the order they were written in.
void emit_ordered(std::string_view name, const nlohmann::ordered_json& payload);

// The one way to say that the library changed: `library://changed` with a null payload.
void emit_library_changed();

}  // namespace orvel::app
