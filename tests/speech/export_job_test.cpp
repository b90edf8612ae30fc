/*
 * Runs speech export jobs through the application's commands and checks what comes out: the
 * events, the files left on disk and the sound inside them. A test puts a book in the library,
 * sends an export request and blocks until the job's final event, which the job's own thread
 * delivers to a shared recorder. Audio is checked by decoding it and comparing its silent
 * stretches with the pauses the speech preparation code plans for the same sentences. Most of the
 * state is shared between two threads, so the recorder's lock and its count of running hooks
 * decide when a test may let go of its locals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/errors.h"
#include "app/events.h"
#include "formats/book_cache.h"
#include "formats/loaded_book.h"
#include "speech/engine_fixture.h"
#include "speech/export_audio.h"
#include "speech/export_decode.h"
#include "speech/export_job.h"
#include "speech/export_split.h"
#include "speech/prepare.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/epub_fixture.h"
#include "support/test_support.h"
#include "util/paths.h"

namespace orvel::speech {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::k_hfc;
using test::k_kss;
using test::k_libritts;

// The export events as the interface receives them.
class ExportEvents {
public:
    // The sink captures `this` and runs on whichever thread sends the event. The hook is copied
    // under the lock but called without it, so a hook may issue commands, or cause further events,
    // without blocking on mutex_.
    ExportEvents() {
        sink_ = app::add_event_sink([this](const std::string& name, const std::string& payload) {
            if (name != k_export_event) return;
            const json event = json::parse(payload);
            std::function<void(const json&)> hook;
            {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
                // A plain json object sorts its keys, so the payload is parsed a second time as
                // ordered_json to keep the order in which the fields were sent.
                keys_.push_back(test::keys_of(nlohmann::ordered_json::parse(payload)));
                hook = on_event_;
                // Counted in the same locked section that copies the hook. Otherwise on_event
                // could see zero between the copy and the call, and return while the old hook was
                // about to run.
                if (hook) ++running_;
            }
            // Waiters are woken before the hook runs, so wait_final can return while the hook for
            // that last event is still busy. Only on_event waits for hooks.
            changed_.notify_all();
            if (!hook) return;
            hook(event);
            {
                std::lock_guard lock(mutex_);
                --running_;
            }
            changed_.notify_all();
        });
    }
    ~ExportEvents() { app::remove_event_sink(sink_); }

    // The job's events up to its final one.
    std::vector<json> wait_final(const std::string& job) {
        // A final event is one whose status is anything but "progress". After 120 seconds without
        // one the test is marked failed but goes on, with the events that did arrive, in order of
        // arrival.
        std::unique_lock lock(mutex_);
        const bool ended = changed_.wait_for(lock, std::chrono::seconds(120), [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const json& e) { return e["jobId"] == job && e["status"] != "progress"; });
        });
        EXPECT_TRUE(ended) << "job " << job << " never ended";
        std::vector<json> out;
        for (const auto& e : events_)
            if (e["jobId"] == job) out.push_back(e);
        return out;
    }
    std::vector<std::vector<std::string>> keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }

    // Runs on the job's thread for every event that follows. Returns once no earlier hook is
    // still running, so a test may drop what its hook refers to.
    void on_event(std::function<void(const json&)> hook) {
        // The new hook is stored first, so events that arrive during the wait already use it, and
        // the wait lasts until running_ is zero. Calling this from inside a hook would wait for
        // ever, as that hook is itself counted.
        std::unique_lock lock(mutex_);
        on_event_ = std::move(hook);
        changed_.wait(lock, [&] { return running_ == 0; });
    }

private:
    std::function<void(const json&)> on_event_;
    // Hooks copied out of on_event_ that have not yet returned; guarded by mutex_, like on_event_,
    // events_ and keys_.
    int running_ = 0;
    int sink_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> events_;
    std::vector<std::vector<std::string>> keys_;
};

// Samples are scaled so that 32767 becomes 1.0. The channel count in the header is not read: the
// data is taken as one channel.
struct Wav {
    std::uint32_t rate = 0;
    std::vector<float> samples;
};

// Expects a 44-byte header followed by 16-bit little-endian samples up to the end of the file. The
// two size fields must agree with the real size: 1600 samples take 3200 bytes, so the file has
// 3244, the field at 4 holds 3236 and the one at 40 holds 3200.
Wav read_wav(const fs::path& path) {
    const std::string b = test::read_file(path);
    Wav w;
    EXPECT_GE(b.size(), 44u);
    // EXPECT_GE does not stop the function, so this return keeps the header reads below inside the
    // string.
    if (b.size() < 44) return w;
    // The cast through unsigned char prevents sign extension: as a signed char, 0xFF would widen
    // to 0xFFFFFFFF and spoil the other bytes it is combined with.
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])); };
    auto u32 = [&](std::size_t at) { return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24; };
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), b.size() - 8);
    EXPECT_EQ(u32(40), b.size() - 44);
    w.rate = u32(24);
    for (std::size_t at = 44; at + 1 < b.size(); at += 2)
        w.samples.push_back(static_cast<float>(static_cast<std::int16_t>(byte(at) | byte(at + 1) << 8)) / 32767.0f);
    return w;
}

// Where the pauses of a chapter should be, in milliseconds, from the pipeline's own plan of
// each sentence: each segment's pause, lengthened at paragraph ends and scaled.
std::vector<std::uint32_t> planned_pauses(const std::vector<ExportSentence>& sentences, float scale, float speed) {
    // These options must cut the text into the same segments as the job does, since every segment
    // adds one expected pause.
    PrepareOpts opts;
    opts.max_len = 160;
    std::vector<std::uint32_t> out;
    for (const auto& s : sentences) {
        const auto segs = prepare_speech_text(s.text, opts);
        for (std::size_t j = 0; j < segs.size(); ++j)
            out.push_back(segment_pause_ms(segs[j].pause_after_ms, j + 1 == segs.size() && s.ends_paragraph,
                                           PauseSettings::of(scale, speed)));
    }
    return out;
}

// The lengths of the silent stretches of decoded speech, in milliseconds.
std::vector<double> found_pauses(const std::vector<float>& samples, std::uint32_t rate) {
    // The shortest run that counts is a twentieth of a second: 800 samples at 16000 Hz, 2205 at
    // 44100 Hz. A run of 4000 samples at 16000 Hz is reported as 250 ms.
    std::vector<double> out;
    for (auto [start, length] : test::silent_runs(samples, 0.01f, rate / 20))
        out.push_back(1000.0 * static_cast<double>(length) / rate);
    return out;
}

// The sentence counts matter to the tests. Chapter 0 gives four, as the heading and the last
// paragraph count without a full stop; chapter 1 gives three, as the line break splits "Stars
// appeared" from "one by one.".
const std::vector<std::string> k_epub_chapters = {
    "<h1>Morning</h1><p>The sun rose over the hills. Birds began to sing.</p><p>A new day had come</p>",
    "<p>Night fell quietly.</p><div>Stars appeared<br/>one by one.</div>",
};

// Adds books, starts exports and compares pauses on top of the speech engine fixture, with an
// event recorder that lives as long as the test.
class SpeechExport : public test::SpeechEngine {
protected:
    fs::path out_dir() const { return tc.dir / "out"; }
    // The partial files registered for clean-up at start-up, none when nothing was started.
    std::vector<std::string> registered() const {
        // A folder that does not exist also gives an empty list, so an empty result alone does not
        // show that a chapter file was ever started.
        const fs::path dir = tc.core->folders().data / "partial";
        return fs::exists(dir) ? test::file_names(dir) : std::vector<std::string>{};
    }

    // The id also names the file, so two books in one test need different ids or the second
    // overwrites the first one's text.
    void add_epub(const std::string& id, const std::string& title, const std::vector<std::string>& chapters) {
        test::EpubSpec spec;
        spec.chapter_bodies = chapters;
        const fs::path path = tc.dir / (id + ".epub");
        test::write_epub(path, spec);
        test::insert_book(*tc.core, {.id = id, .path = path.string(), .title = title});
    }
    void add_text(const std::string& id, const std::string& title, const std::string& text) {
        const fs::path path = tc.dir / (id + ".txt");
        test::write_file(path, text);
        test::insert_book(*tc.core, {.id = id, .path = path.string(), .title = title, .format = "txt"});
    }
    // Chapters count from zero and `to` is included, so 0 to 1 asks for two. Tests change or add
    // fields on the returned object before they send it.
    json request(const std::string& book, std::uint64_t from, std::uint64_t to, const std::string& format,
                 const fs::path& dir) const {
        return {{"bookId", book}, {"from", from}, {"to", to},          {"dir", dir.string()},
                {"voice", k_hfc}, {"sid", 0},     {"speed", 1.0},     {"format", format}};
    }
    // The job may send events before this returns. A hook that compares ids therefore has to be
    // kept waiting until the caller has stored the result.
    std::string start(const json& req) {
        auto id = test::call_ok(*tc.core, "audio_export", {{"req", req}});
        EXPECT_TRUE(id.is_string()) << id;
        return id.is_string() ? id.get<std::string>() : std::string();
    }
    std::vector<json> run(const json& req) { return events.wait_final(start(req)); }

    // The sentences the job reads from a chapter, for what the audio should hold.
    std::vector<ExportSentence> sentences_of(const std::string& book, std::uint64_t chapter) {
        // Uses the same text extraction and sentence splitting functions as the export code, so
        // the expected pauses follow any change in them. A chapter that cannot be read fails the
        // test and gives no sentences.
        auto text = export_chapter_text(*formats::load_book_cached(*tc.core, book).loaded, chapter);
        EXPECT_TRUE(text) << text.error();
        return text ? split_sentences(*text) : std::vector<ExportSentence>{};
    }

    void expect_pauses(const std::vector<float>& samples, std::uint32_t rate, const std::vector<std::uint32_t>& want,
                       double tolerance_ms, const std::string& what) {
        const auto found = found_pauses(samples, rate);
        // Pauses shorter than the 50 ms the search looks for run into the speech around them.
        std::vector<std::uint32_t> want_found;
        for (auto ms : want)
            if (ms >= 60) want_found.push_back(ms);
        // Stops here when the counts differ, because the loop below indexes both lists. It ends
        // only this helper; the calling test carries on.
        ASSERT_EQ(found.size(), want_found.size()) << what;
        for (std::size_t i = 0; i < want_found.size(); ++i)
            EXPECT_NEAR(found[i], want_found[i], tolerance_ms) << what << " pause " << i;
    }

    // Declared in the derived class, so the sink is removed before the members of the base fixture
    // are destroyed.
    ExportEvents events;
};

// Two chapters of a heading and twelve lines each, which makes 13 sentences a chapter.
const std::string k_text_book = [] {
    std::string t;
    for (int c = 1; c <= 2; ++c) {
        t += "Chapter " + std::to_string(c) + "\n\n";
        for (int i = 0; i < 12; ++i) t += "The river ran past the old mill and on to the sea.\n";
        t += "\n";
    }
    return t;
}();

TEST_F(SpeechExport, EpubChaptersAsMp3AndWav) {
    add_epub("e1", "Tales", k_epub_chapters);
    auto mp3_req = request("e1", 0, 1, "mp3", out_dir() / "mp3");
    // Given titles are added to the file names after the chapter number; the WAV run further down
    // sends none and gets only the number.
    mp3_req["titles"] = {"Dawn", "Dusk"};
    const auto before = util::now_ms();
    const std::string id = start(mp3_req);
    const auto mp3 = events.wait_final(id);
    // The id is "x" followed by a number no smaller than the clock reading taken before the start,
    // in milliseconds.
    EXPECT_TRUE(id.starts_with("x"));
    EXPECT_GE(std::stoull(id.substr(1)), before);

    const std::string first = (out_dir() / "mp3" / "Tales - 001 Dawn.mp3").string();
    const std::string second = (out_dir() / "mp3" / "Tales - 002 Dusk.mp3").string();
    // Chapter 0 has four sentences and chapter 1 three: progress after the 1st and 4th.
    const json want = json::array({
        {{"jobId", id}, {"status", "progress"}, {"chapter", 0}, {"doneChapters", 0}, {"totalChapters", 2},
         {"fraction", 0.125}, {"file", nullptr}, {"error", nullptr}},
        {{"jobId", id}, {"status", "progress"}, {"chapter", 0}, {"doneChapters", 0}, {"totalChapters", 2},
         {"fraction", 0.5}, {"file", nullptr}, {"error", nullptr}},
        {{"jobId", id}, {"status", "progress"}, {"chapter", 0}, {"doneChapters", 1}, {"totalChapters", 2},
         {"fraction", 0.5}, {"file", first}, {"error", nullptr}},
        {{"jobId", id}, {"status", "progress"}, {"chapter", 1}, {"doneChapters", 1}, {"totalChapters", 2},
         {"fraction", (1 + 1.0 / 3) / 2}, {"file", nullptr}, {"error", nullptr}},
        {{"jobId", id}, {"status", "progress"}, {"chapter", 1}, {"doneChapters", 2}, {"totalChapters", 2},
         {"fraction", 1.0}, {"file", second}, {"error", nullptr}},
        {{"jobId", id}, {"status", "done"}, {"chapter", 0}, {"doneChapters", 2}, {"totalChapters", 2},
         {"fraction", 1.0}, {"file", nullptr}, {"error", nullptr}},
    });
    // The fraction is the finished chapters plus the spoken share of the current one, over the
    // total: (0 + 1/4) / 2 = 0.125, then (0 + 4/4) / 2 = 0.5. Doubles are compared exactly here,
    // which is why the fourth value is written as a calculation. Object comparison ignores key
    // order, so the loop below checks that separately.
    EXPECT_EQ(json(mp3), want);
    for (const auto& k : events.keys())
        EXPECT_EQ(k, (std::vector<std::string>{"jobId", "status", "chapter", "doneChapters", "totalChapters",
                                               "fraction", "file", "error"}));
    // Read as soon as the final event is in, so the job must leave the registry before it sends
    // that event.
    EXPECT_FALSE(export_jobs().contains(id));

    const auto wav = run(request("e1", 0, 1, "wav", out_dir() / "wav"));
    ASSERT_EQ(wav.back()["status"], "done") << wav.back();
    EXPECT_EQ(test::file_names(out_dir() / "wav"), (std::vector<std::string>{"Tales - 001.wav", "Tales - 002.wav"}));
    EXPECT_EQ(test::file_names(out_dir() / "mp3"),
              (std::vector<std::string>{"Tales - 001 Dawn.mp3", "Tales - 002 Dusk.mp3"}));
    EXPECT_TRUE(registered().empty());

    for (std::uint64_t c = 0; c < 2; ++c) {
        const auto pcm = read_wav(out_dir() / "wav" / fmt::format("Tales - 00{}.wav", c + 1));
        EXPECT_EQ(pcm.rate, 16000u);  // the voice's own rate
        const auto decoded = test::decode_mp3(c == 0 ? first : second);
        // The MP3 holds the same recording converted to 44.1 kHz, to the sample.
        EXPECT_EQ(decoded.samples.size(), resample_linear(pcm.samples, 16000, 44100).size()) << c;
        const auto pauses = planned_pauses(sentences_of("e1", c), 1.0f, 1.0f);
        // The WAV edges must fall within 2 ms, which is 32 samples at 16000 Hz. MP3 is lossy and
        // blurs the edge between speech and silence, so it gets 10 ms, or 441 samples at 44100 Hz.
        expect_pauses(pcm.samples, 16000, pauses, 2.0, "wav chapter " + std::to_string(c));
        expect_pauses(decoded.samples, 44100, pauses, 10.0, "mp3 chapter " + std::to_string(c));
    }
}

TEST_F(SpeechExport, TextBookChaptersAsMp3AndWav) {
    add_text("t1", "River: A Story", k_text_book);
    for (const std::string format : {"mp3", "wav"}) {
        auto req = request("t1", 0, 1, format, out_dir() / format);
        // Must equal the scale passed to planned_pauses below, or the expected pauses no longer
        // match the audio.
        req["pauseScale"] = 1.5;
        const auto ev = run(req);
        ASSERT_EQ(ev.back()["status"], "done") << ev.back();
        // The colon of the title appears as an underscore in the file name.
        EXPECT_EQ(test::file_names(out_dir() / format),
                  (std::vector<std::string>{"River_ A Story - 001." + format, "River_ A Story - 002." + format}));
    }
    for (std::uint64_t c = 0; c < 2; ++c) {
        const auto pcm = read_wav(out_dir() / "wav" / fmt::format("River_ A Story - 00{}.wav", c + 1));
        const auto decoded = test::decode_mp3(out_dir() / "mp3" / fmt::format("River_ A Story - 00{}.mp3", c + 1));
        EXPECT_EQ(decoded.samples.size(), resample_linear(pcm.samples, 16000, 44100).size()) << c;
        const auto sentences = sentences_of("t1", c);
        EXPECT_EQ(sentences.size(), 13u);  // the heading and twelve lines
        const auto pauses = planned_pauses(sentences, 1.5f, 1.0f);
        expect_pauses(pcm.samples, 16000, pauses, 2.0, "wav chapter " + std::to_string(c));
        expect_pauses(decoded.samples, 44100, pauses, 10.0, "mp3 chapter " + std::to_string(c));
    }
}

TEST_F(SpeechExport, CancelInTheFirstSentenceLeavesNoFile) {
    add_epub("e1", "Tales", k_epub_chapters);
    for (const std::string format : {"mp3", "wav"}) {
        // Cancelled as the first sentence's audio has gone into the chapter's file.
        std::string id;
        std::mutex m;
        // The hook refers to `id` and `m`, both local to this pass of the loop. It runs on the
        // job's thread, so the job cannot reach its next sentence until the cancel command has
        // returned.
        events.on_event([&](const json& e) {
            std::lock_guard lock(m);
            if (e["jobId"] == id && e["status"] == "progress")
                test::call_ok(*tc.core, "audio_cancel_export", {{"jobId", id}});
        });
        {
            // Holding `m` while the job starts makes an early hook wait until `id` is assigned;
            // without it the first event could be compared with an empty id and the cancel missed.
            std::lock_guard lock(m);
            id = start(request("e1", 0, 1, format, out_dir()));
        }
        const auto ev = events.wait_final(id);
        // Waits for a hook still running, so that `id` and `m` can be destroyed at the end of the
        // pass.
        events.on_event(nullptr);
        // One progress event, then the final one: the cancel took effect before any further
        // progress was sent. The final event reports fraction 0 even though the first sentence had
        // already moved it on.
        ASSERT_EQ(ev.size(), 2u) << json(ev);
        EXPECT_EQ(ev[1]["status"], "cancelled");
        EXPECT_EQ(ev[1]["doneChapters"], 0);
        EXPECT_EQ(ev[1]["fraction"], 0);
        EXPECT_EQ(ev[1]["error"], nullptr);
        EXPECT_TRUE(fs::exists(tc.core->folders().data / "partial")) << "no chapter file was started";
        EXPECT_TRUE(test::file_names(out_dir()).empty()) << format;
        EXPECT_TRUE(registered().empty()) << format;
    }
    // Cancelled before its first sentence.
    const std::string id = start(request("e1", 0, 1, "mp3", out_dir()));
    // Sent from the test's thread, with no hook installed. Only the final status and the folder
    // are checked, not how many events came first.
    test::call_ok(*tc.core, "audio_cancel_export", {{"jobId", id}});
    EXPECT_EQ(events.wait_final(id).back()["status"], "cancelled");
    EXPECT_TRUE(test::file_names(out_dir()).empty());
}

TEST_F(SpeechExport, TwoJobsAtOnceAreCancelledEachByItsId) {
    add_epub("e1", "Tales", k_epub_chapters);
    const std::string a = start(request("e1", 0, 1, "mp3", out_dir() / "a"));
    const std::string b = start(request("e1", 0, 1, "wav", out_dir() / "b"));
    EXPECT_NE(a, b);
    // The job started last is cancelled first, and each must then end as cancelled under its own
    // id.
    test::call_ok(*tc.core, "audio_cancel_export", {{"jobId", b}});
    test::call_ok(*tc.core, "audio_cancel_export", {{"jobId", a}});
    for (const auto& id : {a, b}) {
        const auto ev = events.wait_final(id);
        EXPECT_EQ(ev.back()["status"], "cancelled") << id;
        EXPECT_FALSE(export_jobs().contains(id));
    }
    // Both jobs register their partial files in the same folder, so it can be checked only after
    // both have ended.
    EXPECT_TRUE(registered().empty());
}

TEST_F(SpeechExport, FinishedChaptersStayWhenALaterOneFails) {
    // `extra` is merged over the basic request, `files` is what must remain in the folder, and
    // `error` is the untranslated message.
    struct Case {
        const char* name;
        std::vector<std::string> chapters;
        json extra;
        std::uint64_t from, to;
        std::vector<std::string> files;
        std::string error;
    };
    // The first case asks for chapters 1 to 3 of a two-chapter book: chapter 1 is written as
    // number 002 and chapter 2 fails. In the second, chapter 1 fails at its Korean sentence after
    // an English one, so its unfinished file must not remain.
    const Case cases[] = {
        {"a range past the end", k_epub_chapters, json::object(), 1, 3, {"Tales - 002.wav"}, "chapter"},
        {"a voice that is not installed",
         {k_epub_chapters[0], "<p>The end is near.</p><p>\uc548\ub155\ud558\uc138\uc694.</p>"},
         {{"voiceByLang", {{"ko", {{"voice", "supertonic3"}}}}}},
         0,
         1,
         {"Tales - 001.wav"},
         "voice not installed"},
    };
    for (const auto& c : cases) {
        test::TempDir dir(tc.dir.path());
        // The distance from the start of the array is the case's index, giving the ids b0 and b1.
        const std::string book = std::string("b") + std::to_string(&c - cases);
        add_epub(book, "Tales", c.chapters);
        auto req = request(book, c.from, c.to, "wav", dir.path());
        req.update(c.extra);
        const auto ev = run(req);
        EXPECT_EQ(ev.back()["status"], "error") << c.name;
        EXPECT_EQ(ev.back()["error"], app::localize_error(c.error)) << c.name;
        // The error event reports no finished chapters although one file was written; that file is
        // known from the folder and from the earlier progress events.
        EXPECT_EQ(ev.back()["doneChapters"], 0) << c.name;
        EXPECT_EQ(ev.back()["totalChapters"], c.to - c.from + 1) << c.name;
        EXPECT_EQ(test::file_names(dir.path()), c.files) << c.name;
        EXPECT_TRUE(registered().empty()) << c.name;
    }
}

TEST_F(SpeechExport, FailuresReachTheJobsLastEvent) {
    add_epub("e1", "Tales", k_epub_chapters);
    test::write_file(tc.dir / "scan.pdf", "%PDF-1.4\n");
    test::insert_book(*tc.core, {.id = "p1", .path = (tc.dir / "scan.pdf").string(), .kind = "pdf", .format = "pdf"});
    // A plain file with this name makes it impossible to create the folder "a file/out" in the
    // third case.
    test::write_file(tc.dir / "a file", "not a folder");
    struct Case {
        const char* name;
        json change;
        std::string error;
    };
    // The user reads the translated texts (an operating-system failure too), not the system's.
    test::LocaleScope en("en");
    const Case cases[] = {
        {"no such book", {{"bookId", "nope"}}, app::localize_error("book not found")},
        {"a PDF book", {{"bookId", "p1"}}, app::localize_error("only text books can be exported")},
        {"a folder that cannot be made", {{"dir", (tc.dir / "a file" / "out").string()}}, "Can’t find the file or folder"},
        {"a voice outside the catalogue", {{"voice", "nope"}}, "unknown voice nope"},
    };
    for (const auto& c : cases) {
        auto req = request("e1", 0, 0, "mp3", out_dir());
        // Replaces whole top-level fields, so each case differs from a valid request in a single
        // one.
        req.update(c.change);
        const auto ev = run(req);
        ASSERT_FALSE(ev.empty());
        // The job id is copied from the event itself, so the comparison is about all the other
        // fields. The total is 1 because from and to are both 0.
        EXPECT_EQ(ev.back(), (json{{"jobId", ev.back()["jobId"]}, {"status", "error"}, {"chapter", 0},
                                   {"doneChapters", 0}, {"totalChapters", 1}, {"fraction", 0},
                                   {"file", nullptr}, {"error", c.error}}))
            << c.name;
    }
    // The runtime is looked for only when the first segment is spoken.
    unload_all_engines();
    // Deleted only after the engines are unloaded, so that none already in memory can speak for
    // the next export.
    fs::remove_all(runtime());
    const auto ev = run(request("e1", 0, 0, "mp3", out_dir()));
    EXPECT_EQ(ev.back()["error"], app::localize_error("TTS runtime is not installed"));
    EXPECT_TRUE(test::file_names(out_dir()).empty());
}

TEST_F(SpeechExport, ChaptersWithNothingToSayWriteNoFileButCount) {
    add_epub("e1", "Tales", {"<p>!!! ... ?!?</p>", "<p>Only this.</p>"});
    const auto ev = run(request("e1", 0, 1, "wav", out_dir()));
    ASSERT_EQ(ev.back()["status"], "done");
    std::vector<json> files;
    for (const auto& e : ev)
        if (!e["file"].is_null()) files.push_back(e);
    // Chapter 0 has only punctuation, so just one event names a file. Its doneChapters is 2
    // because the silent chapter counts too, and the file is still numbered 002, after its place
    // in the book.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["chapter"], 1);
    EXPECT_EQ(files[0]["doneChapters"], 2);
    EXPECT_EQ(test::file_names(out_dir()), std::vector<std::string>{"Tales - 002.wav"});

    // One chapter: from = to.
    const auto one = run(request("e1", 1, 1, "wav", out_dir() / "one"));
    EXPECT_EQ(one.back()["totalChapters"], 1);
    EXPECT_EQ(one.back()["status"], "done");
}

// The tiny voice's pitch follows the speaker id: (1 + sid / 2) x 0.1 radians per sample.
double zero_crossings_per_sample(std::span<const float> s) {
    // Counts sign changes between neighbouring samples; a sine crosses zero once every pi radians,
    // so the rate gives its pitch. At 0.1 radians a sample, 1600 samples hold about 51 crossings,
    // or 0.032 each. The span must not be empty, as the count is divided by its size.
    std::size_t n = 0;
    for (std::size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
    return static_cast<double>(n) / static_cast<double>(s.size());
}

TEST_F(SpeechExport, VoicesByLanguageAndDialogue) {
    add_epub("e1", "Tales", {"<p>\"Come here now,\" said the old man.</p>"});
    struct Case {
        const char* name;
        json change;
        // Speaker 0 gives 1.0, speaker 2 gives 2.0, speaker 4 gives 3.0 and speaker 6 gives 4.0,
        // so each expected value identifies one speaker.
        double dialogue_pitch, narration_pitch;  // 1 + sid / 2
    };
    const Case cases[] = {
        {"one voice and speaker", {{"voice", k_libritts}, {"sid", 2}}, 2.0, 2.0},
        {"dialogue read with its own speaker", {{"voice", k_libritts}, {"sid", 0}, {"dialogueSid", 6}}, 4.0, 1.0},
        {"the language's voice and speaker",
         {{"voice", k_hfc}, {"voiceByLang", {{"en", {{"voice", k_libritts}, {"sid", 4}}}}}},
         3.0,
         3.0},
        {"dialogue keeps the language's voice",
         {{"voiceByLang", {{"en", {{"voice", k_libritts}, {"sid", 4}}}}}, {"dialogueSid", 2}},
         2.0,
         3.0},
    };
    for (const auto& c : cases) {
        test::TempDir dir(tc.dir.path());
        auto req = request("e1", 0, 0, "wav", dir.path());
        req.update(c.change);
        ASSERT_EQ(run(req).back()["status"], "done") << c.name;
        const auto pcm = read_wav(dir / "Tales - 001.wav");
        // The pauses after the segments: the quote and the narration, or the one sentence.
        const auto pauses = test::silent_runs(pcm.samples, 0.01f, 800);
        // With a dialogue speaker the quote and the narration are spoken as separate segments,
        // each followed by a pause; otherwise the sentence is one segment with one pause. The
        // indexing below relies on this count.
        ASSERT_EQ(pauses.size(), c.change.contains("dialogueSid") ? 2u : 1u) << c.name;
        const std::span<const float> all(pcm.samples);
        // A step of 0.1 rad per sample crosses zero 0.1 / pi times a sample.
        EXPECT_NEAR(zero_crossings_per_sample(all.first(pauses[0].first)), c.dialogue_pitch * 0.1 / M_PI, 0.004)
            << c.name;
        // With pauses at (1000, 800) and (4000, 900), narration starts at 1800 and has 2200
        // samples. With a single pause it starts at 0, so both checks measure the same stretch.
        const std::size_t narration_from = pauses.size() > 1 ? pauses[0].first + pauses[0].second : 0;
        const std::size_t narration = pauses.back().first - narration_from;
        // Expected pitches that differ by 1.0 lie about 0.032 crossings a sample apart, so a
        // tolerance of 0.004 still tells the speakers from each other.
        EXPECT_NEAR(zero_crossings_per_sample(all.subspan(pauses.back().first - narration, narration)),
                    c.narration_pitch * 0.1 / M_PI, 0.004)
            << c.name;
    }
}

}  // namespace
}  // namespace orvel::speech
