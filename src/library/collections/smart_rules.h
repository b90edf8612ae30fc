#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/book_rows.h"

namespace orvel::library {

struct SmartRule {
    std::string field;  // tag, kind, title, format, author, series, folder, rating, progress, addedDays
    std::string op;     // is, isNot, contains, lte, gte
    std::string value;  // as entered
};

// The rules of a smart collection, stored as compact JSON in collections.smart.
struct SmartRules {
    std::string match = "all";  // exactly "any": one rule suffices; anything else: every rule
    std::vector<SmartRule> rules;
};

// Reads the stored text; throws Failure with the reader's message when it is not valid rules.
SmartRules parse_smart_rules(std::string_view text);
// Reads rules from a command argument (object or positional array form).
SmartRules smart_rules_from_json(const nlohmann::json& value);
// The stored form: compact JSON, keys in the order match, rules / field, op, value.
std::string smart_rules_to_json(const SmartRules& rules);

// What the rules look at of a book, as views of where it is kept.
struct SmartBook {
    std::string_view title, format, kind, path;
    std::optional<std::string_view> author, series, shelf;
    std::int64_t added_at = 0, rating = 0;
    double progress = 0;
    bool finished = false;
    std::span<const std::string_view> tags;
};

// A list row's views; its tags' views go to `tags`. The rows were read with extras and tags.
SmartBook smart_book(const core::BookRows& rows, const core::BookRows::Row& row, std::vector<std::string_view>& tags);

bool smart_rule_matches(const SmartRule& rule, const SmartBook& book, std::int64_t now_ms);
bool smart_rules_match(const SmartRules& rules, const SmartBook& book, std::int64_t now_ms);

// Keeps in `order` (positions of rows) the books the rules match at now_ms, in order.
void keep_smart_matches(const SmartRules& rules, const core::BookRows& rows, std::vector<std::uint32_t>& order,
                        std::int64_t now_ms);

// How many books in `order` each set of rules matches at now_ms, and the first `first` of them
// in order: every set is tried on a book while it is at hand.
struct SmartMatches {
    std::size_t count = 0;
    std::vector<std::uint32_t> first;
};
std::vector<SmartMatches> count_smart_matches(std::span<const SmartRules* const> rules, const core::BookRows& rows,
                                              std::span<const std::uint32_t> order, std::int64_t now_ms,
                                              std::size_t first);

}  // namespace orvel::library
