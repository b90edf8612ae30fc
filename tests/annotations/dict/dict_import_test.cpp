/*
 * Imports small StarDict dictionaries, built in memory and written to a source folder, and checks
 * what arrives in the library's own folder, in the table and in the replies. DictLibrary pairs a
 * new core with that source folder and wraps the commands. Tables of cases that import make a new
 * library for every row, so a leftover folder or table row points to the case that caused it. A
 * failed import has to leave neither. Loaded indexes are cached by dictionary id outside the
 * database, and since a new database starts again at id 1, an old entry has to be forgotten first.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"
#include "platform/platform.h"
#include "util/failure.h"
#include "annotations/dict/dict_commands.h"
#include "annotations/dict/dict_index.h"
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

// The order of the members matters: core refers into tc and src is a path below it, so tc has to
// be built first.
struct DictLibrary {
    TestCore tc;
    core::Core& core = *tc.core;
    fs::path src = tc.dir / "src";

    ordered_json ok(std::string_view name, const json& args = json::object()) { return call_ok(core, name, args); }
    std::string fails(std::string_view name, const json& args) { return call_err(core, name, args); }
    // Goes through the command and so uses its own limits; a test that needs other limits calls
    // dict::import_dictionary itself.
    ordered_json import(const fs::path& ifo) { return ok("annot_dict_import", {{"ifoPath", ifo.string()}}); }
    std::vector<fs::path> dict_folders() {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code a missing folder gives an empty list instead of an exception, which
        // is the case before anything was imported. The order of the folders is unspecified.
        for (const auto& e : fs::directory_iterator(dict::dicts_folder(core), ec)) out.push_back(e.path());
        return out;
    }
};

// Shared by many tests and constant, so damaged variants are made from copies.
const Built k_sample = build_dict({{"apple", "a fruit"}, {"banana", "a yellow fruit"}, {"cherry", "a red fruit"}});

}  // namespace

TEST(DictImport, DictzipDictionaryIsStoredUncompressedBesideItsIndex) {
    DictLibrary lib;
    // The information file claims a different word count; the index decides.
    const fs::path ifo = write_stardict(lib.src, "x", ifo_text("Sample", "wordcount=99\n"), k_sample.idx,
                                        dictzip(k_sample.dict, 8).bytes, ".idx", ".dict.dz");
    // A synonym file beside the dictionary is not copied; the list of stored files below has no
    // entry for it.
    write_file(lib.src / "x.syn", std::string("syn\0\0\0\0\0", 8));
    const ordered_json info = lib.import(ifo);

    ASSERT_TRUE(info.is_object());
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "wordCount", "enabled", "createdAt"}));
    EXPECT_EQ(info["name"], "Sample");
    // Counted from the index: three records, not the 99 that the information file claims.
    EXPECT_EQ(info["wordCount"], 3);
    EXPECT_EQ(info["enabled"], true);

    const auto folders = lib.dict_folders();
    ASSERT_EQ(folders.size(), 1u);
    // The folder is named after the creation time, so two imports must never get the same one.
    EXPECT_EQ(folders[0].filename().string(), std::to_string(info["createdAt"].get<std::int64_t>()));
    // The stored names are fixed and do not follow the stem "x" of the source. The last file is
    // made by the import.
    EXPECT_EQ(file_names(folders[0]),
              (std::vector<std::string>{"dict.dict", "dict.idx", "dict.ifo", std::string(dict::k_sorted_index_name)}));
    EXPECT_EQ(read_file(folders[0] / "dict.idx"), k_sample.idx);
    // Offsets in the index count uncompressed bytes, so they fit the stored file directly.
    EXPECT_EQ(read_file(folders[0] / "dict.dict"), k_sample.dict);
    EXPECT_EQ(read_file(folders[0] / "dict.ifo"), ifo_text("Sample", "wordcount=99\n"));

    const ordered_json list = lib.ok("annot_dict_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], info);
    // The reply has no folder path, so it is read from the table, which holds a single row here.
    auto dir = lib.core.with_db([](core::Database& db) {
        auto st = db.prepare("SELECT dir FROM annot_dicts");
        st.step();
        return st.text(0);
    });
    EXPECT_TRUE(fs::path(dir).is_absolute());
    EXPECT_EQ(fs::path(dir), folders[0]);
}

TEST(DictImport, DictzipIsReadAsTheGzipFileItIs) {
    // The chunk table only serves random access: whatever it says, the stream decides.
    const Dictzip real = dictzip(k_sample.dict, 8);
    ASSERT_GT(real.tail_bytes, 0u);  // the final block lies outside every chunk, as dictzip writes it
    Dictzip wrong_size = real;
    // Changes the first byte of the chunk table, so the first chunk's size no longer matches its
    // data.
    wrong_size.bytes[wrong_size.table_at] = static_cast<char>(wrong_size.bytes[wrong_size.table_at] + 1);
    Dictzip no_chunks = real;
    // The two bytes just before the table hold the number of chunks.
    no_chunks.bytes[no_chunks.table_at - 2] = 0;  // chunk count
    no_chunks.bytes[no_chunks.table_at - 1] = 0;
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"as dictzip writes it", real.bytes},
             {"a chunk size that does not match", wrong_size.bytes},
             {"a table claiming no chunks", no_chunks.bytes}}) {
        DictLibrary lib;
        dict::forget_dict_index(1);  // the cache outlives each test's database, whose ids start at 1
        const fs::path ifo = write_stardict(lib.src, "x", ifo_text("Zipped"), k_sample.idx, bytes, ".idx", ".dict.dz");
        EXPECT_EQ(lib.import(ifo)["wordCount"], 3) << name;
        EXPECT_EQ(read_file(lib.dict_folders().at(0) / "dict.dict"), k_sample.dict) << name;
        // The capital C also shows that lookup ignores case.
        const auto found = lib.ok("annot_dict_lookup", {{"word", "Cherry"}});
        ASSERT_EQ(found.size(), 1u) << name;
        EXPECT_EQ(found[0]["parts"][0]["body"], "red fruit") << name;  // "a" is the field's type letter
        lib.ok("annot_dict_remove", {{"id", 1}});
    }
}

TEST(DictImport, DefinitionsStopAtTheCapOrTheFreeSpace) {
    // A few kilobytes that inflate to 4 MiB; the index needs only its first bytes.
    const std::string zeros(4u << 20, '\0');
    const std::string bomb = gzip(zeros);
    ASSERT_LT(bomb.size(), 64u << 10);
    // One record at offset 0 with size 16, so only bytes 0 to 15 of the definitions are needed.
    const std::string small_idx = idx_bytes({{"a", 0, 16}});

    const TempDir tmp;
    write_file(tmp / "x.dict.dz", bomb);
    std::uint64_t seen = 0;
    // The caller supplies the error text and gets it back when the cap is passed. Returning an
    // empty optional from the callback lets the decoding go on.
    auto err = dict::decode_maybe_gzip(
        tmp / "x.dict.dz", 1u << 20, "too large", [&](std::string_view piece) -> std::optional<std::string> {
            seen += piece.size();
            return std::nullopt;
        });
    EXPECT_EQ(err, std::optional<std::string>("too large"));
    // The cap also holds for what was handed out: no piece may take the total past 1048576 bytes
    // before the error comes.
    EXPECT_LE(seen, 1u << 20);

    struct Case {
        std::string name, idx;
        dict::ImportLimits limits;
        std::string error;
    };
    // The system's wording differs between platforms, so the expected text comes from the same
    // helper instead of a literal.
    const std::string disk_full = platform::os_error_text(ENOSPC);
    // The stream inflates to 4 MiB. The first case needs only 16 bytes of it but still fails,
    // because the whole stream counts against the 1 MiB cap. In the second the record itself
    // starts at 2 MiB, beyond the cap. In the third the cap is high enough, but the record ends 16
    // bytes after 3 MiB with only 2 MiB free, so the disk counts as full.
    const std::vector<Case> cases = {
        {"inflating past the cap", small_idx, {1u << 20, std::nullopt}, "the .dict file is too large"},
        {"an index pointing past the cap", idx_bytes({{"a", (2u << 20), 16}}), {1u << 20, std::nullopt},
         "the .dict file is too large"},
        {"an index needing more than the free space", idx_bytes({{"a", (3u << 20), 16}}),
         {dict::k_max_dict_bytes, 2u << 20}, disk_full},
    };
    for (const auto& c : cases) {
        DictLibrary lib;
        const fs::path ifo = write_stardict(lib.src, "x", ifo_text("Bomb"), c.idx, bomb, ".idx", ".dict.dz");
        try {
            // Called directly to pass the limits, so a failure arrives as an exception and not as
            // a command error.
            dict::import_dictionary(lib.core, ifo, c.limits);
            ADD_FAILURE() << c.name << ": imported";
        } catch (const Failure& f) {
            EXPECT_EQ(std::string(f.what()), c.error) << c.name;
        }
        EXPECT_TRUE(lib.dict_folders().empty()) << c.name;
        EXPECT_EQ(lib.ok("annot_dict_list"), ordered_json::array()) << c.name;
    }
    // Within the cap the same stream imports, and only what its records need is written: with
    // less free space than the stream inflates to, too.
    for (std::uint64_t free : {16u << 20, 2u << 20}) {
        DictLibrary lib;
        const fs::path ifo = write_stardict(lib.src, "x", ifo_text("Zeros"), small_idx, bomb, ".idx", ".dict.dz");
        EXPECT_EQ(dict::import_dictionary(lib.core, ifo, {8u << 20, free})["wordCount"], 1);
        EXPECT_EQ(fs::file_size(lib.dict_folders().at(0) / "dict.dict"), 16u);
    }
}

TEST(DictImport, CompanionFilesArePickedAndDecodedByContent) {
    // Two complete gzip members, split after byte 10; reading only the first would lose the rest
    // of the definitions.
    const std::string multi = gzip(k_sample.dict.substr(0, 10)) + gzip(k_sample.dict.substr(10));
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // ending, content
        std::string want_idx, want_dict;
    };
    // The ending decides which file is taken, with the plain one first; the content decides
    // whether it is decompressed. The text "not used" is neither a valid index nor the expected
    // definitions, so picking that file by mistake would show.
    const std::vector<Case> cases = {
        {"plain index wins over the compressed one",
         {{".idx", k_sample.idx}, {".idx.gz", "not used"}, {".dict", k_sample.dict}},
         k_sample.idx, k_sample.dict},
        {"plain definitions win over dictzip",
         {{".idx", k_sample.idx}, {".dict", k_sample.dict}, {".dict.dz", "not used"}},
         k_sample.idx, k_sample.dict},
        {"gzip content under the plain ending is decompressed",
         {{".idx", gzip(k_sample.idx)}, {".dict", gzip(k_sample.dict)}},
         k_sample.idx, k_sample.dict},
        {"plain content under the gzip ending is taken as it is",
         {{".idx.gz", k_sample.idx}, {".dict.dz", k_sample.dict}},
         k_sample.idx, k_sample.dict},
        {"several gzip members are concatenated",
         {{".idx.gz", gzip(k_sample.idx)}, {".dict.dz", multi}},
         k_sample.idx, k_sample.dict},
    };
    for (const auto& c : cases) {
        DictLibrary lib;
        fs::create_directories(lib.src);
        write_file(lib.src / "x.ifo", ifo_text("X"));
        for (const auto& [ending, content] : c.files) write_file(lib.src / ("x" + ending), content);
        lib.import(lib.src / "x.ifo");
        const auto folders = lib.dict_folders();
        ASSERT_EQ(folders.size(), 1u) << c.name;
        // Whatever form the source had, the stored files hold plain bytes.
        EXPECT_EQ(read_file(folders[0] / "dict.idx"), c.want_idx) << c.name;
        EXPECT_EQ(read_file(folders[0] / "dict.dict"), c.want_dict) << c.name;
    }
}

TEST(DictImport, NameComesFromBooknameElseFromTheStem) {
    struct Case {
        std::string stem, ifo, want;
    };
    // Without the key the stem is used, and only the last ending is cut off, so "sample.en.ifo"
    // gives "sample.en". A key with an empty value counts as a name and stays empty. Blanks around
    // key and value and a carriage return at the end of the line are dropped.
    for (const auto& c : std::vector<Case>{
             {"sample.en", "StarDict's dict ifo file\nversion=2.4.2\n", "sample.en"},
             {"x", "StarDict's dict ifo file\nbookname=\n", ""},
             {"x", "StarDict's dict ifo file\r\nbookname = Spaced Name \r\n", "Spaced Name"},
         }) {
        DictLibrary lib;
        const fs::path ifo = write_stardict(lib.src, c.stem, c.ifo, k_sample.idx, k_sample.dict);
        EXPECT_EQ(lib.import(ifo)["name"], c.want) << c.ifo;
    }
}

TEST(DictImport, HostileOrBrokenFilesFailWithoutLeavingAnything) {
    const std::string good_ifo = ifo_text("X");
    std::string flipped_crc = gzip(k_sample.dict);
    // A gzip member ends with four bytes of checksum and four of length, so the sixth byte from
    // the end lies inside the checksum. The data itself still inflates.
    flipped_crc[flipped_crc.size() - 6] ^= 0x55;
    // Ten bytes are header, so the stream breaks off after ten bytes of compressed data.
    const std::string truncated = gzip(k_sample.dict).substr(0, 20);
    std::string long_name = gzip(k_sample.dict);
    long_name[3] = 0x08;  // FNAME, whose text never ends within the limit
    // The name belongs right after the fixed ten-byte header. Without a zero byte it runs past the
    // limit, so the reader has to give up there.
    long_name.insert(10, std::string(dict::k_max_gzip_header_text + 10, 'n'));
    // Offset plus size is 8589934590, which does not fit in 32 bits; the sum must not wrap to a
    // smaller value.
    std::string overflow_idx = idx_bytes({{"a", 0xFFFFFFFF, 0xFFFFFFFF}});
    // After the word's zero byte only three bytes follow, where a record needs eight for offset
    // and size.
    std::string short_tail_only = std::string("word\0\0\0\0", 8);

    struct Case {
        std::string name;
        std::string ifo;  // empty: no information file
        std::string idx, idx_ending, dict, dict_ending;
        std::string error;
    };
    // Endings such as ".index" and ".text" leave the real companion missing. In "no definitions"
    // the index is bad as well, so the case shows that a missing file is reported before the index
    // is parsed. A record at offset 5 with size 100 ends at 105, past the ten bytes of
    // definitions. The cut-short extra field announces 255 bytes and has two. A byte-order mark
    // fails because the magic has to be the very first bytes.
    const std::vector<Case> cases = {
        {"no information file", "", k_sample.idx, ".idx", k_sample.dict, ".dict", "read .ifo"},
        {"information file not UTF-8", "StarDict\xff\xfe", k_sample.idx, ".idx", k_sample.dict, ".dict", "read .ifo"},
        {"byte-order mark", "\xEF\xBB\xBFStarDict's dict ifo file\n", k_sample.idx, ".idx", k_sample.dict, ".dict",
         "not a StarDict .ifo file"},
        {"lower-case magic", "stardict\n", k_sample.idx, ".idx", k_sample.dict, ".dict", "not a StarDict .ifo file"},
        {"oversize information file", "StarDict\n" + std::string(dict::k_max_ifo_bytes, 'x'), k_sample.idx, ".idx",
         k_sample.dict, ".dict", "the .ifo file is too large"},
        {"no index", good_ifo, k_sample.idx, ".index", k_sample.dict, ".dict", "missing .idx file"},
        {"no definitions", good_ifo, "garbage without zero", ".idx", k_sample.dict, ".text", "missing .dict file"},
        {"empty index", good_ifo, "", ".idx", k_sample.dict, ".dict", "empty dictionary"},
        {"index with only a cut-off record", good_ifo, short_tail_only, ".idx", k_sample.dict, ".dict",
         "empty dictionary"},
        {"headword without its zero byte", good_ifo, k_sample.idx + "tail", ".idx", k_sample.dict, ".dict", "bad idx"},
        {"offsets past the end of the definitions", good_ifo, idx_bytes({{"a", 0, 5}, {"b", 5, 100}}), ".idx",
         "0123456789", ".dict", "the .idx file points past the end of the .dict file"},
        {"offset and size overflowing", good_ifo, overflow_idx, ".idx", k_sample.dict, ".dict",
         "the .idx file points past the end of the .dict file"},
        {"damaged gzip checksum", good_ifo, k_sample.idx, ".idx", flipped_crc, ".dict.dz", "gzip checksum mismatch"},
        {"truncated gzip", good_ifo, k_sample.idx, ".idx", truncated, ".dict.dz", "unexpected end of gzip data"},
        {"gzip index that is not deflate data", good_ifo, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03garbage!", 18),
         ".idx.gz", k_sample.dict, ".dict", "corrupt deflate stream"},
        {"gzip with an unknown method", good_ifo, std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03", 10), ".idx.gz",
         k_sample.dict, ".dict", "invalid gzip header"},
        {"garbage after the last member", good_ifo, gzip(k_sample.idx) + "junk", ".idx.gz", k_sample.dict,
         ".dict", "invalid gzip header"},
        {"gzip extra field cut short", good_ifo, k_sample.idx, ".idx",
         std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\xff\x00RA", 14), ".dict.dz",
         "unexpected end of gzip data"},
        {"oversize gzip header", good_ifo, k_sample.idx, ".idx", long_name, ".dict.dz", "gzip header too large"},
    };
    for (const auto& c : cases) {
        DictLibrary lib;
        fs::create_directories(lib.src);
        // An empty text means that no information file is written at all, which is not the same as
        // an empty file.
        if (!c.ifo.empty()) write_file(lib.src / "x.ifo", c.ifo);
        write_file(lib.src / ("x" + c.idx_ending), c.idx);
        write_file(lib.src / ("x" + c.dict_ending), c.dict);
        EXPECT_EQ(lib.fails("annot_dict_import", {{"ifoPath", (lib.src / "x.ifo").string()}}), c.error) << c.name;
        // Some of these errors appear only while the definitions are being read, so whatever was
        // begun by then has to be gone again, both the folder and the row.
        EXPECT_TRUE(lib.dict_folders().empty()) << c.name;
        EXPECT_EQ(lib.ok("annot_dict_list"), ordered_json::array()) << c.name;
    }
    DictLibrary lib;
    // A folder may carry the right ending, but it cannot be read as a file.
    fs::create_directories(lib.src / "folder.ifo");
    EXPECT_EQ(lib.fails("annot_dict_import", {{"ifoPath", (lib.src / "folder.ifo").string()}}), "read .ifo");
}

TEST(DictImport, OffsetWidthFollowsIdxoffsetbits) {
    struct Case {
        std::string value;  // empty: no key
        std::uint32_t bits;
    };
    // Only a whole number equal to 64 selects the wide form; a plus sign and leading zeros are
    // accepted. Trailing text, a minus sign or a missing key falls back to 32. 4294967296 is 2 to
    // the power of 32, one more than 32 bits can hold, and falls back as well.
    for (const auto& c : std::vector<Case>{{"64", 64}, {"+64", 64}, {"064", 64}, {"32", 32}, {"64 bits", 32},
                                           {"64bit", 32}, {"-64", 32}, {"", 32}, {"4294967296", 32}}) {
        dict::IfoMap m;
        if (!c.value.empty()) m["idxoffsetbits"] = c.value;
        EXPECT_EQ(dict::parse_offset_bits(m), c.bits) << c.value;
    }
    DictLibrary lib;
    // The last argument asks for eight-byte offsets. Read with four, the first record would end
    // four bytes early and the words after it would be out of step, so the count also checks the
    // width.
    const Built wide = build_dict({{"a", "one"}, {"b", "two"}}, true);
    const fs::path ifo = write_stardict(lib.src, "w", ifo_text("W", "idxoffsetbits=+64\n"), wide.idx, wide.dict);
    EXPECT_EQ(lib.import(ifo)["wordCount"], 2);
}

TEST(DictImport, IndexReaderDropsACutOffLastRecord) {
    // The third record has its word and zero byte but only two of the eight bytes that should
    // follow.
    std::string bytes = idx_bytes({{"one", 0, 3}, {"two", 3, 3}}) + std::string("thr\0\0\0", 6);
    auto entries = dict::parse_idx(bytes, 32);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].word, "two");
    EXPECT_EQ((*entries)[1].offset, 3u);
    // Here the zero byte itself is missing after "two". Unlike a record cut off after its word,
    // this is an error and not a silent end.
    EXPECT_EQ(dict::parse_idx(std::string("one\0\0\0\0\0\0\0\0\0two", 15), 32).error(), "bad idx");
}

TEST(DictManage, SwitchingAndRemovingKeepIdsAndFoldersApart) {
    DictLibrary lib;
    const fs::path ifo = write_stardict(lib.src, "x", ifo_text("Twice"), k_sample.idx, k_sample.dict);
    const auto first = lib.import(ifo);
    // The same source may be imported twice. The copies need different creation times because
    // their folders are named after them.
    const auto second = lib.import(ifo);
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_NE(first["createdAt"], second["createdAt"]);
    ASSERT_EQ(lib.dict_folders().size(), 2u);

    lib.ok("annot_dict_set_enabled", {{"id", first["id"]}, {"enabled", false}});
    // An unknown id is accepted and changes nothing.
    lib.ok("annot_dict_set_enabled", {{"id", 999}, {"enabled", false}});
    auto list = lib.ok("annot_dict_list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["enabled"], false);
    EXPECT_EQ(list[0]["name"], first["name"]);
    EXPECT_EQ(list[0]["wordCount"], first["wordCount"]);
    EXPECT_EQ(list[1]["enabled"], true);
    lib.ok("annot_dict_set_enabled", {{"id", first["id"]}, {"enabled", true}});
    // Comparing the whole row shows that switching off and on changed nothing else.
    EXPECT_EQ(lib.ok("annot_dict_list")[0], first);

    lib.ok("annot_dict_remove", {{"id", second["id"]}});
    // Removing an id that does not exist is no error and leaves the other rows and folders alone.
    lib.ok("annot_dict_remove", {{"id", 12345}});
    list = lib.ok("annot_dict_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], first["id"]);
    EXPECT_EQ(lib.dict_folders().size(), 1u);
    const auto third = lib.import(ifo);
    // The id of the removed dictionary is not given out again, so nothing kept under the old id,
    // such as a cached index, can be taken for the new dictionary's.
    EXPECT_GT(third["id"].get<std::int64_t>(), second["id"].get<std::int64_t>());

    // Types are strict: the text "1" is no id, and the number 1 is no switch.
    EXPECT_NE(lib.fails("annot_dict_remove", {{"id", "1"}}).find("invalid args `id`"), std::string::npos);
    EXPECT_NE(lib.fails("annot_dict_set_enabled", {{"id", 1}, {"enabled", 1}}).find("invalid args `enabled`"),
              std::string::npos);
    EXPECT_NE(lib.fails("annot_dict_import", json::object()).find("invalid args `ifoPath`"), std::string::npos);
}

TEST(DictManage, RemovalNeverDeletesAFolderOutsideDicts) {
    DictLibrary lib;
    const fs::path outside = lib.tc.dir / "elsewhere";
    // Its path begins with the same characters as the dictionaries' folder, so comparing paths as
    // plain text would take it for a folder inside.
    const fs::path sibling = lib.core.folders().data / "dicts-old" / "1";
    const fs::path dicts = dict::dicts_folder(lib.core);
    for (const auto& p : {outside, sibling, dicts}) {
        fs::create_directories(p);
        write_file(p / "keep", "x");
    }
    // None of these is a folder inside the dictionaries' folder: one lies elsewhere, one only
    // shares the beginning of its name, one is the dictionaries' folder itself, one leaves it
    // again through "..", and one is relative.
    for (const auto& dir : {outside.string(), sibling.string(), dicts.string(), (dicts / ".." / "dicts-old").string(),
                            std::string("relative/dicts/1")}) {
        // An import picks the folder itself, so such a path can be tried only by writing the row
        // directly.
        lib.core.with_db([&](core::Database& db) {
            db.prepare("INSERT INTO annot_dicts (name, dir, word_count, created_at) VALUES ('n', ?1, 1, 1)")
                .bind(1, dir)
                .run();
        });
        // The row just inserted is the last in the list.
        const auto id = lib.ok("annot_dict_list").back()["id"];
        lib.ok("annot_dict_remove", {{"id", id}});
        // All three folders are checked after every removal, since a path judged wrongly could hit
        // another one than the one it names.
        EXPECT_TRUE(fs::exists(outside / "keep") && fs::exists(sibling / "keep") && fs::exists(dicts / "keep")) << dir;
    }
    // The rows are gone all the same: a folder that must not be deleted does not keep its entry in
    // the list.
    EXPECT_EQ(lib.ok("annot_dict_list"), ordered_json::array());
}
