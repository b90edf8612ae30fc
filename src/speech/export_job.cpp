/*
 * Runs an audiobook export from the command to its final event. The command checks the request,
 * enters a cancel flag in the job table and starts a detached thread, which takes the chapters in
 * order: text, sentences, speech segments, then samples streamed into a part file that is
 * committed at the chapter's end. Failures travel upwards as text, and the first one ends the job,
 * leaving the chapters already committed in place. The cancel flag is read before each sentence,
 * so a cancelled job first finishes the sentence it is speaking.
 */
#include "speech/export_job.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/errors.h"
#include "app/events.h"
#include "app/panic.h"
#include "core/book.h"
#include "core/core.h"
#include "formats/book_cache.h"
#include "formats/loaded_book.h"
#include "platform/platform.h"
#include "reader/search_text.h"
#include "speech/cleanup.h"
#include "speech/commands.h"
#include "speech/engine.h"
#include "speech/export_audio.h"
#include "speech/export_file.h"
#include "speech/export_split.h"
#include "speech/mp3_writer.h"
#include "util/failure.h"
#include "util/markup.h"
#include "util/partial_files.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, std::string>;

// What every chapter of one job shares.
struct JobContext {
    // The references point at what the job thread holds for the whole run, so a context must not
    // outlive the call that built it.
    core::Core& core;
    const ExportRequest& req;
    const std::string& job_id;
    const std::atomic<bool>& cancel;
    std::string book_title;
    PrepareOpts opts;
    std::vector<CompiledPronRule> rules;
    PauseSettings pauses;
    // Never 0, since total_chapters counts both ends of the range; the progress fractions divide
    // by it.
    std::uint64_t total = 0;
};

// `chapter` is the index in the book, `done` a count within the job: while the second chapter of
// the range 4 to 6 is read, they are 5 and 1.
void emit_progress(const JobContext& job, std::uint64_t chapter, std::uint64_t done, double fraction,
                   std::optional<std::string> file = std::nullopt) {
    emit_export_progress({job.job_id, "progress", chapter, done, job.total, fraction, std::move(file), std::nullopt});
}

struct ChosenVoice {
    const std::string& voice;
    std::int32_t sid;
};

// A language entry replaces both voice and speaker number, while the dialogue number replaces only
// the latter. With an entry of voice B and sid 1 and a dialogue sid of 7, dialogue in that
// language gets B with 7. The returned voice refers to the request's own string.
ChosenVoice choose_voice(const ExportRequest& req, const SpeechSegment& seg) {
    const auto it = req.voice_by_lang.find(seg.lang);
    const bool by_lang = it != req.voice_by_lang.end();
    ChosenVoice v{by_lang ? it->second.voice : req.voice, by_lang ? it->second.sid : req.sid};
    if (seg.dialogue && req.dialogue_sid) v.sid = *req.dialogue_sid;
    return v;
}

std::optional<std::string> chapter_title(const ExportRequest& req, std::uint64_t chapter) {
    if (chapter >= req.titles.size()) return std::nullopt;
    return req.titles[chapter];
}

// The chapter's file, opened when its first segment tells the rate.
struct ChapterOutput {
    std::unique_ptr<PartFile> part;
    std::unique_ptr<ChapterFileWriter> writer;  // writes into *part, so it is destroyed first

    // Called back by ChapterAudio at the first segment. The sink returned stays owned by this
    // struct. If the writer cannot be opened, `part` is already set, so its destructor removes the
    // file.
    std::expected<ChapterSink*, std::string> open(const JobContext& job, const fs::path& path, std::uint32_t rate) {
        auto file = PartFile::create(path, job.core.folders().data / util::k_partial_registry_folder);
        if (!file) return std::unexpected(file.error());
        part = std::move(*file);
        if (job.req.format == "mp3") {
            auto w = Mp3ChapterWriter::open(*part, rate);
            if (!w) return std::unexpected(w.error());
            writer = std::move(*w);
        } else {
            auto w = WavChapterWriter::open(*part, rate);
            if (!w) return std::unexpected(w.error());
            writer = std::move(*w);
        }
        return writer.get();
    }
};

Step speak_sentence(const JobContext& job, const ExportSentence& sentence, ChapterAudio& audio) {
    const auto segments = prepare_speech_text(sentence.text, job.opts, job.rules);
    for (std::size_t j = 0; j < segments.size(); ++j) {
        const SpeechSegment& seg = segments[j];
        const ChosenVoice v = choose_voice(job.req, seg);
        auto said = tts_synthesize(job.core, v.voice, seg.text, v.sid, job.req.speed, seg.lang, 8);
        if (!said) return std::unexpected(said.error());
        // A sentence may become several segments; only the last of them can carry the paragraph
        // pause.
        const bool paragraph_end = j + 1 == segments.size() && sentence.ends_paragraph;
        if (auto r = audio.add_segment(said->samples, said->sample_rate, seg.pause_after_ms, paragraph_end); !r)
            return r;
    }
    return {};
}

// The chapter's file once written; nothing when the chapter had nothing to say.
std::expected<std::optional<fs::path>, std::string> export_chapter(const JobContext& job, std::uint64_t chapter,
                                                                   std::uint64_t done,
                                                                   const std::vector<ExportSentence>& sentences) {
    const fs::path path = fs::path(job.req.dir) /
                          chapter_file_name(job.book_title, chapter, chapter_title(job.req, chapter), job.req.format);
    // Declared before `audio`, whose factory refers to it. Each early return below destroys it
    // uncommitted, which removes an unfinished part file.
    ChapterOutput output;
    ChapterAudio audio(job.pauses, [&](std::uint32_t rate) { return output.open(job, path, rate); });
    const double count = static_cast<double>(std::max<std::size_t>(1, sentences.size()));
    for (std::size_t k = 0; k < sentences.size(); ++k) {
        if (job.cancel.load()) return std::unexpected(std::string("cancelled"));
        if (auto r = speak_sentence(job, sentences[k], audio); !r) return std::unexpected(r.error());
        // Reported at the first sentence and each third one after it. With 1 of 4 chapters done
        // and k = 3 of 8 sentences, the fraction is (1 + 4/8) / 4 = 0.375.
        if (k % 3 == 0)
            emit_progress(job, chapter, done,
                          (static_cast<double>(done) + static_cast<double>(k + 1) / count) /
                              static_cast<double>(job.total));
    }
    // Without a segment the factory never ran, so there is no file, and `output.writer` and
    // `output.part` are null.
    if (!audio.has_segments()) return std::nullopt;
    if (auto r = output.writer->finish(); !r) return std::unexpected(r.error());
    if (auto r = output.part->commit(); !r) return std::unexpected(r.error());
    return path;
}

std::expected<std::vector<ExportSentence>, std::string> chapter_sentences(const JobContext& job,
                                                                          std::uint64_t chapter) {
    const auto cached = formats::load_book_cached(job.core, job.req.book_id);
    auto text = export_chapter_text(*cached.loaded, chapter);
    if (!text) return std::unexpected(text.error());
    return split_sentences(*text);
}

}  // namespace

void emit_export_progress(const ExportProgress& p) {
    nlohmann::ordered_json o;
    o["jobId"] = p.job_id;
    o["status"] = p.status;
    o["chapter"] = p.chapter;
    o["doneChapters"] = p.done_chapters;
    o["totalChapters"] = p.total_chapters;
    o["fraction"] = p.fraction;
    // Sent as null when absent, so every event has the same eight keys.
    o["file"] = p.file ? nlohmann::ordered_json(*p.file) : nlohmann::ordered_json(nullptr);
    o["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
    try {
        app::emit_ordered(k_export_event, o);
    } catch (const std::exception&) {
        // An interface that cannot be told never stops the export.
    }
}

util::CancelJobs& export_jobs() {
    // Never freed, because detached job threads may still use the table while static objects are
    // destroyed at exit.
    static auto* jobs = new util::CancelJobs;
    return *jobs;
}

std::string add_export_job(std::uint64_t now_ms, const util::CancelFlag& flag) {
    // Ids are never given out twice in a run, even after their job has ended, so that a late
    // event of one job is never taken for another's.
    static std::mutex mutex;
    static std::uint64_t last = 0;
    std::lock_guard lock(mutex);
    // With `last` at 1000, a clock reading of 1000 and one set back to 900 both start at 1001. The
    // lock is held until `last` is updated, so two callers cannot take the same number.
    std::uint64_t n = std::max(now_ms, last + 1);
    while (!export_jobs().add("x" + std::to_string(n), flag)) ++n;
    last = n;
    return "x" + std::to_string(n);
}

std::expected<std::string, std::string> export_chapter_text(const formats::LoadedBook& book, std::uint64_t chapter) {
    if (const auto* epub = book.epub()) {
        if (chapter >= epub->package.chapters.size()) return std::unexpected(std::string("chapter"));
        auto bytes = formats::read_epub_entry(*epub, epub->package.chapters[chapter], formats::k_epub_chapter_limit);
        if (!bytes) return std::unexpected(bytes.error());
        // The entry's bytes are made valid UTF-8 before the markup is read, as an archive can hold
        // anything.
        return util::html_block_text(util::to_valid_utf8(*bytes));
    }
    if (const auto* text = book.text()) {
        if (chapter >= text->chapters.size()) return std::unexpected(std::string("chapter"));
        return reader::tidy_text_lines(text->chapters[chapter].text);
    }
    return std::unexpected(std::string("only text books can be exported"));
}

std::expected<void, std::string> export_book_audio(core::Core& core, const ExportRequest& req,
                                                   const std::string& job_id, const std::atomic<bool>& cancel) {
    const std::string title = core::book_by_id(core, req.book_id).title;
    JobContext job{core, req, job_id, cancel, title, {}, {}, {}, total_chapters(req)};
    std::error_code ec;
    fs::create_directories(req.dir, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    job.opts = PrepareOpts{req.dialogue_sid.has_value(), 160, req.pronunciations};
    // Compiled once here and shared by all sentences; it reads the rules just stored in `opts`.
    job.rules = compile_pron_rules(job.opts.rules);
    job.pauses = PauseSettings::of(req.pause_scale, req.speed);
    std::uint64_t done = 0;
    // The end is tested after the work because `to` is inclusive: with `to` at the largest index,
    // a `c <= req.to` condition would never turn false.
    for (std::uint64_t c = req.from;; ++c) {
        auto sentences = chapter_sentences(job, c);
        if (!sentences) return std::unexpected(sentences.error());
        auto file = export_chapter(job, c, done, *sentences);
        if (!file) return std::unexpected(file.error());
        if (*file)
            emit_progress(job, c, done + 1, static_cast<double>(done + 1) / static_cast<double>(job.total),
                          util::path_text(**file));
        // A chapter with nothing to say counts as done too, though no event names a file for it.
        ++done;
        if (c == req.to) break;
    }
    return {};
}

void run_export_job(core::Core& core, const ExportRequest& req, const std::string& job_id,
                    const util::CancelFlag& cancel) {
    std::expected<void, std::string> result;
    try {
        result = export_book_audio(core, req, job_id, *cancel);
    } catch (const Failure& f) {
        result = std::unexpected(std::string(f.what()));
    } catch (const std::exception& e) {
        app::log_current_exception();
        result = std::unexpected(std::string(e.what()));
    }
    // Removed before the last event, so whoever reacts to that event no longer finds the job in
    // the table.
    export_jobs().remove(job_id, cancel);
    ExportProgress last{job_id, "done", 0, 0, total_chapters(req), 0, std::nullopt, std::nullopt};
    // Success is tested first: a cancel that comes after the last sentence still ends as "done".
    // Once the flag is set, any failure is reported as "cancelled", whatever its text.
    if (result) {
        last.done_chapters = last.total_chapters;
        last.fraction = 1.0;
    } else if (cancel->load()) {
        last.status = "cancelled";
    } else {
        // The panel shows the translated text; the log keeps the system's own.
        last.status = "error";
        last.error = app::command_error(result.error());
    }
    emit_export_progress(last);
}

app::CommandResult audio_export(core::Core& core, const app::Args& args) {
    auto req = deserialize_export_request(args.any("req"));
    if (!req) args.fail("req", req.error());
    // total_chapters subtracts `from` from `to` without a sign, so a reversed range has to stop
    // here.
    if (req->to < req->from) return std::unexpected(app::localize_error("empty range"));
    // Checked here because ChapterOutput::open writes WAV for anything other than "mp3".
    if (req->format != "mp3" && req->format != "wav") return std::unexpected(app::localize_error("format"));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const std::string id = add_export_job(util::now_ms(), flag);
    try {
        // The thread owns its request, id and flag, as this call returns while the job runs;
        // `core` is only referred to and has to outlive the job.
        std::thread([&core, req = std::move(*req), id, flag] {
            app::run_guarded([&] { run_export_job(core, req, id, flag); });
        }).detach();
    } catch (const std::system_error& e) {
        // No thread exists to remove the entry, so it is taken out here.
        export_jobs().remove(id, flag);
        throw Failure(fmt::format("could not start the export: {}", e.what()));
    }
    return id;
}

// Does not wait for the job to stop; the outcome arrives later as the job's final event.
app::CommandResult audio_cancel_export(core::Core&, const app::Args& args) {
    export_jobs().cancel(args.text("jobId"));
    return nullptr;
}

}  // namespace orvel::speech
