/*
 * Answers a word lookup from dictionary files on disk. The command handler hands the word to
 * lookup_word, which reads the enabled rows from the database, derives candidate spellings and
 * takes each dictionary's index from a cache kept between lookups, loading it on a miss. The first
 * candidate an index contains decides which records are read from that dictionary's data file, and
 * split_record turns their bytes into the typed parts of the JSON answer. A dictionary without a
 * usable index or a matching form adds nothing, while a data file that cannot be opened throws and
 * ends the whole lookup.
 */
#include "annotations/dict/lookup.h"
#include "annotations/commands.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "annotations/dict/dict_index.h"
#include "annotations/dict/stardict.h"
#include "platform/platform.h"
#include "util/failure.h"
#include "util/unicode.h"

namespace orvel::annotations::dict {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t k_entries_per_dict = 5;

// Hyphen and apostrophe count as part of the word, so "'tis" keeps its first character while
// quotation marks and commas around a word go.
bool keeps_at_edge(char32_t c) { return util::is_alphanumeric(c) || c == U'-' || c == U'\''; }

// The word without white space and without punctuation at either end.
std::string trim_word(std::string_view word) {
    word = util::trim_ws(word);
    // Byte offset and code point of each character, so that the ends can be tested by character
    // and the cut still made on UTF-8 boundaries.
    std::vector<std::pair<std::size_t, char32_t>> chars;
    for (std::size_t pos = 0; pos < word.size();) {
        const std::size_t at = pos;
        // decode_utf8 moves pos past the character it reads; the loop has no other step forward.
        chars.emplace_back(at, util::decode_utf8(word, pos));
    }
    std::size_t first = 0, last = chars.size();
    while (first < last && !keeps_at_edge(chars[first].second)) ++first;
    while (last > first && !keeps_at_edge(chars[last - 1].second)) --last;
    // Nothing but punctuation or white space was selected, so the result is the empty string.
    if (first == last) return {};
    const std::size_t from = chars[first].first;
    // last is one past the final kept character, so the cut ends where the next character starts,
    // or at the end of the word when none was dropped there.
    const std::size_t to = last == chars.size() ? word.size() : chars[last].first;
    return std::string(word.substr(from, to - from));
}

// Keeps the first position of a form: the order of the list is the order in which lookup_word
// tries it. The linear search suits lists this short.
void add_unique(std::vector<std::string>& forms, std::string form) {
    if (std::ranges::find(forms, form) == forms.end()) forms.push_back(std::move(form));
}

struct SuffixRule {
    std::string_view suffix, replacement;
};

// Tested from top to bottom without stopping at a match, so one word can gain several forms and
// the earlier rule's form is tried first. "studies" gives "study", then "studi" and "studie"; the
// wrong guesses do no harm unless a dictionary lists them. "ed" and "ing" appear twice because the
// base word may have lost a final e, as in "baked" from "bake".
constexpr std::array<SuffixRule, 12> k_english_rules = {{{"ies", "y"},
                                                         {"ied", "y"},
                                                         {"ves", "f"},
                                                         {"es", ""},
                                                         {"s", ""},
                                                         {"ed", ""},
                                                         {"ed", "e"},
                                                         {"ing", ""},
                                                         {"ing", "e"},
                                                         {"ly", ""},
                                                         {"er", ""},
                                                         {"est", ""}}};

// Longer particles stand before the shorter ones they end with, so "집으로" yields "집" from "으로"
// before "집으" from "로".
constexpr std::array<std::string_view, 25> k_korean_particles = {
    "으로써", "으로서", "에게서", "으로", "에서", "에게", "까지", "부터", "처럼", "보다", "은", "는", "이",
    "가",     "을",     "를",     "에",   "의",   "로",   "와",   "과",   "도",   "만",   "야", "요"};

// Appends to forms, which already holds w. The possessive ending goes first and the rules then
// work on what is left, so "dogs's" can still reach "dog".
void english_forms(std::vector<std::string>& forms, const std::string& w) {
    std::string_view base = w;
    while (base.ends_with("'s")) base.remove_suffix(2);
    if (!base.empty() && base != w) add_unique(forms, std::string(base));
    for (const auto& rule : k_english_rules) {
        if (!base.ends_with(rule.suffix)) continue;
        const std::string_view stem = base.substr(0, base.size() - rule.suffix.size());
        // A stem of one letter or none is no useful guess: "is" would become "i" and "red" would
        // become "r".
        if (stem.size() <= 1) continue;
        add_unique(forms, std::string(stem) + std::string(rule.replacement));
        // Doubled final consonants: "stopp" -> "stop".
        if (stem.size() > 2 && stem[stem.size() - 1] == stem[stem.size() - 2])
            add_unique(forms, std::string(stem.substr(0, stem.size() - 1)));
    }
}

// Removes a single particle per form, never a chain of them. The strict size comparison keeps a
// word that is itself a particle from becoming an empty form. Sizes are in bytes, which works
// because a particle matches whole UTF-8 characters.
void korean_forms(std::vector<std::string>& forms, const std::string& w) {
    for (std::string_view particle : k_korean_particles)
        if (w.size() > particle.size() && std::string_view(w).ends_with(particle))
            add_unique(forms, w.substr(0, w.size() - particle.size()));
}

struct DictRow {
    std::int64_t id = 0;
    std::string name, dir;
};

// Copies the rows out, so the dictionary files are opened and read after the database callback has
// returned. Column types are checked before each row is read, and a row with an unexpected type
// throws instead of being converted.
std::vector<DictRow> enabled_dicts(core::Core& core) {
    return core.with_db([](core::Database& db) {
        std::vector<DictRow> rows;
        auto st = db.prepare("SELECT id, name, dir FROM annot_dicts WHERE enabled = 1 ORDER BY id");
        while (st.step()) {
            if (st.column_type(0) != core::ColumnType::Integer) throw core::DbError("Invalid column type at index: 0");
            for (int col : {1, 2})
                if (st.column_type(col) != core::ColumnType::Text)
                    throw core::DbError(fmt::format("Invalid column type at index: {}", col));
            rows.push_back({st.int64(0), st.text(1), st.text(2)});
        }
        return rows;
    });
}

// Returns null when the index cannot be loaded. Two callers that miss the cache together may both
// build the index, and each goes on with the one it built.
std::shared_ptr<const DictIndex> index_for(const DictRow& row) {
    if (auto hit = cached_dict_index(row.id)) return hit;
    // Built with no lock held; a dictionary that cannot be read is skipped and tried again later.
    auto built = load_dict_index(row.dir);
    if (!built) return nullptr;
    store_dict_index(row.id, *built);
    return *built;
}

// Owns one file descriptor for the length of a lookup in one dictionary. Copying is disabled
// because two owners would close the same descriptor twice.
class DataFile {
public:
    explicit DataFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw Failure(platform::os_error_text(errno));
        struct stat sb{};
        if (::fstat(fd_, &sb) != 0) throw Failure(platform::os_error_text(errno));
        // Taken once at opening; lookup_word compares record ranges with it before any memory is
        // set aside for them.
        length_ = static_cast<std::uint64_t>(sb.st_size);
    }
    ~DataFile() { ::close(fd_); }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    std::uint64_t length() const { return length_; }

    // The record's bytes, or nothing when it cannot be read whole.
    std::optional<std::string> read(std::uint64_t offset, std::uint32_t size) {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw Failure(platform::os_error_text(errno));
        std::string out(size, '\0');
        std::size_t got = 0;
        // A single read may return fewer bytes than asked for, so it repeats until the record is
        // whole. An interrupted call is retried; end of file or any other error gives no record.
        while (got < size) {
            const ssize_t n = ::read(fd_, out.data() + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return out;
    }

private:
    int fd_;
    std::uint64_t length_ = 0;
};

}  // namespace

// The cleaned word comes first, so an exact headword wins over a guessed base form. One character
// outside ASCII letters, hyphen and apostrophe, even a digit as in "mp3", sends the word to the
// Korean rules. An empty word passes the ASCII test and leaves a list holding just the empty
// string.
std::vector<std::string> lookup_candidates(std::string_view word) {
    const std::string w = util::to_lower_full(trim_word(word));
    std::vector<std::string> forms{w};
    const bool ascii_word = std::ranges::all_of(w, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '\'';
    });
    if (ascii_word) english_forms(forms, w);
    else korean_forms(forms, w);
    return forms;
}

ordered_json lookup_word(core::Core& core, std::string_view word) {
    const std::vector<DictRow> rows = enabled_dicts(core);
    const std::vector<std::string> forms = lookup_candidates(word);
    ordered_json out = ordered_json::array();
    for (const DictRow& row : rows) {
        const std::shared_ptr<const DictIndex> index = index_for(row);
        if (!index || index->empty()) continue;
        // Each dictionary settles on its own form, so one may answer for "running" and another for
        // "run". Later forms are not looked up in a dictionary once one has matched.
        auto form = std::ranges::find_if(forms, [&](const std::string& f) { return index->contains(f); });
        if (form == forms.end()) continue;
        DataFile data(index->data_path);
        const auto entries = index->find(*form);
        // The cap counts index entries, not results: a record skipped below still uses up one of
        // the places.
        for (std::size_t i = 0; i < entries.size() && i < k_entries_per_dict; ++i) {
            const auto& e = entries[i];
            const std::uint64_t end = e.offset + e.size;
            // The first test catches unsigned wrap-around: an offset 10 below 2^64 with size 20
            // gives an end of 10, which would otherwise seem to lie inside the file.
            if (end < e.offset || end > data.length()) continue;
            // A record larger than any real definition is refused rather than read into memory.
            if (e.size > k_max_record_bytes) continue;
            auto record = data.read(e.offset, e.size);
            if (!record) continue;
            auto parts = split_record(*record, index->same_type_sequence);
            if (parts.empty()) continue;
            ordered_json entry;
            entry["dict"] = row.name;
            // The headword as the index spells it, which can differ from the form that was
            // searched for.
            entry["word"] = std::string(e.word);
            entry["parts"] = ordered_json::array();
            for (auto& p : parts) {
                ordered_json part;
                part["kind"] = std::move(p.kind);
                part["body"] = std::move(p.body);
                entry["parts"].push_back(std::move(part));
            }
            out.push_back(std::move(entry));
        }
    }
    return out;
}

app::CommandResult annot_dict_lookup(core::Core& core, const app::Args& args) {
    return lookup_word(core, args.text("word"));
}

}  // namespace orvel::annotations::dict
