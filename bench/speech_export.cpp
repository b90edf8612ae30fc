// Audiobook export: polishing and resampling an hour of synthesised speech, LAME encoding an
// hour at 44.1 kHz, and a whole 3-hour chapter exported as MP3 through the real job with the
// tiny test voice, with the peak resident memory of the exporting process (and of the speech
// worker beside it). Prints one result per line.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include "tests/support/tiny_voice.h"
#include "bench_support.h"
#include "app/events.h"
#include "core/book.h"
#include "speech/engine.h"
#include "speech/engine_worker.h"
#include "speech/export_audio.h"
#include "speech/export_file.h"
#include "speech/folders.h"
#include "speech/mp3_writer.h"

using namespace orvel;
using namespace orvel::bench;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t k_rate = 24000;
// 1,200 × 3 s = 3,600 s. The count holds only while speech_segment makes three seconds.
constexpr std::size_t k_segments_per_hour = 1200;  // 3 s each

// Three seconds of speech-like sound: a voiced tone under a syllable-rate envelope, with
// silence before and after.
std::vector<float> speech_segment(std::uint32_t rate) {
    std::vector<float> s(3 * rate, 0.0f);
    // A tenth of a second stays silent at each end. At 24 kHz the segment has 72,000 samples and
    // edge is 2,400, so sound fills samples 2,400 to 69,599 and the rest keep their zeros.
    const std::size_t edge = rate / 10;
    for (std::size_t i = edge; i + edge < s.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // A 180 Hz tone under the absolute value of a 4 Hz sine, which swells 8 times a second.
        // The factor 0.3 keeps every sample within -0.3 to 0.3.
        s[i] = static_cast<float>(0.3 * std::fabs(std::sin(2 * M_PI * 4 * t)) * std::sin(2 * M_PI * 180 * t));
    }
    return s;
}

// Polishes the same segment 1,200 times and adds up the lengths that come back, so the printed
// count shows how much the trimming leaves.
void bench_polish(const std::vector<float>& segment) {
    std::size_t kept = 0;
    const double ms = time_ms([&] {
        for (std::size_t i = 0; i < k_segments_per_hour; ++i) kept += speech::polish_segment(segment, k_rate).size();
    });
    fmt::print("speech_export polish 1 h of 24 kHz audio in 3 s segments: {:.0f} ms ({} samples kept)\n", ms, kept);
}

void bench_resample(const std::vector<float>& segment) {
    std::vector<float> out;
    // Three seconds at 44.1 kHz are 132,300 samples. Reserving a few more before the clock starts,
    // and clearing without giving the memory back, keeps allocation out of the streamed timing.
    out.reserve(3 * 44100 + 16);
    std::size_t total = 0;
    // One resampler takes all the pieces in turn, so they are treated as a single stream and not
    // as 1,200 separate sounds.
    speech::LinearResampler r(k_rate, 44100);
    const double streamed = time_ms([&] {
        for (std::size_t i = 0; i < k_segments_per_hour; ++i) {
            out.clear();
            r.push(segment, out);
            total += out.size();
        }
        out.clear();
        // The end of the stream has to be asked for; what finish still delivers belongs to the
        // total.
        r.finish(out);
        total += out.size();
    });
    fmt::print("speech_export resample 1 h from 24 kHz to 44.1 kHz, streamed in 3 s pieces: {:.0f} ms ({} samples)\n",
               streamed, total);
    // The hour is joined before the clock starts. It holds 72,000 × 1,200 = 86.4 million floats,
    // about 346 MB, which the streamed way does without.
    std::vector<float> hour;
    hour.reserve(segment.size() * k_segments_per_hour);
    for (std::size_t i = 0; i < k_segments_per_hour; ++i) hour.insert(hour.end(), segment.begin(), segment.end());
    std::size_t whole = 0;
    const double at_once = time_ms([&] { whole = speech::resample_linear(hour, k_rate, 44100).size(); });
    fmt::print("speech_export resample 1 h from 24 kHz to 44.1 kHz in one call: {:.0f} ms ({} samples)\n", at_once,
               whole);
}

void bench_lame(const fs::path& dir) {
    // The segment is made at 44.1 kHz directly, so no resampling gets into the encoder's time.
    const std::vector<float> segment = speech_segment(44100);
    const fs::path path = dir / "hour.mp3";
    const double ms = time_ms([&] {
        auto part = speech::PartFile::create(path, dir / "partial");
        if (!part) fail(part.error());
        // The writer works on the part file by reference. Being declared after it, it is also
        // destroyed before it.
        auto mp3 = speech::Mp3ChapterWriter::open(**part, 44100);
        if (!mp3) fail(mp3.error());
        for (std::size_t i = 0; i < k_segments_per_hour; ++i)
            if (auto w = (*mp3)->write(segment); !w) fail(w.error());
        // The encoder is finished first, so that its last output is in the part file when commit
        // puts the file in its place.
        if (auto f = (*mp3)->finish(); !f) fail(f.error());
        if (auto c = (*part)->commit(); !c) fail(c.error());
    });
    fmt::print("speech_export LAME 1 h at 44.1 kHz mono 96 kbit/s: {:.0f} ms ({:.1f} MB written)\n", ms,
               static_cast<double>(fs::file_size(path)) / 1e6);
    fs::remove(path);
}

// One EPUB chapter of about three hours in the tiny voice (0.1 s a letter).
void write_long_book(const fs::path& path) {
    std::string body;
    // 1,850 paragraphs of 50 characters are 92,500 characters, or 9,250 s at 0.1 s each, before
    // any silence is added.
    for (int i = 0; i < 1850; ++i) body += "<p>the river ran past the old mill and on to the sea.</p>\n";
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
         "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
         "</rootfiles></container>"},
        {"OEBPS/content.opf",
         "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Long</dc:title></metadata><manifest><item id=\"c1\" "
         "href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c1\"/></spine>"
         "</package>"},
        {"OEBPS/c1.xhtml", "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t"
                           "</title></head><body>" + body + "</body></html>"},
    };
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) fail("cannot write the benchmark's book");
    // zip_source_buffer with 0 as its last argument keeps only a pointer, and libzip reads the
    // data in zip_close. The loop therefore refers to the strings in entries, which outlive that
    // call, and makes no copies.
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
            fail("cannot write the benchmark's book");
    }
    // The archive is written only here, so a full disk or an unwritable folder shows up at this
    // point and not when entries are added.
    if (zip_close(za) != 0) fail("cannot write the benchmark's book");
}

// Runs the whole export in a library of its own and returns the text of the result. It changes
// process-wide state, the worker program and the event sinks, and reads the usage of child
// processes, so main runs it through in_child.
std::string export_long_chapter(const fs::path& program, const fs::path& cache) {
    speech::set_speech_worker_program(program.string());
    BenchLibrary lib("export");
    const fs::path runtime = speech::runtime_dir(lib.core);
    fs::create_directories(runtime);
    for (const char* f : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) fs::copy_file(cache / f, runtime / f);
    test::write_tiny_voice(speech::voice_dir(lib.core, "piper-en-hfc"), test::tiny_vits_model());
    write_long_book(lib.dir / "long.epub");
    // The book's row is inserted by hand, with no scan. Its id, "long", is the bookId of the
    // request below.
    lib.core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO books (id, path, title, format, kind, size, added_at) VALUES "
                   "('long', ?1, 'Long', 'epub', 'text', 1, 1)")
            .bind_all((lib.dir / "long.epub").string())
            .run();
    });

    std::mutex m;
    std::condition_variable cv;
    std::string status, error, file;
    // The sink is added before the export starts, so no event is missed. It fills the locals under
    // the lock because events may come from another thread; any status other than "progress" ends
    // the wait.
    const int sink = app::add_event_sink([&](const std::string& name, const std::string& payload) {
        if (name != "audio://export") return;
        const auto e = nlohmann::json::parse(payload);
        std::lock_guard lock(m);
        if (e["file"].is_string()) file = e["file"];
        if (e["status"] != "progress") {
            status = e["status"];
            if (e["error"].is_string()) error = e["error"];
            cv.notify_all();
        }
    });
    const nlohmann::json req = {{"bookId", "long"}, {"from", 0},  {"to", 0},       {"dir", (lib.dir / "out").string()},
                                {"voice", "piper-en-hfc"}, {"sid", 0}, {"speed", 1.0}, {"format", "mp3"}};
    const double ms = time_ms([&] {
        call(lib.core, "audio_export", {{"req", req}});
        std::unique_lock lock(m);
        // The export goes on after the command returns. Testing status under the lock also covers
        // an export that ended before the wait began.
        cv.wait(lock, [&] { return !status.empty(); });
    });
    // The sink holds references to the locals of this function, so it has to go before they do.
    app::remove_event_sink(sink);
    if (status != "done") fail("the export ended with " + status + ": " + error);
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so the speech
    // worker must be shut down before the usage is read.
    speech::unload_all_engines();
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    // Linux gives ru_maxrss in KiB, and for children it is the largest single process, not a sum:
    // 204,800 prints as 200 MB.
    return fmt::format("{:.0f} s for {:.1f} MB of MP3, speech worker peak {:.0f} MB", ms / 1000,
                       static_cast<double>(fs::file_size(file)) / 1e6, children.ru_maxrss / 1024.0);
}

}  // namespace

int main() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fail("cannot find the benchmark's own file");
    const fs::path program = fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "orvel-reader";
    if (!fs::exists(program)) fail("orvel-reader is not built beside the benchmark: " + program.string());
    const fs::path cache = test::speech_runtime_cache();
    if (!fs::exists(cache / "libsherpa-onnx-c-api.so")) fail("the speech runtime is missing from " + cache.string());

    // First, in a process of its own, so that its peak is the export's alone.
    in_child("speech_export 3 h chapter to MP3 (tiny voice)", [&] { return export_long_chapter(program, cache); });

    // The 24 kHz segment is built once and shared by the polishing and resampling runs, which only
    // read it.
    const std::vector<float> segment = speech_segment(k_rate);
    bench_polish(segment);
    bench_resample(segment);
    BenchLibrary lib("export-lame");
    bench_lame(lib.dir);
    return 0;
}
