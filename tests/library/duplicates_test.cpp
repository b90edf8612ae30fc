/*
 * Checks how duplicate books are found, from the parts up: the partial file fingerprint, the
 * normalised title key, then the groups made from a temporary library. Books are added as a file
 * plus a catalogue row, or by a real folder scan where caching matters. The groups are reduced to
 * a reason and a list of ids, and comparing them as JSON also fixes the order of groups and of the
 * books inside them. The last tests cover cached fingerprints and books that must stay out of the
 * result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/core.h"
#include "library/duplicates.h"
#include "library/privacy/secret.h"
#include "support/catalogue.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::library;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The unlocked state is set without naming a core, so it outlives this library. It is locked again
// on entry and exit so that one test cannot change what the next one sees.
struct DupesLibrary : test::TestCore {
    DupesLibrary() { set_secret_unlocked(false); }
    ~DupesLibrary() { set_secret_unlocked(false); }
    // A book whose file holds content; its catalogue size is the content's length unless given.
    void add(const std::string& id, const std::string& title, std::optional<std::string> author, const std::string& content,
             std::int64_t added, std::optional<std::int64_t> size = std::nullopt, const std::string& format = "epub") {
        // The file name ends in .epub whatever format is given; the format goes into the catalogue
        // row alone.
        const fs::path path = dir / (id + ".epub");
        test::write_file(path, content);
        test::insert_book(*core, {.id = id,
                                  .path = path.string(),
                                  .title = title,
                                  .added_at = added,
                                  .author = author,
                                  .format = format,
                                  .size = size.value_or(static_cast<std::int64_t>(content.size()))});
    }
    // [reason, [ids]] per group.
    json groups() {
        // Groups and books are copied in the order find_duplicates returns them, without sorting,
        // so an order change shows up as a failure.
        json out = json::array();
        for (const auto& g : find_duplicates(*core)) {
            json ids = json::array();
            for (const auto& b : g["books"]) ids.push_back(b["id"].get<std::string>());
            out.push_back({g["reason"].get<std::string>(), ids});
        }
        return out;
    }
};

std::string bytes(std::size_t n, char fill) { return std::string(n, fill); }

}  // namespace

TEST(Duplicates, FingerprintCoversLengthHeadAndTail) {
    test::TempDir dir;
    // The contents are written to one and the same path in turn, so a difference between two
    // fingerprints comes from the bytes and not from the name.
    auto hash = [&](const std::string& content) {
        test::write_file(dir / "f", content);
        return partial_file_hash(dir / "f").value();
    };
    struct Case {
        const char* what;
        std::string a, b;
        bool same;
    };
    // The string is taken by value and one bit is flipped, so the original stays intact and the
    // length does not change.
    auto changed = [](std::string s, std::size_t at) {
        s[at] ^= 1;
        return s;
    };
    // The sizes lie on either side of 131072, twice 64 KiB. In the big file the tail starts at
    // 200000 - 65536 = 134464: a change there is seen, while one byte earlier, at 134463, it falls
    // in the unread middle. In the small file, byte 70000 is past the first 65536 and goes unseen.
    const std::string small = bytes(100'000, 'a'), big = bytes(200'000, 'a');
    const Case cases[] = {
        {"identical", small, small, true},
        {"at most 131072 bytes: a change after the first 64 KiB is not seen", small, changed(small, 70'000), true},
        {"a change in the first 64 KiB", small, changed(small, 10), false},
        {"longer files: a change in the last 64 KiB", big, changed(big, 134'464), false},
        {"longer files: a change in the middle is not seen", big, changed(big, 134'463), true},
        {"the length counts", bytes(10, 'a'), bytes(11, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(hash(c.a) == hash(c.b), c.same) << c.what;
    EXPECT_EQ(hash("x").size(), 32u);
    // A file that cannot be found gives an error result rather than a fingerprint.
    EXPECT_FALSE(partial_file_hash(dir / "missing"));
}

TEST(Duplicates, TitleKeysKeepLettersAndDigitsOnly) {
    struct Case {
        const char* in;
        const char* key;
    };
    // Lower-casing reaches beyond ASCII (É becomes é), ß stays as it is, and fractions such as ½
    // count as digits. A title of punctuation alone gives an empty key.
    const Case cases[] = {
        {"The Lord of the Rings!", "thelordoftherings"},
        {"  Dune: Part 2 ", "dunepart2"},
        {"ÉTÉ – Straße", "étéstraße"},
        {"토지 1권", "토지1권"},
        {"½ ⅓", "½⅓"},
        {"!!!", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_title_key(c.in), c.key) << c.in;
}

TEST(Duplicates, GroupsByContentAndByTitle) {
    DupesLibrary lib;
    // Two copies of one file (newest first), and a same-sized file of other content.
    lib.add("copy-old", "Walden", "Thoreau", "same bytes", 1);
    lib.add("copy-new", "Walden (copy)", "Thoreau", "same bytes", 5);
    // This content is also ten bytes long, so the size matches the two copies and the fingerprint
    // has to tell them apart.
    lib.add("other", "Other", "X", "diff bytes", 3);
    // The same book in two formats; an author-less pair; volumes that differ by number.
    lib.add("emma-epub", "Emma", "Jane Austen", "epub file", 2);
    // Case, the full stop and the double space vanish from both title and author, so this pairs
    // with emma-epub.
    lib.add("emma-pdf", "EMMA.", "JANE  AUSTEN.", "a pdf file of emma", 4);
    // The title matches the Emma pair, but a missing author is not treated as equal to a named
    // one. Two books that both lack an author do match, as the next pair shows.
    lib.add("jane-only", "Emma", std::nullopt, "emma without author", 6);
    lib.add("anon-1", "Beowulf", std::nullopt, "b1", 7);
    lib.add("anon-2", "beowulf", std::nullopt, "b22", 8);
    lib.add("vol1", "Saga 1", "A", "v1", 9);
    lib.add("vol2", "Saga 2", "A", "v2", 10);
    // One-character keys never group; folders and empty sizes never join content groups.
    lib.add("x1", "X!", "A", "xx", 11);
    lib.add("x2", "x", "A", "xy", 12);
    // Content and size are equal here, yet the folder format keeps the pair out of the content
    // groups, so it is reported by title.
    lib.add("folder1", "Folder", "A", "ff", 13, std::nullopt, "folder");
    lib.add("folder2", "Folder", "A", "ff", 14, std::nullopt, "folder");
    lib.add("zero1", "Zero one", "A", "", 15, 0);
    lib.add("zero2", "Zero two", "A", "", 16, 0);

    // The title groups begin with "EMMA.", "Folder" and "beowulf", the newest book of each. In
    // byte order E and F come before the lower-case b, hence this sequence.
    EXPECT_EQ(lib.groups(), json::parse(R"([
        ["content", ["copy-new", "copy-old"]],
        ["title", ["emma-pdf", "emma-epub"]],
        ["title", ["folder2", "folder1"]],
        ["title", ["anon-2", "anon-1"]]])"))
        << "content groups first, then by the first title's bytes: upper case before lower case";
}

TEST(Duplicates, TitleGroupsInsideContentGroupsAreDroppedUnlessOneBookIsNew) {
    DupesLibrary lib;
    lib.add("a", "Dune", "Herbert", "same", 1);
    lib.add("b", "Dune", "Herbert", "same", 2);
    EXPECT_EQ(lib.groups(), json::parse(R"([["content", ["b", "a"]]])"));
    // The new book matches by title but not by content. The title group now says something the
    // content group does not, so it is reported in full, with a and b listed again.
    lib.add("c", "dune", "HERBERT", "a different edition", 3);
    EXPECT_EQ(lib.groups(), json::parse(R"([["content", ["b", "a"]], ["title", ["c", "b", "a"]]])"));
}

TEST(Duplicates, FingerprintsAreCachedAndRefreshedByAChangedScan) {
    DupesLibrary lib;
    const fs::path folder = lib.dir / "Scanned";
    fs::create_directories(folder);
    test::write_file(folder / "one.txt", "the very same text");
    test::write_file(folder / "two.txt", "the very same text");
    ASSERT_TRUE(app::call_command(*lib.core, "add_folder", {{"path", folder.string()}}));
    // Asking for the groups is also what computes and stores the fingerprints that the next checks
    // read.
    ASSERT_EQ(lib.groups().size(), 1u);
    auto stored = [&](const std::string& file) {
        return lib.core->with_db([&](core::Database& db) {
            auto st = db.prepare("SELECT partial_hash FROM books WHERE path = ?1");
            st.bind(1, (folder / file).string());
            st.step();
            return st.opt_text(0);
        });
    };
    ASSERT_TRUE(stored("one.txt"));

    // The cached value is used without reading the file again.
    fs::remove(folder / "one.txt");
    EXPECT_EQ(lib.groups().size(), 1u);

    // Other content of the same length, seen by a rescan, drops the cached fingerprint.
    test::write_file(folder / "one.txt", "THE VERY SAME TEXT");
    // The new text has the same length as the old, so the modification time has to reveal the
    // change. Moving it an hour past the other file's avoids depending on clock resolution.
    fs::last_write_time(folder / "one.txt", fs::last_write_time(folder / "two.txt") + std::chrono::hours(1));
    ASSERT_TRUE(app::call_command(*lib.core, "rescan", json::object()));
    EXPECT_FALSE(stored("one.txt"));
    EXPECT_TRUE(stored("two.txt"));
    // The dropped fingerprint is computed again for this call, finds no match, and is stored once
    // more.
    EXPECT_EQ(lib.groups().size(), 0u);
    EXPECT_TRUE(stored("one.txt"));
}

TEST(Duplicates, TheLockedShelfTrashAndHiddenBooksTakeNoPart) {
    DupesLibrary lib;
    lib.add("a", "Dune", "Herbert", "same", 1);
    lib.add("b", "Dune", "Herbert", "same", 2);
    lib.add("t", "Dune", "Herbert", "same", 3);
    lib.add("h", "Dune", "Herbert", "same", 4);
    // Four identical books now differ in state alone: one trashed, one hidden, one secret and one
    // plain. While locked, a single book is left, which makes no group.
    test::exec(*lib.core, "UPDATE books SET deleted_at = 1 WHERE id = 't'");
    test::exec(*lib.core, "UPDATE books SET hidden = 1 WHERE id = 'h'");
    test::exec(*lib.core, "UPDATE books SET secret = 1 WHERE id = 'b'");
    EXPECT_EQ(lib.groups(), json::array());
    // Unlocking brings back the secret book but not the trashed or hidden one.
    set_secret_unlocked(true);
    EXPECT_EQ(lib.groups(), json::parse(R"([["content", ["b", "a"]]])"));
}
