#include "app/args.h"

#include <cctype>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvel::app {

using nlohmann::json;

std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Args::Args(std::string_view command, const json& args) : command_(command), args_(args) {}

void Args::fail(std::string_view key, std::string_view reason) const {
    throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

const json* Args::find(std::string_view key) const {
    if (args_.is_binary())
        fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end()) return nullptr;
    return &*it;
}

const json& Args::required(std::string_view key) const {
    const json* v = find(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return *v;
}

bool Args::has(std::string_view key) const {
    const json* v = find(key);
    return v && !v->is_null();
}

namespace {
std::string type_error(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}
std::string value_error(const json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected);
}
}  // namespace

std::string Args::text(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_string()) fail(key, type_error(v, "a string"));
    return v.get<std::string>();
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
}

std::uint64_t Args::u64(std::string_view key) const {
    const json& v = required(key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // Values built in C++ from a signed integer hold a signed number even when not negative.
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        fail(key, value_error(v, "u64"));
    }
    fail(key, type_error(v, "u64"));
}

std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return u64(key);
}

std::int64_t Args::i64(std::string_view key) const {
    const json& v = required(key);
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(key, value_error(v, "i64"));
        return static_cast<std::int64_t>(u);
    }
    fail(key, type_error(v, "i64"));
}

std::optional<std::int64_t> Args::opt_i64(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return i64(key);
}

std::int32_t Args::i32(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_number_integer()) fail(key, type_error(v, "i32"));
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()
                               : v.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                                     v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
        fail(key, value_error(v, "i32"));
    return static_cast<std::int32_t>(v.get<std::int64_t>());
}

std::optional<std::int32_t> Args::opt_i32(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return i32(key);
}

double Args::number(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_number()) fail(key, type_error(v, "f64"));
    return v.get<double>();
}

std::optional<double> Args::opt_number(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}

bool Args::boolean(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_boolean()) fail(key, type_error(v, "a boolean"));
    return v.get<bool>();
}

std::optional<bool> Args::opt_boolean(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

std::vector<std::string> Args::texts(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_array()) fail(key, type_error(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) fail(key, type_error(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return texts(key);
}

const json& Args::any(std::string_view key) const { return required(key); }

const json& Args::value(std::string_view key) const {
    static const json null_value;
    const json* v = find(key);
    return v ? *v : null_value;
}

namespace {

struct StrictParse {
    json value;
    std::string duplicate;      // the first key met twice in one object
    std::string duplicate_top;  // the top-level key whose value holds it (or the key itself)
    bool too_deep = false;      // some value nested deeper than k_max_json_depth (and was dropped)
    std::string deep_top;       // the top-level key whose value holds it
};

StrictParse parse_strict(std::string_view text) {
    // One set of seen keys per open object; a key seen twice in one object fails.
    std::vector<std::set<std::string>> seen;
    bool top_is_object = false;
    std::string top_key;
    StrictParse out;
    // The parser itself keeps its own stack on the heap; what it builds is walked recursively
    // later (copies, comparisons, dump), so values past the depth limit are dropped here and
    // the call fails once the text is read.
    auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::array_start:
                if (depth >= k_max_json_depth) {
                    if (!out.too_deep) out.deep_top = top_is_object ? top_key : std::string();
                    out.too_deep = true;
                    return false;
                }
                break;
            case json::parse_event_t::object_start:
                if (depth >= k_max_json_depth) {
                    if (!out.too_deep) out.deep_top = top_is_object ? top_key : std::string();
                    out.too_deep = true;
                    return false;
                }
                if (depth == 0) top_is_object = true;
                seen.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case json::parse_event_t::key: {
                auto k = parsed.get<std::string>();
                if (top_is_object && depth == 1) top_key = k;
                if (!seen.empty() && !seen.back().insert(k).second && out.duplicate.empty()) {
                    out.duplicate = k;
                    out.duplicate_top = top_is_object ? top_key : k;
                }
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        out.value = json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const json::parse_error& e) {
        throw Failure(e.what());
    }
    return out;
}

std::string too_deep_reason() { return fmt::format("nesting deeper than {} levels", k_max_json_depth); }

}  // namespace

json parse_json_strict(std::string_view text) {
    StrictParse p = parse_strict(text);
    if (p.too_deep) throw Failure(too_deep_reason());
    if (!p.duplicate.empty()) throw Failure(fmt::format("duplicate field `{}`", p.duplicate));
    return std::move(p.value);
}

json parse_command_args(std::string_view command, std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
    StrictParse p = parse_strict(body);
    if (p.too_deep) {
        if (p.deep_top.empty()) throw ArgError(fmt::format("invalid args for command `{}`: {}", command, too_deep_reason()));
        throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", p.deep_top, command, too_deep_reason()));
    }
    if (!p.duplicate.empty())
        throw ArgError(fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`", p.duplicate_top, command,
                                   p.duplicate));
    return std::move(p.value);
}

json parse_json_bounded(std::string_view text, bool* too_deep) {
    bool deep = false;
    auto cb = [&](int depth, json::parse_event_t ev, json&) {
        if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) &&
            depth >= k_max_json_depth) {
            deep = true;
            return false;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), cb, false, false);
    if (too_deep) *too_deep = deep;
    return value;
}

json parse_call_body(std::string_view command, std::string_view content_type, std::string_view body) {
    std::string type(content_type.substr(0, content_type.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "application/octet-stream") return json::binary(std::vector<std::uint8_t>(body.begin(), body.end()));
    return parse_command_args(command, body);
}

std::expected<json, std::string> record_object(const json& v, std::string_view record_name,
                                               std::span<const std::string_view> fields, std::size_t min_fields) {
    if (v.is_object()) return v;
    if (!v.is_array()) return std::unexpected(type_error(v, fmt::format("struct {}", record_name)));
    if (v.size() > fields.size() || v.size() < min_fields)
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record_name,
                                           fields.size()));
    json out = json::object();
    for (std::size_t i = 0; i < v.size(); ++i) out[std::string(fields[i])] = v[i];
    return out;
}

json Args::record(std::string_view key, std::string_view record_name, std::span<const std::string_view> fields,
                  std::size_t min_fields) const {
    auto r = record_object(required(key), record_name, fields, min_fields);
    if (!r) fail(key, r.error());
    return std::move(*r);
}

std::optional<json> Args::opt_record(std::string_view key, std::string_view record_name,
                                     std::span<const std::string_view> fields, std::size_t min_fields) const {
    if (!has(key)) return std::nullopt;
    return record(key, record_name, fields, min_fields);
}

}  // namespace orvel::app
