/*
 * Turns the body of a command call into JSON and reads typed arguments out of it. parse_call_body
 * picks between a bytes payload and JSON text; the text goes through a SAX builder that notes
 * repeated keys and excess depth while it builds the tree. Args then looks up keys in the finished
 * value and throws ArgError when one is missing or has the wrong type or range. Records may arrive
 * as objects or positional arrays and are brought to object form first. The record_fields readers
 * apply similar checks but return the reason, so that their caller can add the context.
 */
#include "app/args.h"

#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvel::app {

using nlohmann::json;

// Scalars are shown with their value, while arrays and objects are named by kind only, which keeps
// the message short however large they are. A binary or discarded value falls to the default. A
// string goes through dump, so it appears quoted and escaped.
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

// The command name is copied but the JSON is held by reference, so the value passed in must
// outlive this object.
Args::Args(std::string_view command, const json& args) : command_(command), args_(args) {}

void Args::fail(std::string_view key, std::string_view reason) const {
    throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

// The lookup behind the readers. A null pointer means the key is absent; a key that holds null
// still gives a pointer. The pointer leads into the caller's JSON and is good only while that
// stays unchanged.
const json* Args::find(std::string_view key) const {
    // A bytes payload fails here even for optional arguments, since has() and value() also come
    // through this lookup.
    if (args_.is_binary())
        fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end()) return nullptr;
    return &*it;
}

// Only absence fails here. A null passes, and the typed reader then reports it, as in "invalid
// type: null, expected a string".
const json& Args::required(std::string_view key) const {
    const json* v = find(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return *v;
}

// Missing and null count as the same, which is what lets the opt_ readers answer nullopt for both.
bool Args::has(std::string_view key) const {
    const json* v = find(key);
    return v && !v->is_null();
}

namespace {
std::string type_error(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}
// For a value of the right kind but out of range, such as -5 read as u64; type_error is for the
// wrong kind.
std::string value_error(const json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected);
}
}  // namespace

std::string Args::text(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_string()) fail(key, type_error(v, "a string"));
    return v.get<std::string>();
}

// Only a missing or null value gives nullopt. A present value of the wrong type still throws, and
// the other opt_ readers follow the same rule.
std::optional<std::string> Args::opt_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
}

std::uint64_t Args::u64(std::string_view key) const {
    const json& v = required(key);
    // The unsigned test comes first because is_number_integer is also true for unsigned numbers. A
    // float such as 1.0 matches neither test and ends as a type error.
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
        // The parser stores non-negative integers as unsigned, so the upper bound needs its own
        // test: 9223372036854775808 fails here instead of wrapping to a negative number.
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
    // Each stored form is compared in its own type. Read as signed, the unsigned
    // 18446744073709551615 would become -1 and pass the range test.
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

// Integers are accepted too and converted to double, so those beyond 2^53 may be rounded.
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

// One element that is not a string fails the whole list; the error names the list's key and
// describes the element, without its position.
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
    // Static because a reference is returned: the null handed out for a missing key has to outlive
    // the call.
    static const json null_value;
    const json* v = find(key);
    return v ? *v : null_value;
}

namespace {

// What one parse found. Repeated keys and excess depth are recorded rather than thrown, so each
// caller can word its own error or ignore them.
struct StrictParse {
    json value;
    std::string duplicate;      // the first key met twice in one object
    std::string duplicate_top;  // the top-level key whose value holds it (or the key itself)
    bool too_deep = false;      // some value nested deeper than k_max_json_depth (and was dropped)
    std::string deep_top;       // the top-level key whose value holds it
};

// Builds the value from the parser's events in one pass. The parser keeps its own stack on the
// heap; what is built here is walked recursively later (copies, comparisons, dump), so values
// past the depth limit are left out, their keys too, and the caller decides what that means.
// Reading goes on to the end of the text either way, so that a syntax error still wins.
class TreeBuilder {
public:
    // Strict mode throws on syntax errors and records repeated keys; otherwise a syntax error only
    // marks the result as failed. The repeatable name is a view, so its text must last until
    // parsing ends.
    explicit TreeBuilder(bool strict, std::string_view repeatable = {}) : strict_(strict), repeatable_(repeatable) {}

    // The parser calls these handlers in text order, and returning true tells it to go on.
    bool null() { return add(json(nullptr)); }
    bool boolean(bool v) { return add(json(v)); }
    bool number_integer(json::number_integer_t v) { return add(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
    bool string(json::string_t& v) { return add(json(std::move(v))); }
    // JSON text has no binary values; the handler is there because the library's SAX interface
    // requires it.
    bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (skipped_ > 0) return true;
        // At stack size 1 the key belongs to the outermost object. It is copied here because the
        // insertion below may move k away.
        if (stack_.size() == 1 && top_is_object_) top_key_ = k;
        auto& members = stack_.back()->get_ref<json::object_t&>();
        // try_emplace leaves k as it was when the key is there already.
        auto [it, fresh] = members.try_emplace(std::move(k));
        // Only the first repeat is kept. For {"a":{"b":1,"b":2}} duplicate becomes "b" and
        // duplicate_top "a"; when the root is an array, both name the repeated key.
        if (!fresh && strict_ && !repeats_.back() && out_.duplicate.empty()) {
            out_.duplicate = k;
            out_.duplicate_top = top_is_object_ ? top_key_ : k;
        }
        // The value belonging to this key is the next event, and place() or open() finds its slot
        // through this iterator. It is current only until that value arrives.
        member_ = it;
        return true;
    }

    // A template because the parser reports syntax errors and out-of-range numbers with different
    // exception types. Rethrowing by the static type keeps the full exception for the catch in
    // parse_strict.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        if (strict_) throw e;
        failed_ = true;
        return false;
    }

    // Moves the results out, so it is called once, after parsing. A failed parse drops the partial
    // tree and gives a discarded value.
    StrictParse take() {
        out_.value = failed_ ? json(json::value_t::discarded) : std::move(root_);
        return std::move(out_);
    }

private:
    bool add(json&& v) {
        place(std::move(v));
        return true;
    }

    // Stores a value where the parse currently stands, as the root, the next array item or the
    // pending member, and returns its final address so that open() can push it. Inside a left-out
    // value it stores nothing.
    json* place(json&& v) {
        if (skipped_ > 0) return nullptr;
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<json::array_t&>();
            // Growing the array may move its earlier items, but those are already closed, so no
            // pointer on the stack refers to them.
            items.push_back(std::move(v));
            return &items.back();
        }
        // A key given twice keeps its last value.
        member_->second = std::move(v);
        return &member_->second;
    }

    bool open(json::value_t type) {
        // The stack size is the number of levels already open. With the limit at 256, the 256th
        // level sees 255 and is kept; the 257th sees 256 and is left out.
        if (skipped_ == 0 && stack_.size() < static_cast<std::size_t>(k_max_json_depth)) {
            if (stack_.empty() && type == json::value_t::object) top_is_object_ = true;
            // Worked out before the push, while the top of the stack is still the parent. The
            // permission covers this object alone: objects nested inside it get their own entry
            // and do not inherit it.
            const bool repeats = !repeatable_.empty() && type == json::value_t::object && !stack_.empty() &&
                                 stack_.back()->is_object() && member_->first == repeatable_;
            // Both stacks grow together here and shrink together in close(), so their last entries
            // describe the same open value.
            stack_.push_back(place(json(type)));
            repeats_.push_back(repeats);
            return true;
        }
        if (skipped_ == 0) {
            // Only the first value that is too deep names the top-level key. The name stays empty
            // when the root is an array.
            if (!out_.too_deep) out_.deep_top = top_is_object_ ? top_key_ : std::string();
            out_.too_deep = true;
            // key() has already inserted this member with a null value, so it is removed again. In
            // an array nothing was added yet, and later items simply follow the earlier ones.
            if (stack_.back()->is_object()) stack_.back()->get_ref<json::object_t&>().erase(member_);
        }
        // Counts openings inside the left-out value so that close() can match them: a skipped
        // [[1]] goes 1, 2, 1, 0, and building resumes at 0.
        ++skipped_;
        return true;
    }

    bool close() {
        if (skipped_ > 0) {
            --skipped_;
        } else {
            stack_.pop_back();
            repeats_.pop_back();
        }
        return true;
    }

    bool strict_;
    std::string_view repeatable_;  // objects under a member of this name may repeat a key
    bool failed_ = false;
    bool top_is_object_ = false;
    std::string top_key_;
    json root_;
    std::vector<json*> stack_;  // the open arrays and objects; their addresses hold while open
    std::vector<bool> repeats_; // per open value: an object whose repeated keys keep the last
    json::object_t::iterator member_;
    std::size_t skipped_ = 0;  // open levels inside a value that is left out
    StrictParse out_;
};

StrictParse parse_tree(std::string_view text, bool strict, std::string_view repeatable = {}) {
    TreeBuilder builder(strict, repeatable);
    // The last two arguments demand that the whole text is consumed and refuse comments. The
    // returned flag is not needed, because the builder has thrown or noted the failure itself.
    json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    return builder.take();
}

StrictParse parse_strict(std::string_view text, std::string_view repeatable = {}) {
    try {
        return parse_tree(text, true, repeatable);
    } catch (const json::exception& e) {
        // Syntax errors, and numbers past the range of a double.
        throw Failure(e.what());
    }
}

std::string too_deep_reason() { return fmt::format("nesting deeper than {} levels", k_max_json_depth); }

}  // namespace

// Depth is reported ahead of a repeated key when a text has both; a syntax error comes before
// either, since it is thrown during the parse.
json parse_json_strict(std::string_view text, std::string_view repeatable_key) {
    StrictParse p = parse_strict(text, repeatable_key);
    if (p.too_deep) throw Failure(too_deep_reason());
    if (!p.duplicate.empty()) throw Failure(fmt::format("duplicate field `{}`", p.duplicate));
    return std::move(p.value);
}

json parse_command_args(std::string_view command, std::string_view body) {
    // A body of nothing but JSON whitespace counts as no arguments; the parser would reject it as
    // a syntax error.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
    StrictParse p = parse_strict(body);
    if (p.too_deep) {
        // Without a top-level key, as when the body is an array, the message names only the
        // command.
        if (p.deep_top.empty()) throw ArgError(fmt::format("invalid args for command `{}`: {}", command, too_deep_reason()));
        throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", p.deep_top, command, too_deep_reason()));
    }
    if (!p.duplicate.empty())
        throw ArgError(fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`", p.duplicate_top, command,
                                   p.duplicate));
    return std::move(p.value);
}

// Repeated keys are accepted here and the last value wins. The flag is written on every return, so
// the caller need not set it first.
json parse_json_bounded(std::string_view text, bool* too_deep) {
    StrictParse p = parse_tree(text, false);
    if (too_deep) *too_deep = p.too_deep;
    return std::move(p.value);
}

json parse_call_body(std::string_view command, std::string_view content_type, std::string_view body) {
    // Parameters after the semicolon, trailing spaces and letter case are ignored:
    // "Application/Octet-Stream ; x=1" compares as "application/octet-stream".
    std::string type(content_type.substr(0, content_type.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Even an empty body becomes a binary value here, so reading a key from it fails with the
    // bytes message instead of finding no arguments.
    if (type == "application/octet-stream") return json::binary(std::vector<std::uint8_t>(body.begin(), body.end()));
    return parse_command_args(command, body);
}

// With the fields a, b and c, the array [1,2] becomes {"a":1,"b":2} and c stays absent, provided
// min_fields is at most 2. An object is returned as it is, with no check of its keys; the length
// limits apply to arrays only.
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

namespace record_fields {

// Returning std::unexpected lets one helper serve readers of different types, since it converts to
// an expected of any value type with a string error.
std::unexpected<std::string> type_error(const json& v, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

std::unexpected<std::string> value_error(const json& v, std::string_view expected) {
    return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected));
}

std::expected<std::string, std::string> read_string(const json& v) {
    if (!v.is_string()) return type_error(v, "a string");
    return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const json& v) {
    if (!v.is_boolean()) return type_error(v, "a boolean");
    return v.get<bool>();
}

// Accepts the same numbers as Args::u64, but hands the reason back so that the caller decides
// which key to blame.
std::expected<std::uint64_t, std::string> read_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        return value_error(v, "u64");
    }
    return type_error(v, "u64");
}

std::expected<std::int32_t, std::string> read_i32(const json& v) {
    if (!v.is_number_integer()) return type_error(v, "i32");
    // The test follows the stored form, as in Args::i32: 3000000000 fails the unsigned branch and
    // -3000000000 the signed one.
    const bool fits = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}
                          : v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!fits) return value_error(v, "i32");
    return static_cast<std::int32_t>(v.get<std::int64_t>());
}

std::expected<double, std::string> read_f64(const json& v) {
    if (!v.is_number()) return type_error(v, "f64");
    return v.get<double>();
}

// The number is read as a double and then narrowed, so the result is rounded to float precision.
std::expected<float, std::string> read_f32(const json& v) {
    if (!v.is_number()) return type_error(v, "f32");
    return static_cast<float>(v.get<double>());
}

// Stops at the first item that is not a string and returns that item's reason, with no partial
// list.
std::expected<std::vector<std::string>, std::string> read_strings(const json& v) {
    return read_list<std::string>(v, read_string);
}

}  // namespace record_fields

// record_object knows neither key nor command, so its reason is passed to fail(), which adds both
// and throws.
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
