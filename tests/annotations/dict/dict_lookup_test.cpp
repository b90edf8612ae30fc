#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/errors.h"
#include "core/core.h"
#include "platform/platform.h"
#include "annotations/dict/dict_commands.h"
#include "annotations/dict/dict_index.h"
#include "annotations/dict/lookup.h"
#include "annotations/dict/stardict.h"
#include "support/commands.h"
#include "support/stardict_fixture.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace dict = orvel::annotations::dict;

namespace {

using Forms = std::vector<std::string>;

// The index cache is process-wide and keyed by id, while every test's database counts ids
// from 1 again: each library starts and ends with no cached index of those ids.
void forget_test_indexes() {
    for (std::int64_t id = 1; id <= 64; ++id) dict::forget_dict_index(id);
}

struct LookupLibrary {
    TestCore tc;
    core::Core& core = *tc.core;
    int made = 0;
    LookupLibrary() { forget_test_indexes(); }
    ~LookupLibrary() { forget_test_indexes(); }

    // Imports a dictionary of (headword, record) pairs in the given order.
    std::int64_t add(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::string& extra_ifo = "") {
        const Built b = build_dict(entries);
        const fs::path src = tc.dir / ("src" + std::to_string(made++));
        const fs::path ifo = write_stardict(src, "d", ifo_text(name, extra_ifo), b.idx, b.dict);
        auto r = call(core, "annot_dict_import", {{"ifoPath", ifo.string()}});
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? (*r)["id"].get<std::int64_t>() : -1;
    }
    ordered_json lookup(const std::string& word) { return call_ok(core, "annot_dict_lookup", {{"word", word}}); }
    fs::path folder(std::int64_t id) {
        return core.with_db([&](core::Database& db) {
            auto st = db.prepare("SELECT dir FROM annot_dicts WHERE id = ?1");
            st.bind(1, id);
            st.step();
            return fs::path(st.text(0));
        });
    }
};

// Each entry as "dict:word:kind=body|kind=body".
std::vector<std::string> summary(const ordered_json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        std::string s = e["dict"].get<std::string>() + ":" + e["word"].get<std::string>() + ":";
        for (std::size_t i = 0; i < e["parts"].size(); ++i) {
            if (i) s += "|";
            s += e["parts"][i]["kind"].get<std::string>() + "=" + e["parts"][i]["body"].get<std::string>();
        }
        out.push_back(s);
    }
    return out;
}

std::string m(const std::string& text) { return "m" + text + std::string(1, '\0'); }

}  // namespace

TEST(DictLookup, WordFormsAreTriedInThisOrder) {
    struct Case {
        std::string word;
        Forms forms;
    };
    const std::vector<Case> cases = {
        {"Running", {"running", "runn", "run", "runne"}},
        {"Studies", {"studies", "study", "studi", "studie"}},
        {"stopped", {"stopped", "stopp", "stop", "stoppe"}},
        {"happily", {"happily", "happi"}},
        {"wolves", {"wolves", "wolf", "wolv", "wolve"}},
        {"bigger", {"bigger", "bigg", "big"}},
        {"Cat's", {"cat's", "cat"}},
        {"boss's's", {"boss's's", "boss", "bos"}},
        {"running's", {"running's", "running", "runn", "run", "runne"}},
        {"'s", {"'s"}},
        {"is", {"is"}},
        {"as", {"as"}},
        {"yes", {"yes", "ye"}},
        {"학교에서", {"학교에서", "학교"}},
        {"학교에서는", {"학교에서는", "학교에서"}},
        {"이", {"이"}},
        {"사과를", {"사과를", "사과"}},
        {"café", {"café"}},
        {"3개는", {"3개는", "3개"}},
        {"dog\u2019s", {"dog\u2019s"}},
        {"\u201cHello,\u201d", {"hello"}},
        {"  well-known  ", {"well-known"}},
        {"...!?", {""}},
        {"ÉCOLE", {"école"}},
    };
    for (const auto& c : cases) EXPECT_EQ(dict::lookup_candidates(c.word), c.forms) << c.word;
}

TEST(DictLookup, FindsTheFirstMatchingFormInEachEnabledDictionary) {
    LookupLibrary lib;
    // Deliberately not in sorted order: the lookup must not rely on the index's order.
    const auto a = lib.add("A", {{"zebra", m("striped")},
                                 {"run", m("to move fast")},
                                 {"Apple", m("the company")},
                                 {"apple", m("a fruit")},
                                 {"학교", m("school")},
                                 {"Café", m("coffee house")}});
    const auto b = lib.add("B", {{"running", m("the act of running")}, {"apple", m("pomme")}});

    EXPECT_EQ(summary(lib.lookup("APPLE")),
              (std::vector<std::string>{"A:Apple:text=the company", "A:apple:text=a fruit", "B:apple:text=pomme"}));
    // A has only "run"; B stops at its first form.
    EXPECT_EQ(summary(lib.lookup("Running")),
              (std::vector<std::string>{"A:run:text=to move fast", "B:running:text=the act of running"}));
    EXPECT_EQ(summary(lib.lookup("학교에서")), (std::vector<std::string>{"A:학교:text=school"}));
    EXPECT_EQ(summary(lib.lookup("CAFÉ")), (std::vector<std::string>{"A:Café:text=coffee house"}));
    EXPECT_EQ(lib.lookup("unknown"), ordered_json::array());
    EXPECT_EQ(lib.lookup("   "), ordered_json::array());

    lib.tc.core->with_db([&](core::Database& db) { db.prepare("UPDATE annot_dicts SET enabled = 0 WHERE id = ?1").bind(1, a).run(); });
    EXPECT_EQ(summary(lib.lookup("apple")), (std::vector<std::string>{"B:apple:text=pomme"}));
    app::call_command(lib.core, "annot_dict_set_enabled", {{"id", a}, {"enabled", true}});
    EXPECT_EQ(lib.lookup("apple").size(), 3u);
    app::call_command(lib.core, "annot_dict_remove", {{"id", b}});
    EXPECT_EQ(lib.lookup("apple").size(), 2u);
}

TEST(DictLookup, AtMostFiveRecordsAndBrokenOnesStillCount) {
    LookupLibrary lib;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 1; i <= 7; ++i) entries.push_back({"echo", m("sense " + std::to_string(i))});
    const auto id = lib.add("E", entries);
    EXPECT_EQ(summary(lib.lookup("echo")),
              (std::vector<std::string>{"E:echo:text=sense 1", "E:echo:text=sense 2", "E:echo:text=sense 3",
                                        "E:echo:text=sense 4", "E:echo:text=sense 5"}));

    // Point the second record past the end of the data file, behind the import's back.
    const fs::path folder = lib.folder(id);
    std::vector<IdxRow> rows;  // E's records, the second moved out of reach
    std::uint64_t at = 0;
    for (const auto& [w, rec] : entries) {
        rows.push_back({w, at, static_cast<std::uint32_t>(rec.size())});
        at += rec.size();
    }
    rows[1].offset = 1 << 20;
    const auto id2 = lib.add("F", {{"other", m("x")}});
    write_file(lib.folder(id2) / "dict.idx", idx_bytes(rows));
    write_file(lib.folder(id2) / "dict.dict", read_file(folder / "dict.dict"));
    // E answers five as before; F's second record lies beyond its data but counts toward the five.
    EXPECT_EQ(summary(lib.lookup("echo")).size(), 9u);
}

TEST(DictLookup, RecordsSplitIntoTypedParts) {
    struct Case {
        std::string name, same_type_sequence, record;
        std::vector<std::string> want;  // empty: no entry
    };
    const std::string sound = std::string("W\0\0\0\x03\x01\x02\x03", 8);
    const std::vector<Case> cases = {
        {"phonetic then text to the end", "tm", "h\u0259\u02c8l\u0259\u028a" + std::string(1, '\0') + "greeting",
         {"S:hello:phonetic=h\u0259\u02c8l\u0259\u028a|text=greeting"}},
        {"typed fields with sound data skipped", "", m("a meaning") + sound, {"S:hello:text=a meaning"}},
        {"html and spaces-only fields", "", std::string("x   \0", 5) + std::string("h<b>bold</b>\0", 13),
         {"S:hello:html=<b>bold</b>"}},
        {"spaces only give no entry", "", std::string("x   \0", 5), {}},
        {"upper-case field with a short length runs out", "", std::string("Pab", 3), {}},
        {"invalid UTF-8 is replaced", "m", "caf\xe9", {"S:hello:text=caf\uFFFD"}},
        {"the sequence stops at the record's end", "mt", "only", {"S:hello:text=only"}},
    };
    for (const auto& c : cases) {
        LookupLibrary lib;
        lib.add("S", {{"hello", c.record}},
                c.same_type_sequence.empty() ? "" : "sametypesequence=" + c.same_type_sequence + "\n");
        EXPECT_EQ(summary(lib.lookup("hello")), c.want) << c.name;
    }
}

TEST(DictLookup, DamagedFilesAreSkippedOrReported) {
    LookupLibrary lib;
    const auto broken = lib.add("Broken", {{"word", m("from broken")}});
    const auto gone = lib.add("Gone", {{"word", m("from gone")}, {"else", m("x")}});
    const auto fine = lib.add("Fine", {{"word", m("from fine")}});
    (void)fine;
    // A damaged index is skipped silently, and read again on the next lookup.
    write_file(lib.folder(broken) / "dict.idx", "no terminator");
    fs::remove(lib.folder(gone) / "dict.dict");

    auto r = app::call_command(lib.core, "annot_dict_lookup", {{"word", "word"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app::localize_error(platform::os_error_text(ENOENT)));
    // Nothing matches in Gone: its missing data file is never opened.
    EXPECT_EQ(lib.lookup("nothing"), ordered_json::array());

    app::call_command(lib.core, "annot_dict_remove", {{"id", gone}});
    EXPECT_EQ(summary(lib.lookup("word")), (std::vector<std::string>{"Fine:word:text=from fine"}));
    write_file(lib.folder(broken) / "dict.idx", idx_bytes({{"word", 0, 13}}));
    EXPECT_EQ(summary(lib.lookup("word")),
              (std::vector<std::string>{"Broken:word:text=from broken", "Fine:word:text=from fine"}));
}
