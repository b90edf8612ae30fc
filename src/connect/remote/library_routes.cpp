// The phone's library routes: the book list, covers and book files.
#include "connect/remote/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/book.h"
#include "core/core.h"
#include "core/visibility.h"
#include "library/list/books_list.h"
#include "protocol/cover.h"
#include "util/mime.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::connect::remote {

namespace {

// Also keeps the JSON answer bounded, as the whole list is built in memory.
constexpr int k_list_cap = 500;
// Upper bound of the read buffer, and so of the memory one download holds for file data.
constexpr std::size_t k_stream_chunk = 256 * 1024;

// An open file streamed as an answer's body, closed when the answer is done with it.
struct OpenFile {
    int fd = -1;
    std::vector<char> buffer;
    // Runs when the last shared pointer goes, which also covers the early returns of open_regular
    // after a successful open.
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a regular file for streaming; nothing when it cannot be opened or is not one.
std::shared_ptr<OpenFile> open_regular(const std::filesystem::path& path, std::uint64_t& size) {
    auto file = std::make_shared<OpenFile>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) return nullptr;
    struct stat st{};
    // Asks the open descriptor and not the path, so type and size belong to the very file that
    // will be read, even if the path is replaced meanwhile. The size is set only on success.
    if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

// An answer whose body is the open file, read in pieces as the client takes them.
net::ServerResponse stream_file(std::shared_ptr<OpenFile> file, std::uint64_t size, std::string_view type) {
    net::ServerResponse res;
    res.set_header("Content-Type", std::string(type));
    res.stream_length = size;
    // The lambda's copy of the pointer keeps the descriptor open after this function returns,
    // until the response lets go of its body.
    res.stream = [file, size](net::BodySink& sink) {
        // Allocated only when sending starts, and no larger than the file. With size 0 the loop is
        // skipped and the empty body counts as complete.
        file->buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, k_stream_chunk)));
        for (std::uint64_t offset = 0; offset < size;) {
            // Never asks for more than the announced length still needs: 600000 bytes are
            // requested as 262144, 262144 and 75712 when each read is full. Data appended to the
            // file meanwhile is not sent.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, file->buffer.size()));
            const ssize_t n = ::pread(file->fd, file->buffer.data(), want, static_cast<off_t>(offset));
            // A file that shrank while it was sent cannot fill the announced length.
            if (n <= 0 || !sink.write(std::string_view(file->buffer.data(), static_cast<std::size_t>(n)))) return false;
            // Advances by what was really read, so a short read simply continues from there.
            offset += static_cast<std::uint64_t>(n);
        }
        return true;
    };
    return res;
}

// The phone's list: visible books but image folders, most recently opened first, then the
// newest added, at most 500.
std::string book_list_sql(bool unlocked, library::SearchKind search) {
    // Without a search the first 500 rows of the recent order's index are the answer; left to
    // itself the planner takes the trash index and sorts the whole table.
    std::string sql = fmt::format("SELECT {} FROM books{} WHERE {} AND format <> 'folder'", core::k_book_columns,
                                  search == library::SearchKind::None ? " INDEXED BY idx_books_recent_desc" : "",
                                  core::visible_books_filter(unlocked));
    if (search == library::SearchKind::Chosung) sql += " AND title_chosung LIKE ?1 ESCAPE '\\'";
    else if (search == library::SearchKind::Text)
        sql += " AND (title LIKE ?1 ESCAPE '\\' OR author LIKE ?1 ESCAPE '\\' OR series LIKE ?1 ESCAPE '\\' OR path LIKE ?1 "
               "ESCAPE '\\')";
    // The IS NULL term puts books never opened after all opened ones, and rowid settles ties so
    // that the cap cuts at the same place each time.
    sql += fmt::format(" ORDER BY last_opened IS NULL, last_opened DESC, added_at DESC, rowid LIMIT {}", k_list_cap);
    return sql;
}

std::vector<core::Book> phone_books(core::Core& core, std::string_view query) {
    const std::string_view text = util::trim_ws(query);
    auto search = library::SearchKind::None;
    std::string pattern;
    if (!text.empty()) {
        const bool chosung = util::has_hangul_consonant(text);
        search = chosung ? library::SearchKind::Chosung : library::SearchKind::Text;
        // The escaping comes after the chosung conversion, because the added backslashes belong to
        // the LIKE pattern and not to the search text.
        pattern = "%" + library::escape_like(chosung ? util::chosung_key(text) : std::string(text)) + "%";
    }
    std::vector<core::Book> books;
    try {
        core.with_db([&](core::Database& db) {
            auto st = db.prepare_cached(book_list_sql(core::secret_unlocked(), search));
            if (search != library::SearchKind::None) st->bind(1, pattern);
            while (st->step()) books.push_back(core::book_from_row(*st));
        });
    } catch (const std::exception&) {
        // The phone shows an empty list rather than a database error.
        books.clear();
    }
    return books;
}

}  // namespace

// Applies the same visibility rule as the list to a single id, so knowing an id does not open a
// book the list leaves out. A database error counts as not visible.
bool book_visible(core::Core& core, std::string_view id) {
    try {
        return core.with_db([&](core::Database& db) {
            auto st = db.prepare_cached(fmt::format("SELECT 1 FROM books WHERE id = ?1 AND {}", core::visible_books_filter()));
            st->bind(1, id);
            return st->step();
        });
    } catch (const std::exception&) {
        return false;
    }
}

net::ServerResponse serve_book_list(core::Core& core, const Params& params) {
    const auto books = phone_books(core, query_param(params, "q").value_or(""));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& b : books) {
        nlohmann::ordered_json e;
        e["author"] = b.author ? nlohmann::ordered_json(*b.author) : nlohmann::ordered_json(nullptr);
        e["format"] = b.format;
        e["id"] = b.id;
        // JSON has no form for NaN or infinity, so such a progress is sent as null.
        e["progress"] = std::isfinite(b.progress) ? nlohmann::ordered_json(b.progress) : nlohmann::ordered_json(nullptr);
        e["size"] = b.size;
        e["title"] = b.title;
        list.push_back(std::move(e));
    }
    // Invalid UTF-8 in a title or author would make a default dump throw; here the bad bytes
    // become replacement characters and the list still goes out.
    return json_text_response(list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A book that is not visible, a cover that fails to load and a file that cannot be opened give the
// same 404, so the answer does not tell them apart.
net::ServerResponse serve_cover(core::Core& core, std::string_view id) {
    if (!book_visible(core, id)) return text_response(404, "no cover");
    std::optional<std::filesystem::path> path;
    try {
        path = protocol::load_cover(core, id);
    } catch (const std::exception&) {
    }
    std::uint64_t size = 0;
    auto file = path ? open_regular(*path, size) : nullptr;
    if (!file) return text_response(404, "no cover");
    auto res = stream_file(std::move(file), size, "image/jpeg");
    // The phone may reuse the picture for an hour, so a changed cover can show up that much later.
    res.set_header("Cache-Control", "max-age=3600");
    return res;
}

// Gives the name twice: an ASCII form for clients that ignore filename*, and the full UTF-8 bytes
// percent-encoded. For a"é.cbz the first is a__.cbz and the second a%22%C3%A9%2Ecbz. Quotes and
// backslashes are replaced since they would end or escape the quoted string, and control
// characters, line breaks included, become underscores too.
std::string attachment_disposition(std::string_view name) {
    std::string ascii;
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = util::decode_utf8(name, pos);
        if (c == '\\' || c == '"') ascii += '_';
        else if (c >= 0x20 && c <= 0x7e) ascii += static_cast<char>(c);
        else ascii += '_';
    }
    std::string percent;
    // Works on bytes rather than characters, and encodes everything but ASCII letters and digits,
    // which is more than the header form demands but still valid.
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) percent += static_cast<char>(c);
        else percent += fmt::format("%{:02X}", c);
    }
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, percent);
}

net::ServerResponse serve_book_file(core::Core& core, std::string_view id) {
    if (!book_visible(core, id)) return text_response(404, "not found");
    std::optional<core::Book> book;
    try {
        book = core::book_by_id(core, id);
    } catch (const std::exception&) {
        return text_response(404, "not found");
    }
    std::uint64_t size = 0;
    const std::filesystem::path path(book->path);
    auto file = open_regular(path, size);
    if (!file) return text_response(404, "file missing");
    std::string name = util::file_name_text(path);
    // A path without a last component still gets a usable download name, title plus format, and
    // the content type below is then derived from it.
    if (name.empty()) name = book->title + "." + book->format;
    auto res = stream_file(std::move(file), size, util::mime_for_extension(name));
    res.set_header("Content-Disposition", attachment_disposition(name));
    res.set_header("Cache-Control", "no-store");
    return res;
}

}  // namespace orvel::connect::remote
