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
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/embedded_texts.h"
#include "app/events.h"
#include "app/i18n.h"
#include "core/book_kind.h"
#include "library/import_book.h"
#include "platform/platform.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::connect::remote {

namespace {

std::mutex g_state_mu;
RemoteState g_state;
std::atomic<std::uint64_t> g_upload_counter{0};

constexpr std::size_t k_upload_buffer = 256 * 1024;
constexpr std::string_view k_commands[] = {"next", "prev", "bars", "tts", "tts-next", "tts-prev"};

nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

std::string upload_name(const Params& params) {
    return util::sanitize_file_name(util::trim_ws(query_param(params, "name").value_or("")));
}

bool is_book_name(std::string_view name) {
    const auto ext = util::split_extension(name).second;
    return !ext.empty() && core::format_for_extension(util::ascii_lower(ext)).has_value();
}

// The declared body length; nothing for a chunked body or none at all.
std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
    if (is_chunked(req) || !req.has_header("Content-Length")) return std::nullopt;
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Saturates: any length this long is over the limit anyway.
        n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The temporary file, removed unless it was moved to its final name.
struct TempUpload {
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

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies the body into fd through one buffer, counting against the limit; the byte count, or
// the text to refuse the upload with.
std::expected<std::uint64_t, std::string> copy_body(const httplib::ContentReader& reader, int fd, std::uint64_t limit) {
    std::vector<char> buffer;
    buffer.reserve(k_upload_buffer);
    std::uint64_t total = 0;
    std::optional<std::string> failure;
    auto flush = [&] {
        if (!buffer.empty() && !write_all(fd, buffer.data(), buffer.size())) failure = platform::os_error_text(errno);
        buffer.clear();
        return !failure;
    };
    const bool read_ok = reader([&](const char* data, std::size_t n) {
        total += n;
        if (total > limit) {
            failure = app::translate("remote.err.tooLarge");
            return false;
        }
        while (n > 0) {
            const std::size_t take = std::min(n, k_upload_buffer - buffer.size());
            buffer.insert(buffer.end(), data, data + take);
            data += take;
            n -= take;
            if (buffer.size() == k_upload_buffer && !flush()) return false;
        }
        return true;
    });
    if (read_ok && !failure) flush();
    if (failure) return std::unexpected(*failure);
    if (!read_ok) return std::unexpected(std::string("the upload was cut off"));
    return total;
}

}  // namespace

RemoteState remote_state_snapshot() {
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
    j["progress"] = std::isfinite(s.progress) ? nlohmann::ordered_json(s.progress) : nlohmann::ordered_json(nullptr);
    j["tts"] = s.tts;
    try {
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

std::uint64_t next_upload_number() { return g_upload_counter.fetch_add(1); }

void serve_page(httplib::Response& res) {
    const auto page = app::embedded_text("connect/remote/phone_page.html");
    res.status = 200;
    res.set_content(app::remote_page_html(page.value_or("")), "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

void serve_state(httplib::Response& res) { json_text_response(res, remote_state_json(remote_state_snapshot())); }

void serve_command(httplib::Response& res, const Params& params) {
    const auto c = query_param(params, "c");
    if (!c || std::find(std::begin(k_commands), std::end(k_commands), *c) == std::end(k_commands))
        return text_response(res, 400, "unknown command");
    try {
        nlohmann::ordered_json payload;
        payload["cmd"] = *c;
        app::emit_ordered("remote://command", payload);
    } catch (const std::exception&) {
    }
    res.status = 204;
    res.set_header("Cache-Control", "no-store");
}

bool upload_head_ok(const httplib::Request& req, const Params& params, httplib::Response& res) {
    if (!is_book_name(upload_name(params))) {
        closing_text_response(res, 400, app::translate("remote.err.unsupported"));
        return false;
    }
    if (auto n = declared_length(req); n && *n > upload_limit()) {
        closing_text_response(res, 400, app::translate("remote.err.tooLarge"));
        return false;
    }
    return true;
}

void serve_upload(const httplib::Request& req, httplib::Response& res, core::Core& core, const Params& params,
                  const httplib::ContentReader& reader) {
    // The body is unread until the copy below; every refusal before it closes the connection.
    if (!upload_head_ok(req, params, res)) return;
    const bool readable = is_chunked(req) || declared_length(req).value_or(0) > 0;
    // A transfer coding the server cannot read leaves a body it will not take.
    if (!readable && has_body(req)) return closing_text_response(res, 400, app::translate("remote.err.empty"));
    const std::string name = upload_name(params);
    const std::filesystem::path dir = library::download_dir(core);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return closing_text_response(res, 400, platform::os_error_text(ec));

    TempUpload tmp;
    tmp.path = dir / ("." + name + "." + std::to_string(util::now_ms()) + "-" + std::to_string(next_upload_number()) +
                      ".upload");
    // Created new, never through a link that someone placed at that name.
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (tmp.fd < 0) {
        const int err = errno;
        tmp.path.clear();
        return closing_text_response(res, 400, platform::os_error_text(err));
    }

    std::uint64_t total = 0;
    if (readable) {
        auto copied = copy_body(reader, tmp.fd, upload_limit());
        if (!copied) return closing_text_response(res, 400, copied.error());
        total = *copied;
    }
    ::close(tmp.fd);
    tmp.fd = -1;
    if (total == 0) return text_response(res, 400, app::translate("remote.err.empty"));

    auto moved = util::unique_file_path(tmp.path, dir, name);
    if (!moved) return text_response(res, 400, moved.error());
    tmp.keep = true;
    core::Book book;
    try {
        book = library::import_book_file(core, util::path_text(*moved));
    } catch (const std::exception& e) {
        return text_response(res, 400, e.what());
    }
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
    json_text_response(res, answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace orvel::connect::remote
