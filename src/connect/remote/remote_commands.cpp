// The phone remote's commands.
#include "connect/commands.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "connect/remote/remote_server.h"
#include "connect/remote/remote_state.h"

namespace orvel::connect {

namespace {

// read_state passes the count 5 for the positional form, so a field added to this list needs that
// number changed too.
constexpr std::string_view k_state_fields[] = {"bookId", "title", "label", "progress", "tts"};

// A missing key and a null both give nullopt, while a value of another type, such as 3, goes to
// args.fail. The read after that check counts on fail not returning.
std::optional<std::string> optional_text(const app::Args& args, const nlohmann::json& record, std::string_view key) {
    auto it = record.find(std::string(key));
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        args.fail("state", fmt::format("invalid type: {}, expected a string", app::describe_json_value(*it)));
    return it->get<std::string>();
}

remote::RemoteState read_state(const app::Args& args) {
    const nlohmann::json& raw = args.any("state");
    // The positional form carries all five values.
    const nlohmann::json record = args.record("state", "RemoteState", k_state_fields, raw.is_array() ? 5 : 0);
    remote::RemoteState s;
    s.book_id = optional_text(args, record, "bookId");
    s.title = optional_text(args, record, "title");
    s.label = optional_text(args, record, "label");
    // Unlike the three texts above, progress and tts are required: a missing one fails, and so
    // does a null, which is neither a number nor a string.
    auto progress = record.find("progress");
    if (progress == record.end()) args.fail("state", "missing field `progress`");
    if (!progress->is_number())
        args.fail("state", fmt::format("invalid type: {}, expected f64", app::describe_json_value(*progress)));
    s.progress = progress->get<double>();
    auto tts = record.find("tts");
    if (tts == record.end()) args.fail("state", "missing field `tts`");
    if (!tts->is_string())
        args.fail("state", fmt::format("invalid type: {}, expected a string", app::describe_json_value(*tts)));
    s.tts = tts->get<std::string>();
    return s;
}

}  // namespace

// Calling this while a server runs starts nothing new and gives back the info of the running one,
// so its address and token stay valid.
app::CommandResult remote_start(core::Core& core, const app::Args&) {
    auto info = remote::start_remote_server(core);
    if (!info) return std::unexpected(info.error());
    return remote::remote_info_json(*info);
}

app::CommandResult remote_info(core::Core&, const app::Args&) {
    auto info = remote::running_remote_info();
    if (!info) return nlohmann::ordered_json(nullptr);
    return remote::remote_info_json(*info);
}

// Succeeds with no server running too, and returns without waiting for the old server to wind
// down.
app::CommandResult remote_stop(core::Core&, const app::Args&) {
    remote::stop_remote_server();
    return nlohmann::ordered_json(nullptr);
}

// read_state checks each field before the state is set, so a bad argument leaves the previous
// state whole.
app::CommandResult remote_update_state(core::Core&, const app::Args& args) {
    remote::set_remote_state(read_state(args));
    return nlohmann::ordered_json(nullptr);
}

}  // namespace orvel::connect
