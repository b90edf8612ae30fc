/*
 * Finds books that look like duplicates in two passes over one list of visible books. The first
 * groups books by file size and then by fingerprint, taking stored fingerprints where there are
 * some and computing and storing the others. The second groups by normalised title and author, and
 * uses the ids collected by the first to leave out groups already covered there, so the order of
 * the passes matters. Both work with positions in the list, which are turned into row numbers only
 * when a row is read or written to the answer.
 */
#include "library/duplicates.h"
#include "library/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/book_rows.h"
#include "core/core.h"
#include "library/list/library_query.h"
#include "util/blake3.h"
#include "util/unicode.h"

namespace orvel::library {

namespace {

constexpr std::size_t k_window = 65536;
constexpr std::size_t k_title_key_min_chars = 2;

struct Fd {
    int fd;
    // Closes the file on every return path of the function that holds it; a failed open leaves -1,
    // which is skipped.
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Group {
    // Points to a string literal, "content" or "title", so nothing has to own it.
    const char* reason;
    std::vector<std::size_t> books;  // positions in the list
};

// Every stored fingerprint, read in one statement: a search of a large library reads them all.
std::unordered_map<std::string, std::string> stored_fingerprints(core::Core& core) {
    // If the read fails the map is empty, and the search goes on by computing the fingerprints it
    // needs.
    try {
        return core.with_db([&](core::Database& db) {
            std::unordered_map<std::string, std::string> out;
            auto st = db.prepare("SELECT id, partial_hash FROM books WHERE typeof(partial_hash) = 'text'");
            while (st.step()) out.emplace(st.text(0), st.text(1));
            return out;
        });
    } catch (...) {
        return {};
    }
}

void store_fingerprint(core::Core& core, const std::string& id, const std::string& hash) {
    try {
        core.with_db([&](core::Database& db) {
            auto st = db.prepare_cached("UPDATE books SET partial_hash = ?1 WHERE id = ?2");
            st->bind_all(hash, id).run();
        });
    } catch (...) {
        // The fingerprint serves this search all the same.
    }
}

}  // namespace

std::optional<std::string> partial_file_hash(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return std::nullopt;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> bytes(8 + 2 * k_window);
    // The length goes in front, lowest byte first, whatever the machine's byte order: 258 is
    // stored as 2, 1 and six zeros. Files of different length thus hash different input even where
    // the sampled bytes agree.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::size_t used = 8;
    ssize_t n = ::pread(f.fd, bytes.data() + used, k_window, 0);
    if (n < 0) return std::nullopt;
    used += static_cast<std::size_t>(n);
    if (length > 2 * k_window) {
        n = ::pread(f.fd, bytes.data() + used, k_window, static_cast<off_t>(length - k_window));
        if (n < 0) return std::nullopt;
        used += static_cast<std::size_t>(n);
    }
    auto digest = util::blake3(std::span<const std::uint8_t>(bytes.data(), used));
    return util::hex_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string normalize_title_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
            // Spaces and punctuation vanish, so "The Hobbit, Vol. 2" and "the hobbit vol 2" both
            // give "thehobbitvol2".
            if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z')) out += static_cast<char>(b);
            else if (b >= 'A' && b <= 'Z') out += static_cast<char>(b - 'A' + 'a');
            continue;
        }
        const std::size_t start = pos;
        const char32_t c = util::decode_utf8(text, pos);
        // Malformed bytes decode to the replacement character and are dropped like punctuation.
        if (c == util::k_replacement_char || !util::is_alphanumeric(c)) continue;
        out += util::to_lower_full(text.substr(start, pos - start));
    }
    return out;
}

namespace {

// The list's books by position: the visible books, newest first.
struct Listed {
    // A reference, so a Listed must not outlive the rows it was made from.
    const core::BookRows& rows;
    // Takes a list position and goes through order() to the row; a row number passed here would
    // pick the wrong book.
    const core::BookRows::Row& operator[](std::size_t j) const { return rows.row(rows.order()[j]); }
    std::size_t size() const { return rows.order().size(); }
    std::string_view text(core::BookRows::Span s) const { return rows.text(s); }
};

// Books of one size whose files share a fingerprint; their ids go to `in_content`.
std::vector<Group> content_groups(core::Core& core, const Listed& books, std::unordered_set<std::string>& in_content) {
    std::unordered_map<std::int64_t, std::vector<std::size_t>> by_size;
    for (std::size_t i = 0; i < books.size(); ++i) {
        // Image folders and books without a positive size have no file content to compare.
        if (books.text(books[i].format) == "folder" || books[i].size <= 0) continue;
        by_size[books[i].size].push_back(i);
    }
    std::vector<Group> groups;
    const auto stored = stored_fingerprints(core);
    for (const auto& [size, members] : by_size) {
        // A size that occurs once cannot have a copy, so that file is never opened. Sizes come in
        // no fixed order from the hash map; find_duplicates sorts the groups later.
        if (members.size() < 2) continue;
        std::unordered_map<std::string, std::vector<std::size_t>> by_hash;
        std::vector<std::string> order;  // fingerprints in first-seen order, so groups keep list order
        for (std::size_t i : members) {
            const std::string id(books.text(books[i].id));
            std::optional<std::string> hash;
            if (auto at = stored.find(id); at != stored.end()) hash = at->second;
            if (!hash) {
                hash = partial_file_hash(std::filesystem::path(books.text(books[i].path)));
                // An unreadable file drops out of this pass but can still be matched by title.
                if (!hash) continue;
                store_fingerprint(core, id, *hash);
            }
            auto& bucket = by_hash[*hash];
            // An empty bucket means the fingerprint was just met for the first time, so it enters
            // the order once.
            if (bucket.empty()) order.push_back(*hash);
            bucket.push_back(i);
        }
        for (const auto& h : order) {
            const auto& same = by_hash[h];
            if (same.size() < 2) continue;
            for (std::size_t i : same) in_content.emplace(books.text(books[i].id));
            groups.push_back(Group{"content", same});
        }
    }
    return groups;
}

// Books that share their title and author, unless they are all copies of one file.
std::vector<Group> title_groups(const Listed& books, const std::unordered_set<std::string>& in_content) {
    // Keyed by title key, a separator no key holds, and the author key; a missing author is
    // marked apart so that it never meets a named one.
    std::unordered_map<std::string, std::vector<std::size_t>> by_title;
    std::vector<std::string> title_order;
    for (std::size_t i = 0; i < books.size(); ++i) {
        std::string key = normalize_title_key(books.text(books[i].title));
        // Titles made of punctuation alone give an empty key and would all meet in one group; a
        // single character such as "7" says too little as well.
        if (util::char_count(key) < k_title_key_min_chars) continue;
        const bool has_author = !books[i].author.null();
        // "Dune" without an author gives "dune\x1e", with Herbert "dune\x1fherbert". An author
        // that is present but empty gives "dune\x1f", still apart from the missing one.
        key += has_author ? "\x1f" : "\x1e";
        if (has_author) key += normalize_title_key(books.text(books[i].author));
        auto& entry = by_title[key];
        if (entry.empty()) title_order.push_back(key);
        entry.push_back(i);
    }
    std::vector<Group> groups;
    for (const auto& key : title_order) {
        const auto& same = by_title[key];
        if (same.size() < 2) continue;
        // One member outside the content groups is enough to keep the group: with A and B as
        // copies and C a different file of the same title, all three are listed.
        const bool all_in_content = !in_content.empty() && std::all_of(same.begin(), same.end(), [&](std::size_t i) {
            return in_content.contains(std::string(books.text(books[i].id)));
        });
        if (all_in_content) continue;
        groups.push_back(Group{"title", same});
    }
    return groups;
}

}  // namespace

nlohmann::ordered_json find_duplicates(core::Core& core) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    use_library_rows(core, LibQuery{.sort = "added"}, [&](const core::BookRows& rows) {
        const Listed books{rows};
        std::unordered_set<std::string> in_content;
        std::vector<Group> groups = content_groups(core, books, in_content);
        // Must follow content_groups, which fills in_content.
        for (auto& g : title_groups(books, in_content)) groups.push_back(std::move(g));
        // The reasons are compared as text, which puts "content" before "title"; within a reason
        // the title of the group's first book decides, byte by byte. A group has at least two
        // books, so front() is valid.
        std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
            const std::string_view ra = a.reason, rb = b.reason;
            if (ra != rb) return ra < rb;
            return books.text(books[a.books.front()].title) < books.text(books[b.books.front()].title);
        });
        for (const auto& group : groups) {
            nlohmann::ordered_json g;
            g["reason"] = group.reason;
            g["books"] = nlohmann::ordered_json::array();
            // list_item takes a row number, hence the step through order().
            for (const std::size_t i : group.books) g["books"].push_back(rows.list_item(rows.order()[i]));
            out.push_back(std::move(g));
        }
    });
    return out;
}

app::CommandResult lib_find_duplicates(core::Core& core, const app::Args&) { return find_duplicates(core); }

}  // namespace orvel::library
