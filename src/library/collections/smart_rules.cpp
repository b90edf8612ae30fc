/*
 * Reads and writes the rules of smart collections as JSON and finds the books they match. Reading
 * checks the shape only: an unknown field or op is accepted, and rule_matches settles what it
 * means. Each rule's value is trimmed and put in lower case ahead of the comparison, in a list
 * that runs parallel to the rules. The two list functions share the rows out over parallel parts
 * that write only to their own slots, so they take no lock.
 */
#include "library/collections/smart_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "library/list/folder_tree.h"
#include "util/failure.h"
#include "util/parallel.h"
#include "util/unicode.h"

namespace orvel::library {

using nlohmann::json;

namespace {

std::string read_string(const json& v) {
    if (!v.is_string()) throw Failure(fmt::format("invalid type: {}, expected a string", app::describe_json_value(v)));
    return v.get<std::string>();
}

SmartRule rule_from_json(const json& v) {
    SmartRule r;
    if (v.is_array()) {
        if (v.size() != 3) throw Failure(fmt::format("invalid length {}, expected struct SmartRule with 3 elements", v.size()));
        r.field = read_string(v[0]);
        r.op = read_string(v[1]);
        r.value = read_string(v[2]);
        return r;
    }
    if (!v.is_object())
        throw Failure(fmt::format("invalid type: {}, expected struct SmartRule", app::describe_json_value(v)));
    for (const char* key : {"field", "op", "value"})
        if (!v.contains(key)) throw Failure(fmt::format("missing field `{}`", key));
    r.field = read_string(v["field"]);
    r.op = read_string(v["op"]);
    r.value = read_string(v["value"]);
    return r;
}

std::vector<SmartRule> rules_from_json(const json& v) {
    if (!v.is_array()) throw Failure(fmt::format("invalid type: {}, expected a sequence", app::describe_json_value(v)));
    std::vector<SmartRule> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(rule_from_json(e));
    return out;
}

std::string lower(std::string_view s) { return util::to_lower_full(s); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The whole text must be a number, otherwise the answer is 0: "4.5" gives 4.5, while "", "+4" and
// "4 stars" give 0.
double to_number(std::string_view v) {
    double x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return 0;
    return x;
}

// The folder part of a path, separators of both kinds counting.
std::string_view folder_of(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash);
}

// Both texts arrive in lower case. Any op other than is and isNot compares as contains.
bool text_rule(std::string_view op, std::string_view book, std::string_view v) {
    if (op == "is") return book == v;
    if (op == "isNot") return book != v;
    return contains(book, v);
}

}  // namespace

SmartRules smart_rules_from_json(const json& v) {
    // What the input leaves out keeps its default, so [] and {} read as match "all" with no rules,
    // and ["any"] sets only the match.
    SmartRules out;
    if (v.is_array()) {
        if (v.size() > 2) throw Failure(fmt::format("invalid length {}, expected struct SmartRules with 2 elements", v.size()));
        if (v.size() > 0) out.match = read_string(v[0]);
        if (v.size() > 1) out.rules = rules_from_json(v[1]);
        return out;
    }
    if (!v.is_object())
        throw Failure(fmt::format("invalid type: {}, expected struct SmartRules", app::describe_json_value(v)));
    if (auto it = v.find("match"); it != v.end()) out.match = read_string(*it);
    if (auto it = v.find("rules"); it != v.end()) out.rules = rules_from_json(*it);
    return out;
}

SmartRules parse_smart_rules(std::string_view text) { return smart_rules_from_json(app::parse_json_strict(text)); }

std::string smart_rules_to_json(const SmartRules& rules) {
    nlohmann::ordered_json out;
    out["match"] = rules.match;
    out["rules"] = nlohmann::ordered_json::array();
    for (const auto& r : rules.rules) {
        nlohmann::ordered_json o;
        o["field"] = r.field;
        o["op"] = r.op;
        o["value"] = r.value;
        out["rules"].push_back(std::move(o));
    }
    // The indent of -1 keeps it on one line; `replace` puts U+FFFD for bytes that are not UTF-8,
    // where the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// `v` is the rule's value as compared: trimmed and in lower case.
bool rule_matches(const SmartRule& rule, const std::string& v, const SmartBook& b, std::int64_t now_ms) {
    const std::string_view op = rule.op;
    const std::string_view f = rule.field;

    if (f == "tag") {
        auto any = [&](auto pred) {
            for (const auto t : b.tags)
                if (pred(lower(t))) return true;
            return false;
        };
        // A book without tags meets isNot. For the tags "Sci-Fi" and "New", contains "sci" holds,
        // while isNot "new" fails because one equal tag is enough. Other ops compare as is.
        if (op == "isNot") return !any([&](const std::string& t) { return t == v; });
        if (op == "contains") return any([&](const std::string& t) { return contains(t, v); });
        return any([&](const std::string& t) { return t == v; });
    }
    if (f == "kind") return text_rule(op, lower(b.shelf ? *b.shelf : b.kind), v);
    if (f == "title") return text_rule(op, lower(b.title), v);
    if (f == "format") return text_rule(op, lower(b.format), v);
    // A missing author or series compares as empty text, so it meets isNot with a name, and is
    // with a blank value.
    if (f == "author") return text_rule(op, lower(b.author.value_or("")), v);
    if (f == "series") return text_rule(op, lower(b.series.value_or("")), v);
    if (f == "folder") {
        if (v.empty()) return op == "isNot";
        // Only the folder part is searched, and a piece of it is enough; is and contains come to
        // the same here.
        bool in = contains(normalize_path_key(folder_of(b.path)), normalize_path_key(v));
        return op == "isNot" ? !in : in;
    }
    if (f == "rating") {
        double r = static_cast<double>(b.rating), x = to_number(v);
        // With the value "4.5", a rating of 4 meets lte but neither is nor gte. Ops other than is
        // and lte compare as gte.
        if (op == "is") return std::abs(r - x) < 2.220446049250313e-16;
        if (op == "lte") return r <= x;
        return r >= x;
    }
    if (f == "progress") {
        std::string_view s = b.finished ? "finished" : b.progress > 0 ? "reading" : "unread";
        return op == "isNot" ? s != v : s == v;
    }
    if (f == "addedDays") {
        // Age in days with its fraction: 36 hours is 129600000 / 86400000 = 1.5, which fails lte
        // "1" and meets lte "2". Any op but gte compares as lte.
        double age = static_cast<double>(std::max<std::int64_t>(now_ms, 0) - b.added_at) / 86400000.0;
        double x = to_number(v);
        return op == "gte" ? age >= x : age <= x;
    }
    // A field not known here matches no book, even with isNot: under "all" it empties the
    // collection, under "any" it adds nothing.
    return false;
}

std::string compared_value(const SmartRule& rule) { return lower(util::trim_ws(rule.value)); }

// `values` holds each rule's compared value.
bool rules_match(const SmartRules& rules, std::span<const std::string> values, const SmartBook& book,
                 std::int64_t now_ms) {
    // With no rules the loop would end at `!any` and match every book under "all".
    if (rules.rules.empty()) return false;
    const bool any = rules.match == "any";
    // Stops at the first result that settles it: a true one for "any", a false one for "all". With
    // results true, false, true, "any" returns true at the first and "all" returns false at the
    // second.
    for (std::size_t i = 0; i < rules.rules.size(); ++i)
        if (rule_matches(rules.rules[i], values[i], book, now_ms) == any) return any;
    return !any;
}

std::vector<std::string> compared_values(const SmartRules& rules) {
    std::vector<std::string> values;
    values.reserve(rules.rules.size());
    for (const auto& r : rules.rules) values.push_back(compared_value(r));
    return values;
}

}  // namespace

bool smart_rule_matches(const SmartRule& rule, const SmartBook& b, std::int64_t now_ms) {
    return rule_matches(rule, compared_value(rule), b, now_ms);
}

bool smart_rules_match(const SmartRules& rules, const SmartBook& book, std::int64_t now_ms) {
    return rules_match(rules, compared_values(rules), book, now_ms);
}

SmartBook smart_book(const core::BookRows& rows, const core::BookRows::Row& row, std::vector<std::string_view>& tags) {
    auto opt = [&](core::BookRows::Span s) {
        return s.null() ? std::nullopt : std::optional<std::string_view>(rows.text(s));
    };
    // The book's tag span points into `tags`, so it holds only until that vector is filled for the
    // next book.
    rows.tags_of(row, tags);
    return SmartBook{.title = rows.text(row.title),
                     .format = rows.text(row.format),
                     .kind = rows.text(row.kind),
                     .path = rows.text(row.path),
                     .author = opt(row.author),
                     .series = opt(row.series),
                     .shelf = opt(row.shelf),
                     .added_at = row.added_at,
                     .rating = row.rating,
                     .progress = row.progress,
                     .finished = row.finished != 0,
                     .tags = tags};
}

namespace {

// The rules look at text in lower case, made for every book: a long list is matched in parts at
// once.
std::size_t match_parts(std::size_t books) {
    constexpr std::size_t k_min_rows_per_part = 10000;
    // Whole division: 9,999 books give 0, raised to 1 so that the slices have a part to divide by,
    // and 25,000 give 2. util::parallel_parts(4) caps the result.
    return std::min(util::parallel_parts(4), std::max<std::size_t>(1, books / k_min_rows_per_part));
}

}  // namespace

void keep_smart_matches(const SmartRules& rules, const core::BookRows& rows, std::vector<std::uint32_t>& order,
                        std::int64_t now_ms) {
    const std::size_t parts = match_parts(order.size());
    // char and not bool: std::vector<bool> packs bits, so two parts writing neighbouring results
    // could race on one byte.
    std::vector<char> matches(order.size());
    // The rules' own values are made ready once, not once for every book.
    const std::vector<std::string> values = compared_values(rules);
    util::run_parallel(parts, [&](std::size_t k) {
        std::vector<std::string_view> tags;
        // Slices meet without gap or overlap: 25,001 books in 2 parts are 0 to 12,499 and 12,500
        // to 25,000.
        for (std::size_t j = order.size() * k / parts; j < order.size() * (k + 1) / parts; ++j)
            matches[j] = rules_match(rules, values, smart_book(rows, rows.row(order[j]), tags), now_ms);
    });
    // `kept` never passes j, so the list can be compacted in place once the parts are done: 4, 8,
    // 2 with the middle one unmatched becomes 4, 2.
    std::size_t kept = 0;
    for (std::size_t j = 0; j < order.size(); ++j)
        if (matches[j]) order[kept++] = order[j];
    order.resize(kept);
}

std::vector<SmartMatches> count_smart_matches(std::span<const SmartRules* const> rules, const core::BookRows& rows,
                                              std::span<const std::uint32_t> order, std::int64_t now_ms,
                                              std::size_t first) {
    const std::size_t parts = match_parts(order.size());
    std::vector<std::vector<std::string>> values;
    values.reserve(rules.size());
    for (const SmartRules* r : rules) values.push_back(compared_values(*r));
    // Each part counts its own books; the first matches come from the earliest parts.
    std::vector<std::vector<SmartMatches>> found(parts, std::vector<SmartMatches>(rules.size()));
    util::run_parallel(parts, [&](std::size_t k) {
        std::vector<std::string_view> tags;
        auto& mine = found[k];
        for (std::size_t j = order.size() * k / parts; j < order.size() * (k + 1) / parts; ++j) {
            const SmartBook book = smart_book(rows, rows.row(order[j]), tags);
            for (std::size_t c = 0; c < rules.size(); ++c) {
                if (!rules_match(*rules[c], values[c], book, now_ms)) continue;
                if (mine[c].first.size() < first) mine[c].first.push_back(order[j]);
                ++mine[c].count;
            }
        }
    });
    std::vector<SmartMatches> out(rules.size());
    for (const auto& part : found)
        for (std::size_t c = 0; c < rules.size(); ++c) {
            out[c].count += part[c].count;
            // Each part keeps up to `first` positions because it cannot know what earlier ones
            // found. With `first` at 3, two from part 0 and three from part 1, one of the latter
            // is taken.
            for (const std::uint32_t i : part[c].first)
                if (out[c].first.size() < first) out[c].first.push_back(i);
        }
    return out;
}

}  // namespace orvel::library
