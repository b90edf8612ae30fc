/*
 * Renames book files on disk from a pattern and keeps the `books` rows, the `rename_journal` table
 * and a saved undo journal in step with them. The preview only renders names and reports
 * conflicts. Applying checks the disk again, commits each row together with a journal entry, moves
 * the file, and finally turns the batch into the undo journal. Undo walks that journal backwards.
 * Start-up settles the entries an interrupted batch left behind, and it has to run before a new
 * batch because it empties the whole table.
 */
#include "library/rename.h"
#include "library/commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "core/book.h"
#include "core/core.h"
#include "core/db.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::library {

namespace fs = std::filesystem;

namespace {

// Setting that holds the undo journal as a JSON array of id, from and to, in the order the renames
// ran. Apply, start-up, undo and the can-undo check share it, so a change of format has to reach
// all four.
constexpr const char* k_journal_key = "lib.renameUndo";
constexpr std::uint64_t k_max_width = 65535;

// "+"? digits, nothing else; none when it does not read as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_width(std::string_view w) {
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    // The whole text has to be consumed: "02x" stops at the x and gives no width, and a number
    // past 64 bits reports an error instead of wrapping.
    if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
    return v;
}

// Whole volumes print without a fraction and can be zero-filled: with width 3, 7 becomes "007" and
// 1234 stays as it is. Other values ignore the width and print in fixed notation, so 1.5 gives
// "1.5".
std::string volume_text(double volume, std::optional<std::uint64_t> width) {
    if (!std::isfinite(volume) || volume != std::trunc(volume)) {
        char buf[400];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, volume, std::chars_format::fixed);
        return ec == std::errc() ? std::string(buf, p) : std::string();
    }
    std::int64_t whole;
    // Casting a double outside the signed 64-bit range is undefined, so such volumes clamp to the
    // nearest limit. As a double the first constant rounds up to 2^63, hence the >= in the test.
    if (volume >= 9223372036854775807.0) whole = std::numeric_limits<std::int64_t>::max();
    else if (volume <= -9223372036854775808.0) whole = std::numeric_limits<std::int64_t>::min();
    else whole = static_cast<std::int64_t>(volume);
    std::string s = std::to_string(whole);
    if (width) {
        if (*width > k_max_width) throw Failure(fmt::format("the volume width {} is too large (at most 65535)", *width));
        if (s.size() < *width) s.insert(0, *width - s.size(), '0');
    }
    return s;
}

// Splits at the first colon, so "volume:02" is the name "volume" with width 2. An absent field or
// an unknown name gives an empty string, and clean_name later tidies what surrounds it.
std::string token_value(std::string_view token, const core::Book& book) {
    auto colon = token.find(':');
    std::string_view name = token.substr(0, colon);
    std::optional<std::uint64_t> width =
        colon == std::string_view::npos ? std::nullopt : parse_width(token.substr(colon + 1));
    if (name == "title") return book.title;
    if (name == "author") return book.author.value_or("");
    if (name == "series") return book.series.value_or("");
    if (name == "format") return book.format;
    if (name == "volume") return book.volume ? volume_text(*book.volume, width) : std::string();
    return {};
}

// Works in one left-to-right pass, so inserted text is not searched again. The text to find must
// not be empty, or the search would match at the same place for ever.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (auto hit = s.find(what); hit != std::string::npos; hit = s.find(what, at)) {
        out.append(s, at, hit - at);
        out += with;
        at = hit + what.size();
    }
    out.append(s, at);
    s = std::move(out);
}

// Removes what empty tokens leave behind: "[] - Dune ()" becomes " - Dune " and then "Dune". The
// double-space step repeats because one pass turns three spaces into two.
std::string clean_name(std::string s) {
    replace_all(s, "()", "");
    replace_all(s, "[]", "");
    while (s.find("  ") != std::string::npos) replace_all(s, "  ", " ");
    std::string_view v = util::trim_ws(s);
    while (!v.empty() && (v.front() == '-' || v.front() == '.' || v.front() == '_')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '-' || v.back() == '.' || v.back() == '_')) v.remove_suffix(1);
    return util::sanitize_file_name(util::trim_ws(v));
}

// The comparison key of a target: lower-cased, "\" as "/", empty components dropped.
std::string target_key(std::string_view path) {
    std::string lower = util::to_lower_full(path);
    std::string out;
    std::size_t i = 0;
    // A leading separator is handled apart, since the loop drops empty components and an absolute
    // path would otherwise share the key of a relative one. "/Foo\Bar//" becomes "/foo/bar".
    if (!lower.empty() && (lower[0] == '/' || lower[0] == '\\')) out += '/';
    while (i < lower.size()) {
        std::size_t j = i;
        while (j < lower.size() && lower[j] != '/' && lower[j] != '\\') ++j;
        if (j > i) {
            if (!out.empty() && out.back() != '/') out += '/';
            out.append(lower, i, j - i);
        }
        i = j + 1;
    }
    return out;
}

// Uses lstat, so a symbolic link whose target is gone still occupies its name. Every failure of
// the call reads as absent.
bool exists_at(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Device and inode agree for case variants on a disk that ignores case, and for hard links too. A
// failed lookup gives false.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A rename that never replaces what is at `to`; the errno of the failure, or 0.
int rename_no_replace(const std::string& from, const std::string& to) {
    // The kernel tests the target and renames in one step, so a file that appears after a caller's
    // own check is still not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    // Only these two errors lead to the fallback; any other, such as EEXIST for a taken target, is
    // the final answer.
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without the flag: a hard link is just as exclusive, for files.
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return errno;
    // Directories cannot be hard-linked, so a folder book keeps the error of the first call here.
    if (!S_ISREG(st.st_mode)) return err;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // For a moment the file has both names. If the old one cannot be removed, the new one is taken
    // away again; errno is saved first because that second call may overwrite it.
    if (::unlink(from.c_str()) != 0) {
        err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

// Moves the file; a change of letter case only on a disk that ignores case (both names are the
// same file) goes through a temporary name, since the system would otherwise see the target taken.
void move_file(const std::string& from, const std::string& to) {
    const bool case_only = util::to_lower_full(from) == util::to_lower_full(to);
    if (case_only && exists_at(to) && same_file(from, to)) {
        // Extends the old path, so the temporary name lies in the same directory and both steps
        // stay on one file system.
        const std::string tmp = from + ".orvel-rename-" + platform::random_hex(6);
        if (int err = rename_no_replace(from, tmp)) throw Failure(platform::os_error_text(err));
        if (int err = rename_no_replace(tmp, to)) {
            // Tries to put the file back under its old name; the error reported is still that of
            // the second step.
            rename_no_replace(tmp, from);
            throw Failure(platform::os_error_text(err));
        }
        return;
    }
    if (int err = rename_no_replace(from, to)) throw Failure(platform::os_error_text(err));
}

std::string replace_file_name(const std::string& path, const std::string& name) {
    return util::path_text(fs::path(path).parent_path() / name);
}

std::optional<core::Book> read_book(core::Core& core, const std::string& id) {
    return core.with_db([&](core::Database& db) { return core::select_book_by_id(db, id); });
}

// One rename: `from` is the old path and `to` the new one. Undo reads the pair the other way
// round.
struct UndoEntry {
    std::string id, from, to;
};

std::string journal_text(const std::vector<UndoEntry>& entries) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json o;
        o["id"] = e.id;
        // dump() throws on text that is not valid UTF-8, and a path may hold other bytes, so both
        // paths are converted first.
        o["from"] = util::to_valid_utf8(e.from);
        o["to"] = util::to_valid_utf8(e.to);
        j.push_back(std::move(o));
    }
    return j.dump();
}

// A rename in flight is journalled in `rename_journal`, in the same transaction that points the
// row at the new path and before the file moves, so that a process killed at any point leaves
// an entry that start-up settles (finish_interrupted_renames). The row is written first; the
// file follows.
struct Journalled {
    std::int64_t seq = 0;
    UndoEntry entry;
};

// Has to commit before move_file is called. The returned seq is what drop_journalled and
// store_journal later delete the entry by.
Journalled journal_rename(core::Core& core, UndoEntry entry) {
    return core.with_db([&](core::Database& db) {
        core::Transaction t(db);
        db.prepare("INSERT INTO rename_journal (book_id, from_path, to_path) VALUES (?1, ?2, ?3)")
            .bind_all(entry.id, entry.from, entry.to)
            .run();
        const std::int64_t seq = db.last_insert_rowid();
        db.prepare("UPDATE books SET path = ?1 WHERE id = ?2").bind_all(entry.to, entry.id).run();
        t.commit();
        return Journalled{seq, std::move(entry)};
    });
}

// The file did not move: the row points back at it and the entry goes. Should this fail too,
// the entry stays for start-up, which sees the file still at its old name.
void drop_journalled(core::Core& core, const Journalled& j) {
    try {
        core.with_db([&](core::Database& db) {
            // Both changes go in together: with the entry gone and the row still at the new path,
            // start-up would have nothing to correct it by.
            core::Transaction t(db);
            db.prepare("DELETE FROM rename_journal WHERE seq = ?1").bind_all(j.seq).run();
            db.prepare("UPDATE books SET path = ?1 WHERE id = ?2").bind_all(j.entry.from, j.entry.id).run();
            t.commit();
        });
    } catch (...) {
    }
}

// The batch becomes the undo journal and leaves the in-flight table, in one transaction.
void store_journal(core::Core& core, const std::vector<Journalled>& batch) {
    // The text holds this batch alone and is not merged with an earlier journal. Entries keep
    // batch order, which undo relies on.
    std::vector<UndoEntry> entries;
    entries.reserve(batch.size());
    for (const auto& j : batch) entries.push_back(j.entry);
    const std::string text = journal_text(entries);
    core.with_db([&](core::Database& db) {
        core::Transaction t(db);
        core::set_setting(db, k_journal_key, text);
        auto del = db.prepare("DELETE FROM rename_journal WHERE seq = ?1");
        for (const auto& j : batch) {
            del.bind_all(j.seq).run();
            del.reset();
        }
        t.commit();
    });
}

}  // namespace

// Copies literal text and replaces each {token} in a single pass, so braces inside a title are not
// expanded. For "{author} - {title}" without an author the text is " - Dune", which is cleaned to
// "Dune" before the extension is added.
std::string render_rename_pattern(std::string_view pattern, const core::Book& book) {
    std::string out;
    std::size_t at = 0;
    while (at < pattern.size()) {
        auto open = pattern.find('{', at);
        if (open == std::string_view::npos) {
            out.append(pattern.substr(at));
            break;
        }
        out.append(pattern.substr(at, open - at));
        auto close = pattern.find('}', open + 1);
        // A brace that is never closed stays in the name as literal text, along with all that
        // follows it.
        if (close == std::string_view::npos) {
            out.append(pattern.substr(open));
            break;
        }
        out += token_value(pattern.substr(open + 1, close - open - 1), book);
        at = close + 1;
    }
    std::string name = clean_name(std::move(out));
    // A dot in a folder's name does not start an extension. For files the extension comes after
    // the cleaning, so the stripping of trailing dots cannot touch it.
    if (book.format != "folder") {
        const std::string current = util::file_name_text(fs::path(book.path));
        const std::string_view ext = util::split_extension(current).second;
        if (!ext.empty()) {
            name += '.';
            name += ext;
        }
    }
    return name;
}

// The file goes first and the row second, the reverse of lib_rename_apply, so a failed move throws
// before the row is touched.
void rename_book_file(core::Core& core, std::string_view id, const std::string& old_path, const std::string& new_path) {
    core::evict_cached_book(core, id);
    move_file(old_path, new_path);
    try {
        core.with_db([&](core::Database& db) {
            db.prepare("UPDATE books SET path = ?1 WHERE id = ?2").bind_all(new_path, id).run();
        });
    } catch (...) {
        // The caller should get the original database error, so a failure to move back is kept
        // from replacing it.
        try {
            move_file(new_path, old_path);
        } catch (...) {
        }
        throw;
    }
}

// Changes neither files nor rows. Each known book gets one item with at most one conflict, tested
// in the order missing, same, duplicate, exists; unknown ids are left out. A Failure from the
// pattern ends the whole preview.
app::CommandResult lib_rename_preview(core::Core& core, const app::Args& args) {
    const auto ids = args.texts("bookIds");
    const std::string pattern = args.text("pattern");
    // Keys of the targets given out so far. If two books in one directory render to "Dune.epub"
    // and "dune.epub", the first claims the name and the second is a duplicate.
    std::set<std::string> claimed;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& id : ids) {
        auto book = read_book(core, id);
        if (!book) continue;
        const std::string from = util::file_name_text(fs::path(book->path));
        const std::string to = render_rename_pattern(pattern, *book);
        const std::string target = replace_file_name(book->path, to);
        nlohmann::ordered_json conflict = nullptr;
        std::error_code ec;
        // Errors land in `ec` instead of being thrown, so a file that cannot be examined counts as
        // missing too. Books that are missing or keep their name claim no target.
        if (!fs::exists(fs::status(book->path, ec)) || ec) conflict = "missing";
        else if (to == from) conflict = "same";
        else if (!claimed.insert(target_key(target)).second) conflict = "duplicate";
        else if (exists_at(target) && util::to_lower_full(to) != util::to_lower_full(from)) conflict = "exists";
        nlohmann::ordered_json item;
        item["id"] = book->id;
        item["from"] = util::to_valid_utf8(from);
        item["to"] = to;
        item["conflict"] = std::move(conflict);
        out.push_back(std::move(item));
    }
    return out;
}

// Reads and checks the whole list first, so a malformed item stops the command before a file
// moves. After that a rename that fails is listed and the rest go on.
app::CommandResult lib_rename_apply(core::Core& core, const app::Args& args) {
    const nlohmann::json& items = args.any("items");
    if (!items.is_array()) args.fail("items", "invalid type: " + app::describe_json_value(items) + ", expected a sequence");
    struct Item {
        std::string id, from, to;
    };
    std::vector<Item> wanted;
    for (const auto& it : items) {
        if (!it.is_object()) args.fail("items", "invalid type: " + app::describe_json_value(it) + ", expected struct RenameItem");
        Item item;
        const std::pair<const char*, std::string*> fields[] = {{"id", &item.id}, {"from", &item.from}, {"to", &item.to}};
        for (auto [key, field] : fields) {
            auto f = it.find(key);
            if (f == it.end()) args.fail("items", fmt::format("missing field `{}`", key));
            if (!f->is_string()) args.fail("items", "invalid type: " + app::describe_json_value(*f) + ", expected a string");
            *field = f->get<std::string>();
        }
        // The preview's conflict may be sent along, but only its type is checked; whether the
        // target is free is decided afresh below.
        if (auto c = it.find("conflict"); c != it.end() && !c->is_null() && !c->is_string())
            args.fail("items", "invalid type: " + app::describe_json_value(*c) + ", expected a string");
        wanted.push_back(std::move(item));
    }

    std::vector<Journalled> batch;
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const auto& item : wanted) {
        std::optional<core::Book> book;
        try {
            book = read_book(core, item.id);
        } catch (...) {
            // What was renamed stays undoable: the journal always matches the files.
            if (!batch.empty()) store_journal(core, batch);
            throw;
        }
        if (!book) continue;
        // The name comes from the caller, so it is sanitized here as well and joined to the
        // directory in the book's row. The caller's `from` only serves to name failures.
        const std::string target = replace_file_name(book->path, util::sanitize_file_name(item.to));
        if (fs::path(target) == fs::path(book->path)) continue;
        const bool case_only = util::to_lower_full(target) == util::to_lower_full(book->path);
        // A taken target is a failure unless it is this very file in other letter case, such as
        // "dune.epub" to "Dune.epub" on a disk that ignores case.
        if (exists_at(target) && !(case_only && same_file(target, book->path))) {
            failed.push_back(item.from);
            continue;
        }
        core::evict_cached_book(core, book->id);
        // Tells the catch how far the rename got: empty means the journal transaction failed and
        // nothing has to be taken back, set means the move failed and the row must return to the
        // old path.
        std::optional<Journalled> journalled;
        try {
            journalled = journal_rename(core, {book->id, book->path, target});
            move_file(book->path, target);
        } catch (...) {
            if (journalled) drop_journalled(core, *journalled);
            failed.push_back(item.from);
            continue;
        }
        batch.push_back(std::move(*journalled));
    }
    // When nothing was renamed, the undo journal of the previous batch stays in place.
    if (!batch.empty()) store_journal(core, batch);
    app::emit_library_changed();
    nlohmann::ordered_json out;
    out["renamed"] = batch.size();
    out["failed"] = std::move(failed);
    return out;
}

void finish_interrupted_renames(const std::shared_ptr<core::Core>& core) {
    core->with_db([](core::Database& db) {
        std::vector<UndoEntry> left;
        {
            auto st = db.prepare("SELECT book_id, from_path, to_path FROM rename_journal ORDER BY seq");
            while (st.step()) left.push_back({st.text(0), st.text(1), st.text(2)});
        }
        if (left.empty()) return;
        core::Transaction t(db);
        std::vector<UndoEntry> renamed;
        // The update's path condition leaves alone a row that no longer points at the new name.
        // Entries not turned back here go into the undo journal.
        for (auto& e : left) {
            // Killed between the journal and the move: the file never left its old name.
            if (!exists_at(e.to) && exists_at(e.from))
                db.prepare("UPDATE books SET path = ?1 WHERE id = ?2 AND path = ?3").bind_all(e.from, e.id, e.to).run();
            else renamed.push_back(std::move(e));
        }
        if (!renamed.empty()) core::set_setting(db, k_journal_key, journal_text(renamed));
        // Shares the transaction with the undo journal, so a kill at this point leaves the entries
        // for the next start-up.
        db.exec("DELETE FROM rename_journal");
        t.commit();
    });
}

app::CommandResult lib_rename_undo(core::Core& core, const app::Args&) {
    auto text = core.with_db([](core::Database& db) { return core::get_setting(db, k_journal_key); });
    std::vector<UndoEntry> entries;
    // With exceptions off, damaged text parses to a discarded value, which is no array, so it
    // means nothing to undo. An entry lacking one of its three strings is skipped alone.
    auto parsed = nlohmann::json::parse(text.value_or("[]"), nullptr, false);
    if (parsed.is_array()) {
        for (const auto& e : parsed) {
            if (!e.is_object()) continue;
            auto field = [&](const char* k) -> std::optional<std::string> {
                auto f = e.find(k);
                if (f == e.end() || !f->is_string()) return std::nullopt;
                return f->get<std::string>();
            };
            auto id = field("id"), from = field("from"), to = field("to");
            if (id && from && to) entries.push_back({*id, *from, *to});
        }
    }
    std::int64_t restored = 0;
    // The last rename goes back first, since it may have taken a name that an earlier one freed.
    // After B to C and then A to B, B has to return to A before C can return to B.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const bool case_only = util::to_lower_full(it->to) == util::to_lower_full(it->from);
        if (!exists_at(it->to)) continue;
        if (!case_only && exists_at(it->from)) continue;
        // On a disk that ignores case the old name is found because it is the same file, and that
        // must not block the undo.
        if (case_only && exists_at(it->from) && !same_file(it->from, it->to)) continue;
        try {
            rename_book_file(core, it->id, it->to, it->from);
            ++restored;
        } catch (...) {
        }
    }
    // Emptied however many entries were restored, so a second undo finds none.
    core.with_db([](core::Database& db) { core::set_setting(db, k_journal_key, "[]"); });
    app::emit_library_changed();
    return restored;
}

app::CommandResult lib_rename_can_undo(core::Core& core, const app::Args&) {
    auto text = core.with_db([](core::Database& db) { return core::get_setting(db, k_journal_key); });
    // An emptied journal is the two characters "[]", so longer text means there are entries.
    return text && text->size() > 2;
}

}  // namespace orvel::library
