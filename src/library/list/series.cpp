/*
 * Orders the books of a series and builds the series overview from the library's rows. The command
 * groups the rows by series and kind, puts each group of two or more in volume order and turns it
 * into one JSON entry. volume_order works on plain keys and answers positions; sort_by_volume maps
 * those back to row positions. Groups, keys and entries hold views into the rows' text, so
 * lib_series uses them only inside the callback that lends the rows.
 */
#include "library/list/series.h"
#include "library/commands.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "library/list/library_query.h"
#include "util/natural.h"

namespace orvel::library {

using nlohmann::ordered_json;

namespace {

// Cuts at the last slash or backslash, whichever comes later; a path with neither is returned
// whole.
std::string_view file_name(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The books of one series and kind, as positions of the list's rows.
struct Group {
    std::string_view series, kind;
    std::vector<std::uint32_t> rows;
};

struct Entry {
    ordered_json json;
    bool has_new;
    std::int64_t last_opened;
    std::string_view series;
};

// The overview of a group of two or more books, in volume order.
Entry series_entry(const core::BookRows& rows, const Group& g) {
    ordered_json o;
    o["series"] = std::string(g.series);
    o["kind"] = std::string(g.kind);
    o["author"] = nullptr;
    // The first known author in volume order stands for the series, so g.rows must be sorted
    // already; the cover and the next unread book below depend on that order too.
    for (const std::uint32_t i : g.rows)
        if (const auto& row = rows.row(i); !row.author.null()) {
            o["author"] = std::string(rows.text(row.author));
            break;
        }
    std::uint64_t finished = 0, fresh = 0;
    std::optional<std::int64_t> last;
    for (const std::uint32_t i : g.rows) {
        const auto& row = rows.row(i);
        finished += row.finished != 0;
        fresh += row.is_new;
        if (row.has_last_opened && (!last || row.last_opened > *last)) last = row.last_opened;
    }
    o["count"] = g.rows.size();
    o["finished"] = finished;
    o["newCount"] = fresh;
    o["coverId"] = std::string(rows.text(rows.row(g.rows.front()).id));
    o["nextUnread"] = nullptr;
    for (const std::uint32_t i : g.rows)
        if (rows.row(i).finished == 0) {
            o["nextUnread"] = rows.record(i);
            break;
        }
    o["lastOpened"] = last ? ordered_json(*last) : ordered_json(nullptr);
    // A series never opened reports null in the JSON but sorts as 0, after series with a later
    // opening time.
    return Entry{std::move(o), fresh > 0, last.value_or(0), g.series};
}

}  // namespace

std::vector<std::uint32_t> volume_order(std::span<const VolumeKey> books) {
    struct Entry {
        std::uint32_t index;
        std::string_view name;
    };
    std::vector<Entry> with, without;
    for (std::uint32_t i = 0; i < books.size(); ++i)
        (books[i].volume ? with : without).push_back({i, file_name(books[i].path)});
    auto by_name = [](const Entry& a, const Entry& b) { return util::natural_cmp(a.name, b.name) < 0; };
    std::stable_sort(without.begin(), without.end(), by_name);
    std::stable_sort(with.begin(), with.end(), [&](const Entry& a, const Entry& b) {
        double va = *books[a.index].volume, vb = *books[b.index].volume;
        if (va != vb) return va < vb;
        return by_name(a, b);
    });
    std::vector<std::uint32_t> out;
    out.reserve(books.size());
    std::size_t i = 0, j = 0;
    // Merge example: position 0 is b.cbz with volume 2, position 1 is c.cbz with volume 1,
    // position 2 is a.cbz without a volume. The sorted lists are c, b and a; a goes before c, then
    // c and b follow, giving 2, 1, 0.
    while (i < with.size() || j < without.size()) {
        bool take_with;
        if (i == with.size()) take_with = false;
        else if (j == without.size()) take_with = true;
        else {
            auto c = util::natural_cmp(with[i].name, without[j].name);
            // Equal names fall back to the input position, so the result does not depend on which
            // list a book is in.
            take_with = c < 0 || (c == 0 && with[i].index < without[j].index);
        }
        out.push_back((take_with ? with[i++] : without[j++]).index);
    }
    return out;
}

void sort_by_volume(const core::BookRows& rows, std::vector<std::uint32_t>& order) {
    std::vector<VolumeKey> keys;
    keys.reserve(order.size());
    for (const std::uint32_t i : order) {
        const auto& row = rows.row(i);
        keys.push_back({row.has_volume ? std::optional<double>(row.volume) : std::nullopt, rows.text(row.path)});
    }
    std::vector<std::uint32_t> sorted;
    sorted.reserve(order.size());
    // volume_order answers indexes into keys, not rows: with order {7, 4} and the answer {1, 0},
    // the result is {4, 7}.
    for (const std::uint32_t k : volume_order(keys)) sorted.push_back(order[k]);
    order = std::move(sorted);
}

app::CommandResult lib_series(core::Core& core, const app::Args&) {
    ordered_json out = ordered_json::array();
    use_library_rows(core, LibQuery{.sort = "title"}, [&](const core::BookRows& rows) {
        std::vector<Entry> entries;
        std::vector<Group> groups;
        // Keyed by kind too, so one series name used in two kinds gives two groups. The value is
        // an index into groups, which stays right when that vector grows; a pointer would not.
        std::map<std::pair<std::string_view, std::string_view>, std::size_t> index;
        for (const std::uint32_t i : rows.order()) {
            const auto& row = rows.row(i);
            if (row.series.null()) continue;
            const std::pair key{rows.text(row.series), rows.text(row.kind)};
            auto [pos, fresh] = index.emplace(key, groups.size());
            if (fresh) groups.push_back(Group{key.first, key.second, {}});
            groups[pos->second].rows.push_back(i);
        }
        for (auto& g : groups) {
            if (g.rows.size() < 2) continue;
            sort_by_volume(rows, g.rows);
            entries.push_back(series_entry(rows, g));
        }
        // Ordered while the names they point into are at hand.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            // Series with new books come first, then the latest opened, then natural name order.
            if (a.has_new != b.has_new) return a.has_new;
            if (a.last_opened != b.last_opened) return a.last_opened > b.last_opened;
            return util::natural_cmp(a.series, b.series) < 0;
        });
        // The JSON holds its own copies of the text, so it may outlive the rows.
        for (auto& e : entries) out.push_back(std::move(e.json));
    });
    return out;
}

}  // namespace orvel::library
