#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/failure.h"

namespace orvel::app {

// A command's argument could not be read: the reply is this text, neither logged nor translated.
class ArgError : public std::runtime_error {
public:
    explicit ArgError(const std::string& text) : std::runtime_error(text) {}
};

// A failure a handler answers as it is: neither logged nor translated (for the few texts a
// command gives back directly, such as the system's text for a program that would not start).
class ReplyText : public std::runtime_error {
public:
    explicit ReplyText(const std::string& text) : std::runtime_error(text) {}
};

// Reads a command's JSON arguments strictly. Every failure throws ArgError with the text
// "invalid args `{key}` for command `{name}`: {reason}". A call whose body was raw bytes
// (a JSON binary value) has no readable arguments; a body that is not an object has no keys.
class Args {
public:
    Args(std::string_view command, const nlohmann::json& args);

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    std::int64_t i64(std::string_view key) const;
    std::optional<std::int64_t> opt_i64(std::string_view key) const;
    std::int32_t i32(std::string_view key) const;
    std::optional<std::int32_t> opt_i32(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
    // Any JSON value, unchanged (null included); a missing key fails.
    const nlohmann::json& any(std::string_view key) const;
    // Any JSON value, unchanged; null when missing.
    const nlohmann::json& value(std::string_view key) const;
    // A present value that is not null.
    bool has(std::string_view key) const;
    // A record: an object, or an array of its fields in declaration order (missing trailing
    // fields are left out; more than `fields` fails, as does fewer than `min_fields`). Answers
    // the object form; its fields are then read by the handler.
    nlohmann::json record(std::string_view key, std::string_view record_name, std::span<const std::string_view> fields,
                          std::size_t min_fields = 0) const;
    std::optional<nlohmann::json> opt_record(std::string_view key, std::string_view record_name,
                                             std::span<const std::string_view> fields, std::size_t min_fields = 0) const;

    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;
    std::string_view command() const { return command_; }

private:
    const nlohmann::json* find(std::string_view key) const;
    const nlohmann::json& required(std::string_view key) const;
    std::string command_;
    const nlohmann::json& args_;
};

// How the JSON reader names a value it did not expect: `string "x"`, `integer \`1\``...
std::string describe_json_value(const nlohmann::json& v);

// A record value in object form, from an object or a positional array (see Args::record);
// the error is the JSON reader's reason.
std::expected<nlohmann::json, std::string> record_object(const nlohmann::json& v, std::string_view record_name,
                                                         std::span<const std::string_view> fields,
                                                         std::size_t min_fields = 0);

// Strict readers of the values of a record read field by field. Each failure is the JSON
// reader's reason: "invalid type: {value}, expected {what}" or "invalid value: ...".
namespace record_fields {

std::unexpected<std::string> type_error(const nlohmann::json& v, std::string_view expected);
std::unexpected<std::string> value_error(const nlohmann::json& v, std::string_view expected);

std::expected<std::string, std::string> read_string(const nlohmann::json& v);
std::expected<bool, std::string> read_bool(const nlohmann::json& v);
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& v);
std::expected<std::int32_t, std::string> read_i32(const nlohmann::json& v);
std::expected<double, std::string> read_f64(const nlohmann::json& v);
std::expected<float, std::string> read_f32(const nlohmann::json& v);
std::expected<std::vector<std::string>, std::string> read_strings(const nlohmann::json& v);

// The templates take the JSON type as a parameter so that this header needs only its
// declaration.

// A list of values, each read by `read`.
template <class T, class Json, class Read>
std::expected<std::vector<T>, std::string> read_list(const Json& v, Read read) {
    if (!v.is_array()) return type_error(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto item = read(e);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// `read`, with null read as absent.
template <class Read>
auto nullable(Read read) {
    return [read](const auto& v) -> std::expected<std::optional<typename decltype(read(v))::value_type>, std::string> {
        if (v.is_null()) return std::nullopt;
        auto r = read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(*r);
    };
}

// Reads one field into `target` when present; a required one that is missing fails.
template <class Json, class T, class Read>
std::expected<void, std::string> field(const Json& obj, const char* key, bool required, T& target, Read read) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) return std::unexpected("missing field `" + std::string(key) + "`");
        return {};
    }
    auto value = read(*it);
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
}

}  // namespace record_fields

// The deepest nesting of arrays and objects a JSON text from outside may have. The values
// built from it are walked recursively (copied, compared, written out), so deeper texts are
// refused when read.
inline constexpr int k_max_json_depth = 256;

// Parses a JSON text strictly: duplicate keys, trailing text and nesting deeper than
// k_max_json_depth fail with a reason. Only an object that is the value of a member named
// `repeatable_key` (when given) may repeat a key; the last value is kept.
nlohmann::json parse_json_strict(std::string_view text, std::string_view repeatable_key = {});

// The arguments of one call from its body text: empty means no arguments; a key given twice
// fails with the argument error for the top-level key that holds it ("duplicate field `k`"),
// as does a value nested too deep ("nesting deeper than 256 levels");
// text that is not JSON fails with the parser's reason (Failure).
nlohmann::json parse_command_args(std::string_view command, std::string_view body);

// A JSON text read leniently (a stored document, a message): not JSON gives a discarded
// value; arrays and objects past k_max_json_depth are left out and *too_deep says so.
nlohmann::json parse_json_bounded(std::string_view text, bool* too_deep = nullptr);

// As parse_command_args, but a body sent as raw bytes (application/octet-stream) becomes the
// bytes payload that Args refuses to read keys from.
nlohmann::json parse_call_body(std::string_view command, std::string_view content_type, std::string_view body);

}  // namespace orvel::app
