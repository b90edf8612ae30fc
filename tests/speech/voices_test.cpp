/*
 * Checks what `audio_status` reports about the speech runtime and the voices, and that voice ids
 * are matched exactly. The tests put files by hand into the folders the speech code names for a
 * `TestCore`, then read the status back through the command. Running installs are kept apart from
 * any core, so the test that adds one also removes it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "speech/folders.h"
#include "speech/voices.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

// An id that is not listed records a failure without ending the test, and the caller gets a null
// value.
nlohmann::ordered_json voice_of(const nlohmann::ordered_json& status, std::string_view id) {
    for (const auto& v : status["voices"])
        if (v["id"] == id) return v;
    ADD_FAILURE() << "no voice " << id;
    return {};
}

}  // namespace

TEST(AudioStatus, AnEmptyDataFolderListsTheCatalogueUninstalled) {
    test::TestCore t;
    const auto status = test::call_ok(*t.core, "audio_status");
    EXPECT_EQ(test::keys_of(status), (std::vector<std::string>{"runtimeInstalled", "runtimeVersion", "voices"}));
    EXPECT_EQ(status["runtimeInstalled"], false);
    EXPECT_EQ(status["runtimeVersion"], "1.13.8");
    ASSERT_EQ(status["voices"].size(), 4u);
    std::vector<std::string> ids;
    for (const auto& v : status["voices"]) {
        ids.push_back(v["id"]);
        EXPECT_EQ(v["installed"], false);
        EXPECT_EQ(v["installing"], false);
        EXPECT_EQ(v["diskSize"], 0);
    }
    // The order is part of the check; another test here finds `piper-en-hfc` by its index, 2.
    EXPECT_EQ(ids, (std::vector<std::string>{"supertonic3", "mimic3-ko-kss", "piper-en-hfc", "piper-en-libritts"}));
    const auto first = status["voices"][0];
    EXPECT_EQ(test::keys_of(first),
              (std::vector<std::string>{"id", "name", "langs", "size", "speakers", "license", "note", "multilingual",
                                        "recommended", "installed", "installing", "diskSize"}));
    EXPECT_EQ(first["langs"].size(), 31u);
    EXPECT_EQ(first["langs"][0], "ko");
    EXPECT_EQ(first["langs"][30], "vi");
    EXPECT_EQ(first["size"], 128774318u);
    EXPECT_EQ(first["multilingual"], true);
    EXPECT_EQ(first["recommended"], true);
    const auto libritts = voice_of(status, "piper-en-libritts");
    EXPECT_EQ(libritts["speakers"], 904);
    EXPECT_EQ(libritts["license"], "CC BY 4.0 (LibriTTS-R)");
    EXPECT_EQ(libritts["note"], "libritts");
    EXPECT_EQ(libritts["recommended"], false);
}

TEST(AudioStatus, OnlyTheMarkerMakesAVoiceInstalledAndItsSizeCountsRegularFiles) {
    test::TestCore t;
    // The model files are present but `.installed` is not, so the voice counts as absent and its
    // size stays 0 despite 103 bytes on disk.
    const fs::path kss = speech::voice_dir(*t.core, "mimic3-ko-kss");
    test::write_file(kss / "model.onnx", std::string(100, 'm'));
    test::write_file(kss / "tokens.txt", "abc");
    auto status = test::call_ok(*t.core, "audio_status");
    EXPECT_EQ(voice_of(status, "mimic3-ko-kss")["installed"], false);
    EXPECT_EQ(voice_of(status, "mimic3-ko-kss")["diskSize"], 0);

    const fs::path hfc = speech::voice_dir(*t.core, "piper-en-hfc");
    test::write_file(hfc / "top" / "model.onnx", std::string(1000, 'm'));
    test::write_file(hfc / "top" / "espeak-ng-data" / "deep" / "phontab", std::string(20, 'p'));
    // The marker holds the archive name, 47 characters long, and is itself a regular file that
    // counts towards the size.
    test::write_file(hfc / ".installed", "vits-piper-en_US-hfc_female-medium-int8.tar.bz2");
    // A link to the 1000-byte model. Following it would count those bytes twice.
    fs::create_symlink(hfc / "top" / "model.onnx", hfc / "link.onnx");
    status = test::call_ok(*t.core, "audio_status");
    const auto v = voice_of(status, "piper-en-hfc");
    EXPECT_EQ(v["installed"], true);
    // The model, the deeply nested file and the marker: 1067 bytes in total, with nothing for the
    // link.
    EXPECT_EQ(v["diskSize"], 1000 + 20 + 47);
}

TEST(AudioStatus, TheRuntimeNeedsBothLibraries) {
    struct Case { std::vector<std::string> files; bool installed; };
    for (const auto& c : std::initializer_list<Case>{{{"libonnxruntime.so"}, false},
                                                     {{"libsherpa-onnx-c-api.so"}, false},
                                                     {{"libsherpa-onnx-c-api.so", "libonnxruntime.so"}, true}}) {
        // A new core for each case, so a library written for one does not complete the pair in the
        // next.
        test::TestCore t;
        for (const auto& f : c.files) test::write_file(speech::runtime_dir(*t.core) / f, "elf");
        EXPECT_EQ(test::call_ok(*t.core, "audio_status")["runtimeInstalled"], c.installed) << c.files.size();
    }
}

TEST(AudioStatus, ARunningInstallShowsOnItsVoiceOnly) {
    test::TestCore t;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(speech::add_install_job("piper-en-hfc", flag));
    // A second job for the same voice is refused while the first is still listed.
    EXPECT_FALSE(speech::add_install_job("piper-en-hfc", flag));
    const auto status = test::call_ok(*t.core, "audio_status");
    // The status above is already a snapshot, so the job can go before the checks. Left in place,
    // it would show up in later tests too.
    speech::remove_install_job("piper-en-hfc");
    for (const auto& v : status["voices"]) EXPECT_EQ(v["installing"], v["id"] == "piper-en-hfc") << v["id"];
    EXPECT_EQ(test::call_ok(*t.core, "audio_status")["voices"][2]["installing"], false);
}

TEST(VoiceCatalogue, IdsMatchExactly) {
    test::TestCore t;
    // These differ from real ids by case, by a trailing space, by being empty, and by lacking the
    // last character of `supertonic3`.
    for (const std::string id : {"Piper-en-hfc", "piper-en-hfc ", "", "supertonic"}) {
        EXPECT_EQ(speech::find_voice(id), nullptr) << id;
        EXPECT_EQ(test::call_err(*t.core, "audio_install_voice", {{"id", id}}), "unknown voice " + id);
        EXPECT_EQ(test::call_err(*t.core, "audio_delete_voice", {{"id", id}}), "unknown voice " + id);
    }
    EXPECT_EQ(speech::voice_catalog_entry("piper-en-hfc").archive, "vits-piper-en_US-hfc_female-medium-int8.tar.bz2");
    // The refused installs and deletes must not even have created the folder.
    EXPECT_FALSE(fs::exists(speech::tts_dir(*t.core)));
}
