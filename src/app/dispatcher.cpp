#include "app/dispatcher.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/errors.h"
#include "app/panic.h"
#include "app/runtime.h"
#include "util/memory.h"

namespace orvel::app {

const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : command_table())
        if (c.name == name) return &c;
    return nullptr;
}

namespace {

// Marks a binary value as written JSON text; commands answer no other binary values.
constexpr std::uint8_t k_json_text_subtype = 0x4a;

bool is_json_text(const nlohmann::ordered_json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == k_json_text_subtype;
}

// Raw byte answers carry their media type in the subtype.
std::uint8_t raw_bytes_subtype(std::string_view media_type) {
    if (media_type == "audio/mpeg") return 0x4d;
    if (media_type == "audio/wav") return 0x57;
    return 0x52;
}

}  // namespace

nlohmann::ordered_json raw_bytes_answer(std::vector<std::uint8_t> bytes, std::string_view media_type) {
    return nlohmann::ordered_json::binary(std::move(bytes), raw_bytes_subtype(media_type));
}

nlohmann::ordered_json json_text_answer(std::vector<std::uint8_t> text) {
    return nlohmann::ordered_json::binary(std::move(text), k_json_text_subtype);
}

std::string answer_text(const nlohmann::ordered_json& answer) {
    if (is_json_text(answer)) {
        const auto& bytes = answer.get_binary();
        std::string out;
        out.reserve(bytes.size());
        util::advise_huge_pages(out.data(), out.capacity());
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return out;
    }
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view answer_text_view(const nlohmann::ordered_json& answer, std::string& dumped) {
    if (is_json_text(answer)) {
        const auto& bytes = answer.get_binary();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    dumped = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return dumped;
}

nlohmann::ordered_json answer_value(nlohmann::ordered_json answer) {
    if (!is_json_text(answer)) return answer;
    return nlohmann::ordered_json::parse(answer.get_binary().begin(), answer.get_binary().end());
}

namespace {

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandResult run_handler(const CommandSpec& spec, core::Core& core, const nlohmann::json& args) {
    try {
        Args a(spec.name, args);
        CommandResult r = spec.handler(core, a);
        if (!r) return std::unexpected(command_error(r.error()));
        return r;
    } catch (const ArgError& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const Refusal& r) {
        return std::unexpected(localize_error(r.what()));
    } catch (const ReplyText& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const Failure& f) {
        return std::unexpected(command_error(f.what()));
    } catch (const std::exception& e) {
        log_current_exception();
        return std::unexpected(command_error(fmt::format("internal error: {}", e.what())));
    } catch (...) {
        log_current_exception();
        return std::unexpected(command_error("internal error"));
    }
}

}  // namespace

bool dispatch(core::Core& core, std::string_view name, nlohmann::json args, Reply reply) {
    const CommandSpec* spec = find_command(name);
    if (!spec) {
        reply(std::unexpected(not_found(name)));
        return false;
    }
    if (spec->runs_on == RunsOn::Main) {
        reply(run_handler(*spec, core, args));
        return true;
    }
    spawn_blocking([spec, &core, a = std::move(args), r = std::move(reply)] { r(run_handler(*spec, core, a)); });
    return true;
}

CommandResult call_command(core::Core& core, std::string_view name, const nlohmann::json& args) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return std::unexpected(not_found(name));
    return run_handler(*spec, core, args);
}

}  // namespace orvel::app
