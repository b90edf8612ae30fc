/*
 * Drives the dictionary commands against small StarDict dictionaries built in memory and compares
 * what they answer, record by record, with expected strings. LookupLibrary imports each dictionary
 * through the real import command, and the damage tests then change files inside the folder that
 * the import recorded in the database. Lookups go through the command layer, while word forms and
 * the sorted index are also tested directly through their own functions. Indexes are cached per
 * process by dictionary id, so the cache is emptied around each library; otherwise one test could
 * answer from another's index.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <functional>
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
#include "util/unicode.h"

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
    // The bound only has to exceed the number of dictionaries one library imports, which is at
    // most three in these tests. A test that adds more than 64 has to raise it.
    for (std::int64_t id = 1; id <= 64; ++id) dict::forget_dict_index(id);
}

// Owns a fresh core and adds dictionaries to it. The constructor body runs after the core exists
// and the destructor body before it is torn down, so the cache is cleared at both ends of the
// core's life.
struct LookupLibrary {
    TestCore tc;
    core::Core& core = *tc.core;
    // Numbers the source folders src0, src1 and so on, so that two dictionaries of one library do
    // not overwrite each other's files, which all have the base name "d".
    int made = 0;
    LookupLibrary() { forget_test_indexes(); }
    ~LookupLibrary() { forget_test_indexes(); }

    // Imports a dictionary of (headword, record) pairs in the given order.
    std::int64_t add(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::string& extra_ifo = "") {
        // The record bytes go in exactly as given: unless extra_ifo names a type sequence, each
        // record must carry its own type letters, which is what m() adds.
        const Built b = build_dict(entries);
        const fs::path src = tc.dir / ("src" + std::to_string(made++));
        const fs::path ifo = write_stardict(src, "d", ifo_text(name, extra_ifo), b.idx, b.dict);
        auto r = call(core, "annot_dict_import", {{"ifoPath", ifo.string()}});
        EXPECT_TRUE(r) << (r ? "" : r.error());
        // A failed import is reported without ending the test, and -1 stands in for the id so that
        // the caller can go on.
        return r ? (*r)["id"].get<std::int64_t>() : -1;
    }
    // Goes through call_ok, so it is for lookups that must succeed. Tests that expect an error
    // call the command themselves.
    ordered_json lookup(const std::string& word) { return call_ok(core, "annot_dict_lookup", {{"word", word}}); }
    // The folder comes from the database row instead of being worked out from the id, so the tests
    // change the very files that the lookup reads. The id must belong to an imported dictionary,
    // since the row is read without checking that there is one.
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
            // The bar goes between parts only, so an entry with a single part has none.
            if (i) s += "|";
            s += e["parts"][i]["kind"].get<std::string>() + "=" + e["parts"][i]["body"].get<std::string>();
        }
        out.push_back(s);
    }
    return out;
}

// One typed text field: the letter m, the text and a closing NUL. m("from broken") is 1 + 11 + 1 =
// 13 bytes, a size that a test below writes by hand into an index.
std::string m(const std::string& text) { return "m" + text + std::string(1, '\0'); }

}  // namespace

TEST(DictLookup, WordFormsAreTriedInThisOrder) {
    // The order of forms matters as much as their content, because a lookup stops at the first
    // form that a dictionary has.
    struct Case {
        std::string word;
        Forms forms;
    };
    // The word is trimmed of outer punctuation and lower-cased first, and that result comes first
    // in the list. "Running" then gives "runn" (ing removed), "run" (double letter reduced) and
    // "runne" (e added). Endings are not removed from very short words: "yes" gives "ye", but "is"
    // stays alone. Only one Korean particle comes off, so "학교에서는" stops at "학교에서". A curly
    // apostrophe does not count as a possessive, and a word of nothing but punctuation leaves one
    // empty form, not an empty list.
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

// The choice of form is made per dictionary, not once for all: for "Running", A falls back to
// "run" while B already matches "running".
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

    // All headwords that lower-case to the matching form are returned, in index order, so "Apple"
    // comes before "apple" as it was imported.
    EXPECT_EQ(summary(lib.lookup("APPLE")),
              (std::vector<std::string>{"A:Apple:text=the company", "A:apple:text=a fruit", "B:apple:text=pomme"}));
    // A has only "run"; B stops at its first form.
    EXPECT_EQ(summary(lib.lookup("Running")),
              (std::vector<std::string>{"A:run:text=to move fast", "B:running:text=the act of running"}));
    EXPECT_EQ(summary(lib.lookup("학교에서")), (std::vector<std::string>{"A:학교:text=school"}));
    EXPECT_EQ(summary(lib.lookup("CAFÉ")), (std::vector<std::string>{"A:Café:text=coffee house"}));
    // An unknown word and a blank one both give an empty array, not an error.
    EXPECT_EQ(lib.lookup("unknown"), ordered_json::array());
    EXPECT_EQ(lib.lookup("   "), ordered_json::array());

    // The flag is changed in the table directly, not by the command, so the next lookup has to
    // take it from the database.
    lib.tc.core->with_db([&](core::Database& db) { db.prepare("UPDATE annot_dicts SET enabled = 0 WHERE id = ?1").bind(1, a).run(); });
    EXPECT_EQ(summary(lib.lookup("apple")), (std::vector<std::string>{"B:apple:text=pomme"}));
    app::call_command(lib.core, "annot_dict_set_enabled", {{"id", a}, {"enabled", true}});
    // Three is the two apple records of A plus the one of B. Removing B then leaves two.
    EXPECT_EQ(lib.lookup("apple").size(), 3u);
    app::call_command(lib.core, "annot_dict_remove", {{"id", b}});
    EXPECT_EQ(lib.lookup("apple").size(), 2u);
}

// The limit of five applies to each dictionary separately and is counted before the records are
// read. F has the same seven records as E with the second unreachable: it takes records 1 to 5,
// loses one and gives four, so the total is 5 + 4 = 9. If unreadable records did not count, "sense
// 6" would move up and the total would be 10.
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
    // Rebuilds E's index rows from the record sizes. Each record is 9 bytes ("m", "sense 1", NUL),
    // so the offsets run 0, 9, 18 and so on.
    for (const auto& [w, rec] : entries) {
        rows.push_back({w, at, static_cast<std::uint32_t>(rec.size())});
        at += rec.size();
    }
    // The data file holds only 7 * 9 = 63 bytes, so an offset of 1048576 is far outside it.
    rows[1].offset = 1 << 20;
    const auto id2 = lib.add("F", {{"other", m("x")}});
    // F is imported with a harmless entry first and its files are overwritten afterwards, before
    // any lookup has used F.
    write_file(lib.folder(id2) / "dict.idx", idx_bytes(rows));
    // The data must be E's own file, or the offsets of the six intact rows would not land on
    // record starts.
    write_file(lib.folder(id2) / "dict.dict", read_file(folder / "dict.dict"));
    // E answers five as before; F's second record lies beyond its data but counts toward the five.
    EXPECT_EQ(summary(lib.lookup("echo")).size(), 9u);
}

TEST(DictLookup, RecordsSplitIntoTypedParts) {
    struct Case {
        std::string name, same_type_sequence, record;
        std::vector<std::string> want;  // empty: no entry
    };
    // An upper-case type is followed by a four-byte big-endian length, here 3, and that many bytes
    // of data. The explicit size of 8 is needed because the literal contains NULs.
    const std::string sound = std::string("W\0\0\0\x03\x01\x02\x03", 8);
    // Lower-case fields end at a NUL, or at the end of the record. With a type sequence the
    // letters are left out of the record, and the last field needs no NUL: "tm" reads the phonetic
    // up to its NUL and the text to the end. In "Pab" only two bytes follow the P where four are
    // needed for the length, so nothing is kept. With "mt", the first field takes all of "only"
    // and nothing is left for the second.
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
        // Each case needs its own library, as the dictionaries of earlier cases would answer
        // "hello" too.
        LookupLibrary lib;
        // Without a sequence the line is left out of the ifo file altogether, which makes the
        // reader expect type letters inside the record.
        lib.add("S", {{"hello", c.record}},
                c.same_type_sequence.empty() ? "" : "sametypesequence=" + c.same_type_sequence + "\n");
        EXPECT_EQ(summary(lib.lookup("hello")), c.want) << c.name;
    }
}

TEST(DictLookup, DamagedFilesAreSkippedOrReported) {
    LookupLibrary lib;
    // Broken gets an unreadable index and Gone loses its data file, while Fine shows what the
    // other two do to the answers of a healthy dictionary.
    const auto broken = lib.add("Broken", {{"word", m("from broken")}});
    const auto gone = lib.add("Gone", {{"word", m("from gone")}, {"else", m("x")}});
    const auto fine = lib.add("Fine", {{"word", m("from fine")}});
    (void)fine;
    // A damaged index is skipped silently, and read again on the next lookup.
    write_file(lib.folder(broken) / "dict.idx", "no terminator");
    // Gone's index stays, so "word" still matches there and only reading the record fails.
    fs::remove(lib.folder(gone) / "dict.dict");

    // A matched record whose data file cannot be opened fails the whole lookup, even though Fine
    // has an answer. The broken index alone would not have caused an error.
    auto r = app::call_command(lib.core, "annot_dict_lookup", {{"word", "word"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app::localize_error(platform::os_error_text(ENOENT)));
    // Nothing matches in Gone: its missing data file is never opened.
    EXPECT_EQ(lib.lookup("nothing"), ordered_json::array());

    app::call_command(lib.core, "annot_dict_remove", {{"id", gone}});
    EXPECT_EQ(summary(lib.lookup("word")), (std::vector<std::string>{"Fine:word:text=from fine"}));
    // The row describes the original record again: offset 0 and 13 bytes. Broken answers at once,
    // in the same process, so its earlier failure must not have been remembered.
    write_file(lib.folder(broken) / "dict.idx", idx_bytes({{"word", 0, 13}}));
    EXPECT_EQ(summary(lib.lookup("word")),
              (std::vector<std::string>{"Broken:word:text=from broken", "Fine:word:text=from fine"}));
}

namespace {

// What a pass over the whole index gives for a lower-cased key: every record whose headword
// lower-cases to it, in index order, as "word@offset".
std::vector<std::string> reference_find(const std::string& idx, const std::string& key) {
    std::vector<std::string> out;
    const auto entries = dict::parse_idx(idx, 32).value();
    // Deliberately a plain scan that uses no sorted order, so it cannot share a mistake with the
    // search it is compared with.
    for (const auto& e : entries)
        if (util::to_lower_full(e.word) == key) out.push_back(e.word + "@" + std::to_string(e.offset));
    return out;
}

// Writes matches in the same "word@offset" form as reference_find, so the two lists compare
// directly. The offset tells apart repeated headwords such as the two "echo" entries.
std::vector<std::string> found(const dict::DictIndex& index, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : index.find(key)) out.push_back(e.word + "@" + std::to_string(e.offset));
    return out;
}

// Headwords that sort next to each other under several foldings, in no particular order.
const std::vector<std::string> k_tricky_words = {
    "run", "Run", "running", "RUN", "runn", "ru", "run ", "run-up", "run's", "r", "",
    "café", "Café", "cafe", "CAFÉ", "cafè", "cafe\u0301", "caf\xe9", "École", "école", "É",
    "straße", "STRASSE", "ΣΟΦΟΣ", "σοφος", "İstanbul", "istanbul", "학교", "사과", "echo", "Echo", "echo",
    "a", "aa", "aaa", "ab", "zzz", "\u00ff", "\U0001F600"};

}  // namespace

// Checks four ways of getting an index of the same entries: sorted in memory, written by the
// import, made on first use and read back afterwards. All four have to give what the plain scan
// gives, for keys that match and keys that do not.
TEST(DictLookup, SortedIndexAnswersAsAPassOverTheWholeIndex) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& w : k_tricky_words) entries.push_back({w, m("def of " + w)});
    const Built b = build_dict(entries);

    LookupLibrary lib;
    const auto id = lib.add("T", entries);
    const fs::path folder = lib.folder(id);
    const fs::path old = lib.tc.dir / "old";
    fs::create_directories(old);
    // Only the three dictionary files are copied, so the "old" folder has no sorted index and the
    // first load there must make one.
    for (const char* name : {"dict.ifo", "dict.idx", "dict.dict"}) fs::copy_file(folder / name, old / name);

    // Keys beside the real headwords, to catch a search that stops one place off or accepts a
    // prefix: "rum" falls between "ru" and "run", and "caf" is only the start of "cafe". Whether a
    // key has matches is left to reference_find.
    std::vector<std::string> keys = {"ru ", "rum", "caf", "cafes", "zzzz", "\U0001F601", "caf\uFFFD", "σοφοσ"};
    for (const auto& w : k_tricky_words) keys.push_back(util::to_lower_full(w));

    // A sorted index that is trusted is mapped as it is; one that is made again replaces the file.
    auto inode = [](const fs::path& p) {
        // Gives 0 when the file does not exist, so a nonzero result also proves that it was
        // written.
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto from_memory = dict::DictIndex::from_bytes(b.idx, 32);
    ASSERT_TRUE(from_memory);
    // Taken before the first load, so an unchanged inode afterwards shows that the load used the
    // import's file and did not write a new one.
    const auto written_at_import = inode(folder / dict::k_sorted_index_name);
    auto imported = dict::load_dict_index(folder);
    ASSERT_TRUE(imported);
    EXPECT_EQ(inode(folder / dict::k_sorted_index_name), written_at_import);
    ASSERT_FALSE(fs::exists(old / dict::k_sorted_index_name));
    auto sorted_on_first_use = dict::load_dict_index(old);
    ASSERT_TRUE(sorted_on_first_use);
    const auto written_on_first_use = inode(old / dict::k_sorted_index_name);
    ASSERT_NE(written_on_first_use, 0u);
    // The second load of the same folder has to accept the file that the first one left there.
    auto reopened = dict::load_dict_index(old);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(inode(old / dict::k_sorted_index_name), written_on_first_use);
    // Past their headers, which name each folder's own dict.idx, the two orders are the same.
    EXPECT_EQ(read_file(old / dict::k_sorted_index_name).substr(64), read_file(folder / dict::k_sorted_index_name).substr(64));

    // The pointers are borrowed from the four results above, which must stay alive while the loop
    // runs.
    const std::vector<std::pair<std::string, const dict::DictIndex*>> indexes = {
        {"in memory", from_memory->get()},
        {"written at import", imported->get()},
        {"sorted on first use", sorted_on_first_use->get()},
        {"written on first use", reopened->get()}};
    for (const auto& key : keys) {
        const auto want = reference_find(b.idx, key);
        for (const auto& [how, index] : indexes) {
            EXPECT_EQ(found(*index, key), want) << how << ": " << key;
            // contains has to agree with find for the same key, also where nothing matches.
            EXPECT_EQ(index->contains(key), !want.empty()) << how << ": " << key;
        }
    }
    // A fixed count besides the comparison: "echo", "Echo" and the second "echo" all come back, so
    // duplicates are not merged.
    EXPECT_EQ(found(**imported, "echo").size(), 3u);
}

// The sorted index is only an aid: when it is missing, damaged or out of step with dict.idx, the
// answers must be the same as with a good one.
TEST(DictLookup, DictionariesWithoutAUsableSortedIndexStillLookUp) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"zebra", m("striped")}, {"Apple", m("the company")}, {"apple", m("a fruit")}, {"run", m("to move")}};
    const std::vector<std::string> want_apple = {"D:Apple:text=the company", "D:apple:text=a fruit"};
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"imported before sorted indexes were kept", [](const fs::path& f) { fs::remove(f / dict::k_sorted_index_name); }},
        {"a sorted index cut short", [](const fs::path& f) {
             // Losing three bytes leaves the header as it was, so the damage shows only in the
             // length of what follows.
             const std::string bytes = read_file(f / dict::k_sorted_index_name);
             write_file(f / dict::k_sorted_index_name, bytes.substr(0, bytes.size() - 3));
         }},
        {"a sorted index of garbage", [](const fs::path& f) { write_file(f / dict::k_sorted_index_name, std::string(200, 'x')); }},
        {"a sorted index made under another Unicode version", [](const fs::path& f) {
             std::string bytes = read_file(f / dict::k_sorted_index_name);
             // Bytes 32 to 35 lie within the 64-byte header. The entries after it are changed
             // separately below.
             std::fill(bytes.begin() + 32, bytes.begin() + 36, '\0');
             // Reversed, so that trusting it would lose every match.
             std::reverse(bytes.begin() + 64, bytes.end());
             write_file(f / dict::k_sorted_index_name, bytes);
         }},
    };
    for (const auto& c : cases) {
        LookupLibrary lib;
        const auto id = lib.add("D", entries);
        // The change is made before the library's first lookup, so no answer can come from an
        // index loaded while the file was intact.
        c.change(lib.folder(id));
        EXPECT_EQ(summary(lib.lookup("APPLE")), want_apple) << c.name;
        EXPECT_EQ(summary(lib.lookup("running")), (std::vector<std::string>{"D:run:text=to move"})) << c.name;
        EXPECT_EQ(lib.lookup("pear"), ordered_json::array()) << c.name;
    }

    // A dictionary whose index was replaced by hand answers from the new index, not the old order.
    LookupLibrary lib;
    const auto id = lib.add("D", entries);
    // Three entries in a different order replace four, and "pear" is new. The data file is
    // replaced as well, because the new offsets refer to it.
    const Built other = build_dict({{"pear", m("a fruit")}, {"apple", m("pomme")}, {"zebra", m("rayé")}});
    write_file(lib.folder(id) / "dict.idx", other.idx);
    write_file(lib.folder(id) / "dict.dict", other.dict);
    EXPECT_EQ(summary(lib.lookup("Pear")), (std::vector<std::string>{"D:pear:text=a fruit"}));
    // The old index had two matches for this key, the new one has only one.
    EXPECT_EQ(summary(lib.lookup("apple")), (std::vector<std::string>{"D:apple:text=pomme"}));
}

TEST(DictLookup, SynonymFileBesideTheDictionaryIsNotRead) {
    LookupLibrary lib;
    const Built b = build_dict({{"apple", m("a fruit")}});
    const fs::path src = lib.tc.dir / "syn";
    const fs::path ifo = write_stardict(src, "d", ifo_text("S", "synwordcount=1\n"), b.idx, b.dict);
    // One synonym entry: "pomme", its NUL and a four-byte index of 0, which points at "apple"; 5 +
    // 1 + 4 = 10 bytes. It has to be there before the import, which is why this test does not use
    // add().
    write_file(src / "d.syn", std::string("pomme\0\0\0\0\0", 10));
    ASSERT_TRUE(call(lib.core, "annot_dict_import", {{"ifoPath", ifo.string()}}));
    EXPECT_EQ(lib.lookup("pomme"), ordered_json::array());
    EXPECT_EQ(summary(lib.lookup("Apple")), (std::vector<std::string>{"S:apple:text=a fruit"}));
}
