#include "library/list/series.h"
#include "library/commands.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "library/list/books_list.h"
#include "core/core.h"
#include "library/list/extras.h"
#include "util/natural.h"

namespace orvel::library {

using nlohmann::ordered_json;

namespace {

std::string_view file_name(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

void sort_by_volume(std::vector<core::BookListItem>& items) {
    struct Entry {
        core::BookListItem* item;
        std::size_t index;
        std::string_view name;
    };
    std::vector<Entry> with, without;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Entry e{&items[i], i, file_name(items[i].book.path)};
        (items[i].book.volume ? with : without).push_back(e);
    }
    auto by_name = [](const Entry& a, const Entry& b) { return util::natural_cmp(a.name, b.name) < 0; };
    std::stable_sort(without.begin(), without.end(), by_name);
    std::stable_sort(with.begin(), with.end(), [&](const Entry& a, const Entry& b) {
        double va = *a.item->book.volume, vb = *b.item->book.volume;
        if (va != vb) return va < vb;
        return by_name(a, b);
    });
    std::vector<core::BookListItem> out;
    out.reserve(items.size());
    std::size_t i = 0, j = 0;
    while (i < with.size() || j < without.size()) {
        bool take_with;
        if (i == with.size()) take_with = false;
        else if (j == without.size()) take_with = true;
        else {
            auto c = util::natural_cmp(with[i].name, without[j].name);
            take_with = c < 0 || (c == 0 && with[i].index < without[j].index);
        }
        out.push_back(std::move(*(take_with ? with[i++] : without[j++]).item));
    }
    items = std::move(out);
}

app::CommandResult lib_series(core::Core& core, const app::Args&) {
    return core.with_db([](core::Database& db) {
        auto rows = library::build_book_list_query(db, "", "all", "title", "");
        auto items = attach_book_extras(db, std::move(rows));

        struct Group {
            std::string series, kind;
            std::vector<core::BookListItem> items;
        };
        std::vector<Group> groups;
        std::map<std::pair<std::string, std::string>, std::size_t> index;
        for (auto& it : items) {
            if (!it.book.series) continue;
            auto key = std::make_pair(*it.book.series, it.book.kind);
            auto [pos, fresh] = index.emplace(key, groups.size());
            if (fresh) groups.push_back(Group{key.first, key.second, {}});
            groups[pos->second].items.push_back(std::move(it));
        }

        struct Entry {
            ordered_json json;
            bool has_new;
            std::int64_t last_opened;
            std::string series;
        };
        std::vector<Entry> entries;
        for (auto& g : groups) {
            if (g.items.size() < 2) continue;
            sort_by_volume(g.items);
            ordered_json o;
            o["series"] = g.series;
            o["kind"] = g.kind;
            o["author"] = nullptr;
            for (const auto& it : g.items)
                if (it.book.author) {
                    o["author"] = *it.book.author;
                    break;
                }
            std::uint64_t finished = 0, fresh = 0;
            std::optional<std::int64_t> last;
            for (const auto& it : g.items) {
                finished += it.book.finished;
                fresh += it.is_new;
                if (it.book.last_opened && (!last || *it.book.last_opened > *last)) last = it.book.last_opened;
            }
            o["count"] = g.items.size();
            o["finished"] = finished;
            o["newCount"] = fresh;
            o["coverId"] = g.items.front().book.id;
            o["nextUnread"] = nullptr;
            for (const auto& it : g.items)
                if (!it.book.finished) {
                    o["nextUnread"] = core::serialize_book(it.book);
                    break;
                }
            o["lastOpened"] = last ? ordered_json(*last) : ordered_json(nullptr);
            entries.push_back(Entry{std::move(o), fresh > 0, last.value_or(0), g.series});
        }
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.has_new != b.has_new) return a.has_new;
            if (a.last_opened != b.last_opened) return a.last_opened > b.last_opened;
            return util::natural_cmp(a.series, b.series) < 0;
        });
        ordered_json out = ordered_json::array();
        for (auto& e : entries) out.push_back(std::move(e.json));
        return out;
    });
}

}  // namespace orvel::library
