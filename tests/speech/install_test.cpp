/*
 * Runs voice installs end to end against a local release server and checks the events, the files
 * on disk and the reported status. A test sets up archives built in memory, starts the install by
 * command and waits for its final event, since the command returns before the work is done. Some
 * tests hold a download partway to act in the middle of an install: they wait for the hold, do
 * their step and then release it. The last test calls the unpacker directly, without a server or
 * core.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/events.h"
#include "speech/folders.h"
#include "speech/install_archive.h"
#include "speech/voices.h"
#include "support/commands.h"
#include "support/release_server.h"
#include "support/tar_bz2.h"
#include "support/test_support.h"

using namespace orvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReleaseRoute;

namespace {

constexpr const char* k_hfc = "piper-en-hfc";
// The folder at the top of this voice's archive. It stays in the installed path, so the model lies
// at voice_dir / k_hfc_top / "model.onnx".
constexpr const char* k_hfc_top = "vits-piper-en_US-hfc_female-medium-int8";

// Takes the archive name from the catalog, so the route served is the one the installer asks for.
std::string voice_path(std::string_view id) {
    return "/tts-models/" + std::string(speech::voice_catalog_entry(id).archive);
}

// Puts the libraries under lib/ next to files that must not be installed. Without libraries the
// archive still unpacks, which lets a test reach the check that comes after extraction.
std::string runtime_tar(bool with_libraries = true) {
    const std::string top = "sherpa-onnx-v1.13.8-linux-x64-shared/";
    std::vector<test::TarEntry> e{test::tar_dir(top), test::tar_file(top + "bin/sherpa-onnx", "exe"),
                                  test::tar_file(top + "include/sherpa-onnx/c-api/c-api.h", "header")};
    if (with_libraries) {
        e.push_back(test::tar_file(top + "lib/libsherpa-onnx-c-api.so", "sherpa library"));
        e.push_back(test::tar_file(top + "lib/libonnxruntime.so.1.17.1", "onnxruntime library"));
        e.push_back(test::tar_symlink(top + "lib/libonnxruntime.so", "libonnxruntime.so.1.17.1"));
    }
    return test::make_tar_bz2(e);
}

// An empty model leaves model.onnx out altogether instead of writing an empty file, and espeak set
// to false leaves out the espeak-ng-data folder.
std::string voice_tar(const std::string& top, std::string model = "onnx model", bool espeak = true) {
    std::vector<test::TarEntry> e{test::tar_dir(top + "/"), test::tar_file(top + "/tokens.txt", "_ 0\na 1\n")};
    if (!model.empty()) e.push_back(test::tar_file(top + "/model.onnx", model));
    if (espeak) e.push_back(test::tar_file(top + "/espeak-ng-data/phontab", "phonemes"));
    return test::make_tar_bz2(e);
}

struct Event {
    std::string id, stage;
    std::uint64_t received = 0, total = 0;
    // Kept as json because both are null unless the install failed.
    nlohmann::json error, cause;
};

// Records `audio://install` events and waits for installs to end.
class InstallEvents {
public:
    // The sink is added in the constructor's body, when the mutex, condition variable and list
    // below already exist, although sink_ is declared before them. Events arrive while the test's
    // thread waits in wait_end(), so the list is touched only under mu_.
    InstallEvents() {
        sink_ = app::add_event_sink([this](const std::string& name, const std::string& payload) {
            if (name != "audio://install") return;
            const auto j = nlohmann::json::parse(payload);
            std::lock_guard lock(mu_);
            events_.push_back({j["id"], j["stage"], j["received"], j["total"], j["error"], j["cause"]});
            cv_.notify_all();
        });
    }
    // Removing the sink here comes before the members are destroyed, as the callback uses them
    // through this.
    ~InstallEvents() { app::remove_event_sink(sink_); }

    // The stages that end an install. wait_end() stops at the first of them, so a new final stage
    // has to be added here or the wait runs into its timeout.
    static bool final_stage(const std::string& s) { return s == "done" || s == "error" || s == "cancelled"; }

    // The install's events up to its final one, taken out of the record.
    std::vector<Event> wait_end(const std::string& id) {
        std::unique_lock lock(mu_);
        auto ended = [&] {
            for (const auto& e : events_)
                if (e.id == id && final_stage(e.stage)) return true;
            return false;
        };
        // Waiting gives up the lock, which lets the sink add events, and the condition is tested
        // first, so an install that has already ended returns at once. A timeout after 60 seconds
        // marks the test as failed but does not leave the function.
        EXPECT_TRUE(cv_.wait_for(lock, 60s, ended)) << "install of " << id << " did not end";
        std::vector<Event> out, rest;
        bool done = false;
        // Takes this id's events up to its first final one and keeps the rest in order. From A
        // extract, B runtime, A done, A extract, a wait for A takes the first and third; B's event
        // and A's next install stay for later calls.
        for (auto& e : events_) {
            if (e.id == id && !done) {
                done = final_stage(e.stage);
                out.push_back(std::move(e));
            } else {
                rest.push_back(std::move(e));
            }
        }
        events_ = std::move(rest);
        return out;
    }

private:
    int sink_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Joins neighbouring repeats, because the number of progress events depends on timing: runtime,
// runtime, extract, done becomes runtime, extract, done. A stage that comes back later is listed
// again.
std::vector<std::string> stages(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
    return out;
}

// Gives each test a new core, server and event record. Members are destroyed in reverse order, so
// the event sink goes first, then the server, then the core.
class VoiceInstall : public ::testing::Test {
protected:
    test::TestCore t;
    test::ReleaseServer server;
    InstallEvents events;

    core::Core& core() { return *t.core; }

    // A null answer only says that the request was accepted; success or failure is read from the
    // last event returned.
    std::vector<Event> install(const std::string& id) {
        EXPECT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", id}}).is_null());
        return events.wait_end(id);
    }
    // These two names are enough for the installer to regard the runtime as present. The text
    // inside shows later whether the files were left alone or replaced.
    void put_runtime() {
        for (const char* f : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"})
            test::write_file(speech::runtime_dir(core()) / f, "installed before");
    }
    // Nothing unfinished is left in the speech folders.
    void expect_no_leftovers() {
        for (const auto& name : test::file_names(speech::tts_dir(core())))
            EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".tmp")) << name;
        for (const auto& name : test::file_names(speech::voices_dir(core())))
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
};

}  // namespace

// Follows one install from an empty state: the runtime comes first, then the voice. The runtime
// download is held so that a progress event is certain to be seen.
TEST_F(VoiceInstall, TheFirstVoiceBringsTheRuntimeWithItsLibrariesFlat) {
    server.serve_archive(test::runtime_archive_path(), runtime_tar(), true, true);
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top));
    ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
    server.wait_held();
    // A pause longer than the progress interval, so that the next piece is reported.
    std::this_thread::sleep_for(200ms);
    server.release();
    const auto got = events.wait_end(k_hfc);
    EXPECT_EQ(stages(got), (std::vector<std::string>{"runtime", "extract", "done"}));
    // The announced total is the size of the archive served. Building it a second time for the
    // comparison relies on the same entries giving the same size.
    EXPECT_EQ(got.front().total, runtime_tar().size());
    // The event right before "done". Its two equal figures are far larger than the tiny archive
    // served here, so they are not a count of the bytes downloaded.
    const auto& extract = got[got.size() - 2];
    EXPECT_EQ(extract.received, 21021379u);
    EXPECT_EQ(extract.total, 21021379u);
    EXPECT_EQ(got.back().received, 0u);
    EXPECT_EQ(got.back().total, 0u);
    EXPECT_TRUE(got.back().error.is_null());
    EXPECT_TRUE(got.back().cause.is_null());

    const fs::path rt = speech::runtime_dir(core());
    // Only the content of lib/ arrives, without its folders; bin and include are left out. The
    // link has a relative target, so it still resolves because the versioned library lies beside
    // it.
    EXPECT_EQ(test::file_names(rt),
              (std::vector<std::string>{"libonnxruntime.so", "libonnxruntime.so.1.17.1", "libsherpa-onnx-c-api.so"}));
    EXPECT_TRUE(fs::is_symlink(rt / "libonnxruntime.so"));
    EXPECT_EQ(test::read_file(rt / "libonnxruntime.so"), "onnxruntime library");
    const fs::path dir = speech::voice_dir(core(), k_hfc);
    // The marker file in the voice folder holds the name of the archive that was installed.
    EXPECT_EQ(test::read_file(dir / ".installed"), "vits-piper-en_US-hfc_female-medium-int8.tar.bz2");
    EXPECT_EQ(test::read_file(dir / k_hfc_top / "model.onnx"), "onnx model");
    EXPECT_TRUE(fs::is_directory(dir / k_hfc_top / "espeak-ng-data"));
    expect_no_leftovers();
    const auto status = test::call_ok(core(), "audio_status");
    EXPECT_EQ(status["runtimeInstalled"], true);
    // Index 2 is the place of k_hfc in the status list. Several tests here use it, so a change in
    // the order of the voices must be carried over to them.
    EXPECT_EQ(status["voices"][2]["installed"], true);
    EXPECT_EQ(status["voices"][2]["installing"], false);
}

TEST_F(VoiceInstall, APresentRuntimeIsNotFetchedAndAHalfOneIsFetchedAgain) {
    server.serve_archive(test::runtime_archive_path(), runtime_tar());
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top), false);
    put_runtime();
    auto got = install(k_hfc);
    EXPECT_EQ(stages(got), (std::vector<std::string>{"extract", "done"}));
    EXPECT_EQ(server.requests(test::runtime_archive_path()), 0);
    EXPECT_EQ(test::read_file(speech::runtime_dir(core()) / "libonnxruntime.so"), "installed before");

    // With one of the two libraries gone the runtime counts as missing. The whole archive is
    // fetched again, and the voice already installed does not prevent the new install.
    fs::remove(speech::runtime_dir(core()) / "libonnxruntime.so");
    got = install(k_hfc);
    EXPECT_EQ(got.back().stage, "done");
    EXPECT_EQ(server.requests(test::runtime_archive_path()), 1);
    EXPECT_EQ(test::read_file(speech::runtime_dir(core()) / "libonnxruntime.so"), "onnxruntime library");
}

// The second request is sent while the first download is held, so the two are certain to overlap.
// It gets the same null answer, but the archive is requested just once.
TEST_F(VoiceInstall, ASecondRequestWhileInstallingChangesNothing) {
    put_runtime();
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top), true, true);
    ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
    server.wait_held();
    EXPECT_EQ(test::call_ok(core(), "audio_status")["voices"][2]["installing"], true);
    EXPECT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
    server.release();
    const auto got = events.wait_end(k_hfc);
    int finals = 0;
    for (const auto& e : got) finals += InstallEvents::final_stage(e.stage);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(got.back().stage, "done");
    EXPECT_EQ(server.requests(voice_path(k_hfc)), 1);
}

TEST_F(VoiceInstall, CancellingTheVoiceDownloadKeepsTheRuntimeItBrought) {
    // Cancelling when nothing is being installed is accepted and does nothing.
    EXPECT_TRUE(test::call_ok(core(), "audio_cancel_install", {{"id", k_hfc}}).is_null());
    server.serve_archive(test::runtime_archive_path(), runtime_tar());
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top, std::string(100'000, 'm')), true, true);
    ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
    server.wait_held();
    // The cancel is sent before the release, so it is in place when the download moves on. By then
    // the runtime is complete and stays, while the voice folder is never created.
    EXPECT_TRUE(test::call_ok(core(), "audio_cancel_install", {{"id", k_hfc}}).is_null());
    server.release();
    const auto got = events.wait_end(k_hfc);
    EXPECT_EQ(got.back().stage, "cancelled");
    // A cancelled install is not a failure, so it carries no error text.
    EXPECT_TRUE(got.back().error.is_null());
    expect_no_leftovers();
    EXPECT_FALSE(fs::exists(speech::voice_dir(core(), k_hfc)));
    EXPECT_TRUE(speech::runtime_files_present(speech::runtime_dir(core())));
    EXPECT_EQ(test::call_ok(core(), "audio_status")["voices"][2]["installing"], false);
}

TEST_F(VoiceInstall, FailedDownloadsLeaveNothingBehind) {
    // setup prepares the server for one case, error_part has to occur somewhere in the message,
    // and cause has to match exactly.
    struct Case {
        std::string name;
        std::function<void(test::ReleaseServer&)> setup;
        std::string error_part;
        std::string cause;
    };
    const std::string archive = voice_tar(k_hfc_top);
    const std::string path = voice_path(k_hfc);
    // The cause groups failures by kind: an HTTP error status is "server", a body that stops early
    // "interrupted", a wrong checksum, size or format "damaged", a failed connection "unreachable"
    // and a missing network "offline". In the short body case no checksum is served, yet the
    // download goes on to its own failure; a 503 for the checksum does end the install.
    const std::vector<Case> cases{
        {"missing", [&](auto&) {}, "404 Not Found", "server"},
        {"server failing", [&](auto& s) { ReleaseRoute r{"busy"}; r.status = 503; s.serve(path + ".sha256", r); },
         "503 Service Unavailable", "server"},
        {"short body", [&](auto& s) { ReleaseRoute r{archive}; r.cut_at = archive.size() / 2; s.serve(path, r); }, "",
         "interrupted"},
        {"wrong checksum",
         [&](auto& s) {
             s.serve_archive(path, archive, false);
             // Sixty-four hex digits have the form of a SHA-256 sum, so this one is read and then
             // fails the comparison; "<html>" in the next case cannot be read at all.
             s.serve(path + ".sha256", {std::string(64, 'a') + "  x.tar.bz2\n"});
         },
         "checksum mismatch", "damaged"},
        {"unreadable checksum",
         [&](auto& s) { s.serve_archive(path, archive, false); s.serve(path + ".sha256", {"<html>"}); },
         "unreadable checksum", "damaged"},
        {"oversize unannounced",
         [&](auto& s) {
             // A chunked reply gives no length in advance, so the limit of 4096 has to be enforced
             // while the 50,000 bytes arrive. The next case announces its length and must fail
             // with the same message.
             s.overrides().max_archive_bytes = 4096;
             ReleaseRoute r{std::string(50'000, 'x')};
             r.chunked = true;
             s.serve(path, r);
         },
         "download too large", "damaged"},
        {"oversize announced",
         [&](auto& s) { s.overrides().max_archive_bytes = 4096; s.serve(path, {std::string(50'000, 'x')}); },
         "download too large", "damaged"},
        {"redirect to http",
         [&](auto& s) { ReleaseRoute r; r.status = 302; r.location = "http://127.0.0.1:9/x.tar.bz2"; s.serve(path, r); },
         "Protocol \"http\" not supported", "unreachable"},
        {"untrusted certificate", [&](auto& s) { s.overrides().ca_file.reset(); s.serve_archive(path, archive); }, "SSL",
         "unreachable"},
        {"nothing listening", [&](auto& s) { s.overrides().release_base = "https://127.0.0.1:1"; }, "127.0.0.1:1",
         "unreachable"},
        {"no network at all",
         [&](auto& s) { s.overrides().network_present = [] { return false; }; s.serve_archive(path, archive); },
         "no network connection", "offline"},
        {"not an archive", [&](auto& s) { s.serve_archive(path, "not bzip2 at all"); }, "", "damaged"},
    };
    // With the runtime in place, the voice download is the only one that can fail.
    put_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so routes, overrides and request counts do not carry over.
        // It outlives the install, because install() returns after the final event.
        test::ReleaseServer s;
        c.setup(s);
        const auto got = install(k_hfc);
        // Stops here if no event came, as back() on an empty vector is undefined.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().stage, "error");
        ASSERT_TRUE(got.back().error.is_string());
        EXPECT_NE(got.back().error.get<std::string>().find(c.error_part), std::string::npos) << got.back().error;
        EXPECT_EQ(got.back().cause, c.cause);
        EXPECT_EQ(got.back().received, 0u);
        expect_no_leftovers();
        EXPECT_FALSE(fs::exists(speech::voice_dir(core(), k_hfc)));
        if (c.cause == "offline") {
            // Without a network the install fails before it asks for the checksum or the archive.
            EXPECT_EQ(s.requests(path + ".sha256") + s.requests(path), 0);
        }
    }
}

TEST_F(VoiceInstall, HostileArchivesFailWithoutWritingOutside) {
    const std::string top = k_hfc_top;
    // The bad entry is added after these valid ones, so it is the only reason for the archive to
    // be refused.
    const std::vector<test::TarEntry> good{test::tar_file(top + "/model.onnx", "m"), test::tar_file(top + "/tokens.txt", "t")};
    struct Case { std::string name; test::TarEntry bad; std::string error_part; };
    const std::vector<Case> cases{
        {"hard link", test::tar_hardlink(top + "/passwd", "/etc/passwd"), "hard link"},
        {"link climbing out", test::tar_symlink(top + "/up", "../../../.."), "links outside"},
        {"absolute link", test::tar_symlink(top + "/abs", "/etc"), "links outside"},
    };
    put_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = good;
        entries.push_back(c.bad);
        server.serve_archive(voice_path(k_hfc), test::make_tar_bz2(entries));
        const auto got = install(k_hfc);
        EXPECT_EQ(got.back().stage, "error");
        EXPECT_NE(got.back().error.get<std::string>().find(c.error_part), std::string::npos) << got.back().error;
        EXPECT_EQ(got.back().cause, "damaged");
        expect_no_leftovers();
    }
    // A link inside the folder is kept, but nothing is written through it.
    auto entries = good;
    entries.push_back(test::tar_dir(top + "/real"));
    entries.push_back(test::tar_symlink(top + "/alias", "real"));
    // alias points to a folder inside the voice, which is allowed, but a file whose path runs
    // through a link is refused even when it would land inside.
    entries.push_back(test::tar_file(top + "/alias/through", "x"));
    server.serve_archive(voice_path(k_hfc), test::make_tar_bz2(entries));
    const auto got = install(k_hfc);
    EXPECT_EQ(got.back().stage, "error");
    EXPECT_NE(got.back().error.get<std::string>().find("behind a link"), std::string::npos) << got.back().error;
}

TEST_F(VoiceInstall, AnArchiveWithoutModelKeepsTheOlderCopy) {
    put_runtime();
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top, "first model"));
    ASSERT_EQ(install(k_hfc).back().stage, "done");
    // A second recorder starts empty, so it sees the events of the next install alone.
    InstallEvents again;
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top, ""));
    // This archive downloads and unpacks without trouble and fails when no model is found. The
    // earlier folder must not have given way by then, so its model and its installed state remain.
    ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
    auto got = again.wait_end(k_hfc);
    EXPECT_EQ(got.back().stage, "error");
    EXPECT_EQ(got.back().error, "model files not found");
    EXPECT_EQ(got.back().cause, "damaged");
    expect_no_leftovers();
    EXPECT_EQ(test::read_file(speech::voice_dir(core(), k_hfc) / k_hfc_top / "model.onnx"), "first model");
    EXPECT_TRUE(speech::voice_installed(core(), k_hfc));
}

TEST_F(VoiceInstall, AReinstallReplacesTheFolderOrRestoresItWhenTheMoveFails) {
    put_runtime();
    const fs::path dir = speech::voice_dir(core(), k_hfc);
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top, "first model"));
    ASSERT_EQ(install(k_hfc).back().stage, "done");
    // A file from no archive. If it is gone after the second install, the folder was replaced and
    // not merged.
    test::write_file(dir / "stray.txt", "from the first install");

    // Makes a move onto the voice folder fail with the given error number; 0 lets other moves go
    // ahead.
    server.overrides().move_fault = [&](const fs::path& to) { return to == dir ? EACCES : 0; };
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top, "second model"));
    {
        InstallEvents ev;
        ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
        const auto got = ev.wait_end(k_hfc);
        EXPECT_EQ(got.back().stage, "error");
        EXPECT_NE(got.back().error.get<std::string>().find("os error 5"), std::string::npos) << got.back().error;
        EXPECT_EQ(got.back().cause, "disk");
    }
    EXPECT_EQ(test::read_file(dir / k_hfc_top / "model.onnx"), "first model");
    EXPECT_TRUE(speech::voice_installed(core(), k_hfc));
    // After the failed move the unpacked files stay in the temporary folder, so the check for
    // leftovers has to wait until the next install has used or cleared it.
    EXPECT_TRUE(fs::exists(speech::voice_tmp_dir(core(), k_hfc)));

    server.overrides().move_fault = nullptr;
    {
        InstallEvents ev;
        ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
        EXPECT_EQ(ev.wait_end(k_hfc).back().stage, "done");
    }
    EXPECT_EQ(test::read_file(dir / k_hfc_top / "model.onnx"), "second model");
    EXPECT_FALSE(fs::exists(dir / "stray.txt"));
    expect_no_leftovers();
}

// The second voice is requested while the runtime download of the first is held, so both need a
// runtime that is not there yet. One request for it must serve both.
TEST_F(VoiceInstall, TwoVoicesWhileTheRuntimeIsMissingFetchItOnce) {
    const std::string kss_top = "vits-mimic3-ko_KO-kss_low";
    server.serve_archive(test::runtime_archive_path(), runtime_tar(), true, true);
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top));
    server.serve_archive(voice_path("mimic3-ko-kss"), voice_tar(kss_top, "kss model", false));
    ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
    server.wait_held();
    ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", "mimic3-ko-kss"}}).is_null());
    server.release();
    // The order of these waits does not matter: events of the other voice stay in the record until
    // they are asked for.
    EXPECT_EQ(events.wait_end(k_hfc).back().stage, "done");
    EXPECT_EQ(events.wait_end("mimic3-ko-kss").back().stage, "done");
    EXPECT_EQ(server.requests(test::runtime_archive_path()), 1);
    EXPECT_TRUE(speech::voice_installed(core(), "mimic3-ko-kss"));
    // This archive was built without espeak-ng-data, and the voice still counts as installed, so
    // that folder is not required of every voice.
    EXPECT_FALSE(fs::exists(speech::voice_dir(core(), "mimic3-ko-kss") / kss_top / "espeak-ng-data"));
}

// The missing libraries are noticed after unpacking, and the install ends there: the voice archive
// is not even requested.
TEST_F(VoiceInstall, ARuntimeArchiveWithoutLibrariesFails) {
    server.serve_archive(test::runtime_archive_path(), runtime_tar(false));
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top));
    const auto got = install(k_hfc);
    EXPECT_EQ(got.back().error, "runtime files missing after extraction");
    EXPECT_EQ(got.back().cause, "damaged");
    EXPECT_EQ(server.requests(voice_path(k_hfc)), 0);
    expect_no_leftovers();
}

TEST_F(VoiceInstall, DeletingAVoiceRemovesItsFolderOnly) {
    // Deleting a voice that was never installed is accepted as well.
    EXPECT_TRUE(test::call_ok(core(), "audio_delete_voice", {{"id", k_hfc}}).is_null());
    put_runtime();
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top));
    ASSERT_EQ(install(k_hfc).back().stage, "done");
    EXPECT_TRUE(test::call_ok(core(), "audio_delete_voice", {{"id", k_hfc}}).is_null());
    EXPECT_FALSE(fs::exists(speech::voice_dir(core(), k_hfc)));
    EXPECT_TRUE(speech::runtime_files_present(speech::runtime_dir(core())));
    EXPECT_EQ(test::call_ok(core(), "audio_status")["voices"][2]["installed"], false);

    // A delete during an install removes the earlier copy only; the install still lands.
    ASSERT_EQ(install(k_hfc).back().stage, "done");
    server.serve_archive(voice_path(k_hfc), voice_tar(k_hfc_top, "newer model"), true, true);
    ASSERT_TRUE(test::call_ok(core(), "audio_install_voice", {{"id", k_hfc}}).is_null());
    // The hold guarantees that the new install is under way when the delete comes. The delete
    // takes the old folder, and the finished install then puts the new one in its place.
    server.wait_held();
    EXPECT_TRUE(test::call_ok(core(), "audio_delete_voice", {{"id", k_hfc}}).is_null());
    EXPECT_FALSE(fs::exists(speech::voice_dir(core(), k_hfc)));
    server.release();
    EXPECT_EQ(events.wait_end(k_hfc).back().stage, "done");
    EXPECT_EQ(test::read_file(speech::voice_dir(core(), k_hfc) / k_hfc_top / "model.onnx"), "newer model");
}

// Entries with unusual names do not make the unpacking fail, whereas exceeding a limit or a cancel
// ends it with an error.
TEST(ExtractTarBz2, NamesStayBelowTheFolderAndLimitsHold) {
    test::TempDir dir;
    const fs::path archive = dir / "a.tar.bz2";
    test::write_file(archive, test::make_tar_bz2({
                                  test::tar_file("../evil", "x"),
                                  test::tar_file("top/../../evil2", "x"),
                                  test::tar_file("/abs/file", "absolute"),
                                  test::tar_file("top/deep/file", "kept"),
                              }));
    // Lies two levels below the test's own folder, so a name that climbed out, such as "../evil",
    // would land in "out" and be noticed there.
    const fs::path dest = dir / "out" / "x.tmp";
    fs::create_directories(dest);
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(speech::extract_tar_bz2(archive, dest, cancel));
    EXPECT_FALSE(fs::exists(dir / "out" / "evil"));
    EXPECT_FALSE(fs::exists(dir / "evil2"));
    // An absolute name loses its leading slash and is placed below the destination.
    EXPECT_EQ(test::read_file(dest / "abs" / "file"), "absolute");
    EXPECT_EQ(test::read_file(dest / "top" / "deep" / "file"), "kept");
    struct stat st{};
    ASSERT_EQ(::stat((dest / "top" / "deep" / "file").c_str(), &st), 0);
    // A fixed time in the past shows that the file has the time from its archive entry, not that
    // of unpacking.
    EXPECT_EQ(st.st_mtime, 1'700'000'000);

    // The archive has four entries, one more than allowed. In the next call "absolute" with its 8
    // bytes is enough to pass the limit of 5. A limit that is not named keeps its default.
    EXPECT_EQ(speech::extract_tar_bz2(archive, dest, cancel, {.max_entries = 3}).error(),
              "archive has too many entries");
    EXPECT_EQ(speech::extract_tar_bz2(archive, dest, cancel, {.max_bytes = 5}).error(), "archive too large");
    // The flag is set before the call, so the unpacker has to look at it itself and report the
    // cancel as an error.
    cancel = true;
    EXPECT_EQ(speech::extract_tar_bz2(archive, dest, cancel).error(), "cancelled");
}
