/*
 * Runs JSON texts through three readers of the same input: a strict one, one that reads a
 * command's arguments, and a lenient one that returns a value plus a flag for excess depth. Most
 * expectations sit in one table, so each text is judged by all three readers side by side.
 * Failures are turned into plain strings first, which lets a row state acceptance as an empty
 * string. A second test repeats the main promises on input with 50,000 elements or keys.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "util/failure.h"

using namespace orvel;
using nlohmann::json;

namespace {

// A count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// `levels` nested arrays around `inner`.
std::string in_arrays(int levels, std::string_view inner) { return repeat("[", levels) + std::string(inner) + repeat("]", levels); }

// What each reader makes of one text: the strict reader's failure (empty: accepted), the
// command reader's (an argument error when `arg_error`, else the parser's failure), and the
// lenient reader's value as compact text ("<discarded>" for text that is not JSON).
struct Case {
    std::string name;
    std::string text;
    // Compared as a substring of the message, so a row needs only the telling part, such as
    // "syntax error".
    std::string strict;
    std::string command;
    // Also picks how `command` is compared: exactly when true, as a substring when false. It has
    // no effect when `command` is empty.
    bool arg_error;
    std::string lenient;
    // The flag the lenient reader must report. It is independent of the value: a text can be
    // discarded and still count as too deep.
    bool deep;
};

// Returns the message of what `fn` throws, or an empty string when it returns normally.
// `arg_error` is written only on a failure, so the caller has to initialise it. Other exception
// types pass through and fail the test.
std::string failure_text(const std::function<void()>& fn, bool* arg_error = nullptr) {
    try {
        fn();
    } catch (const app::ArgError& e) {
        // This handler stands first so that an ArgError is reported as one even if it also counts
        // as a Failure.
        if (arg_error) *arg_error = true;
        return e.what();
    } catch (const Failure& e) {
        if (arg_error) *arg_error = false;
        return e.what();
    }
    return "";
}

}  // namespace

TEST(JsonReaders, DepthDuplicatesEncodingAndTrailingText) {
    const std::string deep_reason = "nesting deeper than 256 levels";
    // The outer object is level 1 and the arrays are levels 2 to 200, so the object with the
    // repeated key is level 201, still inside the limit of 256.
    const std::string dup_200 = R"({"top":)" + in_arrays(199, R"({"k":1,"k":2})") + "}";
    // The duplicate comes first in the text, but `b` reaches level 301, and depth is the reason
    // that must be reported. The lenient value keeps 255 arrays under `b`, because the outer
    // object uses up one of the 256 levels.
    const std::string deep_after_dup = R"({"a":{"k":1,"k":2},"b":)" + in_arrays(300, "") + "}";
    // The rows fix a ranking: a syntax error beats depth, and depth beats a duplicate. Lenient
    // texts list keys alphabetically because json sorts them, and a repeated key keeps its last
    // value, so a=1, b=2, a=3 becomes a=3, b=2. In the row with 254 arrays, the inner object is
    // level 256, so `x` with its array at level 257 goes and `y` stays.
    const Case cases[] = {
        {"siblings may share keys", R"({"a":{"k":1},"b":[{"k":2},{"k":3}]})", "", "", false,
         R"({"a":{"k":1},"b":[{"k":2},{"k":3}]})", false},
        {"duplicate at the top", R"({"a":1,"b":2,"a":3})", "duplicate field `a`",
         "invalid args `a` for command `x`: duplicate field `a`", true, R"({"a":3,"b":2})", false},
        {"duplicate two levels down", R"({"a":{"b":{"c":1,"c":2}},"z":0})", "duplicate field `c`",
         "invalid args `a` for command `x`: duplicate field `c`", true, R"({"a":{"b":{"c":2}},"z":0})", false},
        {"duplicate at depth 200", dup_200, "duplicate field `k`",
         "invalid args `top` for command `x`: duplicate field `k`", true, R"({"top":)" + in_arrays(199, R"({"k":2})") + "}",
         false},
        {"duplicate under a top-level array", R"([{"a":1},{"a":2,"a":3}])", "duplicate field `a`",
         "invalid args `a` for command `x`: duplicate field `a`", true, R"([{"a":1},{"a":3}])", false},
        {"the first duplicate is named", R"({"p":{"x":1,"x":2},"q":{"y":1,"y":2}})", "duplicate field `x`",
         "invalid args `p` for command `x`: duplicate field `x`", true, R"({"p":{"x":2},"q":{"y":2}})", false},
        {"256 levels", in_arrays(256, "1"), "", "", false, in_arrays(256, "1"), false},
        {"257 levels", in_arrays(257, "1"), deep_reason, "invalid args for command `x`: " + deep_reason, true,
         in_arrays(256, ""), true},
        {"only the levels past the limit are left out", R"({"keep":1,"deep":)" + in_arrays(300, "") + R"(,"after":2})",
         deep_reason, "invalid args `deep` for command `x`: " + deep_reason, true,
         R"({"after":2,"deep":)" + in_arrays(255, "") + R"(,"keep":1})", true},
        {"a member past the limit is left out with its key",
         R"({"deep":)" + in_arrays(254, R"({"x":[1],"y":2})") + "}", deep_reason,
         "invalid args `deep` for command `x`: " + deep_reason, true, R"({"deep":)" + in_arrays(254, R"({"y":2})") + "}",
         true},
        {"too deep wins over an earlier duplicate", deep_after_dup, deep_reason, "invalid args `b` for command `x`: " + deep_reason,
         true, R"({"a":{"k":2},"b":)" + in_arrays(255, "") + "}", true},
        {"a syntax error wins over a duplicate", R"({"a":1,"a":2} x)", "syntax error", "syntax error", false, "<discarded>",
         false},
        {"a syntax error wins over depth", in_arrays(300, "") + ",", "syntax error", "syntax error", false, "<discarded>", true},
        {"ill-formed UTF-8", "{\"a\":\"\xff\"}", "ill-formed UTF-8", "ill-formed UTF-8", false, "<discarded>", false},
        {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}", "ill-formed UTF-8", "ill-formed UTF-8", false, "<discarded>", false},
        {"UTF-8 of a surrogate", "{\"a\":\"\xed\xa0\x80\"}", "ill-formed UTF-8", "ill-formed UTF-8", false, "<discarded>",
         false},
        {"a lone surrogate escape", R"({"a":"\ud800"})", "surrogate", "surrogate", false, "<discarded>", false},
        {"UTF-8 in a key", "{\"\xf0\x9f\x93\x96\":\"\xed\x95\x9c\"}", "", "", false, "{\"\xf0\x9f\x93\x96\":\"\xed\x95\x9c\"}",
         false},
        {"a number past a double", R"({"a":1e999})", "number overflow", "number overflow", false, "<discarded>", false},
        {"a scalar at the top", "12", "", "", false, "12", false},
        {"comments are not JSON", R"({"a":1 /* no */})", "syntax error", "syntax error", false, "<discarded>", false},
    };
    for (const Case& c : cases) {
        // Names the row in every failure reported from this pass of the loop.
        SCOPED_TRACE(c.name);
        const std::string strict = failure_text([&] { (void)app::parse_json_strict(c.text); });
        if (c.strict.empty())
            EXPECT_EQ(strict, "");
        else
            EXPECT_NE(strict.find(c.strict), std::string::npos) << strict;

        // Reset for each row, since an accepted text leaves it untouched.
        bool arg_error = false;
        const std::string command = failure_text([&] { (void)app::parse_command_args("x", c.text); }, &arg_error);
        if (c.command.empty()) {
            EXPECT_EQ(command, "");
        } else if (c.arg_error) {
            EXPECT_EQ(command, c.command);
            EXPECT_TRUE(arg_error);
        } else {
            EXPECT_NE(command.find(c.command), std::string::npos) << command;
            EXPECT_FALSE(arg_error);
        }

        // Starts as the opposite of the expected flag, so the check below passes only if the
        // reader writes it on every path. For the text "12" it starts true and has to come back
        // false.
        bool deep = !c.deep;
        const json lenient = app::parse_json_bounded(c.text, &deep);
        EXPECT_EQ(lenient.is_discarded() ? "<discarded>" : lenient.dump(), c.lenient);
        EXPECT_EQ(deep, c.deep);
    }
    // Text without any value divides the readers: the strict one refuses it, while the command
    // reader takes bare white space as a command without arguments.
    EXPECT_NE(failure_text([] { (void)app::parse_json_strict(""); }), "");
    EXPECT_EQ(app::parse_command_args("x", " \r\n\t"), json::object());
}

TEST(JsonReaders, ManySmallValuesArriveWhole) {
    // Read once, front to back: every element in its place, and a duplicate far down a wide
    // object is still seen.
    constexpr int n = 50'000;
    std::string objects = R"({"value":[)";
    // Element 0 is an empty object without a leading comma. Each later element i holds its own
    // index, so a lost or shifted element shows up as a wrong number.
    for (int i = 0; i < n; ++i) objects += i == 0 ? R"({})" : R"(,{"i":)" + std::to_string(i) + "}";
    objects += "]}";
    const json parsed = app::parse_command_args("x", objects);
    ASSERT_EQ(parsed["value"].size(), static_cast<std::size_t>(n));
    EXPECT_EQ(parsed["value"][0], json::object());
    EXPECT_EQ(parsed["value"][n - 1]["i"], n - 1);
    EXPECT_EQ(app::parse_json_bounded(objects)["value"][n / 2]["i"], n / 2);

    // Left open after a trailing comma, so each check below can add its own last member and the
    // closing brace.
    std::string wide = "{";
    for (int i = 0; i < n; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_EQ(app::parse_json_strict(wide + "\"z\":0}").size(), static_cast<std::size_t>(n + 1));
    // The loop ends at k49999, so this member repeats the key written just before it, after 49,999
    // other keys.
    EXPECT_EQ(failure_text([&] { (void)app::parse_json_strict(wide + "\"k49999\":0}"); }), "duplicate field `k49999`");
}
