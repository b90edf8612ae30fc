#include "library/list/folder_tree.h"
#include "library/commands.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "library/list/books_list.h"
#include "core/core.h"
#include "library/scan/scan.h"
#include "util/natural.h"
#include "util/unicode.h"

namespace orvel::library {

std::string normalize_path_key(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '\\', '/');
    s = util::to_lower_full(s);
    auto end = s.find_last_not_of('/');
    if (end == std::string::npos) return s;  // empty, or only slashes: unchanged
    s.resize(end + 1);
    return s;
}

bool key_in_folder(std::string_view k, std::string_view folder_key) {
    return k.size() >= folder_key.size() + 2 && k.starts_with(folder_key) && k[folder_key.size()] == '/';
}

bool path_in_folder(std::string_view book_path, std::string_view folder_key) {
    return key_in_folder(normalize_path_key(book_path), folder_key);
}

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }


void sort_children(FolderNode& n) {
    std::stable_sort(n.children.begin(), n.children.end(),
                     [](const FolderNode& a, const FolderNode& b) { return util::natural_cmp(a.name, b.name) < 0; });
    for (auto& c : n.children) sort_children(c);
}

bool is_char_boundary(std::string_view s, std::size_t pos) {
    return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

}  // namespace

std::vector<FolderNode> build_folder_tree(const std::vector<std::string>& roots, const std::vector<core::Book>& books) {
    std::vector<std::string> keys;
    keys.reserve(books.size());
    for (const auto& b : books) keys.push_back(normalize_path_key(b.path));

    std::vector<FolderNode> out;
    out.reserve(roots.size());
    for (const std::string& r : roots) {
        std::string root_key = normalize_path_key(r);
        char sep = r.find('\\') != std::string::npos ? '\\' : '/';
        std::string base = r;
        while (!base.empty() && is_sep(base.back())) base.pop_back();
        std::string name = base;
        if (auto cut = base.find_last_of("/\\"); cut != std::string::npos && cut + 1 < base.size())
            name = base.substr(cut + 1);

        FolderNode root{r, name, 0, {}};
        // Children are collected as pointers first and materialised at the end, so that the
        // vectors of FolderNode never move under the builder's pointers.
        struct Pending {
            std::string path, name;
            std::uint64_t count = 0;
            std::unordered_map<std::string, std::size_t> child_index;
            std::vector<std::size_t> children;
        };
        std::vector<Pending> nodes(1);

        for (std::size_t i = 0; i < books.size(); ++i) {
            if (!key_in_folder(keys[i], root_key)) continue;
            ++root.count;
            const std::string& path = books[i].path;
            if (base.size() > path.size() || !is_char_boundary(path, base.size())) continue;
            std::string_view rest = std::string_view(path).substr(base.size());
            std::vector<std::string_view> segs;
            std::size_t pos = 0;
            while (pos < rest.size()) {
                while (pos < rest.size() && is_sep(rest[pos])) ++pos;
                std::size_t end = pos;
                while (end < rest.size() && !is_sep(rest[end])) ++end;
                if (end > pos) segs.push_back(rest.substr(pos, end - pos));
                pos = end;
            }
            if (segs.size() < 2) continue;
            std::size_t cur = 0;
            std::string current = base;
            for (std::size_t s = 0; s + 1 < segs.size(); ++s) {
                current += sep;
                current += segs[s];
                std::string seg(segs[s]);
                auto it = nodes[cur].child_index.find(seg);
                std::size_t child;
                if (it == nodes[cur].child_index.end()) {
                    child = nodes.size();
                    nodes.push_back(Pending{current, seg, 0, {}, {}});
                    nodes[cur].child_index.emplace(seg, child);
                    nodes[cur].children.push_back(child);
                } else {
                    child = it->second;
                }
                ++nodes[child].count;
                cur = child;
            }
        }

        auto materialise = [&](auto& self, std::size_t idx, FolderNode& into) -> void {
            into.children.reserve(nodes[idx].children.size());
            for (std::size_t c : nodes[idx].children) {
                FolderNode n{std::move(nodes[c].path), std::move(nodes[c].name), nodes[c].count, {}};
                self(self, c, n);
                into.children.push_back(std::move(n));
            }
        };
        materialise(materialise, 0, root);
        sort_children(root);
        out.push_back(std::move(root));
    }
    return out;
}

std::vector<FolderNode> build_folder_tree(core::Database& db) {
    auto roots = scan::list_folder_paths(db);
    auto books = library::build_book_list_query(db, "", "all", "title", "");
    return build_folder_tree(roots, books);
}

nlohmann::ordered_json folder_node_json(const FolderNode& node) {
    nlohmann::ordered_json o;
    o["path"] = node.path;
    o["name"] = node.name;
    o["count"] = node.count;
    o["children"] = nlohmann::ordered_json::array();
    for (const auto& c : node.children) o["children"].push_back(folder_node_json(c));
    return o;
}

app::CommandResult lib_folder_tree(core::Core& core, const app::Args&) {
    auto trees = core.with_db([](core::Database& db) { return build_folder_tree(db); });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : trees) out.push_back(folder_node_json(t));
    return out;
}

}  // namespace orvel::library
