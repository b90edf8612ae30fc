#pragma once
#include <span>
#include <string>
#include <string_view>

namespace orvel::app {

// The failure path of every command: logs WARN "command failed: {}" with the text as
// received, except that every address in it is named by scheme, host, port and path only (an
// address may carry a login or a token in its user info, query or fragment), and answers it
// translated for the user (localize_error).
std::string command_error(std::string_view message);

// The same; kept for the commands that name addresses in their failures on purpose.
std::string command_error_redacted(std::string_view message);
// Ends a command with command_error_redacted's answer (thrown as a ReplyText).
[[noreturn]] void fail_redacted(std::string_view message);
// The text with every "scheme://..." address in it cut so.
std::string redact_urls(std::string_view text);

// Maps an error text to a sentence in the back-end locale through the error table; a text
// that no row matches, or whose key has no translation, comes back unchanged. Nothing is
// logged: commands that refuse a request themselves call this directly.
std::string localize_error(std::string_view message);

// Cause: the whole text, or the last cause of a wrapped failure ("convert: {path}: {cause}"),
// so a known refusal a converter gives keeps its own sentence through the wrapper.
enum class ErrorMatch { Exact, Prefix, Contains, Cause };

struct ErrorRow {
    ErrorMatch match;
    std::string_view text;
    std::string_view key;
};

// The known failures, in matching order; the first row that matches decides. Prefix rows hand
// the rest of the message (trimmed) to the text as {detail}.
std::span<const ErrorRow> error_table();

}  // namespace orvel::app
