/*
 * Runs voice installs on detached threads and handles the commands that start, cancel and delete.
 * The install command registers a job with a cancel flag; its thread then sees to the runtime,
 * downloads and unpacks the voice next to its final place, checks it, moves it in and writes the
 * marker last. Failures travel back as a cause and a text, which the task turns into one closing
 * event after removing the job. The flag is shared by job and thread, while the core is held by
 * reference and must outlive the thread.
 */
#include "speech/install.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/errors.h"
#include "app/events.h"
#include "app/panic.h"
#include "core/core.h"
#include "platform/platform.h"
#include "speech/engine_hooks.h"
#include "speech/folders.h"
#include "speech/install_archive.h"
#include "speech/install_download.h"
#include "speech/install_endpoints.h"
#include "speech/install_runtime.h"
#include "speech/voices.h"
#include "util/failure.h"
#include "util/safe_write.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, std::string>;

std::unexpected<InstallFailure> disk_failed(std::string text) { return install_failed(install_cause::disk, std::move(text)); }

std::string fs_text(const std::error_code& ec) { return platform::os_error_text(ec); }

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Gives an error number only when the test overrides carry a fault; zero lets the rename go ahead.
int move_fault(const fs::path& to) {
    const auto* o = install_test_overrides();
    return o && o->move_fault ? o->move_fault(to) : 0;
}

Step rename_path(const fs::path& from, const fs::path& to) {
    if (const int fault = move_fault(to)) return std::unexpected(platform::os_error_text(fault));
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(fs_text(ec));
    return {};
}

// Puts the checked folder in the voice's place. An installed copy is moved aside first and
// comes back when the new one cannot be moved in.
Step move_voice_into_place(const fs::path& tmp, const fs::path& dir) {
    const fs::path aside = fs::path(dir.native() + ".old.tmp");
    // A leftover folder from an earlier run would make the rename below fail, since a folder
    // cannot be renamed onto one that is not empty.
    remove_quietly(aside);
    std::error_code ec;
    // Looks at the entry itself, so a dangling link in the voice's place is moved aside too.
    const bool had_old = fs::exists(fs::symlink_status(dir, ec));
    if (had_old) {
        if (auto r = rename_path(dir, aside); !r) return r;
    }
    if (auto r = rename_path(tmp, dir); !r) {
        // The caller is told why the new folder could not be moved in; an error from this step
        // back is not reported.
        if (had_old) fs::rename(aside, dir, ec);
        return r;
    }
    if (had_old) remove_quietly(aside);
    return {};
}

Step write_marker(const fs::path& dir, std::string_view archive) {
    return util::write_file_replacing(dir / std::string(k_installed_marker), archive);
}

InstallStep install_voice_files(core::Core& core, const VoiceEntry& voice, const std::atomic<bool>& cancel) {
    const std::string id(voice.id);
    const fs::path part = voice_part_file(core, id);
    if (auto r = fetch_archive({voice_archive_url(voice.archive), part, id, "download", cancel}); !r) return r;
    // Sent once with received equal to total, as unpacking reports no progress of its own.
    emit_install_progress({id, "extract", voice.size, voice.size, std::nullopt});
    const fs::path tmp = voice_tmp_dir(core, id);
    if (auto r = unpack_download(part, tmp, cancel); !r) return unpack_failed(r.error());
    // Checked in the temporary folder, so a damaged archive leaves an installed copy of the voice
    // untouched.
    if (auto err = check_voice_model_files(tmp, id)) {
        remove_quietly(tmp);
        return install_failed(install_cause::damaged, *err);
    }
    unload_voice_engine(id);
    const fs::path dir = voice_dir(core, id);
    if (auto r = move_voice_into_place(tmp, dir); !r) return disk_failed(r.error());
    // Comes after the move, so a voice folder without a marker is one whose install did not
    // finish.
    if (auto r = write_marker(dir, voice.archive); !r) return disk_failed(r.error());
    return {};
}

InstallStep run_install(core::Core& core, const std::string& voice_id, const std::atomic<bool>& cancel) {
    const VoiceEntry& voice = voice_catalog_entry(voice_id);
    std::error_code ec;
    // This also creates the parent tts folder, where the part files of both downloads go.
    fs::create_directories(voices_dir(core), ec);
    if (ec) return disk_failed(fs_text(ec));
    if (auto r = ensure_runtime(core, voice_id, cancel); !r) return r;
    return install_voice_files(core, voice, cancel);
}

}  // namespace

void emit_install_progress(const InstallProgress& p) {
    nlohmann::ordered_json o;
    o["id"] = p.id;
    o["stage"] = p.stage;
    o["received"] = p.received;
    o["total"] = p.total;
    // An absent error or cause is sent as null, so the event has the same keys at each stage.
    o["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
    o["cause"] = p.cause ? nlohmann::ordered_json(*p.cause) : nlohmann::ordered_json(nullptr);
    try {
        app::emit_ordered("audio://install", o);
    } catch (const std::exception&) {
        // An interface that cannot be told never stops the install.
    }
}

void install_voice_task(core::Core& core, const std::string& voice_id, std::shared_ptr<std::atomic<bool>> cancel) {
    InstallStep result;
    try {
        result = run_install(core, voice_id, *cancel);
    } catch (const std::exception& e) {
        // An exception brings no known cause; the empty one is sent as null in the final event.
        result = std::unexpected(InstallFailure{"", e.what()});
    }
    // The job goes before the final event, so a listener that starts the same voice again on
    // hearing it does not meet the old job.
    remove_install_job(voice_id);
    // The result is looked at before the flag: an install that finished reports done even if a
    // cancel came late, while a failure with the flag set is reported as cancelled, whatever its
    // text.
    if (result) emit_install_progress({voice_id, "done", 0, 0, std::nullopt});
    else if (cancel->load()) emit_install_progress({voice_id, "cancelled", 0, 0, std::nullopt});
    else {
        const auto& f = result.error();
        emit_install_progress({voice_id, "error", 0, 0, f.text,
                               f.cause.empty() ? std::nullopt : std::optional<std::string>(f.cause)});
    }
}

app::CommandResult audio_install_voice(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    if (!find_voice(id)) return std::unexpected(unknown_voice_text(id));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // When no job is added the command still succeeds with null, and no second thread starts.
    if (!add_install_job(id, flag)) return nullptr;
    try {
        // The id and flag are copied into the thread because this function returns while the
        // install is still running.
        std::thread([&core, id, flag] { app::run_guarded([&] { install_voice_task(core, id, flag); }); }).detach();
    } catch (const std::system_error& e) {
        // Without a thread nobody else would end this job, so it is removed before the failure is
        // thrown.
        remove_install_job(id);
        throw Failure(fmt::format("could not start the install: {}", e.what()));
    }
    return nullptr;
}

app::CommandResult audio_cancel_install(core::Core&, const app::Args& args) {
    cancel_install_job(args.text("id"));
    return nullptr;
}

app::CommandResult audio_delete_voice(core::Core& core, const app::Args& args) {
    const std::string id = args.text("id");
    if (!find_voice(id)) return std::unexpected(unknown_voice_text(id));
    unload_voice_engine(id);
    const fs::path dir = voice_dir(core, id);
    std::error_code ec;
    // A voice that is not there counts as deleted, so deleting twice succeeds.
    if (!fs::exists(fs::symlink_status(dir, ec))) return nullptr;
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(app::command_error(fs_text(ec)));
    return nullptr;
}

}  // namespace orvel::speech
