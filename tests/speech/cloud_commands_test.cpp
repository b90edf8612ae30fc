/*
 * Exercises the commands that list the cloud voice services, store their keys and report on the
 * clip cache, then the cache's pruning and key functions directly. Command tests go through a core
 * with key storage and look at both the answer and the stored row or folder behind it. Pruning
 * tests fill a temporary folder with sparse files of chosen size and age and compare which names
 * are left. Since pruning goes by modification time, every helper that makes a file sets its time
 * last.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "ai/key_store.h"
#include "app/i18n.h"
#include "speech/cloud_cache.h"
#include "speech/folders.h"
#include "util/blake3.h"
#include "support/cloud_fakes.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct CloudCore : test::KeyedCore {
    fs::path cache() { return speech::cloud_cache_dir(core); }
};

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const fs::path& p, std::uint64_t size, int age_s) {
    // The order matters: the file must exist before it can be resized, and resizing changes its
    // modification time, so the age is set last.
    test::write_file(p, "");
    fs::resize_file(p, size);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

}  // namespace

TEST(CloudVoices, TheProviderTableListsFourServicesInOrder) {
    CloudCore c;
    auto rows = test::call_ok(c.core, "audio_cloud_providers");
    ASSERT_EQ(rows.size(), 4u);
    const char* ids[] = {"azure", "openai", "google", "elevenlabs"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i]["id"], ids[i]);
        // Comparing vectors fixes the order of the fields as well as their names.
        EXPECT_EQ(test::keys_of(rows[i]),
                  (std::vector<std::string>{"id", "name", "needsRegion", "usdPerMChars", "signupUrl", "models", "suggested"}));
        // Only azure, the first row, needs a region.
        EXPECT_EQ(rows[i]["needsRegion"], i == 0);
        EXPECT_TRUE(rows[i]["signupUrl"].get<std::string>().starts_with("https://"));
    }
    EXPECT_EQ(rows[3]["suggested"], json::array());
    EXPECT_EQ(rows[1]["models"], json({"gpt-4o-mini-tts", "tts-1-hd", "tts-1"}));
    // A suggestion is a pair of language and voice id.
    EXPECT_EQ(rows[2]["suggested"][3], json({"zh", "cmn-CN-Chirp3-HD-Aoede"}));
    EXPECT_EQ(rows[0]["usdPerMChars"], 15.0);
}

TEST(CloudVoices, KeysAreStoredTrimmedAndReportedPerService) {
    CloudCore c;
    EXPECT_EQ(test::call_ok(c.core, "audio_cloud_set_key", {{"provider", "azure"}, {"key", "  az-key \n"}}), true);
    EXPECT_EQ(ai::load_provider_key(c.core, "tts-azure")->key, "az-key");
    EXPECT_EQ(test::call_ok(c.core, "audio_cloud_set_key", {{"provider", "openai"}, {"key", "sk-1"}}), true);
    // A json object sorts its keys, so this comparison ignores field order; the keys_of check
    // after it pins the order.
    auto status = test::call_json(c.core, "audio_cloud_status");
    EXPECT_EQ(status, json::parse(R"([{"hasKey":true,"id":"azure","secure":true},{"hasKey":true,"id":"openai","secure":true},
        {"hasKey":false,"id":"google","secure":false},{"hasKey":false,"id":"elevenlabs","secure":false}])"));
    EXPECT_EQ(test::keys_of(test::call_ok(c.core, "audio_cloud_status")[0]), (std::vector<std::string>{"id", "hasKey", "secure"}));

    // Blank, null and absent keys delete the row; a missing row is no error.
    for (const json& args : {json{{"provider", "azure"}, {"key", "   "}}, json{{"provider", "openai"}, {"key", nullptr}},
                             json{{"provider", "openai"}}, json{{"provider", "google"}}}) {
        // The first two calls delete the rows stored above. The third finds the openai row already
        // gone and the fourth names google, which never had one, yet both answer false just the
        // same.
        EXPECT_EQ(test::call_ok(c.core, "audio_cloud_set_key", args), false) << args.dump();
    }
    EXPECT_FALSE(test::ai_kv_row(c.core, "key:tts-azure"));
    EXPECT_FALSE(test::ai_kv_row(c.core, "key:tts-openai"));
    for (const auto& s : test::call_ok(c.core, "audio_cloud_status")) EXPECT_EQ(s["hasKey"], false);
}

TEST(CloudVoices, SettingAKeyRefusesUnknownServicesAndBadArguments) {
    CloudCore c;
    // Service ids are matched with case, so "Azure" is unknown, and the refusal comes before
    // anything is written.
    EXPECT_EQ(test::call_err(c.core, "audio_cloud_set_key", {{"provider", "Azure"}, {"key", "k"}}), "Unknown voice service.");
    EXPECT_FALSE(test::ai_kv_row(c.core, "key:tts-Azure"));
    EXPECT_NE(test::call_err(c.core, "audio_cloud_set_key", {{"key", "k"}}).find("provider"), std::string::npos);
    EXPECT_NE(test::call_err(c.core, "audio_cloud_set_key", {{"provider", 3}}).find("provider"), std::string::npos);
}

TEST(CloudVoices, AKeyThatCannotBeSealedIsNotStored) {
    CloudCore c;
    ASSERT_EQ(test::call_ok(c.core, "audio_cloud_set_key", {{"provider", "google"}, {"key", "old"}}), true);
    // With sealing failing, the new key must be refused as a whole: the row stored before stays
    // and still opens to "old", rather than being lost or overwritten with something unsealed.
    c.keys.fail_sealing(true);
    EXPECT_EQ(test::call_err(c.core, "audio_cloud_set_key", {{"provider", "google"}, {"key", "new"}}),
              app::translate("err.keyProtect"));
    c.keys.fail_sealing(false);
    EXPECT_EQ(ai::load_provider_key(c.core, "tts-google")->key, "old");
    auto status = test::call_ok(c.core, "audio_cloud_status");
    EXPECT_EQ(status[2]["hasKey"], true);
    EXPECT_EQ(status[2]["secure"], true);
}

TEST(CloudVoices, AKeyOfAnotherAccountReadsAsNoKey) {
    CloudCore c;
    {
        test::KeyFileScope other;
        ASSERT_EQ(test::call_ok(c.core, "audio_cloud_set_key", {{"provider", "elevenlabs"}, {"key", "xi"}}), true);
    }
    test::KeyFileScope mine;
    // Nothing has deleted the row written under the first key file, but the key file now in force
    // is a different one. The status therefore reports what can be read, not whether a row exists.
    auto status = test::call_ok(c.core, "audio_cloud_status");
    EXPECT_EQ(status[3]["hasKey"], false);
    EXPECT_EQ(status[3]["secure"], false);
}

TEST(CloudCache, InfoCountsEveryEntryAndClearRemovesTheFolder) {
    CloudCore c;
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_cache_info"), json({{"bytes", 0}, {"files", 0}}));
    EXPECT_FALSE(fs::exists(c.cache())) << "asking does not create the folder";
    fs::create_directories(c.cache() / "sub");
    test::write_file(c.cache() / "a.bin", std::string(1000, 'a'));
    test::write_file(c.cache() / "b.part", std::string(2500, 'b'));
    auto info = test::call_ok(c.core, "audio_cloud_cache_info");
    EXPECT_EQ(test::keys_of(info), (std::vector<std::string>{"files", "bytes"}));
    // The count of 3 takes in a.bin, b.part and the folder sub, while the bytes are 1000 + 2500,
    // so a subfolder counts as an entry but adds no size.
    EXPECT_EQ(info["files"], 3);
    EXPECT_EQ(info["bytes"], 3500);
    EXPECT_TRUE(test::call_ok(c.core, "audio_cloud_cache_clear").is_null());
    EXPECT_FALSE(fs::exists(c.cache()));
    // Clearing a folder that is already gone succeeds too.
    EXPECT_TRUE(test::call_ok(c.core, "audio_cloud_cache_clear").is_null());
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_cache_info"), json({{"bytes", 0}, {"files", 0}}));
}

// The total of a folder that has not changed is kept; a clip stored or removed changes the
// folder's times, and the next answer lists it again.
TEST(CloudCache, InfoOfAnUnchangedFolderIsKeptUntilItChanges) {
    CloudCore c;
    fs::create_directories(c.cache());
    test::write_file(c.cache() / "a.bin", std::string(1000, 'a'));
    // Puts the folder's access and modification times a minute back. Adding or removing a file
    // afterwards then moves them by a wide margin, so the test does not depend on how finely the
    // file system records time.
    auto age_folder = [&] {
        const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.cache().c_str(), old, 0), 0);
    };
    age_folder();
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_cache_info"), json({{"files", 1}, {"bytes", 1000}}));
    // A size changed in place is no clip of ours and leaves the folder's times alone.
    test::write_file(c.cache() / "a.bin", std::string(10, 'a'));
    // The answer is still 1000 although a.bin now holds 10 bytes, which shows that the total was
    // remembered and not counted again.
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_cache_info"), json({{"files", 1}, {"bytes", 1000}}));
    test::write_file(c.cache() / "b.bin", std::string(500, 'b'));
    // 510 is 10 + 500: the new file causes a full listing, which also picks up the size of a.bin
    // that the kept total had missed.
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_cache_info"), json({{"files", 2}, {"bytes", 510}}));
    age_folder();
    fs::remove(c.cache() / "b.bin");
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_cache_info"), json({{"files", 1}, {"bytes", 10}}));
}

TEST(CloudCache, PruningDeletesTheOldestUntilTheLowerLimit) {
    test::TempDir dir;
    constexpr std::uint64_t mib = 1024 * 1024;
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, int>> files;  // size, age in seconds
        std::vector<std::string> left;
    };
    // Pruning starts above 400 MiB and deletes by age until at most 360 MiB remain. In the third
    // case 400 MiB plus one byte loses f0, leaving 300 MiB plus one byte, and stops. In the last,
    // 450 MiB loses f1, the oldest at 9 seconds, leaving 300 MiB; the position in the list plays
    // no part.
    const Case cases[] = {
        {"exactly the upper limit", {{400 * mib, 10}}, {"f0"}},
        {"one byte over, one big file", {{400 * mib, 10}, {1, 5}}, {"f1"}},
        {"stops once at most 360 MiB remain",
         {{100 * mib, 50}, {100 * mib, 40}, {100 * mib, 30}, {100 * mib, 20}, {1, 10}},
         {"f1", "f2", "f3", "f4"}},
        {"newest kept", {{200 * mib, 1}, {150 * mib, 9}, {100 * mib, 5}}, {"f0", "f2"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir.path() / "cache");
        fs::create_directories(dir.path() / "cache");
        for (std::size_t i = 0; i < c.files.size(); ++i)
            sparse_file(dir.path() / "cache" / ("f" + std::to_string(i)), c.files[i].first, c.files[i].second);
        speech::prune_cloud_cache(dir.path() / "cache");
        EXPECT_EQ(test::file_names(dir.path() / "cache"), c.left) << c.what;
    }
}

TEST(CloudCache, PruningGoesOnPastAnEntryItCannotDelete) {
    test::TempDir dir;
    constexpr std::uint64_t mib = 1024 * 1024;
    const fs::path cache = dir.path() / "cache";
    // The oldest entry is a folder, which pruning cannot delete as a file.
    fs::create_directories(cache / "stuck");
    fs::last_write_time(cache / "stuck", fs::file_time_type::clock::now() - std::chrono::seconds(100));
    // Ages run from 50 down to 46 seconds, so f0 is the oldest file but still newer than the
    // folder. The five files make 500 MiB: after the folder fails, f0 and f1 go, passing 400 MiB
    // and ending at 300 MiB.
    for (int i = 0; i < 5; ++i) sparse_file(cache / ("f" + std::to_string(i)), 100 * mib, 50 - i);
    speech::prune_cloud_cache(cache);
    EXPECT_EQ(test::file_names(cache), (std::vector<std::string>{"f2", "f3", "f4", "stuck"}));
}

TEST(CloudCache, EqualTimesGoInListingOrder) {
    test::TempDir dir;
    constexpr std::uint64_t mib = 1024 * 1024;
    const fs::path cache = dir.path() / "cache";
    fs::create_directories(cache);
    const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(60);
    for (int i = 0; i < 3; ++i) {
        sparse_file(cache / ("f" + std::to_string(i)), 150 * mib, 0);
        // Each sparse_file call reads the clock anew, so the one shared time is set afterwards to
        // make the ages truly equal.
        fs::last_write_time(cache / ("f" + std::to_string(i)), t);
    }
    std::vector<std::string> listing;
    // The order of a directory listing is unspecified, so the test records it just before pruning
    // instead of assuming f0 comes first. Of 450 MiB one file has to go, which leaves 300 MiB.
    for (const auto& e : fs::directory_iterator(cache)) listing.push_back(e.path().filename().string());
    speech::prune_cloud_cache(cache);
    EXPECT_EQ(test::file_names(cache).size(), 2u);
    EXPECT_FALSE(fs::exists(cache / listing[0])) << "the first listed of equal times goes first";
}

TEST(CloudCache, KeysFollowTheRequestFields) {
    using speech::CloudRequest;
    const CloudRequest base{"openai", "marin", "abc", 1.0f, "en", std::nullopt, std::nullopt};
    // The hashed text is provider, model, voice, rate in hundredths, language and text, joined by
    // bars. An absent model leaves an empty field, and the first 32 hex digits are kept. Changing
    // this layout would orphan clips already in the cache.
    EXPECT_EQ(speech::cloud_cache_key(base), util::blake3_hex("openai||marin|100|en|abc").substr(0, 32));
    EXPECT_EQ(speech::cloud_cache_key(base).size(), 32u);
    // Applies one change to a copy of the base request and returns its key, so each check below
    // varies a single field.
    auto with = [&](auto change) {
        CloudRequest r = base;
        change(r);
        return speech::cloud_cache_key(r);
    };
    const std::string k = speech::cloud_cache_key(base);
    EXPECT_EQ(with([](CloudRequest& r) { r.model = ""; }), k);
    EXPECT_EQ(with([](CloudRequest& r) { r.region = "koreacentral"; }), k) << "the region is not part of the key";
    // 1.004 becomes 100.4 hundredths and rounds to 100, the same as 1.0; 1.2 becomes 120 and gets
    // a key of its own.
    EXPECT_EQ(with([](CloudRequest& r) { r.rate = 1.004f; }), k);
    EXPECT_NE(with([](CloudRequest& r) { r.rate = 1.2f; }), k);
    EXPECT_NE(with([](CloudRequest& r) { r.text = " abc"; }), k) << "the text is taken untrimmed";
    EXPECT_NE(with([](CloudRequest& r) { r.lang.reset(); }), k);
    EXPECT_EQ(with([](CloudRequest& r) { r.lang.reset(); }), with([](CloudRequest& r) { r.lang = ""; }));
    // 0.125 has an exact binary form, so the product is exactly 12.5 and the check really tests a
    // half.
    EXPECT_EQ(speech::rate_hundredths(-0.125f), -13) << "halves round away from zero";
    EXPECT_EQ(speech::rate_hundredths(0.125f), 13);
    // Rates beyond the 32-bit range are clamped to its ends, as converting them directly would be
    // undefined.
    EXPECT_EQ(speech::rate_hundredths(1e30f), INT32_MAX);
    EXPECT_EQ(speech::rate_hundredths(-1e30f), INT32_MIN);
}
