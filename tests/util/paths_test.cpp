/*
 * Checks the path helpers: resolving and containment, cleaning names for saving, splitting off
 * extensions, and moving a finished file to a free name. The tests that touch the disk work in a
 * temporary folder. unique_file_path gets the closest look, because its promise is about other
 * files: it must leave existing ones alone, even when several threads want the same name. When it
 * fails, the source has to remain and no placeholder may be left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "util/paths.h"

using namespace orvel;
using namespace orvel::util;
namespace fs = std::filesystem;

TEST(CanonicalPath, ResolvesOrReturnsTheInput) {
    test::TempDir dir;
    test::write_file(dir / "a.epub", "x");
    fs::create_directories(dir / "sub");
    // The expected side is resolved too, since the temporary folder may itself be reached through
    // a link.
    EXPECT_EQ(canonical_path(dir.path() / "sub" / ".." / "a.epub"), fs::canonical(dir / "a.epub"));
    EXPECT_EQ(canonical_path(dir / "missing.epub"), dir / "missing.epub");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\x"), "\\\\srv\\share\\x");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
    EXPECT_EQ(strip_verbatim_prefix("C:\\x"), "C:\\x");
    // No such file exists here, so the input comes back, but still without its verbatim prefix.
    EXPECT_EQ(canonical_path("\\\\?\\C:\\x"), fs::path("C:\\x"));
}

TEST(SanitizeFileName, Cases) {
    auto hangul = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "가";
        return s;
    };
    // These strings sit around two limits: a name of up to 150 characters is kept, and a longer
    // one has the part before its extension cut to 140. So 146 letters plus ".epub" (151) become
    // 140 letters plus ".epub".
    std::string s150(150, 'x');
    std::string s151 = std::string(146, 'n') + ".epub";
    std::string s200(200, 'y');
    std::string dot_at_140 = std::string(139, 'k') + "." + std::string(60, 'k');  // its only dot is char 140
    // Without an extension the cut ends on the space, and that space stays in the result.
    std::string space_at_140 = std::string(139, 'k') + " " + std::string(60, 'k');
    // Cutting the stem to 140 characters leaves 137 letters and " . ". That tail is trimmed before
    // ".txt" goes back on.
    std::string cut_before_dots = std::string(137, 'a') + " . " + std::string(20, 'b') + ".txt";
    struct Case { std::string in, out; };
    // Device names are matched on the text before the first dot, so "COM1.tar.gz" gets an
    // underscore. "com0", "COM" and "LPT10" are not reserved and pass unchanged. A name with
    // nothing left after trimming becomes "download".
    for (const auto& [in, out] : std::initializer_list<Case>{
             {"a/b:c", "a_b_c"},
             {"  . Title . ", "Title"},
             {"", "download"},
             {"...", "download"},
             {"   ", "download"},
             {"con", "_con"},
             {"nul.txt", "_nul.txt"},
             {"COM1.tar.gz", "_COM1.tar.gz"},
             {"lpt9", "_lpt9"},
             {"com0", "com0"},
             {"COM", "COM"},
             {"LPT10", "LPT10"},
             {"console", "console"},
             {"a<b>c\"d|e?f*g\\h", "a_b_c_d_e_f_g_h"},
             {"tab\there\x7f", "tab_here_"},
             {"\u0085x", "_x"},
             {"제목: 부제", "제목_ 부제"},
             {s150, s150},
             {s151, std::string(140, 'n') + ".epub"},
             {s200, std::string(140, 'y')},
             {space_at_140, std::string(139, 'k') + " "},
             {dot_at_140, dot_at_140},  // the extension is never cut
             {cut_before_dots, std::string(137, 'a') + ".txt"},
             {hangul(151), hangul(140)},  // counted in characters, not bytes
         }) {
        EXPECT_EQ(sanitize_file_name(in), out) << in;
    }
}

TEST(SplitExtension, Rule) {
    // The last dot splits the name, and a dot at the very start does not begin an extension.
    EXPECT_EQ(split_extension("archive.tar.gz"), std::make_pair(std::string_view("archive.tar"), std::string_view("gz")));
    EXPECT_EQ(split_extension(".hidden").second, "");
    EXPECT_EQ(split_extension("..").second, "");
    EXPECT_EQ(split_extension("README").first, "README");
}

TEST(UniqueFilePath, MovesUnderAFreeName) {
    test::TempDir dir;
    auto dest = dir / "dest";
    fs::create_directories(dest);
    // A successful move consumes its source, so each call writes a fresh file under a new number.
    auto make_source = [&](const std::string& content) {
        static int n = 0;
        auto p = dir / ("src" + std::to_string(++n) + ".part");
        test::write_file(p, content);
        return p;
    };
    struct Case { std::string wanted, taken, final_name; };
    // The number goes before the last extension, or at the end when there is none, and counting
    // starts at 2 because the taken name is the first.
    for (const auto& [wanted, taken, final_name] : std::initializer_list<Case>{
             {"a.epub", "", "a.epub"},
             {"b.epub", "b.epub", "b (2).epub"},
             {".hidden", ".hidden", ".hidden (2)"},
             {"archive.tar.gz", "archive.tar.gz", "archive.tar (2).gz"},
             {"README", "README", "README (2)"},
         }) {
        if (!taken.empty()) test::write_file(dest / taken, "old");
        auto src = make_source("new " + wanted);
        auto r = unique_file_path(src, dest, wanted);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->filename(), final_name);
        EXPECT_EQ(test::read_file(*r), "new " + wanted);
        EXPECT_FALSE(fs::exists(src));
        if (!taken.empty()) {
            EXPECT_EQ(test::read_file(dest / taken), "old");
        }
    }

    // A link at the wanted name, even one to nothing, is taken: never replaced, never followed.
    fs::create_symlink(dir / "elsewhere.epub", dest / "c.epub");
    // The link points to nothing, so a check that follows links, such as fs::exists, would wrongly
    // call c.epub free.
    auto src = make_source("new c");
    auto r = unique_file_path(src, dest, "c.epub");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->filename(), "c (2).epub");
    EXPECT_TRUE(fs::is_symlink(dest / "c.epub"));
    // Writing through the link would have created this file.
    EXPECT_FALSE(fs::exists(dir / "elsewhere.epub"));
}

TEST(UniqueFilePath, MovesAtOnceToTheSameNameNeverOverwrite) {
    test::TempDir dir;
    auto dest = dir / "dest";
    fs::create_directories(dest);
    constexpr int k_movers = 8;
    std::vector<fs::path> sources;
    for (int i = 0; i < k_movers; ++i) {
        sources.push_back(dir / ("m" + std::to_string(i) + ".part"));
        test::write_file(sources.back(), "mover " + std::to_string(i));
    }
    // Sized in advance so that each thread writes its own element and no lock is needed.
    std::vector<std::expected<fs::path, std::string>> results(k_movers);
    std::atomic<int> ready{0};
    std::vector<std::thread> movers;
    for (int i = 0; i < k_movers; ++i)
        movers.emplace_back([&, i] {
            // Each thread waits until the last one has started, so the moves overlap as much as
            // possible.
            ready.fetch_add(1);
            while (ready.load() < k_movers) std::this_thread::yield();
            results[i] = unique_file_path(sources[i], dest, "same.epub");
        });
    for (auto& t : movers) t.join();
    std::set<std::string> names;
    for (int i = 0; i < k_movers; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error();
        // The set drops duplicates, so two movers given the same name would leave it short of the
        // expected eight.
        names.insert(results[i]->filename().string());
        EXPECT_EQ(test::read_file(*results[i]), "mover " + std::to_string(i));
    }
    std::set<std::string> expected{"same.epub"};
    for (int n = 2; n <= k_movers; ++n) expected.insert("same (" + std::to_string(n) + ").epub");
    EXPECT_EQ(names, expected);
}

TEST(UniqueFilePath, FailuresLeaveTheSourceAndNoPlaceholder) {
    test::TempDir dir;
    auto dest = dir / "dest";
    fs::create_directories(dest);
    auto src = dir / "s.part";
    test::write_file(src, "x");
    test::write_file(dest / "n.txt", "");
    // Together with n.txt this takes the numbers 2 to 9999. The search must give up there and not
    // go on to 10000.
    for (int i = 2; i < 10000; ++i) test::write_file(dest / ("n (" + std::to_string(i) + ").txt"), "");
    auto r = unique_file_path(src, dest, "n.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no free file name");
    EXPECT_TRUE(fs::exists(src));
    EXPECT_FALSE(fs::exists(dest / "n (10000).txt"));

    // A source that does not exist: the rename fails and the placeholder is removed.
    auto missing = unique_file_path(dir / "gone.part", dest, "m.txt");
    ASSERT_FALSE(missing);
    // Error 2 is ENOENT, so the message carries the system's reason for the failed rename.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
    EXPECT_FALSE(fs::exists(dest / "m.txt"));

    // A folder that cannot be written.
    if (geteuid() != 0) {
        fs::create_directories(dir / "ro");
        chmod((dir / "ro").c_str(), 0555);
        auto denied = unique_file_path(src, dir / "ro", "x.txt");
        ASSERT_FALSE(denied);
        EXPECT_NE(denied.error().find("(os error 5)"), std::string::npos) << denied.error();
        chmod((dir / "ro").c_str(), 0755);
    }
}

TEST(PathHelpers, NowAndContainment) {
    auto t = now_ms();
    // The bound is in milliseconds since 1970. A clock counting seconds would fall far below it.
    EXPECT_GT(t, 1'700'000'000'000ull);
    // Dot-dot parts are resolved before comparing, and whole components must match: /a/bc shares
    // the text /a/b but lies outside it.
    EXPECT_TRUE(path_is_within("/a/b", "/a/b/c/../d"));
    EXPECT_TRUE(path_is_within("/a/b/", "/a/b/c"));
    EXPECT_FALSE(path_is_within("/a/b", "/a/b/../c"));
    EXPECT_FALSE(path_is_within("/a/b", "/a/bc"));
}

TEST(PathWithSuffix, AddsOneComponent) {
    // The text becomes a new component below the folder and is not glued to the folder's own name.
    EXPECT_EQ(path_with_suffix("/books", ".wikisource.dl-1-2.part"), fs::path("/books/.wikisource.dl-1-2.part"));
    EXPECT_EQ(path_with_suffix("/books/", ".x.part"), fs::path("/books/.x.part"));
    EXPECT_EQ(path_with_suffix("rel", "a b.epub"), fs::path("rel/a b.epub"));
}
