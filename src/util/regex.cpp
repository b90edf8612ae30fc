/*
 * Compiles patterns with PCRE2 and runs searches, replacements and splits in byte offsets.
 * Searches end in find_checked, which turns PCRE2's result into a RegexMatch; scan repeats it
 * along the subject, and the replacing and splitting methods collect the text between the matches
 * it reports. Match data and the JIT stack belong to the thread, so matching does not alter the
 * Regex. A RegexMatch keeps a view of the subject and a pointer to its Regex: the text must
 * outlive it, and looking up groups by name needs the Regex alive at the same address.
 */
#include "util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "util/unicode.h"

namespace orvel::util {

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    // A negative result means PCRE2 has no text for the code or the buffer was too small;
    // otherwise n is the length without the terminating zero.
    if (n < 0) return "unknown error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// A JIT stack of its own per thread: deep patterns get room beyond the default 32 KiB.
pcre2_jit_stack* thread_jit_stack() {
    struct Holder {
        // The stack starts at 32 KiB and may grow to 1 MiB. If creation fails, the null pointer
        // makes PCRE2 fall back to its default stack.
        pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        ~Holder() {
            if (stack) pcre2_jit_stack_free(stack);
        }
    };
    thread_local Holder h;
    return h.stack;
}

// PCRE2 names a character \x{hhhh}; patterns written for other engines often say \u{hhhh}.
// Escaped backslashes are passed over, so "\\u{" stays a backslash and a literal "u{".
std::string with_x_escapes(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A backslash at the very end has no partner and is copied alone, which leaves PCRE2 to
        // report it.
        if (pattern[i] != '\\' || i + 1 >= pattern.size()) {
            out += pattern[i];
            continue;
        }
        if (pattern[i + 1] == 'u' && i + 2 < pattern.size() && pattern[i + 2] == '{') out += "\\x";
        else {
            out += pattern[i];
            out += pattern[i + 1];
        }
        ++i;
    }
    return out;
}

}  // namespace

struct Regex::Impl {
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    std::unique_ptr<pcre2_match_context, ContextDeleter> context;
    bool jit = false;
    std::uint32_t capture_count = 0;
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
    // Subjects are not checked for valid UTF-8 before matching. PCRE2_MATCH_INVALID_UTF makes
    // malformed bytes something no match can cross, where PCRE2 would otherwise fail the whole
    // call.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.case_insensitive) flags |= PCRE2_CASELESS;
    if (options.dot_all) flags |= PCRE2_DOTALL;
    if (options.multi_line) flags |= PCRE2_MULTILINE;
    int err = 0;
    PCRE2_SIZE offset = 0;
    std::string rewritten;
    if (options.unicode_escapes) {
        // The rewritten text must live until pcre2_compile returns, so it is declared outside this
        // block. Each rewrite trades one letter for another, so error offsets still fit the
        // caller's pattern.
        rewritten = with_x_escapes(pattern);
        pattern = rewritten;
    }
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                     &offset, nullptr);
    if (!code) return std::unexpected("regex parse error at offset " + std::to_string(offset) + ": " + pcre2_message(err));
    Regex re;
    re.impl_ = std::make_unique<Impl>();
    re.impl_->code.reset(code);
    // A failed JIT compile is not an error: jit stays false, no stack callback is set, and
    // pcre2_match interprets the pattern instead.
    re.impl_->jit = options.jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    re.impl_->context.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(re.impl_->context.get(), options.match_limit);
    pcre2_set_depth_limit(re.impl_->context.get(), options.depth_limit);
    // The callback runs on the matching thread, so each thread uses its own stack.
    if (re.impl_->jit)
        pcre2_jit_stack_assign(re.impl_->context.get(), [](void*) { return thread_jit_stack(); }, nullptr);
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &re.impl_->capture_count);
    return re;
}

Regex::Regex(std::string_view pattern, RegexOptions options) {
    auto r = compile(pattern, options);
    if (!r) throw std::logic_error("bad built-in pattern " + std::string(pattern) + ": " + r.error());
    impl_ = std::move(r->impl_);
}

// These are defined here because unique_ptr needs the complete Impl to destroy it. A moved-from
// Regex has a null impl_, which the matching methods dereference, so it may only be assigned to or
// destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::size_t Regex::group_count() const { return impl_->capture_count; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
    // PCRE2 expects a name ending in a zero byte, which a string_view does not promise, hence the
    // copy.
    std::string n(name);
    int i = pcre2_substring_number_from_name(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (i < 0) return std::nullopt;
    return static_cast<std::size_t>(i);
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
    return find_checked(subject, start, nullptr);
}

// The shared search behind find and scan. The flag limited may be null; it is set but never
// cleared, so a caller starts it at false and can gather the outcome of many searches in it.
std::optional<RegexMatch> Regex::find_checked(std::string_view subject, std::size_t start, bool* limited) const {
    // A start equal to the size is allowed, since an empty match can lie at the end of the text.
    if (start > subject.size()) return std::nullopt;
    constexpr std::uint32_t k_cached_pairs = 64;
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> cached(
        pcre2_match_data_create(k_cached_pairs, nullptr));
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> own;
    pcre2_match_data* md = cached.get();
    // The block kept per thread holds 64 pairs, enough for the whole match and 63 groups; larger
    // patterns get a block for this call. Offsets are copied into the RegexMatch before returning,
    // so the next search may overwrite the block.
    if (impl_->capture_count + 1 > k_cached_pairs) {
        own.reset(pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
        md = own.get();
    }
    // The whole subject is passed along with start, not a cut-off tail, so lookbehind and \b see
    // the text before start, and \G matches exactly at start.
    int rc = pcre2_match(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                         md, impl_->context.get());
    if (rc < 0) {
        // No match, a limit, or an error: all count as no match; the caller may ask which.
        if (limited && rc != PCRE2_ERROR_NOMATCH) *limited = true;
        return std::nullopt;
    }
    RegexMatch m;
    m.subject_ = subject;
    m.re_ = this;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::size_t groups = impl_->capture_count + 1;
    m.spans_.resize(groups);
    for (std::size_t i = 0; i < groups; ++i) {
        // rc is one more than the highest group that took part. With (a)|(b)|(c) on "b", rc is 3:
        // group 1 is below it but unset, and group 3 lies beyond it, so both become npos.
        if (i < static_cast<std::size_t>(rc) && ov[2 * i] != PCRE2_UNSET) m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
        else m.spans_[i] = {std::string_view::npos, std::string_view::npos};
    }
    // \K can put the start after the end; treat the match as empty at its end.
    if (m.spans_[0].first > m.spans_[0].second) m.spans_[0].first = m.spans_[0].second;
    return m;
}

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

void Regex::for_each_match(std::string_view subject, const std::function<bool(const RegexMatch&)>& fn) const {
    scan(subject, fn, nullptr);
}

void Regex::scan(std::string_view subject, const std::function<bool(const RegexMatch&)>& fn, bool* limited) const {
    std::size_t pos = 0;
    // The end of the last reported match. For a* on "ab", 0 to 1 is reported, the empty match at 1
    // is dropped because it touches that end, and the empty match at 2 is reported.
    std::size_t last_end = std::string_view::npos;
    while (pos <= subject.size()) {
        auto m = find_checked(subject, pos, limited);
        // A limit or an error ends the scan just as no match does. Matches already given to fn
        // stand, so replace_all then leaves the remaining text unreplaced.
        if (!m) break;
        std::size_t s = m->start(), e = m->end();
        if (s == e && e == last_end) {
            // An empty match right after the previous match: step over one character.
            if (e >= subject.size()) break;
            std::size_t next = e;
            decode_utf8(subject, next);
            pos = next;
            continue;
        }
        if (!fn(*m)) return;
        last_end = e;
        // An empty match gives no distance to move, so the search goes on one whole character
        // later, not inside a multi-byte sequence. A longer match at the same place is not tried:
        // |a on "a" reports only the empty matches at 0 and 1.
        if (e == s) {
            if (e >= subject.size()) break;
            std::size_t next = e;
            decode_utf8(subject, next);
            pos = next;
        } else {
            pos = e;
        }
    }
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    for_each_match(subject, [&](const RegexMatch& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

void Regex::expand(const RegexMatch& m, std::string_view rep, std::string& out) const {
    auto is_name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    auto append_ref = [&](std::string_view ref) {
        // Digits alone are a group number, anything else a name. So $1a asks for a group named
        // "1a" and gives nothing, while ${1}a gives group 1 followed by "a".
        bool numeric = !ref.empty();
        for (char c : ref)
            if (c < '0' || c > '9') numeric = false;
        std::optional<std::string_view> g;
        if (numeric) {
            std::size_t idx = 0;
            bool overflow = false;
            for (char c : ref) {
                // Checked before each step, and the flag stays set, so an idx that has wrapped
                // round is never used. Smaller numbers without a group get nothing from group().
                if (idx > 100000) overflow = true;
                idx = idx * 10 + std::size_t(c - '0');
            }
            if (!overflow) g = m.group(idx);
        } else {
            g = m.group(ref);
        }
        if (g) out.append(*g);
    };
    std::size_t i = 0;
    while (i < rep.size()) {
        std::size_t dollar = rep.find('$', i);
        if (dollar == std::string_view::npos) {
            out.append(rep.substr(i));
            break;
        }
        out.append(rep.substr(i, dollar - i));
        i = dollar + 1;
        if (i >= rep.size()) {
            out.push_back('$');
            break;
        }
        if (rep[i] == '$') {
            out.push_back('$');
            ++i;
        } else if (rep[i] == '{') {
            std::size_t close = rep.find('}', i + 1);
            std::string_view name = close == std::string_view::npos ? std::string_view() : rep.substr(i + 1, close - i - 1);
            bool ok = close != std::string_view::npos && !name.empty();
            for (char c : name)
                if (!is_name_char(c)) ok = false;
            // Here i stays on the brace, so the next turn copies it as plain text and still
            // expands references after it: ${$1} becomes a dollar sign, an opening brace, group 1
            // and a closing brace.
            if (!ok) {
                out.push_back('$');  // not a reference: the text stays as written
            } else {
                append_ref(name);
                i = close + 1;
            }
        } else {
            std::size_t j = i;
            while (j < rep.size() && is_name_char(rep[j])) ++j;
            if (j == i) {
                out.push_back('$');
            } else {
                append_ref(rep.substr(i, j - i));
                i = j;
            }
        }
    }
}

std::string Regex::replace_all_with(std::string_view subject,
                                    const std::function<std::string(const RegexMatch&)>& fn) const {
    std::string out;
    std::size_t last = 0;
    for_each_match(subject, [&](const RegexMatch& m) {
        out.append(subject.substr(last, m.start() - last));
        out.append(fn(m));
        last = m.end();
        return true;
    });
    // This holds when nothing matched, or when the only match was empty at 0 and fn gave no text;
    // the subject is the right result in both cases.
    if (last == 0 && out.empty()) return std::string(subject);
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t last = 0;
    bool any = false;
    for_each_match(subject, [&](const RegexMatch& m) {
        any = true;
        out.append(subject.substr(last, m.start() - last));
        expand(m, replacement, out);
        last = m.end();
        return true;
    });
    if (!any) return std::string(subject);
    out.append(subject.substr(last));
    return out;
}

std::optional<std::string> Regex::replace_all_within_limits(std::string_view subject,
                                                           std::string_view replacement) const {
    std::string out;
    std::size_t last = 0;
    bool limited = false;
    scan(
        subject,
        [&](const RegexMatch& m) {
            out.append(subject.substr(last, m.start() - last));
            expand(m, replacement, out);
            last = m.end();
            return true;
        },
        &limited);
    // The partly built text is dropped. A subject without a match is not this case: last stays 0
    // and the whole subject is returned.
    if (limited) return std::nullopt;
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_first(std::string_view subject, std::string_view replacement) const {
    auto m = find(subject);
    if (!m) return std::string(subject);
    std::string out(subject.substr(0, m->start()));
    expand(*m, replacement, out);
    out.append(subject.substr(m->end()));
    return out;
}

// Each match ends one piece and the rest forms the last, so n matches give n + 1 pieces, empty
// ones included: "a,b," split at a comma gives "a", "b" and "". The pieces are views into the
// subject.
std::vector<std::string_view> Regex::split(std::string_view subject) const {
    std::vector<std::string_view> out;
    std::size_t last = 0;
    for_each_match(subject, [&](const RegexMatch& m) {
        out.push_back(subject.substr(last, m.start() - last));
        last = m.end();
        return true;
    });
    out.push_back(subject.substr(last));
    return out;
}

std::optional<std::string_view> RegexMatch::group(std::size_t i) const {
    // A group that matched empty text gives an empty view, which differs from the nothing given
    // for an unset or unknown group.
    if (i >= spans_.size() || spans_[i].first == std::string_view::npos) return std::nullopt;
    return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
    // A default-constructed match has no Regex to resolve names with.
    if (!re_) return std::nullopt;
    auto idx = re_->group_index(name);
    if (!idx) return std::nullopt;
    return group(*idx);
}

std::size_t RegexMatch::start(std::size_t i) const {
    return i < spans_.size() ? spans_[i].first : std::string_view::npos;
}
std::size_t RegexMatch::end(std::size_t i) const {
    return i < spans_.size() ? spans_[i].second : std::string_view::npos;
}

std::string regex_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Space, "#", "-", "&" and "~" are included so the result also holds in extended mode and
        // inside a character class. Tab and newline become \t and \n, and bytes of multi-byte
        // characters pass unchanged.
        if (std::string_view("\\^$.|?*+()[]{}-#&~ \t\n").find(c) != std::string_view::npos) {
            if (c == '\t') { out += "\\t"; continue; }
            if (c == '\n') { out += "\\n"; continue; }
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace orvel::util
