#include "ai/providers/structured.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/providers/catalogue.h"
#include "ai/providers/errors.h"
#include "ai/providers/requests.h"
#include "app/args.h"
#include "util/unicode.h"

namespace orvel::ai {

using nlohmann::json;

namespace {

// Builds a value from the parser's events and gives up, ending the parse, past the depth
// limit or at the first syntax fault.
class LimitedBuilder {
public:
    bool null() { return add(json(nullptr)); }
    bool boolean(bool v) { return add(json(v)); }
    bool number_integer(json::number_integer_t v) { return add(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
    bool string(json::string_t& v) { return add(json(std::move(v))); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        // A key given twice keeps its last value.
        member_ = &stack_.back()->get_ref<json::object_t&>()[std::move(k)];
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    json root;

private:
    bool add(json&& v) {
        place(std::move(v));
        return true;
    }
    json* place(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool open(json::value_t type) {
        if (stack_.size() >= static_cast<std::size_t>(app::k_max_json_depth)) return false;
        stack_.push_back(place(json(type)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<json*> stack_;  // the open arrays and objects; their addresses hold while open
    json* member_ = nullptr;
};

std::optional<json> parse_container(std::string_view text) {
    auto v = parse_service_json(text);
    if (v && (v->is_object() || v->is_array())) return v;
    return std::nullopt;
}

// The no-thinking set: Gemini models that refused a thinking setting since the program started.
struct NoThinking {
    std::mutex mutex;
    std::set<std::string, std::less<>> models;
};

NoThinking& no_thinking() {
    static NoThinking set;
    return set;
}

// The longest ending of `s` that is a beginning of `tag` (shorter than the tag).
std::size_t partial_tag_at_end(std::string_view s, std::string_view tag) {
    for (std::size_t n = std::min(s.size(), tag.size() - 1); n > 0; --n)
        if (s.substr(s.size() - n) == tag.substr(0, n)) return n;
    return 0;
}

bool ascii_alnum_only(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The text a ``` fence holds (an opening line of a bare language tag left out), or none.
std::optional<std::string_view> fence_content(std::string_view text) {
    const std::size_t open = text.find("```");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(open + 3);
    const std::size_t lf = rest.find('\n');
    if (lf != std::string_view::npos && ascii_alnum_only(util::trim_ws(rest.substr(0, lf)))) rest.remove_prefix(lf + 1);
    if (const std::size_t close = rest.find("```"); close != std::string_view::npos) rest = rest.substr(0, close);
    return rest;
}

// Where the bracketed part opened at each "[" or "{" of the text ends: the closing bracket
// that brings its count back to zero, read with the quoting as seen from that opening.
//
// Openings read the text alike from any point where their quoting state agrees, so they fall
// into at most three groups (outside a string, inside, just after a backslash inside); a
// group is a stack of the openings still counting, as in bracket matching. Two groups that
// reach the same state read the rest alike: their stacks are zipped from the top, entries
// that close together becoming one set (union-find). Each zip removes as many entries as it
// costs, so the whole scan is linear.
struct BracketScan {
    std::vector<std::size_t> start;  // position of each opening
    std::vector<std::size_t> end;    // position of its closing bracket, npos when it never closes
};

BracketScan scan_brackets(std::string_view text) {
    enum : int { k_out = 0, k_in = 1, k_escape = 2 };
    constexpr std::size_t npos = std::string_view::npos;
    BracketScan scan;
    std::vector<std::size_t> parent;
    auto find = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::array<std::vector<std::size_t>, 3> groups;  // by quoting state; back() is the innermost

    // Zips the group `from` into `to` from the innermost entry out, leaving `from` empty.
    auto merge = [&](int from, int to) {
        auto& b = groups[from];
        if (b.empty()) return;
        auto& a = groups[to];
        if (a.size() < b.size()) std::swap(a, b);
        for (std::size_t m = 1; m <= b.size(); ++m) {
            const std::size_t x = find(a[a.size() - m]), y = find(b[b.size() - m]);
            if (x != y) parent[y] = x;
        }
        b.clear();
    };

    for (std::size_t p = 0; p < text.size(); ++p) {
        const char c = text[p];
        if (c == '"') {
            std::swap(groups[k_out], groups[k_in]);
            merge(k_escape, k_in);
        } else if (c == '\\') {
            std::swap(groups[k_in], groups[k_escape]);
        } else {
            merge(k_escape, k_in);
            if (c == ']' || c == '}') {
                if (auto& g = groups[k_out]; !g.empty()) {
                    scan.end[find(g.back())] = p;
                    g.pop_back();
                }
            } else if (c == '[' || c == '{') {
                const std::size_t id = scan.start.size();
                scan.start.push_back(p);
                scan.end.push_back(npos);
                parent.push_back(id);
                groups[k_out].push_back(id);
            }
        }
    }
    for (std::size_t i = 0; i < scan.start.size(); ++i) scan.end[i] = scan.end[find(i)];
    return scan;
}

// Whether a bracketed part nests no deeper than the reader allows. Counting stops at the limit,
// so the outer parts of a deep nest are refused without building what they hold.
bool within_depth_limit(std::string_view part) {
    int depth = 0;
    bool quoted = false, escaped = false;
    for (char c : part) {
        if (quoted) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            if (++depth > app::k_max_json_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<json> parse_service_json(std::string_view text) {
    LimitedBuilder builder;
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false))
        return std::nullopt;
    return std::move(builder.root);
}

std::string json_reply_instruction(const ProviderRequest& request, bool add_instruction) {
    std::string out = request.system;
    if (request.system_extra) out += "\n\n" + *request.system_extra;
    if (add_instruction && request.schema)
        out += "\n\nReply with a single JSON value only \u2014 no code fences, no commentary before or after \u2014 "
               "that matches this JSON Schema:\n" +
               request.schema->dump(-1, ' ', false, json::error_handler_t::replace);
    return out;
}

json gemini_schema(const json& schema) {
    if (schema.is_array()) {
        json out = json::array();
        for (const auto& v : schema) out.push_back(gemini_schema(v));
        return out;
    }
    if (schema.is_object()) {
        json out = json::object();
        for (const auto& [k, v] : schema.items()) {
            if (k == "additionalProperties") continue;
            if (k == "type" && v.is_string())
                out[k] = util::to_upper_full(v.get_ref<const std::string&>());
            else
                out[k] = gemini_schema(v);
        }
        return out;
    }
    return schema;
}

bool gemini_thinking_allowed(std::string_view model) {
    if (!model.starts_with("gemini-3")) return false;
    auto& set = no_thinking();
    std::lock_guard lock(set.mutex);
    return !set.models.contains(model);
}

bool learn_no_thinking_model(const AiTarget& target, const AiCallError& error) {
    const auto* http = error.http();
    if (!http || http->status != 400 || target.provider.protocol != ProviderProtocol::gemini) return false;
    if (!gemini_thinking_allowed(target.model)) return false;
    if (util::to_lower_full(http->message).find("thinking") == std::string::npos) return false;
    auto& set = no_thinking();
    std::lock_guard lock(set.mutex);
    set.models.insert(target.model);
    return true;
}

std::string strip_think_blocks(ThinkFilter& filter, std::string_view chunk) {
    static constexpr std::string_view open_tag = "<think>", close_tag = "</think>";
    filter.buffer.append(chunk);
    std::string out;
    std::size_t at = 0;  // what comes before it is decided
    std::string_view buf = filter.buffer;
    for (;;) {
        if (filter.inside) {
            const std::size_t close = buf.find(close_tag, at);
            if (close == std::string_view::npos) {
                // Hidden reasoning; only a possible start of the closing tag is kept.
                const std::size_t keep = partial_tag_at_end(buf.substr(at), close_tag);
                filter.buffer.erase(0, filter.buffer.size() - keep);
                return out;
            }
            at = close + close_tag.size();
            while (at < buf.size() && (buf[at] == '\n' || buf[at] == '\r')) ++at;
            filter.inside = false;
        } else {
            const std::size_t open = buf.find(open_tag, at);
            if (open == std::string_view::npos) {
                const std::size_t hold = partial_tag_at_end(buf.substr(at), open_tag);
                out.append(buf.substr(at, buf.size() - at - hold));
                filter.buffer.erase(0, filter.buffer.size() - hold);
                return out;
            }
            out.append(buf.substr(at, open - at));
            at = open + open_tag.size();
            filter.inside = true;
        }
    }
}

std::string finish(ThinkFilter& filter) {
    std::string out = filter.inside ? std::string() : std::move(filter.buffer);
    filter.buffer.clear();
    return out;
}

std::optional<json> extract_json(std::string_view text) {
    const std::string_view trimmed = util::trim_ws(text);
    if (auto v = parse_container(trimmed)) return v;
    std::string_view scan_text = trimmed;
    if (auto fenced = fence_content(text)) {
        scan_text = util::trim_ws(*fenced);
        if (auto v = parse_container(scan_text)) return v;
    }
    const BracketScan scan = scan_brackets(scan_text);
    for (std::size_t i = 0; i < scan.start.size(); ++i) {
        if (scan.end[i] == std::string_view::npos) continue;
        const std::string_view part = scan_text.substr(scan.start[i], scan.end[i] - scan.start[i] + 1);
        if (!within_depth_limit(part)) continue;
        if (auto v = parse_container(part)) return v;
    }
    return std::nullopt;
}

}  // namespace orvel::ai
