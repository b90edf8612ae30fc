/*
 * Copies StarDict dictionaries into folders of their own under dicts and keeps one annot_dicts row
 * for each, which the other commands list, switch or delete. An import reads and checks its
 * source, compares the free space, fills a new folder and inserts the row last, so a row is added
 * only once its folder is complete. Failures travel as exceptions, and a guard object removes the
 * unfinished folder as they pass. Removal runs the other way: the row goes first, then the cached
 * index, then the folder.
 */
#include "annotations/dict/dict_commands.h"
#include "annotations/commands.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "annotations/dict/dict_index.h"
#include "annotations/dict/stardict.h"
#include "platform/platform.h"
#include "util/failure.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::annotations::dict {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Builds the record for both the import result and the list, so the two have the same shape. The
// ordered JSON type keeps the keys in the order they are set here.
ordered_json dict_info(std::int64_t id, const std::string& name, std::int64_t word_count, bool enabled,
                       std::int64_t created_at) {
    ordered_json d;
    d["id"] = id;
    d["name"] = name;
    d["wordCount"] = word_count;
    d["enabled"] = enabled;
    d["createdAt"] = created_at;
    return d;
}

// Reads errno, so it must come straight after the failing call, before another call can overwrite
// it.
[[noreturn]] void os_failure() { throw Failure(platform::os_error_text(errno)); }

// Owns one file descriptor. Copying is deleted because two owners would close the same descriptor
// twice.
class OutFile {
public:
    explicit OutFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        // A throw here leaves the object unconstructed, so the destructor does not run on the
        // negative descriptor.
        if (fd_ < 0) os_failure();
    }
    // Covers only the paths that never reached close(), such as a throw halfway through. The
    // result of this close is dropped, since a destructor running during unwinding must not throw.
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    // The system's text when the bytes could not be written.
    std::optional<std::string> write(std::string_view bytes) {
        // One call may take only part of the bytes, so the loop drops what was accepted and offers
        // the rest: of 10 bytes with 4 taken, the next round writes 6. A call interrupted by a
        // signal is simply repeated.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return platform::os_error_text(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
            written_ += static_cast<std::uint64_t>(n);
        }
        return std::nullopt;
    }
    void close() {
        // The member becomes -1 before the close, so the destructor does not close the descriptor
        // again when a failed close throws. Some file systems report a write error only at close,
        // which is why the result is checked.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) os_failure();
    }
    std::uint64_t written() const { return written_; }

private:
    int fd_;
    std::uint64_t written_ = 0;
};

// The explicit close is part of the write: leaving it to the destructor would lose its error.
void write_whole(const fs::path& path, std::string_view bytes) {
    OutFile out(path);
    if (auto err = out.write(bytes)) throw Failure(*err);
    out.close();
}

// A new folder under dicts named by the time; the next free number when another import took
// that millisecond, so two imports never share a folder.
std::pair<fs::path, std::int64_t> create_dict_folder(const fs::path& dicts, std::int64_t now) {
    // mkdir tests and creates in one step, so two imports cannot both win a number. If 5000 is
    // taken, 5001 is tried, and the number that succeeds is returned to serve as the creation time
    // too. An error other than an existing name ends the loop.
    for (std::int64_t n = now;; ++n) {
        const fs::path folder = dicts / std::to_string(n);
        if (::mkdir(folder.c_str(), 0755) == 0) return {folder, n};
        if (errno != EEXIST) os_failure();
    }
}

// Removes the half-made folder of a failed import (best effort), so failures leave nothing.
struct FolderGuard {
    fs::path folder;
    bool keep = false;
    ~FolderGuard() {
        if (keep || folder.empty()) return;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

std::string read_ifo_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw Failure("read .ifo");
    // The size is looked up first to give an oversized file its own message. If the lookup fails,
    // the read below decides, under the same limit.
    const auto size = fs::file_size(path, ec);
    if (!ec && size > k_max_ifo_bytes) throw Failure("the .ifo file is too large");
    auto text = util::read_file_bounded(path, k_max_ifo_bytes);
    if (!text || !util::is_valid_utf8(*text)) throw Failure("read .ifo");
    return *text;
}

}  // namespace

fs::path dicts_folder(const core::Core& core) { return core.folders().data / "dicts"; }

namespace {

// The source files, read and checked before anything is written.
struct Source {
    std::string ifo_text, name;
    std::string idx;
    std::filesystem::path dict_path;
    std::uint32_t offset_bits = 32;
    std::size_t count = 0;
    std::uint64_t farthest = 0;  // where the last record of the definitions ends
};

// Collects what the import needs without touching the dicts folder, so a refusal here has nothing
// to undo. The index is held in memory decompressed, while the definitions are only located and
// are streamed later.
Source read_source(const fs::path& ifo_path) {
    Source src;
    src.ifo_text = read_ifo_text(ifo_path);
    if (!src.ifo_text.starts_with("StarDict")) throw Failure("not a StarDict .ifo file");
    const IfoMap info = parse_ifo(src.ifo_text);
    const auto idx_path = find_dict_file(ifo_path, {".idx", ".idx.gz"});
    if (!idx_path) throw Failure("missing .idx file");
    const auto dict_path = find_dict_file(ifo_path, {".dict", ".dict.dz"});
    if (!dict_path) throw Failure("missing .dict file");
    src.dict_path = *dict_path;

    auto idx = read_maybe_gzip(*idx_path, k_max_idx_bytes, "the .idx file is too large");
    if (!idx) throw Failure(idx.error());
    src.idx = std::move(*idx);
    src.offset_bits = parse_offset_bits(info);
    // Every record must lie inside the definitions; the farthest end is checked once they are
    // decompressed.
    bool overflow = false;
    auto count = for_each_idx_record(src.idx, src.offset_bits, [&](const IdxRecord& r) {
        // A 64-bit offset plus the size can wrap around: an offset 4 below 2^64 with size 10 ends
        // at 6, which is smaller than the offset. The flag is raised here and turned into a
        // failure after the walk.
        const std::uint64_t end = r.offset + r.size;
        if (end < r.offset) overflow = true;
        // Records need not be stored in the order of their data. Ends of 10, 70 and 35 leave 70
        // here.
        src.farthest = std::max(src.farthest, end);
    });
    if (!count) throw Failure(count.error());
    if (*count == 0) throw Failure("empty dictionary");
    if (overflow) throw Failure("the .idx file points past the end of the .dict file");
    src.count = *count;

    // The bookname entry wins whenever it is present; the file's stem is only a fallback, and with
    // neither the name stays empty.
    if (auto it = info.find("bookname"); it != info.end()) src.name = it->second;
    else if (auto stem = dict_file_stem(ifo_path)) src.name = util::path_text(*stem);
    return src;
}

// The same text the system gives for a full disk, so the check made in advance reads like a write
// that failed.
std::string disk_full_text() { return platform::os_error_text(ENOSPC); }

// Writes the definitions as they are decompressed, up to the end of the farthest record: no
// lookup reads past it, so a stream that inflates far beyond its records takes no more disk
// than they do (the free space was checked against that). The rest is still inflated, up to
// the size cap, so that a damaged stream is refused by its checksum.
void write_definitions(const Source& src, const fs::path& folder, std::uint64_t cap) {
    OutFile out(folder / "dict.dict");
    auto err = decode_maybe_gzip(src.dict_path, cap, "the .dict file is too large",
                                 [&](std::string_view piece) -> std::optional<std::string> {
                                     // This cannot wrap below zero, because each write is cut to
                                     // what is left. With a farthest end of 100 and pieces of 64
                                     // bytes, the first is written whole, the second gives 36
                                     // bytes and later ones give none.
                                     const std::uint64_t left = src.farthest - out.written();
                                     if (left == 0) return std::nullopt;
                                     return out.write(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()))));
                                 });
    if (err) throw Failure(*err);
    // The stream ended before the farthest record did, so at least one record points at data that
    // does not exist.
    if (out.written() < src.farthest) throw Failure("the .idx file points past the end of the .dict file");
    out.close();
}

}  // namespace

ordered_json import_dictionary(core::Core& core, const fs::path& ifo_path, const ImportLimits& limits) {
    Source src = read_source(ifo_path);
    // The decompressed definitions must reach this far, so an index pointing past the cap is
    // refused without inflating anything.
    if (src.farthest > limits.dict_bytes) throw Failure("the .dict file is too large");

    const fs::path dicts = dicts_folder(core);
    std::error_code ec;
    fs::create_directories(dicts, ec);
    if (ec) throw Failure(platform::os_error_text(ec));
    // The definitions take at least what the index points into; refused before a byte is
    // written when the disk cannot hold that.
    const std::uint64_t free = limits.free_bytes ? *limits.free_bytes
                                                 : platform::available_disk_bytes(dicts).value_or(UINT64_MAX);
    // The three files written before the definitions: information, index and sorted index.
    const std::uint64_t small_files = src.ifo_text.size() + src.idx.size() + sorted_index_bytes(src.count);
    // Clamped at zero because the subtraction is unsigned: with 1000 bytes free and 1200 needed it
    // would otherwise wrap to a huge number. When the free space is unknown it counts as
    // unlimited, and a full disk then shows up as a write error.
    const std::uint64_t room = free > small_files ? free - small_files : 0;
    if (room < src.farthest) throw Failure(disk_full_text());

    auto [folder, created_at] = create_dict_folder(dicts, static_cast<std::int64_t>(util::now_ms()));
    // From here until keep is set, every exception removes the new folder with all that is in it.
    FolderGuard guard{folder};
    write_whole(folder / "dict.ifo", src.ifo_text);
    write_whole(folder / "dict.idx", src.idx);
    // dict.idx must already be in its final state, because the sorted index records that file's
    // size and modification time. Writing it again afterwards would make the stamp stale.
    auto order = sort_idx_records(src.idx, src.offset_bits);
    if (!order) throw Failure(order.error());
    if (auto err = write_sorted_index(folder, src.idx, src.offset_bits, *order)) throw Failure(*err);
    // The order and the index bytes are given up before the definitions are inflated, to lower the
    // memory in use. The count and the farthest end were saved in src, so nothing below needs
    // them.
    order->clear();
    order->shrink_to_fit();
    src.idx.clear();
    src.idx.shrink_to_fit();
    write_definitions(src, folder, limits.dict_bytes);

    const std::string dir = util::path_text(folder);
    const auto word_count = static_cast<std::int64_t>(src.count);
    // The new id is read within the same database call as the insert. If the insert throws, the
    // guard still removes the folder.
    const std::int64_t id = core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO annot_dicts (name, dir, word_count, enabled, created_at) VALUES (?1, ?2, ?3, 1, ?4)")
            .bind_all(src.name, dir, word_count, created_at)
            .run();
        return db.last_insert_rowid();
    });
    guard.keep = true;
    return dict_info(id, src.name, word_count, true, created_at);
}

// Runs with the default limits: the built-in cap and the free space the file system reports.
app::CommandResult annot_dict_import(core::Core& core, const app::Args& args) {
    return import_dictionary(core, fs::path(args.text("ifoPath")));
}

app::CommandResult annot_dict_list(core::Core& core, const app::Args&) {
    return core.with_db([](core::Database& db) {
        ordered_json list = ordered_json::array();
        auto st = db.prepare("SELECT id, name, word_count, enabled, created_at FROM annot_dicts ORDER BY id");
        using core::ColumnType;
        static constexpr ColumnType k_types[] = {ColumnType::Integer, ColumnType::Text, ColumnType::Integer,
                                                 ColumnType::Integer, ColumnType::Integer};
        while (st.step()) {
            // A value of an unexpected type fails the whole list instead of being converted; a
            // NULL name, for example, is reported at index 1.
            for (int col = 0; col < 5; ++col)
                if (st.column_type(col) != k_types[col])
                    throw core::DbError(fmt::format("Invalid column type at index: {}", col));
            list.push_back(dict_info(st.int64(0), st.text(1), st.int64(2), st.int64(3) != 0, st.int64(4)));
        }
        return list;
    });
}

// An id without a row changes nothing and still returns null as a success. The files and the
// cached index are left alone.
app::CommandResult annot_dict_set_enabled(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    const bool enabled = args.boolean("enabled");
    core.with_db([&](core::Database& db) {
        db.prepare("UPDATE annot_dicts SET enabled = ?2 WHERE id = ?1").bind_all(id, enabled ? 1 : 0).run();
    });
    return nullptr;
}

app::CommandResult annot_dict_remove(core::Core& core, const app::Args& args) {
    const std::int64_t id = args.i64("id");
    const std::optional<std::string> dir = core.with_db([&](core::Database& db) {
        std::optional<std::string> found;
        auto st = db.prepare("SELECT dir FROM annot_dicts WHERE id = ?1");
        st.bind(1, id);
        if (st.step()) {
            // Thrown before the delete below, so a row whose dir is not text stays in the table.
            if (st.column_type(0) != core::ColumnType::Text) throw core::DbError("Invalid column type at index: 0");
            found = st.text(0);
        }
        db.prepare("DELETE FROM annot_dicts WHERE id = ?1").bind(1, id).run();
        return found;
    });
    // Done after the row is gone and whether or not a row was found.
    forget_dict_index(id);
    if (dir) {
        // Only a folder below dicts is ever deleted; a row pointing elsewhere loses just its row.
        if (util::path_is_below(dicts_folder(core), *dir)) {
            std::error_code ec;
            // Normalizing resolves dots in the stored text, so dicts/a/../7 becomes dicts/7. A
            // failed removal is ignored, as the row has already been deleted.
            fs::remove_all(fs::path(*dir).lexically_normal(), ec);
        }
    }
    return nullptr;
}

}  // namespace orvel::annotations::dict
