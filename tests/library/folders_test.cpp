/*
 * Exercises the folder commands through the dispatcher, on a temporary core with a separate
 * directory for the books. The tests follow three things together: the command's answer, the
 * catalogue and folder list afterwards, and the number of change announcements. That number is
 * cumulative within a test, so inserting or moving a call shifts the later expected counts.
 */
#include "library/folders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/test_support.h"

namespace orvel::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FolderCommandsTest : public ::testing::Test {
protected:
    app::CommandResult call(std::string_view name, const json& args = json::object()) {
        return app::call_command(core, name, args);
    }
    std::vector<std::string> titles(const app::CommandResult& r) {
        std::vector<std::string> out;
        for (const auto& b : *r) out.push_back(b["title"]);
        return out;
    }

    test::TestCore tc;
    core::Core& core = *tc.core;
    test::TempDir dir;
    test::EventCounter changed{"library://changed", "null"};
};

TEST_F(FolderCommandsTest, AddFolderListAndRemove) {
    auto r = call("list_folders");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json::array());

    test::write_file(dir / "lib" / "a.epub", "x");
    // The path goes through ".." and back into lib, yet the folder is listed in its plain form, so
    // spellings of one folder do not register twice.
    r = call("add_folder", {{"path", (dir / "lib" / "..") .string() + "/lib"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"added":1,"removed":0,"total":1})");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(*call("list_folders"), json::array({(dir / "lib").string()}));

    // A file and a non-text path are both refused, and neither refusal raises the count.
    EXPECT_FALSE(call("add_folder", {{"path", (dir / "lib" / "a.epub").string()}}));
    EXPECT_FALSE(call("add_folder", {{"path", 3}}));
    EXPECT_EQ(changed.count(), 1);

    // A rescan announces a change even when it added and removed nothing.
    r = call("rescan");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"added":0,"removed":0,"total":1})");
    EXPECT_EQ(changed.count(), 2);

    // Removing an unregistered folder succeeds and announces, but leaves the catalogued book
    // alone.
    EXPECT_EQ(*call("remove_folder", {{"path", "/not/registered"}}), nullptr);
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(test::book_rows(core).size(), 1u);
    EXPECT_EQ(*call("remove_folder", {{"path", (dir / "lib").string()}}), nullptr);
    EXPECT_TRUE(test::book_rows(core).empty());
    EXPECT_EQ(*call("list_folders"), json::array());
    // Removing a folder takes its books out of the catalogue and leaves the files on disk.
    EXPECT_TRUE(fs::exists(dir / "lib" / "a.epub"));
}

TEST_F(FolderCommandsTest, AddPathsImportsFilesAndAddsFoldersInOrder) {
    auto r = call("add_paths", {{"paths", json::array()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json::array());
    EXPECT_EQ(changed.count(), 1);

    test::write_file(dir / "loose" / "Single.epub", "x");
    test::write_file(dir / "loose" / "song.mp3", "x");
    test::write_file(dir / "lib" / "Vol 10.epub", "x");
    test::write_file(dir / "lib" / "sub" / "Vol 2.epub", "x");
    test::write_file(dir / "lib2" / "Other.epub", "x");
    // Already catalogued before the call, and answered again.
    ASSERT_TRUE(call("add_folder", {{"path", (dir / "lib2").string()}}));
    // The mp3, the missing file and the missing folder are skipped without failing the call.
    // Answers follow the order of the paths, with a folder replaced by its books, and a path given
    // twice is answered twice. Within lib, "Vol 2" precedes "Vol 10" by number, although it lies
    // in a subfolder.
    r = call("add_paths", {{"paths",
                            {(dir / "loose" / "Single.epub").string(), (dir / "loose" / "song.mp3").string(),
                             (dir / "missing.epub").string(), (dir / "lib").string(), (dir / "nowhere").string(),
                             (dir / "lib2").string(), (dir / "loose" / "Single.epub").string()}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(titles(r), (std::vector<std::string>{"Single", "Vol 2", "Vol 10", "Other", "Single"}));
    EXPECT_EQ((*r)[0].size(), 16u);
    // The two folders are registered; the loose file's parent is not.
    EXPECT_EQ(call("list_folders")->size(), 2u);
    EXPECT_FALSE(call("add_paths", {{"paths", "x"}}));
}

}  // namespace
}  // namespace orvel::library
