#pragma once
// Audiobook export jobs: chapters of a text book read with the local voices and written as one
// MP3 or WAV file per chapter on a thread of their own, reported through `audio://export`.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "speech/export_request.h"
#include "util/cancel_jobs.h"

namespace orvel::core {
class Core;
}

namespace orvel::formats {
struct LoadedBook;
}

namespace orvel::speech {

inline constexpr std::string_view k_export_event = "audio://export";

struct ExportProgress {
    std::string job_id;
    std::string status;  // "progress", then one of "done", "cancelled", "error"
    std::uint64_t chapter = 0;
    std::uint64_t done_chapters = 0;
    std::uint64_t total_chapters = 0;
    double fraction = 0;
    std::optional<std::string> file;
    std::optional<std::string> error;
};
void emit_export_progress(const ExportProgress& p);

// Running jobs by id, each with its cancel flag.
util::CancelJobs& export_jobs();

// "x" and the time in milliseconds, or the next number up when that id is taken (two jobs
// started within one millisecond); the job is entered in the table under it.
std::string add_export_job(std::uint64_t now_ms, const util::CancelFlag& flag);

// The chapter's plain text, one paragraph per line: "chapter" past the book's chapters, "only
// text books can be exported" for a comic or PDF, or the archive's failure.
std::expected<std::string, std::string> export_chapter_text(const formats::LoadedBook& book, std::uint64_t chapter);

// The job's work: every chapter of the range in order; the failure text ("cancelled" when the
// flag stopped it).
std::expected<void, std::string> export_book_audio(core::Core& core, const ExportRequest& req,
                                                   const std::string& job_id, const std::atomic<bool>& cancel);

// The job thread: the work, then the job's removal from the table, then the final event.
void run_export_job(core::Core& core, const ExportRequest& req, const std::string& job_id,
                    const util::CancelFlag& cancel);

}  // namespace orvel::speech
