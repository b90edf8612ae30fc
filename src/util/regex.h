#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Regular expressions on PCRE2: UTF with Unicode classes (\d \s \w \b are Unicode-aware),
// JIT-compiled where available, and a match and depth limit on every match so that a
// hostile pattern or text cannot run away. A match that hits a limit counts as no match.
namespace orvel::util {

struct RegexOptions {
    bool case_insensitive = false;  // also (?i) in the pattern
    bool dot_all = false;           // also (?s)
    bool multi_line = false;        // also (?m)
    bool unicode_escapes = false;   // also \u{hhhh} for a character, as \x{hhhh}
    bool jit = true;                // compiling to machine code pays only for patterns used often
    std::uint32_t match_limit = 10'000'000;
    std::uint32_t depth_limit = 100'000;
};

class RegexMatch {
public:
    // The text of group i, or nothing when the group did not take part (group 0 is the match).
    std::optional<std::string_view> group(std::size_t i) const;
    std::optional<std::string_view> group(std::string_view name) const;
    std::string_view str() const { return *group(0); }
    std::size_t start(std::size_t i = 0) const;  // byte offsets in the subject; npos when unset
    std::size_t end(std::size_t i = 0) const;
    std::size_t group_count() const { return spans_.size(); }  // including group 0

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    const class Regex* re_ = nullptr;
};

class Regex {
public:
    // Compiles a pattern; the error names the offset and PCRE2's message.
    static std::expected<Regex, std::string> compile(std::string_view pattern, RegexOptions options = {});
    // For constant patterns of the program: a bad pattern is a programming error and throws.
    explicit Regex(std::string_view pattern, RegexOptions options = {});

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    bool is_match(std::string_view subject) const;
    // The first match starting at or after byte offset start.
    std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
    // Every non-overlapping match, left to right (an empty match advances by one character).
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Calls fn for each match in order; fn returns false to stop.
    void for_each_match(std::string_view subject, const std::function<bool(const RegexMatch&)>& fn) const;

    // Replaces every match. In the replacement, $n or ${n} is group n, $name or ${name} the named
    // group (a bare reference takes the longest run of letters, digits and "_"), $$ a dollar sign;
    // a group that did not take part or does not exist gives nothing; any other "$" stays as it is.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    std::string replace_first(std::string_view subject, std::string_view replacement) const;
    // As replace_all, but nothing when a match ran into the match or depth limit, so that a
    // runaway pattern leaves its text as it was instead of replacing only part of it.
    std::optional<std::string> replace_all_within_limits(std::string_view subject, std::string_view replacement) const;
    std::string replace_all_with(std::string_view subject, const std::function<std::string(const RegexMatch&)>& fn) const;
    // Expands a replacement template for one match.
    void expand(const RegexMatch& m, std::string_view replacement, std::string& out) const;

    // Splits the subject at every match.
    std::vector<std::string_view> split(std::string_view subject) const;

    // Index of a named group, or nothing.
    std::optional<std::size_t> group_index(std::string_view name) const;
    std::size_t group_count() const;  // capturing groups, without group 0

private:
    Regex() = default;
    std::optional<RegexMatch> find_checked(std::string_view subject, std::size_t start, bool* limited) const;
    void scan(std::string_view subject, const std::function<bool(const RegexMatch&)>& fn, bool* limited) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Escapes every character that has a meaning in a pattern.
std::string regex_escape(std::string_view text);

}  // namespace orvel::util
