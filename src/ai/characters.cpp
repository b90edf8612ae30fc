/*
 * Lists the characters met up to the reading position. run_characters loads the chapters, cuts the
 * current one at the position and looks for a stored list under that position. On a miss it
 * gathers chapter summaries, asks the model with the summaries and the end of the read text, and
 * lets list_characters bring the reply into one fixed shape. That shape has the same fields as the
 * schema, but the reading side also accepts some other member names and layouts. The list is
 * stored before it is moved into the result event.
 */
#include "ai/characters.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/answer_cache.h"
#include "ai/book_text.h"
#include "ai/cancellable.h"
#include "ai/prompts.h"
#include "ai/providers/requests.h"
#include "ai/recap.h"
#include "ai/runs.h"
#include "ai/tasks.h"
#include "app/i18n.h"
#include "util/unicode.h"

namespace orvel::ai {

namespace {

using nlohmann::json;

json string_type() { return json{{"type", "string"}}; }

json closed_object(json properties) {
    // Each property becomes required. The names have to be collected before `properties` is moved
    // into the result.
    json required = json::array();
    for (const auto& [name, _] : properties.items()) required.push_back(name);
    return json{{"additionalProperties", false}, {"properties", std::move(properties)}, {"required", std::move(required)},
                {"type", "object"}};
}

json array_of(json items) { return json{{"items", std::move(items)}, {"type", "array"}}; }

// The member `name`, else `fallback` (only when `name` is absent, whatever its type).
const json* member_or(const json& object, const char* name, const char* fallback) {
    // The pointer returned refers into `object` and is valid only as long as that stays unchanged.
    auto it = object.find(name);
    if (it == object.end()) it = object.find(fallback);
    return it == object.end() ? nullptr : &*it;
}

// Absent and non-string values both give an empty string, so optional fields need no checks by the
// caller.
std::string text_of(const json* value) { return value && value->is_string() ? value->get<std::string>() : std::string(); }

// The list a reply holds: itself as an array, or an object's `characters` (else its first
// array member in key order). None when there is no list where one belongs.
const json* reply_list(const json& reply) {
    if (reply.is_array()) return &reply;
    if (!reply.is_object()) return nullptr;
    if (auto it = reply.find("characters"); it != reply.end()) return it->is_array() ? &*it : nullptr;
    // The first array wins whatever it holds: {"a":1,"cast":[],"people":[...]} gives the empty
    // "cast", which list_characters then accepts as an empty list.
    for (const auto& [_, value] : reply.items())
        if (value.is_array()) return &value;
    return nullptr;
}

// Only a name that is not blank is essential. Missing or mistyped other fields become empty
// strings or arrays, so the four output members are present in each result.
std::optional<json> one_character(const json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) return std::nullopt;
    const std::string trimmed(util::trim_ws(name->get_ref<const std::string&>()));
    if (trimmed.empty()) return std::nullopt;

    json aliases = json::array();
    if (auto it = element.find("aliases"); it != element.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string()) aliases.push_back(a);

    json relations = json::array();
    if (auto it = element.find("relations"); it != element.end() && it->is_array())
        for (const auto& r : *it) {
            if (!r.is_object()) continue;
            // A relation needs a string target, but its label may be empty.
            // {"name":"Ann","type":"sister"} becomes {"relation":"sister","to":"Ann"}.
            const json* to = member_or(r, "to", "name");
            if (!to || !to->is_string()) continue;
            relations.push_back(json{{"relation", text_of(member_or(r, "relation", "type"))}, {"to", *to}});
        }

    return json{{"aliases", std::move(aliases)},
                {"description", text_of(member_or(element, "description", "desc"))},
                {"name", trimmed},
                {"relations", std::move(relations)}};
}

}  // namespace

json characters_schema() {
    const json relation = closed_object(json{{"relation", string_type()}, {"to", string_type()}});
    const json character = closed_object(json{{"aliases", array_of(string_type())},
                                              {"description", string_type()},
                                              {"name", string_type()},
                                              {"relations", array_of(relation)}});
    return closed_object(json{{"characters", array_of(character)}});
}

std::optional<json> list_characters(const json& reply) {
    const json* list = reply_list(reply);
    if (!list) return std::nullopt;
    json kept = json::array();
    for (const auto& element : *list)
        if (auto c = one_character(element)) kept.push_back(std::move(*c));
    // Items were sent but none was usable, which run_characters reports as a bad response. An
    // empty list is a valid answer and is stored.
    if (kept.empty() && !list->empty()) return std::nullopt;
    return json{{"characters", std::move(kept)}};
}

// Ratios for which ratio_tenth gives the same value share a key; the length of the text read,
// which goes into the hash, then helps tell them apart.
std::string characters_key(std::size_t chapter, double ratio) {
    return std::to_string(chapter) + ":" + std::to_string(ratio_tenth(ratio));
}

std::string characters_hash(std::size_t chapter_count, std::size_t bytes_read) {
    return content_hash(std::to_string(chapter_count) + std::to_string(bytes_read));
}

std::expected<void, std::string> run_characters(AiRun& run) {
    const AiRequest& req = run.request;
    const Upto position = req.upto.value_or(Upto{});
    auto chapters = load_chapter_texts(run, req);
    if (!chapters) return std::unexpected(std::move(chapters.error()));
    // Has to come before the clamp below, where size() - 1 would wrap around for an empty list.
    if (chapters->empty()) return std::unexpected(app::translate("ai.err.noText"));
    // A position past the end falls back to the last chapter: chapter 40 of a 12-chapter book
    // gives index 11. The ratio is used as it came.
    const std::size_t current =
        static_cast<std::size_t>(std::min<std::uint64_t>(position.chapter, chapters->size() - 1));
    const ChapterText& chapter = (*chapters)[current];

    const std::string key = characters_key(current, position.ratio);
    const std::string read = text_upto_ratio(chapter.text, position.ratio);
    // Hashes the length of the whole read part, not of the shorter excerpt sent to the model, so
    // the model's context size does not change the hash.
    const std::string hash = characters_hash(chapters->size(), read.size());
    if (!req.refresh) {
        // A stored list that no longer parses is a miss: asked again and replaced.
        if (auto hit = ai_cache_get(run.core, req.bookId, "chars", key, hash)) {
            json stored = json::parse(*hit, nullptr, false);
            if (!stored.is_discarded()) {
                AiStreamEvent e = make_result_event(run.id);
                e.data = std::move(stored);
                e.cached = true;
                emit_ai_stream(e);
                return {};
            }
        }
    }

    // Comes after the cache lookup so that a hit returns without asking for summaries. The refresh
    // flag is passed on to them as well.
    auto summaries = summarize_chapters(run, *chapters, current, req.refresh);
    if (!summaries) return std::unexpected(std::move(summaries.error()));
    // Splits the target's room in two: `excerpt` limits the text of the current chapter, `block`
    // the summaries.
    const ExcerptBudget budget = excerpt_budget(run.target, k_characters_reserve);
    const std::string language = prompt_language_name();

    ProviderRequest request;
    // The end of the read text is kept when it is too long, so what lies nearest the reading
    // position stays in the prompt.
    request.content.push_back(text_block(current_chapter_block(chapter.title, last_chars(read, budget.excerpt)) +
                                         "List the characters who have appeared so far. Write the JSON text fields in " +
                                         language + "."));
    request.system = task_prompt("characters");
    request.system_extra = build_summaries_block(*chapters, *summaries, budget.block);
    request.schema = characters_schema();
    request.effort = "low";
    request.max_tokens = 6000;

    auto reply = repair_json(run, request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto list = list_characters(*reply);
    if (!list) return std::unexpected(app::translate("ai.err.badResponse"));
    // Invalid UTF-8 is replaced rather than making dump() throw. The list is moved into the event
    // afterwards, so it must be written first.
    ai_cache_put(run.core, req.bookId, "chars", key, hash, list->dump(-1, ' ', false, json::error_handler_t::replace));
    AiStreamEvent e = make_result_event(run.id);
    e.data = std::move(*list);
    emit_ai_stream(e);
    return {};
}

}  // namespace orvel::ai
