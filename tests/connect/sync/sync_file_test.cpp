/*
 * Pins down the JSON form of a sync file in both directions. Small helpers assemble file texts
 * from raw pieces of JSON, and a table of cases states for each text whether the parser takes it
 * and what it then holds; each text is also parsed through a peer filter that must agree. The
 * writer is held to exact bytes, and files from a seeded generator must survive writing and
 * parsing unchanged. The last test goes through the file system, where paths that are no bounded
 * regular file have to fail quickly with a telling error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connect/sync/sync_file.h"
#include "support/test_support.h"
#include "util/unicode.h"

using namespace orvel;
using namespace orvel::connect::sync;
using nlohmann::json;

namespace {

// ---- Building file texts ---------------------------------------------------------------------

using Members = std::vector<std::pair<std::string, std::string>>;

// Joins name and value pairs into an object text. It builds a string and not a json object because
// a json object would sort the members and merge repeated names, and the cases need both kept as
// given.
std::string obj(const Members& members) {
    std::string s = "{";
    for (const auto& [k, v] : members) {
        if (s.size() > 1) s += ',';
        // Only the name is quoted and escaped. The value goes in as it stands, so a caller passes
        // ready JSON, quotes included, or deliberately broken text.
        s += json(k).dump() + ":" + v;
    }
    return s + "}";
}

// The same for arrays, used for the form of a file or entry that lists its values by position
// instead of by name.
std::string arr(const std::vector<std::string>& values) {
    std::string s = "[";
    for (const auto& v : values) {
        if (s.size() > 1) s += ',';
        s += v;
    }
    return s + "]";
}

// Works on its own copy and removes each member with that name; a name that is not present leaves
// the list as it was.
Members without(Members m, std::string_view name) {
    std::erase_if(m, [&](const auto& p) { return p.first == name; });
    return m;
}

// Replaces the first member of that name in place, so the order stays the same, and appends the
// member if there is none. It therefore never makes a duplicate; plus below does.
Members with(Members m, const std::string& name, const std::string& value) {
    for (auto& p : m)
        if (p.first == name) {
            p.second = value;
            return m;
        }
    m.emplace_back(name, value);
    return m;
}

// Appends without looking for the name, which is how the cases get an object that holds the same
// member twice.
Members plus(Members m, const std::string& name, const std::string& value) {
    m.emplace_back(name, value);
    return m;
}

// Just the four members a file cannot do without. The tables books, marks, extras and records are
// optional and are added by the cases that need them.
Members file_members() { return {{"version", "2"}, {"device", R"("d")"}, {"deviceName", R"("n")"}, {"writtenAt", "1"}}; }
// A complete book, with position and lastOpened present although both may be left out, so that the
// loop over missing members further down covers them too.
Members book_members() {
    return {{"title", R"("T")"},   {"progress", "0.5"},   {"position", R"("p")"}, {"lastOpened", "3"},
            {"finished", "false"}, {"favorite", "true"},  {"updatedAt", "4"}};
}
// A complete mark. Its fp "f" and position "p" do not fit the key "x" it is filed under by
// file_with, and the parser must accept that.
Members mark_members() {
    return {{"fp", R"("f")"},     {"position", R"("p")"}, {"label", R"("L")"},
            {"createdAt", "1"},   {"deleted", "false"},   {"updatedAt", "2"}};
}
// A complete record. Of these members, just kind and updatedAt are required.
Members rec_members() {
    return {{"kind", R"("k")"}, {"fp", R"("f")"}, {"data", "{}"}, {"deleted", "false"}, {"updatedAt", "7"}};
}

// Puts a single entry under the key "x" into the named table of an otherwise minimal file, which
// is why the checks look entries up with at("x").
std::string file_with(const std::string& map, const std::string& entry) {
    return obj(with(file_members(), map, obj({{"x", entry}})));
}
std::string with_book(const Members& b) { return file_with("books", obj(b)); }
std::string with_mark(const Members& m) { return file_with("marks", obj(m)); }
std::string with_rec(const Members& r) { return file_with("records", obj(r)); }
// Sets the free-form data value of a record. The text is pasted in raw, so it can be anything from
// a number to input that is not JSON at all.
std::string with_data(const std::string& data) { return with_rec(with(rec_members(), "data", data)); }

// Arrays inside each other with nothing in the innermost, so nested(2) is [[]]. As a record's
// data, three objects already enclose it: nested(124) reaches depth 127, the deepest accepted, and
// nested(125) reaches 128. A skipped member at the top has one object around it, so there the
// limit falls between nested(126) and nested(127).
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The shortest accepted text. Cases put bytes before or after it, or cut off its last brace.
const std::string k_minimal = obj(file_members());

// ---- The reading rules -----------------------------------------------------------------------

using Check = std::function<void(const SyncFile&)>;

// One text and the verdict expected on it. The check is optional and runs when the text was
// parsed, so it has no effect on a case that expects refusal.
struct ParseCase {
    std::string what;
    std::string text;
    bool accepted;
    Check check = nullptr;
};

// Collects the cases: a written-out table first, then generated ones that leave out each member in
// turn. In the table a case usually changes one thing in a text that is otherwise accepted, so a
// refusal can be put down to that change.
std::vector<ParseCase> rule_cases() {
    std::vector<ParseCase> cases = {
        // Around the value
        {"minimal file", k_minimal, true,
         [](const SyncFile& f) {
             // Shows that absent tables read as empty maps and are no error.
             EXPECT_EQ(f.version, 2u);
             EXPECT_EQ(f.device, "d");
             EXPECT_EQ(f.device_name, "n");
             EXPECT_EQ(f.written_at, 1);
             EXPECT_TRUE(f.books.empty() && f.marks.empty() && f.extras.empty() && f.records.empty());
         }},
        {"byte-order mark", "\xEF\xBB\xBF" + k_minimal, false},
        {"JSON white space around", " \t\r\n" + k_minimal + "\n\r\t ", true},
        {"trailing text", k_minimal + "x", false},
        {"a second value", k_minimal + "{}", false},
        {"form feed after", k_minimal + "\f", false},
        {"NUL after", k_minimal + std::string(1, '\0'), false},
        {"NUL then other text after", k_minimal + std::string(1, '\0') + "garbage", false},
        {"NUL inside a string", with_book(with(book_members(), "title", std::string("\"a\0b\"", 5))), false},
        {"no-break space after", k_minimal + "\xC2\xA0", false},
        {"empty file", "", false},
        {"blank file", " \r\n\t", false},
        {"a string at the top", R"("x")", false},
        {"a number at the top", "2", false},
        {"cut short", k_minimal.substr(0, k_minimal.size() - 1), false},
        {"a comment", "/*c*/" + k_minimal, false},

        // Names
        {"known member twice at the top", obj(plus(file_members(), "device", R"("e")")), false},
        {"known member twice in a book", with_book(plus(book_members(), "title", R"("U")")), false},
        {"optional member twice in a record", with_rec(plus(rec_members(), "data", "1")), false},
        {"name differing in case is unknown, so the member is missing",
         obj(plus(without(file_members(), "version"), "Version", "2")), false},
        {"name differing in case beside the known one is skipped",
         with_book(plus(book_members(), "Title", "[1,{\"a\":null}]")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").title, "T"); }},
        {"unknown members at every level",
         obj(plus(with(file_members(), "books", obj({{"x", obj(plus(book_members(), "z", "{\"deep\":[[[]]]}"))}})),
                  "future", R"({"books":null,"version":-1})")),
         true, [](const SyncFile& f) { EXPECT_EQ(f.books.size(), 1u); }},
        {"unknown member must still be JSON", obj(plus(file_members(), "z", "[1,]")), false},

        // Map keys
        {"map key twice: the later entry replaces the earlier whole",
         obj(with(file_members(), "books",
                  "{\"a\":" + obj(book_members()) + ",\"a\":" + obj(without(with(book_members(), "title", R"("Later")"), "position")) + "}")),
         true,
         [](const SyncFile& f) {
             // The later entry lacks a position on purpose. If the two entries were merged member
             // by member, the "p" of the first would still be there.
             ASSERT_EQ(f.books.size(), 1u);
             EXPECT_EQ(f.books.at("a").title, "Later");
             EXPECT_FALSE(f.books.at("a").position);
         }},
        {"extras table twice: the later replaces the earlier",
         obj(with(file_members(), "extras", R"({"t":{"a":1,"b":2},"t":{"c":3}})")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.extras.at("t"), (std::map<std::string, json>{{"c", 3}})); }},
        {"mark key need not match its entry", with_mark(mark_members()), true,
         [](const SyncFile& f) {
             // The fields must come from the entry itself and not from splitting the key "x".
             EXPECT_EQ(f.marks.at("x").fp, "f");
             EXPECT_EQ(f.marks.at("x").position, "p");
         }},

        // Defaults
        {"book without position and lastOpened", with_book(without(without(book_members(), "position"), "lastOpened")),
         true,
         [](const SyncFile& f) {
             // An absent optional member reads as an empty optional, not as an empty text or 0.
             EXPECT_FALSE(f.books.at("x").position);
             EXPECT_FALSE(f.books.at("x").last_opened);
         }},
        {"record with only kind and updatedAt", with_rec({{"kind", R"("k")"}, {"updatedAt", "7"}}), true,
         [](const SyncFile& f) {
             // An absent fp stays empty, absent data reads as JSON null, and absent deleted reads
             // as false.
             const Rec& r = f.records.at("x");
             EXPECT_FALSE(r.fp);
             EXPECT_TRUE(r.data.is_null());
             EXPECT_FALSE(r.deleted);
             EXPECT_EQ(r.updated_at, 7);
         }},

        // Numbers
        {"updatedAt 1.0", with_book(with(book_members(), "updatedAt", "1.0")), false},
        {"updatedAt 1e3", with_book(with(book_members(), "updatedAt", "1e3")), false},
        {"writtenAt 0.0", obj(with(file_members(), "writtenAt", "0.0")), false},
        {"createdAt at the signed 64-bit maximum", with_mark(with(mark_members(), "createdAt", "9223372036854775807")),
         true, [](const SyncFile& f) { EXPECT_EQ(f.marks.at("x").created_at, std::numeric_limits<std::int64_t>::max()); }},
        {"createdAt one past it", with_mark(with(mark_members(), "createdAt", "9223372036854775808")), false},
        {"writtenAt at the signed 64-bit minimum", obj(with(file_members(), "writtenAt", "-9223372036854775808")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.written_at, std::numeric_limits<std::int64_t>::min()); }},
        {"writtenAt one below it", obj(with(file_members(), "writtenAt", "-9223372036854775809")), false},
        {"lastOpened negative", with_book(with(book_members(), "lastOpened", "-5")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").last_opened, -5); }},
        {"version -1", obj(with(file_members(), "version", "-1")), false},
        {"version 3", obj(with(file_members(), "version", "3")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.version, 3u); }},
        {"version 0", obj(with(file_members(), "version", "0")), true},
        {"version 2^32-1", obj(with(file_members(), "version", "4294967295")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.version, 4294967295u); }},
        {"version 2^32", obj(with(file_members(), "version", "4294967296")), false},
        {"version 2.0", obj(with(file_members(), "version", "2.0")), false},
        {"progress 1 read as 1.0", with_book(with(book_members(), "progress", "1")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").progress, 1.0); }},
        {"progress -2 read as it is", with_book(with(book_members(), "progress", "-2")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").progress, -2.0); }},
        {"progress with an exponent", with_book(with(book_members(), "progress", "25E-2")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").progress, 0.25); }},
        {"progress 1e999", with_book(with(book_members(), "progress", "1e999")), false},
        {"progress -1e999", with_book(with(book_members(), "progress", "-1e999")), false},
        {"progress as text", with_book(with(book_members(), "progress", R"("0.5")")), false},
        // Numbers the two JSON readers in use tell apart differently: each as the file reader
        // has always read it.
        {"version -0", obj(with(file_members(), "version", "-0")), false},
        {"version 0 beside a text holding -0", obj(with(with(file_members(), "version", "0"), "deviceName", R"("-0,")")),
         true,
         [](const SyncFile& f) {
             // A version of -0 is refused, yet here the characters -0 stand inside a text. The
             // refusal must depend on the version's own token and not on finding "-0," somewhere
             // in the file.
             EXPECT_EQ(f.version, 0u);
             EXPECT_EQ(f.device_name, "-0,");
         }},
        {"updatedAt -0", with_book(with(book_members(), "updatedAt", "-0")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").updated_at, 0); }},
        {"progress -0 is 0.0", with_book(with(book_members(), "progress", "-0")), true,
         [](const SyncFile& f) { EXPECT_FALSE(std::signbit(f.books.at("x").progress)); }},
        {"progress -0.0 keeps its sign", with_book(with(book_members(), "progress", "-0.0")), true,
         [](const SyncFile& f) { EXPECT_TRUE(std::signbit(f.books.at("x").progress)); }},
        {"progress an integer past 64 bits", with_book(with(book_members(), "progress", "18446744073709551616")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").progress, 18446744073709551616.0); }},
        {"createdAt an integer past 64 bits", with_mark(with(mark_members(), "createdAt", "18446744073709551616")), false},
        {"numbers inside data keep their kinds", with_data("[-0,0,-5,18446744073709551615,-0.0,2.5]"), true,
         [](const SyncFile& f) {
             // The kinds are tested one by one because json compares numbers by value and would
             // not notice a changed kind. A plain 0 reads as unsigned but -0 as signed, and
             // 18446744073709551615, which is 2^64-1, still fits the unsigned kind.
             const json& d = f.records.at("x").data;
             ASSERT_EQ(d.size(), 6u);
             EXPECT_TRUE(d[0].is_number_integer() && !d[0].is_number_unsigned());
             EXPECT_TRUE(d[1].is_number_unsigned());
             EXPECT_EQ(d[2].get<std::int64_t>(), -5);
             EXPECT_FALSE(d[2].is_number_unsigned());
             EXPECT_EQ(d[3].get<std::uint64_t>(), 18446744073709551615u);
             EXPECT_TRUE(d[4].is_number_float() && std::signbit(d[4].get<double>()));
             EXPECT_EQ(d[5].get<double>(), 2.5);
         }},
        {"an integer past 64 bits inside data is a float", with_data("[18446744073709551616]"), true,
         [](const SyncFile& f) {
             // 18446744073709551616 is 2^64, one more than the unsigned kind can hold. As a power
             // of two it is exact as a double, so the comparison needs no tolerance.
             const json& d = f.records.at("x").data;
             EXPECT_TRUE(d[0].is_number_float());
             EXPECT_EQ(d[0].get<double>(), 18446744073709551616.0);
         }},
        {"a number out of range inside data", with_data("[1e999]"), false},
        {"a key twice inside data: the later value", with_data(R"({"a":1,"b":2,"a":[3]})"), true,
         [](const SyncFile& f) { EXPECT_EQ(f.records.at("x").data, json::parse(R"({"a":[3],"b":2})")); }},

        // Types and null
        {"null for books", obj(with(file_members(), "books", "null")), false},
        {"null for marks", obj(with(file_members(), "marks", "null")), false},
        {"null for extras", obj(with(file_members(), "extras", "null")), false},
        {"null for records", obj(with(file_members(), "records", "null")), false},
        {"null for a table in extras", obj(with(file_members(), "extras", R"({"t":null})")), false},
        {"null for a book entry", obj(with(file_members(), "books", R"({"x":null})")), false},
        {"an array for books", obj(with(file_members(), "books", "[]")), false},
        {"an array for a table in extras", obj(with(file_members(), "extras", R"({"t":[]})")), false},
        {"null for title", with_book(with(book_members(), "title", "null")), false},
        {"null for finished", with_book(with(book_members(), "finished", "null")), false},
        {"null for a record's deleted", with_rec(with(rec_members(), "deleted", "null")), false},
        {"null for a mark's position", with_mark(with(mark_members(), "position", "null")), false},
        {"null for device", obj(with(file_members(), "device", "null")), false},
        {"null position and lastOpened", with_book(with(with(book_members(), "position", "null"), "lastOpened", "null")),
         true,
         [](const SyncFile& f) {
             // For these two members null means the same as leaving them out, whereas null for a
             // required member such as title is refused.
             EXPECT_FALSE(f.books.at("x").position);
             EXPECT_FALSE(f.books.at("x").last_opened);
         }},
        {"null fp and data of a record", with_rec(with(with(rec_members(), "fp", "null"), "data", "null")), true,
         [](const SyncFile& f) {
             // Here too null equals absence. A record's deleted flag is different: it may be left
             // out, but null is refused.
             EXPECT_FALSE(f.records.at("x").fp);
             EXPECT_TRUE(f.records.at("x").data.is_null());
         }},
        {"null extras row and null inside data",
         obj(with(with(file_members(), "extras", R"({"t":{"r":null}})"), "records",
                  obj({{"x", obj(with(rec_members(), "data", R"({"a":[null]})"))}}))),
         true,
         [](const SyncFile& f) {
             // Rows of extras and the data of records are free-form, so null is an ordinary value
             // there and is kept. One level up, null in place of a whole extras table is refused.
             EXPECT_TRUE(f.extras.at("t").at("r").is_null());
             EXPECT_EQ(f.records.at("x").data, json::parse(R"({"a":[null]})"));
         }},
        {"finished as 1", with_book(with(book_members(), "finished", "1")), false},
        {"title as a number", with_book(with(book_members(), "title", "5")), false},
        {"a mark's deleted as text", with_mark(with(mark_members(), "deleted", R"("true")")), false},
        {"device as an object", obj(with(file_members(), "device", "{}")), false},

        // Array forms
        {"sync file as 4 values", R"([2,"d","n",1])", true,
         [](const SyncFile& f) {
             // By position the values are version, device, deviceName and writtenAt, then the
             // tables. The tables may be left off the end, so four to eight values are accepted,
             // and three or nine are not.
             EXPECT_EQ(f.device_name, "n");
             EXPECT_TRUE(f.books.empty() && f.records.empty());
         }},
        {"sync file as 8 values", arr({"2", R"("d")", R"("n")", "1", "{}", "{}", "{}", "{}"}), true},
        {"sync file as 5 values, books given",
         arr({"2", R"("d")", R"("n")", "1", obj({{"b", arr({R"("T")", "1", "null", "null", "true", "false", "9"})}})}), true,
         [](const SyncFile& f) {
             // Position and lastOpened cannot be left out of the array form of a book, since the
             // later values would shift; null holds their places. The 1 in second place is an
             // integer and still reads as progress 1.0.
             const BookRec& b = f.books.at("b");
             EXPECT_EQ(b.title, "T");
             EXPECT_EQ(b.progress, 1.0);
             EXPECT_FALSE(b.position);
             EXPECT_TRUE(b.finished);
             EXPECT_EQ(b.updated_at, 9);
         }},
        {"sync file as 3 values", R"([2,"d","n"])", false},
        {"sync file as 9 values", arr({"2", R"("d")", R"("n")", "1", "{}", "{}", "{}", "{}", "{}"}), false},
        {"book as 7 values", file_with("books", arr({R"("T")", "0.5", R"("p")", "3", "false", "true", "4"})), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").last_opened, 3); }},
        {"book as 6 values", file_with("books", arr({R"("T")", "0.5", R"("p")", "3", "false", "true"})), false},
        {"book as 8 values", file_with("books", arr({R"("T")", "0.5", R"("p")", "3", "false", "true", "4", "0"})), false},
        {"mark as 6 values", file_with("marks", arr({R"("f")", R"("p")", R"("L")", "1", "true", "2"})), true,
         [](const SyncFile& f) { EXPECT_TRUE(f.marks.at("x").deleted); }},
        {"mark as 5 values", file_with("marks", arr({R"("f")", R"("p")", R"("L")", "1", "true"})), false},
        {"mark as 7 values", file_with("marks", arr({R"("f")", R"("p")", R"("L")", "1", "true", "2", "3"})), false},
        {"record as 5 values", file_with("records", arr({R"("k")", "null", "[1]", "true", "3"})), true,
         [](const SyncFile& f) { EXPECT_EQ(f.records.at("x").data, json::array({1})); }},
        {"record as 4 values", file_with("records", arr({R"("k")", "null", "[1]", "true"})), false},
        {"record as 6 values", file_with("records", arr({R"("k")", "null", "[1]", "true", "3", "4"})), false},
        {"array form keeps the member types", file_with("marks", arr({R"("f")", R"("p")", R"("L")", "1.5", "true", "2"})),
         false},

        // Nesting: the top-level object is level 1, records 2, the record 3, data from 4.
        {"depth 127 inside data", with_data(nested(124)), true},
        {"depth 128 inside data", with_data(nested(125)), false},
        {"depth 127 inside an extras row", obj(with(file_members(), "extras", "{\"t\":{\"r\":" + nested(124) + "}}")), true},
        {"depth 128 inside an extras row", obj(with(file_members(), "extras", "{\"t\":{\"r\":" + nested(125) + "}}")), false},
        {"depth 128 inside a skipped member", obj(plus(file_members(), "z", nested(127))), false},
        {"depth 127 inside a skipped member", obj(plus(file_members(), "z", nested(126))), true},
        {"a hundred thousand open arrays", with_data(std::string(100000, '[')), false},

        // Text
        {"invalid UTF-8 in a title", with_book(with(book_members(), "title", "\"a\xC3(\"")), false},
        {"invalid UTF-8 in a map key", obj(with(file_members(), "books", "{\"\xFF\":" + obj(book_members()) + "}")), false},
        {"invalid UTF-8 in a skipped member", obj(plus(file_members(), "z", "\"\x80\"")), false},
        {"invalid UTF-8 inside data", with_data("[\"\xE2\x82\"]"), false},
        {"overlong encoding", with_data("\"\xC0\xAF\""), false},
        {"encoded surrogate", with_data("\"\xED\xA0\x80\""), false},
        {"code point past U+10FFFF", with_data("\"\xF4\x90\x80\x80\""), false},
        {"lone escaped surrogate", with_data(R"("\uD800")"), false},
        {"raw byte between tokens", k_minimal.substr(0, k_minimal.size() - 1) + ",\xFF}", false},
        {"unescaped control character", with_book(with(book_members(), "title", "\"a\tb\"")), false},
        {"escaped surrogate pair and raw non-ASCII",
         with_book(with(book_members(), "title", "\"\\uD83D\\uDE00 \xEC\x9D\xBD\\u00e9\"")), true,
         [](const SyncFile& f) { EXPECT_EQ(f.books.at("x").title, "\xF0\x9F\x98\x80 \xEC\x9D\xBD\xC3\xA9"); }},
    };

    // A required member missing, at each level.
    for (const auto& [name, _] : file_members())
        cases.push_back({"sync file without " + name, obj(without(file_members(), name)), false});
    // The third field of the case is the expected verdict, so it is true for just those members
    // whose absence is allowed.
    for (const auto& [name, _] : book_members()) {
        const bool optional = name == "position" || name == "lastOpened";
        cases.push_back({"book without " + name, with_book(without(book_members(), name)), optional});
    }
    // No member of a mark is optional.
    for (const auto& [name, _] : mark_members())
        cases.push_back({"mark without " + name, with_mark(without(mark_members(), name)), false});
    for (const auto& [name, _] : rec_members()) {
        // These are the members for which the defaults checked above apply; without kind or
        // updatedAt the record, and with it the whole file, is refused.
        const bool optional = name == "fp" || name == "data" || name == "deleted";
        cases.push_back({"record without " + name, with_rec(without(rec_members(), name)), optional});
    }
    return cases;
}

}  // namespace

// Runs each case through both ways of parsing. The failure message carries the parser's own error,
// which tells a wrong refusal from a wrong acceptance at once.
TEST(SyncFileParse, ReadingRules) {
    for (const auto& c : rule_cases()) {
        SCOPED_TRACE(c.what);
        auto r = parse_sync_file(c.text);
        EXPECT_EQ(r.has_value(), c.accepted) << (r ? std::string("accepted") : r.error());
        if (r && c.check) c.check(*r);
        // A refusal has to give a reason, whatever its wording.
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
        // Read entry by entry through a filter that keeps everything: the same answer, but
        // for tables left without rows.
        auto filtered = parse_sync_file(c.text, PeerFileFilter{});
        EXPECT_EQ(filtered.has_value(), c.accepted) << (filtered ? std::string("accepted") : filtered.error());
        if (r && filtered) {
            // The filtered result has no tables without rows, so they are removed from the plain
            // result before the two are compared. This changes r, which is why it comes after the
            // case's own check.
            std::erase_if(r->extras, [](const auto& t) { return t.second.empty(); });
            EXPECT_EQ(*filtered, *r);
        }
    }
}

// What a run cannot use leaves the file as it is read; the rules still hold for all of it.
TEST(SyncFileParse, APeerFilterKeepsOnlyWhatTheRunCanUse) {
    // The filter gets the address of this set, so the set has to live as long as the filter is
    // used. It makes "fp1" the one book that is present here.
    const std::unordered_set<std::string_view> here = {"fp1"};
    constexpr std::array<std::string_view, 1> kinds = {"tag"};
    constexpr std::array<std::string_view, 1> tables = {"sessions"};
    PeerFileFilter filter;
    filter.contents = &here;
    // The bound is inclusive: the book updated at 1000 is kept, while the mark and the record at
    // 1001 are dropped.
    filter.latest = 1000;
    filter.newest_version = 2;
    filter.kinds = kinds;
    filter.tables = tables;
    // A small allowance for entries this side has no direct use for. The row in the table "other"
    // is 73 bytes of text on its own, already more than this, although it names a book that is
    // here.
    filter.foreign_bytes = 64;

    // Doubled braces are how fmt writes a literal brace; the single pair at the end takes the
    // time. Position and lastOpened are left out, which is allowed.
    auto book = [](std::int64_t at) { return fmt::format(R"({{"title":"T","progress":0.5,"finished":false,"favorite":false,"updatedAt":{}}})", at); };
    auto mark = [](std::string_view fp, std::int64_t at) {
        return fmt::format(R"({{"fp":"{}","position":"p","label":"L","createdAt":1,"deleted":false,"updatedAt":{}}})", fp, at);
    };
    // An empty fp becomes JSON null, which makes a record that belongs to no book. The deleted
    // flag is left to its default.
    auto rec = [](std::string_view kind, std::string_view fp, std::int64_t at, std::string_view data = "{}") {
        return fmt::format(R"({{"kind":"{}","fp":{},"data":{},"updatedAt":{}}})", kind,
                           fp.empty() ? std::string("null") : "\"" + std::string(fp) + "\"", data, at);
    };
    // As many letters as one entry may have bytes. With its quotes and the other members around
    // it, the record holding this is certain to be past the bound.
    const std::string big(kMaxPeerEntryBytes, 'x');
    // Beside the entries to keep stand ones that fail for a single reason each, such as a book
    // that is not here, a time past the latest, or too large an entry. If one of them turns up in
    // the result, its key tells which rule failed.
    const std::string text = obj(with(
        with(with(with(file_members(), "books",
                       obj({{"fp1", book(1000)}, {"fp2", book(5)}})),
                  "marks", obj({{"fp1|p", mark("fp1", 5)}, {"fp2|p", mark("fp2", 5)}, {"fp1|q", mark("fp1", 1001)}})),
             "extras",
             obj({{"sessions", obj({{"own", R"({"bookFp":"fp1","s":1})"},
                                    {"absent book", R"({"bookFp":"fp2","s":1})"},
                                    {"no book", "7"}})},
                  {"other", obj({{"r", R"({"bookFp":"fp1","s":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})"}})}})),
        "records",
        obj({{"tag|fp1|a", rec("tag", "fp1", 5)},
             {"tag|fp1|ahead", rec("tag", "fp1", 1001)},
             {"tag|fp2|a", rec("tag", "fp2", 5)},
             {"tag|fp1|huge", rec("tag", "fp1", 5, "\"" + big + "\"")},
             {"zz|1", rec("zz", "", 5)},
             {"zz|2", rec("zz", "", 5, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]")}})));
    auto r = parse_sync_file(text, filter);
    ASSERT_TRUE(r) << r.error();
    // Lists keys in map order, so the expected lists are sorted: "own" comes first in the text
    // above but last in the result.
    auto keys = [](const auto& m) {
        std::vector<std::string> out;
        for (const auto& [k, v] : m) out.push_back(k);
        return out;
    };
    EXPECT_EQ(keys(r->books), std::vector<std::string>{"fp1"});
    // "fp2|p" goes because its book is not here, "fp1|q" because 1001 is past the latest time.
    EXPECT_EQ(keys(r->marks), std::vector<std::string>{"fp1|p"});
    // The foreign bytes go to what comes first: the rows of a book not here and of no book,
    // then "zz|1"; the table "other" (left empty, so gone) and "zz|2" are past them.
    EXPECT_EQ(keys(r->extras), std::vector<std::string>{"sessions"});
    EXPECT_EQ(keys(r->extras.at("sessions")), (std::vector<std::string>{"absent book", "no book", "own"}));
    // The three other "tag" records are dropped for being ahead of the latest time, for a book not
    // here, and for size. The kind "zz" is not a listed one, so its records draw on the foreign
    // allowance instead of being dropped outright.
    EXPECT_EQ(keys(r->records), (std::vector<std::string>{"tag|fp1|a", "zz|1"}));

    // The whole file still keeps the rules: a wrong type inside a dropped entry refuses it.
    for (const auto& bad : {with_book(with(book_members(), "updatedAt", "1.5")),
                            obj(with(file_members(), "books", obj({{"fp2", "[1]"}})))}) {
        // Neither "x" nor "fp2" is a book that is here, so both entries would be left out of the
        // result. A wrong number kind or a too short array in them must be found all the same.
        EXPECT_FALSE(parse_sync_file(bad, filter)) << bad;
    }
    // A later version is refused with its reason.
    auto newer = parse_sync_file(obj(with(file_members(), "version", "3")), filter);
    // The unfiltered parser accepts version 3, as the reading rules show. The refusal comes from
    // the filter's newest_version of 2.
    ASSERT_FALSE(newer);
    EXPECT_NE(newer.error().find("version 3"), std::string::npos) << newer.error();
}

// Puts an entry into each table at once and compares the whole structure, so a member read into
// the wrong field shows up even where no single rule case looks.
TEST(SyncFileParse, FullFileReadsEveryMember) {
    const std::string text = obj(with(
        with(with(with(file_members(), "books", obj({{"fp1", obj(book_members())}})), "marks",
                  obj({{"fp1|p", obj(mark_members())}})),
             "extras", R"({"tbl":{"row":{"b":[1,2.5,"x",true,null],"a":{}}}})"),
        "records", obj({{"rk", obj(rec_members())}})));
    auto r = parse_sync_file(text);
    ASSERT_TRUE(r) << r.error();
    SyncFile want;
    want.version = 2;
    want.device = "d";
    want.device_name = "n";
    want.written_at = 1;
    want.books["fp1"] = BookRec{"T", 0.5, "p", 3, false, true, 4};
    want.marks["fp1|p"] = MarkRec{"f", "p", "L", 1, false, 2};
    // The members a and b are in the other order in the parsed text. The comparison still holds,
    // because a json object does not keep the order of its members.
    want.extras["tbl"]["row"] = json::parse(R"({"a":{},"b":[1,2.5,"x",true,null]})");
    want.records["rk"] = Rec{"k", "f", json::object(), false, 7};
    EXPECT_EQ(*r, want);
}

// JSONTestSuite's parsing cases, each placed as a record's data.
TEST(SyncFileParse, JsonTestSuiteAsDataValue) {
    // The fixture is a JavaScript module: a line of code followed by a value in plain JSON.
    // Everything up to and including "export default " is cut off, and the rest must parse as JSON
    // to its end.
    const std::string js =
        test::read_file(std::filesystem::path(ORVEL_SOURCE_DIR) / "tests/fixtures/json-test-suite/parsing.js");
    const auto at = js.find("export default ");
    ASSERT_NE(at, std::string::npos);
    const json cases = json::parse(js.substr(at + std::string_view("export default ").size()));
    // Guards against a fixture that is cut down or empty, with which the loop below would find
    // nothing wrong and the test would pass.
    ASSERT_GT(cases.size(), 300u);
    // Disagreements are collected and reported together at the end, so one run shows the full list
    // instead of the first.
    std::vector<std::string> wrong;
    int checked = 0;
    for (const auto& c : cases) {
        const std::string name = c.at("name");
        const std::string input = c.at("input");
        // The prefix of the name gives the expected verdict: y_ must be accepted, n_ refused, and
        // i_ is left to the parser. The input is pasted into the file unquoted, so it is parsed as
        // part of the surrounding text.
        const auto r = parse_sync_file(with_data(input));  // i_ cases: only that this returns
        // The package holds text, so cases built from invalid bytes reached it with U+FFFD in
        // their place; ReadingRules covers those bytes.
        if (input.find("\xEF\xBF\xBD") != std::string::npos) continue;
        if (name.starts_with("y_") && !r) wrong.push_back(name + " refused: " + r.error());
        if (name.starts_with("n_") && r) wrong.push_back(name + " accepted");
        if (!name.starts_with("i_")) ++checked;
    }
    // Counts just the cases that had a verdict to compare, so a change in the naming or too many
    // skipped inputs cannot leave the test without substance.
    EXPECT_GT(checked, 250);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

// ---- Writing ---------------------------------------------------------------------------------

TEST(SyncFileWrite, EmptyFileHasAllEightMembers) {
    // The version is not set here, so the expected text also pins its default of 2. The tables are
    // written as empty objects although the parser would do without them.
    SyncFile f;
    f.device = "0123456789abcdef";
    f.device_name = "PC";
    f.written_at = 1700000000000;
    EXPECT_EQ(write_sync_file(f).value(),
              R"({"version":2,"device":"0123456789abcdef","deviceName":"PC","writtenAt":1700000000000,)"
              R"("books":{},"marks":{},"extras":{},"records":{}})");
}

// Compares the complete output byte by byte: member order, spacing, escapes, number forms and the
// order of map keys. A change in any of these breaks this test even if the parser would still read
// the result.
TEST(SyncFileWrite, GoldenBytes) {
    SyncFile f;
    f.version = 2;
    f.device = "0123456789abcdef";
    f.device_name = "Desk \"1\" \\";
    f.written_at = -1;
    f.books["a-1"] = BookRec{"\xC3\x89mile/1", 1e-07, "epubcfi(/6/4)", 1700000000001, true, false, 5};
    f.books["B-2"] = BookRec{"t\n\x01\x7f", 0.0, std::nullopt, std::nullopt, false, true, -3};
    f.books["c-3"] = BookRec{"", 1.0, std::nullopt, 0, false, false, 0};
    f.marks["a-1|p|q"] = MarkRec{"a-1", "p|q", "", 1, true, 2};
    // A table without rows is still written, as "a":{}, and comes back from a plain parse.
    f.extras["a"] = {};
    f.extras["Z"]["k"] = json{{"b", 1}, {"A", 0.5}, {"a", json::object()}};
    // The last value 10.0 must keep its fraction. Written as 10 it would come back as an integer.
    f.records["r"] = Rec{"hl", std::nullopt, json::array({nullptr, true, "s", -1, 2.5, json::object(), 10.0}), false, 9};
    f.records["q"] = Rec{"tag", "a-1", json(nullptr), true, 8};
    // Raw string literals do not process escapes, so the bytes 0x7f, 0xC3 and 0x89 sit in ordinary
    // literals between them. The piece with the epubcfi position uses the delimiter j, because the
    // text itself contains a closing parenthesis followed by a quote, which would end a plain raw
    // literal.
    const std::string want =
        R"({"version":2,"device":"0123456789abcdef","deviceName":"Desk \"1\" \\","writtenAt":-1,)"
        R"("books":{)"
        R"("B-2":{"title":"t\n\u0001)" "\x7f" R"(","progress":0.0,"position":null,"lastOpened":null,"finished":false,"favorite":true,"updatedAt":-3},)"
        R"("a-1":{"title":")" "\xC3\x89" R"j(mile/1","progress":1e-07,"position":"epubcfi(/6/4)","lastOpened":1700000000001,"finished":true,"favorite":false,"updatedAt":5},)j"
        R"("c-3":{"title":"","progress":1.0,"position":null,"lastOpened":0,"finished":false,"favorite":false,"updatedAt":0}},)"
        R"("marks":{"a-1|p|q":{"fp":"a-1","position":"p|q","label":"","createdAt":1,"deleted":true,"updatedAt":2}},)"
        R"("extras":{"Z":{"k":{"A":0.5,"a":{},"b":1}},"a":{}},)"
        R"("records":{"q":{"kind":"tag","fp":"a-1","data":null,"deleted":true,"updatedAt":8},)"
        R"("r":{"kind":"hl","fp":null,"data":[null,true,"s",-1,2.5,{},10.0],"deleted":false,"updatedAt":9}}})";
    EXPECT_EQ(write_sync_file(f).value(), want);
    EXPECT_EQ(parse_sync_file(want).value(), f);
}

TEST(SyncFileWrite, TextEscapes) {
    // The text is a std::string and not a char pointer, so that the case with a leading NUL keeps
    // all three of its bytes.
    struct Case {
        std::string text, written;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"\xEC\x9D\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\"\xEC\x9D\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
        // Text that is not UTF-8 is written with U+FFFD, never dropped or as null.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        SyncFile f;
        f.device_name = c.text;
        const std::string out = write_sync_file(f).value();
        // 13 is the length of "deviceName": with its quotes and colon, so the slice starts at the
        // opening quote of the value. It ends before the comma of the next member, writtenAt.
        const auto from = out.find("\"deviceName\":") + 13;
        const auto to = out.find(",\"writtenAt\"");
        EXPECT_EQ(out.substr(from, to - from), c.written);
        auto back = parse_sync_file(out);
        ASSERT_TRUE(back) << back.error();
        // The name read back must match what to_valid_utf8 makes of the original, so the writer
        // has to replace bad bytes in the same way: the cut-off sequence of two bytes becomes one
        // U+FFFD, the encoded surrogate becomes three.
        EXPECT_EQ(back->device_name, util::to_valid_utf8(c.text));
    }
}

TEST(SyncFileWrite, InvalidUtf8EverywhereStillGivesAReadableFile) {
    SyncFile f;
    // 0xC3 starts a two-byte sequence whose second byte is missing. Each text field, map key and
    // free-form value below gets this text, so no single place can be left without the
    // replacement.
    const std::string bad = "x\xC3";
    f.device = bad;
    f.books[bad] = BookRec{bad, 0.5, bad, std::nullopt, false, false, 1};
    f.marks[bad] = MarkRec{bad, bad, bad, 0, false, 0};
    f.extras[bad][bad] = json{{bad, bad}};
    f.records[bad] = Rec{bad, bad, json::array({bad}), false, 0};
    const std::string out = write_sync_file(f).value();
    // The parser refuses invalid UTF-8 anywhere, so one byte let through would make the whole file
    // unreadable and not just its entry.
    EXPECT_TRUE(util::is_valid_utf8(out));
    auto back = parse_sync_file(out);
    ASSERT_TRUE(back) << back.error();
    const std::string good = "x\xEF\xBF\xBD";
    // Looking up by the repaired key shows that keys are replaced in the same way as values.
    EXPECT_EQ(back->books.at(good).position, good);
    EXPECT_EQ(back->extras.at(good).at(good), (json{{good, good}}));
}

TEST(SyncFileWrite, ProgressIsShortestRoundTripWithAFraction) {
    struct Case {
        double value;
        std::string written;
    };
    // The written form is the shortest that reads back as the same double, with ".0" added to
    // whole numbers. For 0.1 + 0.2 that takes 17 digits, since the sum is not the double nearest
    // to 0.3.
    const Case cases[] = {
        {0.0, "0.0"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1e-07, "1e-07"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        // JSON holds no NaN or infinity; a file with null here would be unreadable everywhere.
        {std::nan(""), "0.0"},
        {std::numeric_limits<double>::infinity(), "0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        SyncFile f;
        f.books["b"] = BookRec{"t", c.value, std::nullopt, std::nullopt, false, false, 0};
        const std::string out = write_sync_file(f).value();
        // 11 is the length of "progress": with its quotes and colon. The number ends at the next
        // comma, as another member follows it and the number itself contains none.
        const auto from = out.find("\"progress\":") + 11;
        EXPECT_EQ(out.substr(from, out.find(',', from) - from), c.written);
        auto back = parse_sync_file(out);
        ASSERT_TRUE(back) << back.error();
        if (std::isfinite(c.value)) {
            // Compares bit patterns because 0.0 == -0.0 is true and would hide a lost sign. NaN
            // and infinity are skipped, having been written as 0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(back->books.at("b").progress), std::bit_cast<std::uint64_t>(c.value));
        }
    }
}

TEST(SyncFileWrite, KeysInByteOrder) {
    SyncFile f;
    // By bytes the order is digits, capitals, underscore, small letters. "a~" must come before the
    // key with the accented letter, since 0x7E is less than 0xC3; comparing the bytes as signed
    // chars would turn that around.
    for (const char* k : {"b", "a", "B", "A", "ab", "a\xC3\xA9", "a~", "_", "0"})
        f.books[k] = BookRec{k, 0.0, std::nullopt, std::nullopt, false, false, 0};
    f.records["r"].data = json::parse(R"({"é":1,"z":2,"Z":3,"":4})");
    const std::string out = write_sync_file(f).value();
    // Holds the offset of each key in the expected order, so sorted offsets mean sorted keys. The
    // searched text includes the colon, or the title, which has the same text as the key, could
    // match instead.
    std::vector<std::size_t> at;
    for (const char* k : {"\"0\":", "\"A\":", "\"B\":", "\"_\":", "\"a\":", "\"ab\":", "\"a~\":", "\"a\xC3\xA9\":", "\"b\":"})
        at.push_back(out.find(k));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
    // The order also applies inside free-form data: the empty key comes first and the non-ASCII
    // one last.
    EXPECT_NE(out.find(R"("data":{"":4,"Z":3,"z":2,"é":1})"), std::string::npos) << out;
}

// ---- Round trip on random files ----------------------------------------------------------------

namespace {

// Makes sync files with random content from a seed. It takes remainders of the engine's output
// instead of using the library's distributions, whose results differ between implementations, so a
// seed gives the same files everywhere and a failing index can be repeated.
class RandomFiles {
public:
    explicit RandomFiles(std::uint64_t seed) : rng_(seed) {}

    SyncFile file() {
        SyncFile f;
        // Keeps the low 32 bits, so versions far above 2 occur. The round trip parses without a
        // filter, which accepts them.
        f.version = static_cast<std::uint32_t>(rng_());
        f.device = text();
        f.device_name = text();
        f.written_at = static_cast<std::int64_t>(rng_());
        // Up to six books. Two draws may give the same key, for instance the empty text, in which
        // case the later book replaces the earlier one.
        for (int i = pick(6); i > 0; --i)
            f.books[text()] = BookRec{text(), number(), maybe_text(), maybe_int(), flip(), flip(), integer()};
        for (int i = pick(6); i > 0; --i) {
            MarkRec m{text(), text(), text(), integer(), flip(), integer()};
            // Marks are filed under the key built from their own fields, unlike the books, whose
            // keys are drawn separately.
            f.marks[mark_key(m.fp, m.position)] = m;
        }
        for (int i = pick(3); i > 0; --i) {
            // Taking the reference creates the table even if no rows follow, so empty tables are
            // part of what must survive the round trip.
            auto& table = f.extras[text()];
            for (int j = pick(3); j > 0; --j) table[text()] = value(3);
        }
        for (int i = pick(6); i > 0; --i) f.records[text()] = Rec{text(), maybe_text(), value(4), flip(), integer()};
        return f;
    }

private:
    // The upper bound is included: pick(6) gives 0 to 6. Adding 1 also keeps the divisor from
    // being zero when n is 0.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n + 1)); }
    bool flip() { return rng_() & 1; }
    // Half of the draws cover the full signed 64-bit range and half lie between -1000 and 1000, as
    // small numbers would hardly ever come up otherwise.
    std::int64_t integer() { return flip() ? static_cast<std::int64_t>(rng_()) : pick(2000) - 1000; }

    double number() {
        // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, with no
        // rounding, because a double holds 53 significant bits.
        if (flip()) return static_cast<double>(rng_() >> 11) / static_cast<double>(1ull << 53);
        for (;;) {
            // Any bit pattern, which brings in huge, tiny and negative values and both zeros. NaN
            // and infinity are drawn again, because the writer turns them into 0.0 and the
            // comparison would fail.
            const double d = std::bit_cast<double>(rng_());
            if (std::isfinite(d)) return d;
        }
    }

    // Builds up to eight pieces that are each valid UTF-8. Invalid text would come back altered by
    // the replacement character and could not compare equal.
    std::string text() {
        std::string s;
        for (int i = pick(8); i > 0; --i) {
            switch (pick(3)) {
                case 0: s += static_cast<char>(pick(0x7f)); break;  // controls, quotes, backslash
                // Six characters, indexed 0 to 5: letters, the bar that separates mark keys, and
                // characters that matter for JSON escapes.
                case 1: s += "aZ|\"\\/"[pick(5)]; break;
                default: {
                    char32_t c;
                    // The largest result is 0x80 + 0x10FF7F = 0x10FFFF, the last code point.
                    // Surrogates are drawn again, since they have no valid UTF-8 form.
                    do c = static_cast<char32_t>(0x80 + rng_() % 0x10FF80);
                    while (c >= 0xD800 && c <= 0xDFFF);
                    util::append_utf8(s, c);
                }
            }
        }
        return s;
    }

    std::optional<std::string> maybe_text() { return flip() ? std::optional(text()) : std::nullopt; }
    std::optional<std::int64_t> maybe_int() { return flip() ? std::optional(integer()) : std::nullopt; }

    // Draws a free-form value. At depth 0 pick(5) leaves just the simple kinds, which ends the
    // recursion. Above that, 6 gives an array and both 7 and 8 an object, so objects are twice as
    // likely as arrays. The depths used here stay far below the parser's limit.
    json value(int depth) {
        switch (pick(depth > 0 ? 8 : 5)) {
            case 0: return nullptr;
            case 1: return flip();
            // A value that is not negative is signed here but unsigned when read back. The files
            // still compare equal, because json compares numbers by value.
            case 2: return integer();
            case 3: return rng_();  // unsigned, past the signed range too
            case 4: return number();
            case 5: return text();
            case 6: {
                json a = json::array();
                for (int i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
                return a;
            }
            default: {
                json o = json::object();
                for (int i = pick(4); i > 0; --i) o[text()] = value(depth - 1);
                return o;
            }
        }
    }

    // All draws share this one engine, so adding or removing a draw anywhere changes everything
    // generated after it.
    std::mt19937_64 rng_;
};

}  // namespace

// Checks that parsing undoes writing on 300 generated files. The first difference ends the test
// and prints the index and the text that was written.
TEST(SyncFileWrite, ParseOfWriteGivesTheSameFile) {
    RandomFiles gen(67);
    for (int i = 0; i < 300; ++i) {
        const SyncFile f = gen.file();
        const std::string out = write_sync_file(f).value();
        auto back = parse_sync_file(out);
        ASSERT_TRUE(back) << i << ": " << back.error() << "\n" << out;
        ASSERT_EQ(*back, f) << i << "\n" << out;
        // Writing the parsed file again must give the same bytes. This catches what the comparison
        // above cannot see, such as a lost sign on -0.0 or a float that became an integer of equal
        // value.
        ASSERT_EQ(write_sync_file(*back).value(), out) << i;
    }
}

TEST(SyncFileNames, PeerFilesAndMarkKeys) {
    EXPECT_EQ(sync_file_name("00aa"), "00aa.json");
    // The position may itself contain bars and is not escaped. Splitting at the first bar recovers
    // both parts as long as the fp has none.
    EXPECT_EQ(mark_key("12-ab", "epubcfi(/6|2)"), "12-ab|epubcfi(/6|2)");
    EXPECT_EQ(mark_key("12-ab", ""), "12-ab|");
    struct Case {
        const char* name;
        bool peer;
    };
    // The own device's file is no peer file, so "mine.json" is refused. Otherwise the name just
    // has to end in ".json" in that exact case, so the bare ".json" passes while "a.json.tmp" and
    // a trailing space do not.
    const Case cases[] = {
        {"1122334455667788.json", true}, {"mine.json", false},       {"x.json", true},
        {".json", true},                 {"a.json.tmp", false},      {"a.JSON", false},
        {"json", false},                 {"a.json ", false},         {"notes.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_peer_sync_file(c.name, "mine"), c.peer) << c.name;
}

// Files from the shared folder: only a regular file within the bound is read, and anything
// else fails at once with the path in the error, never by waiting or by reading it all.
TEST(SyncFileRead, OnlyBoundedRegularFilesAreRead) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    SyncFile f;
    f.device = "00aa";
    f.books["12-ab"] = BookRec{"T", 0.5, std::nullopt, 7, false, true, 9};
    const std::string good = write_sync_file(f).value();
    {
        // Each stream is a temporary that closes at the end of its statement, so the bytes are on
        // file before anything reads them.
        std::ofstream(dir / "good.json", std::ios::binary) << good;
        std::ofstream(dir / "broken.json", std::ios::binary) << good.substr(0, good.size() - 1);
    }
    EXPECT_EQ(read_sync_file(dir / "good.json").value(), f);

    // Sparse, so that the test writes next to nothing: one byte past the bound, and a file
    // whose size stays within it while its content is text the parser refuses.
    for (const std::uint64_t size : {kMaxSyncFileBytes + 1, kMaxSyncFileBytes * 4}) {
        // One size is a single byte over the bound, the other four times the bound. Both files
        // begin with a valid text, so the expected error has to come from the size.
        const fs::path p = dir / fmt::format("big-{}.json", size);
        std::ofstream(p, std::ios::binary) << good;
        // Growing the file fills it with zero bytes without writing them.
        fs::resize_file(p, size);
    }
    // A pipe without a writer blocks an ordinary open for reading, and /dev/zero never reaches an
    // end. The link to it shows that the file type is judged by what a link points to.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");
    fs::create_directory(dir / "folder.json");

    // A path and a piece of the error it must give. For the missing file that piece is its own
    // name, so the system's wording of the reason is left open.
    struct Case {
        fs::path path;
        std::string says;
    };
    const Case cases[] = {
        {dir / "broken.json", "unexpected end of input"},
        {dir / fmt::format("big-{}.json", kMaxSyncFileBytes + 1), "larger than the 256 MiB"},
        {dir / fmt::format("big-{}.json", kMaxSyncFileBytes * 4), "larger than the 256 MiB"},
        {dir / "pipe.json", "not a regular file"},
        {dir / "zero.json", "not a regular file"},
        {dir / "folder.json", "not a regular file"},
        {dir / "missing.json", "missing.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The read runs in a thread of its own and reports through a promise, because a read that
        // hangs could not be given a time limit in the test's own thread.
        std::promise<std::expected<SyncFile, std::string>> done;
        auto result = done.get_future();
        std::thread worker([&] { done.set_value(read_sync_file(c.path)); });
        // Ten seconds is far more than these reads need, so reaching it means that the read is
        // blocked and not merely slow.
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits";
            // Give a waiting open its writer so that the thread can end.
            const int fd = ::open(c.path.c_str(), O_RDWR | O_NONBLOCK);
            worker.join();
            if (fd >= 0) ::close(fd);
            continue;
        }
        // The thread uses c and done by reference, so it has to be finished before this round of
        // the loop ends.
        worker.join();
        auto r = result.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    }
    // The parser holds the same bound for bytes that came another way (pages never touched,
    // so the test holds no such memory).
    const std::size_t huge = kMaxSyncFileBytes + 1;
    // Anonymous private pages read as zeros and take up memory when touched. The parser has to
    // refuse by length before it looks at the content.
    void* pages = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    auto r = parse_sync_file(std::string_view(static_cast<const char*>(pages), huge));
    ::munmap(pages, huge);
    ASSERT_FALSE(r.has_value());
    // The wording lacks the "the" of the file reader's message, so this matches the parser's own
    // check and not the other one.
    EXPECT_NE(r.error().find("larger than 256 MiB"), std::string::npos) << r.error();
}
