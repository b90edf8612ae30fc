// The phone's page, state, command and upload routes.
#include "connect/remote/remote_state.h"
#include "connect/remote/routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <expected>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/embedded_texts.h"
#include "app/events.h"
#include "app/i18n.h"
#include "core/book_kind.h"
#include "library/import_book.h"
#include "web/download_name.h"
#include "platform/platform.h"
#include "core/core.h"
#include "util/partial_files.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::connect::remote {

namespace {

// Guards g_state, which is only copied out or replaced whole under it.
std::mutex g_state_mu;
RemoteState g_state;
std::atomic<std::uint64_t> g_upload_counter{0};

constexpr std::size_t k_upload_buffer = 256 * 1024;
constexpr std::string_view k_commands[] = {"next", "prev", "bars", "tts", "tts-next", "tts-prev"};

// An absent text is written as null, so its key is still there for the phone.
nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// The longest temporary-name overhead: "." + "." + 20-digit time + "-" + 20-digit number +
// ".upload"; the number a taken final name gets, " (9999)", is shorter.
constexpr std::size_t k_name_bytes = 255;
// Adds up to 50, which leaves 205 of the 255 bytes for the upload's own name.
constexpr std::size_t k_temporary_overhead = 1 + 1 + 20 + 1 + 20 + 7;

// The head check and serve_upload both get the name from here, so the name that is checked is the
// name that is stored.
std::string upload_name(const Params& params) { return upload_file_name(query_param(params, "name").value_or("")); }

bool is_book_name(std::string_view name) {
    const auto ext = util::split_extension(name).second;
    return !ext.empty() && core::format_for_extension(util::ascii_lower(ext)).has_value();
}

// The temporary file, removed unless it was moved to its final name.
struct TempUpload {
    // An empty path means there is no file to remove.
    std::filesystem::path path;
    int fd = -1;
    bool keep = false;
    ~TempUpload() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
};

// Moves the body into fd in pieces of at most 256 KiB, counting against the limit; the byte
// count, or the text to refuse the upload with. At most one byte past the limit reaches the
// file, which is then removed.
std::expected<std::uint64_t, std::string> copy_body(net::BodySource& body, int fd, std::uint64_t limit) {
    std::uint64_t total = 0;
    for (;;) {
        // total never exceeds limit here, so the subtraction cannot wrap. The extra byte is what
        // reveals a body that is too long: with limit 10 and total 8 up to 3 bytes are asked for;
        // 2 make 10 and pass, 3 make 11 and are refused.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(k_upload_buffer, limit - total + 1));
        const std::int64_t n = body.read_to_file(fd, want);
        if (n < 0) return std::unexpected(platform::os_error_text(errno));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > limit) return std::unexpected(app::translate("remote.err.tooLarge"));
    }
    // A read of 0 ends the loop both at the real end and when the body broke off; failed() tells
    // the two apart, so a partial book is not taken for a whole one.
    if (body.failed()) return std::unexpected(std::string("the upload was cut off"));
    return total;
}

}  // namespace

RemoteState remote_state_snapshot() {
    // The copy is made under the lock, and the caller builds its JSON from it without holding up
    // an update.
    std::lock_guard lock(g_state_mu);
    return g_state;
}

void set_remote_state(RemoteState state) {
    std::lock_guard lock(g_state_mu);
    g_state = std::move(state);
}

std::string remote_state_json(const RemoteState& s) {
    nlohmann::ordered_json j;
    j["bookId"] = opt_text(s.book_id);
    j["title"] = opt_text(s.title);
    j["label"] = opt_text(s.label);
    // JSON has no NaN or infinity, so such a progress goes out as null.
    j["progress"] = std::isfinite(s.progress) ? nlohmann::ordered_json(s.progress) : nlohmann::ordered_json(nullptr);
    j["tts"] = s.tts;
    try {
        // The replace handler swaps invalid UTF-8 for a replacement character, where the default
        // one would throw.
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

// Returns the value before the increment, so numbers start at 0. Two uploads in the same
// millisecond still get different temporary names.
std::uint64_t next_upload_number() { return g_upload_counter.fetch_add(1); }

std::string upload_file_name(std::string_view requested) {
    std::string name = web::fit_name_bytes(util::sanitize_file_name(util::trim_ws(requested)), k_name_bytes - k_temporary_overhead);
    return name.empty() ? std::string("download") : name;
}

std::string upload_temporary_name(std::string_view name, std::uint64_t ms, std::uint64_t number) {
    // The name "a.epub" with ms 5000 and number 3 gives ".a.epub.5000-3.upload".
    return "." + std::string(name) + "." + std::to_string(ms) + "-" + std::to_string(number) + ".upload";
}

net::ServerResponse serve_page() {
    const auto page = app::embedded_text("connect/remote/phone_page.html");
    auto res = net::ServerResponse::text(200, app::remote_page_html(page.value_or("")), "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
    return res;
}

net::ServerResponse serve_state() { return json_text_response(remote_state_json(remote_state_snapshot())); }

net::ServerResponse serve_command(const Params& params) {
    const auto c = query_param(params, "c");
    // The match is exact, and a missing command is answered like an unknown one.
    if (!c || std::find(std::begin(k_commands), std::end(k_commands), *c) == std::end(k_commands))
        return text_response(400, "unknown command");
    // An event that cannot be sent is dropped, and the phone still gets its 204.
    try {
        nlohmann::ordered_json payload;
        payload["cmd"] = *c;
        app::emit_ordered("remote://command", payload);
    } catch (const std::exception&) {
    }
    net::ServerResponse res;
    res.status = 204;
    res.set_header("Cache-Control", "no-store");
    return res;
}

std::optional<net::ServerResponse> upload_head_refusal(const net::ServerRequest& req, const Params& params) {
    if (!is_book_name(upload_name(params))) return closing_text_response(400, app::translate("remote.err.unsupported"));
    // A declared size equal to the limit passes. Without a declared size only the count in
    // copy_body enforces the limit.
    if (req.content_length && *req.content_length > upload_limit())
        return closing_text_response(400, app::translate("remote.err.tooLarge"));
    return std::nullopt;
}

net::ServerResponse serve_upload(net::ServerRequest& req, core::Core& core, const Params& params) {
    // Every refusal before the copy below closes the connection: the body is still unread.
    if (auto refused = upload_head_refusal(req, params)) return std::move(*refused);
    const std::string name = upload_name(params);
    const std::filesystem::path dir = library::download_dir(core);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return closing_text_response(400, platform::os_error_text(ec));

    TempUpload tmp;
    tmp.path = dir / upload_temporary_name(name, util::now_ms(), next_upload_number());
    // Registered before it exists, so that a process killed while writing it leaves nothing
    // that the next start does not remove.
    const util::PartialFileRegistration registered(core.folders().data / util::k_partial_registry_folder, tmp.path);
    // Created new, never through a link that someone placed at that name.
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (tmp.fd < 0) {
        // errno is saved first, since later calls may change it.
        const int err = errno;
        // The open created nothing, so the path is cleared to keep the destructor from deleting a
        // file that already had this name.
        tmp.path.clear();
        return closing_text_response(400, platform::os_error_text(err));
    }

    std::uint64_t total = 0;
    // Without a body source total stays 0, and the upload is refused as empty below.
    if (req.body_source) {
        auto copied = copy_body(*req.body_source, tmp.fd, upload_limit());
        if (!copied) return closing_text_response(400, copied.error());
        total = *copied;
    }
    ::close(tmp.fd);
    // Stops the destructor from closing this number again, when another thread may already have
    // been given it.
    tmp.fd = -1;
    if (total == 0) return text_response(400, app::translate("remote.err.empty"));

    // When this fails, keep is still false and the temporary file goes with tmp.
    auto moved = util::unique_file_path(tmp.path, dir, name);
    if (!moved) return text_response(400, moved.error());
    // Set before the import, so if that throws, tmp does not remove anything and the upload is
    // still answered with 400.
    tmp.keep = true;
    core::Book book;
    try {
        book = library::import_book_file(core, util::path_text(*moved));
    } catch (const std::exception& e) {
        return text_response(400, e.what());
    }
    // The book is already imported, so a failing event must not turn the answer into an error. If
    // the first event throws, the second is skipped.
    try {
        app::emit_library_changed();
        nlohmann::ordered_json payload;
        payload["title"] = book.title;
        app::emit_ordered("remote://uploaded", payload);
    } catch (const std::exception&) {
    }
    nlohmann::ordered_json answer;
    answer["ok"] = true;
    answer["title"] = book.title;
    return json_text_response(answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace orvel::connect::remote
