/*
 * Finds commands by name, runs them and turns their results and exceptions into replies. dispatch
 * chooses the thread: queued commands start on the calling thread and answer through their own
 * handler, main-thread commands reply before dispatch returns, and the rest go to the network lane
 * or the blocking pool. call_command instead runs the command in place and waits for its answer.
 * Answers travel as JSON values, where already written JSON text and raw bytes are binary values
 * told apart by their subtype.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/errors.h"
#include "app/panic.h"
#include "app/runtime.h"
#include "util/memory.h"
#include "util/unicode.h"

namespace orvel::app {

const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : command_table())
        if (c.name == name) return &c;
    return nullptr;
}

namespace {

// Marks a binary value as written JSON text; the raw-byte answers have subtypes of their own.
constexpr std::uint8_t k_json_text_subtype = 0x4a;

struct RawType {
    std::uint8_t subtype;
    std::string_view media_type;
};
// Read in both directions: raw_bytes_answer goes from media type to subtype, raw_bytes_of back
// again. Both columns must therefore stay free of duplicates, and no subtype may equal
// k_json_text_subtype, or the bytes would be sent as JSON text.
constexpr RawType k_raw_types[] = {
    {0x57, "audio/wav"},
    {0x4d, "audio/mpeg"},
    {0x42, "application/octet-stream"},
};

bool is_json_text(const nlohmann::ordered_json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == k_json_text_subtype;
}

}  // namespace

nlohmann::ordered_json json_text_answer(std::vector<std::uint8_t> text) {
    return nlohmann::ordered_json::binary(std::move(text), k_json_text_subtype);
}

std::string answer_text(const nlohmann::ordered_json& answer) {
    if (is_json_text(answer)) {
        const auto& bytes = answer.get_binary();
        std::string out;
        out.reserve(bytes.size());
        // Must come after reserve, when the memory exists, and before append first fills it.
        util::advise_huge_pages(out.data(), out.capacity());
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return out;
    }
    // The default error handler throws on invalid UTF-8; replace keeps one bad string, such as an
    // odd file name, from failing the whole answer.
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

std::variant<std::string, std::vector<std::uint8_t>> take_answer_text(nlohmann::ordered_json& answer) {
    std::string dumped;
    const std::string_view text = answer_text_view(answer, dumped);
    // The view points into dumped only if the answer was a tree. For written text it points into
    // the answer's own bytes, and dumped was never filled.
    if (text.data() == dumped.data()) return dumped;
    // The binary container derives from the vector, so the cast to its base lets the bytes move
    // out without a copy. The answer must not be read for its text afterwards.
    return std::move(static_cast<std::vector<std::uint8_t>&>(answer.get_binary()));
}

std::string error_answer_text(std::string_view error) {
    // This dump uses the strict default handler, so the text has to be made valid UTF-8 first or
    // building the error reply would itself throw.
    return nlohmann::json{{"error", util::to_valid_utf8(error)}}.dump();
}

nlohmann::ordered_json raw_bytes_answer(std::vector<std::uint8_t> bytes, std::string_view media_type) {
    for (const auto& t : k_raw_types)
        if (t.media_type == media_type) return nlohmann::ordered_json::binary(std::move(bytes), t.subtype);
    throw std::invalid_argument(fmt::format("no raw answer has the media type {}", media_type));
}

std::optional<RawBytes> raw_bytes_of(const nlohmann::ordered_json& answer) {
    if (!answer.is_binary() || !answer.get_binary().has_subtype()) return std::nullopt;
    const auto& b = answer.get_binary();
    for (const auto& t : k_raw_types)
        if (t.subtype == b.subtype()) return RawBytes{{b.data(), b.size()}, t.media_type};
    // Written JSON text also ends here: it is binary with a subtype, but matches no row.
    return std::nullopt;
}

nlohmann::ordered_json answer_value(nlohmann::ordered_json answer) {
    if (!is_json_text(answer)) return answer;
    return nlohmann::ordered_json::parse(answer.get_binary().begin(), answer.get_binary().end());
}

namespace {

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// Pool commands that spend their time waiting on web servers: they run on the network lane,
// so a slow or silent server never holds a thread the library lists and chapters need.
bool waits_on_web_servers(std::string_view name) {
    // A name listed here matters only for a pool command without a queued handler, since dispatch
    // tests those two cases first.
    static constexpr std::string_view k_names[] = {"fetch_text", "web_save", "web_preview", "gutendex_search",
                                                   "wikisource_search"};
    return std::find(std::begin(k_names), std::end(k_names), name) != std::end(k_names);
}

// The specific types are caught before std::exception, so that expected failures aren't reported
// as internal errors. ArgError and ReplyText answer with their text unchanged, a Refusal is
// translated without a log warning, and a Failure or an error result is both logged and translated
// by command_error. Nothing thrown by the handler leaves this function, which matters on pool
// threads, where no caller could catch it.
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

// A queued command's argument errors and faults answer here, unless it has already answered.
void run_queued(const CommandSpec& spec, core::Core& core, const nlohmann::json& args, Reply reply) {
    // The flag is shared because the handler may keep a copy of the reply after this function has
    // returned. exchange lets only the first caller through, even from two threads: if a handler
    // replies and then throws, the answer from the catch block is dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply once = [answered, reply](const CommandResult& r) {
        if (!answered->exchange(true)) reply(r);
    };
    try {
        Args a(spec.name, args);
        // a ends with this call, so a handler that answers later must copy what it needs before
        // returning.
        spec.queued(core, a, once);
    } catch (const ArgError& e) {
        once(std::unexpected(std::string(e.what())));
    } catch (const ReplyText& e) {
        once(std::unexpected(std::string(e.what())));
    } catch (const Failure& f) {
        once(std::unexpected(command_error(f.what())));
    } catch (const std::exception& e) {
        log_current_exception();
        once(std::unexpected(command_error(fmt::format("internal error: {}", e.what()))));
    } catch (...) {
        log_current_exception();
        once(std::unexpected(command_error("internal error")));
    }
}

}  // namespace

bool dispatch(core::Core& core, std::string_view name, nlohmann::json args, Reply reply) {
    const CommandSpec* spec = find_command(name);
    if (!spec) {
        reply(std::unexpected(not_found(name)));
        return false;
    }
    if (spec->queued) {
        run_queued(*spec, core, args, std::move(reply));
        return true;
    }
    if (spec->runs_on == RunsOn::Main) {
        reply(run_handler(*spec, core, args));
        return true;
    }
    // The closure owns the arguments and the reply, since dispatch returns before it runs. core is
    // held by reference and spec by pointer, so both must outlive the pending work.
    auto work = [spec, &core, a = std::move(args), r = std::move(reply)] { r(run_handler(*spec, core, a)); };
    if (waits_on_web_servers(spec->name)) {
        network_lane().post(std::move(work));
        return true;
    }
    spawn_blocking(std::move(work));
    return true;
}

CommandResult call_command(core::Core& core, std::string_view name, const nlohmann::json& args) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return std::unexpected(not_found(name));
    if (spec->queued) {
        // Capturing the local promise by reference relies on get() below waiting for the reply. A
        // second set_value would throw, which the guard in run_queued prevents. Don't call this on
        // the thread that has to produce the reply, or it waits for ever.
        std::promise<CommandResult> done;
        auto answer = done.get_future();
        run_queued(*spec, core, args, [&done](const CommandResult& r) { done.set_value(r); });
        return answer.get();
    }
    return run_handler(*spec, core, args);
}

}  // namespace orvel::app
