#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/failure.h"

namespace orvel::app {

// A command's argument could not be read: the reply is this text, neither logged nor translated.
class ArgError : public std::runtime_error {
public:
    explicit ArgError(const std::string& text) : std::runtime_error(text) {}
};

// Reads a command's JSON arguments strictly. Every failure throws ArgError with the text
// "invalid args `{key}` for command `{name}`: {reason}".
class Args {
public:
    Args(std::string_view command, const nlohmann::json& args);

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    std::int64_t i64(std::string_view key) const;
    std::optional<std::int64_t> opt_i64(std::string_view key) const;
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

// Parses a JSON text strictly: duplicate keys and trailing text fail with a reason.
nlohmann::json parse_json_strict(std::string_view text);

}  // namespace orvel::app
