/*
 * Counts the visible books into one folder tree per library folder, working from their paths
 * alone. The command reads the library folders and book paths, then turns each book path once into
 * a comparison key. Each root picks its books by those keys, while folder names come from the
 * paths as stored. A flat tree linked by index collects the counts, then becomes nested nodes that
 * are sorted and written as JSON. Keys and paths are parallel lists, so both must keep the same
 * length and order.
 */
#include "library/list/folder_tree.h"
#include "library/commands.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "core/db.h"
#include "core/visibility.h"
#include "library/scan/scan.h"
#include "util/natural.h"
#include "util/unicode.h"

namespace orvel::library {

std::string normalize_path_key(std::string_view path) {
    std::string s(path);
    // Backslashes are replaced before trailing slashes are cut, so "D:\Lib\" and "d:/lib" both end
    // as "d:/lib".
    std::replace(s.begin(), s.end(), '\\', '/');
    s = util::to_lower_full(s);
    auto end = s.find_last_not_of('/');
    if (end == std::string::npos) return s;  // empty, or only slashes: unchanged
    s.resize(end + 1);
    return s;
}

// The two extra bytes are a slash and at least one character after it. For the folder "d:/lib",
// "d:/lib/a.cbz" passes, while "d:/library/a.cbz" fails because the byte after the prefix is "r".
// The size test also keeps the index in range.
bool key_in_folder(std::string_view k, std::string_view folder_key) {
    return k.size() >= folder_key.size() + 2 && k.starts_with(folder_key) && k[folder_key.size()] == '/';
}

bool path_in_folder(std::string_view book_path, std::string_view folder_key) {
    return key_in_folder(normalize_path_key(book_path), folder_key);
}

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

void sort_children(FolderNode& n) {
    // A stable sort leaves names that compare equal in the order their folders were first met.
    std::stable_sort(n.children.begin(), n.children.end(),
                     [](const FolderNode& a, const FolderNode& b) { return util::natural_cmp(a.name, b.name) < 0; });
    for (auto& c : n.children) sort_children(c);
}

bool is_char_boundary(std::string_view s, std::size_t pos) {
    // UTF-8 continuation bytes have the form 10xxxxxx, and cutting at one would split a character.
    // The end of the text counts as a boundary.
    return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// The non-empty names between separators.
std::vector<std::string_view> path_segments(std::string_view rest) {
    std::vector<std::string_view> segs;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && is_sep(rest[pos])) ++pos;
        std::size_t end = pos;
        while (end < rest.size() && !is_sep(rest[end])) ++end;
        if (end > pos) segs.push_back(rest.substr(pos, end - pos));
        pos = end;
    }
    return segs;
}

// A root's sub-folders while they are counted: nodes refer to their children by position, and
// become FolderNodes at the end, so that no vector of FolderNode moves under the builder.
class PendingTree {
public:
    // Node 0 stands for the root. Its own path, name and count stay unset, because root_tree fills
    // those in the final node.
    PendingTree(std::string base, char sep) : base_(std::move(base)), sep_(sep), nodes_(1) {}

    // Counts a book in every folder between the root and its file.
    void add(std::string_view path) {
        // The key test ran on lower-cased text, whose byte length can differ from the stored
        // path's, so the root's length is checked again on the path itself before cutting there.
        if (base_.size() > path.size() || !is_char_boundary(path, base_.size())) return;
        const std::vector<std::string_view> segs = path_segments(path.substr(base_.size()));
        // A single segment is a file directly in the root, with no sub-folder to count.
        if (segs.size() < 2) return;
        std::size_t cur = 0;
        std::string current = base_;
        // The last segment is the file name and is left out. With the root "D:/lib", the path
        // "D:/lib/a/b/x.cbz" adds one to "D:/lib/a" and one to "D:/lib/a/b".
        for (std::size_t s = 0; s + 1 < segs.size(); ++s) {
            current += sep_;
            current += segs[s];
            std::string seg(segs[s]);
            auto it = nodes_[cur].child_index.find(seg);
            std::size_t child;
            if (it == nodes_[cur].child_index.end()) {
                child = nodes_.size();
                // Adding a node may move all the others in memory, so the parent is reached again
                // by its index below.
                nodes_.push_back(Pending{current, seg, 0, {}, {}});
                nodes_[cur].child_index.emplace(seg, child);
                nodes_[cur].children.push_back(child);
            } else {
                child = it->second;
            }
            ++nodes_[child].count;
            cur = child;
        }
    }

    void materialise(FolderNode& root) { materialise(0, root); }

private:
    struct Pending {
        std::string path, name;
        std::uint64_t count = 0;
        // Finds a child by name while counting; the list after it keeps the children in first-met
        // order, which the map does not.
        std::unordered_map<std::string, std::size_t> child_index;
        std::vector<std::size_t> children;
    };

    void materialise(std::size_t idx, FolderNode& into) {
        into.children.reserve(nodes_[idx].children.size());
        for (std::size_t c : nodes_[idx].children) {
            // The strings are moved out of the pending node, so a tree can be materialised only
            // once.
            FolderNode n{std::move(nodes_[c].path), std::move(nodes_[c].name), nodes_[c].count, {}};
            materialise(c, n);
            into.children.push_back(std::move(n));
        }
    }

    std::string base_;
    char sep_;
    std::vector<Pending> nodes_;
};

FolderNode root_tree(const std::string& r, const std::vector<std::string>& keys,
                     const std::vector<std::string_view>& book_paths) {
    std::string root_key = normalize_path_key(r);
    char sep = r.find('\\') != std::string::npos ? '\\' : '/';
    std::string base = r;
    while (!base.empty() && is_sep(base.back())) base.pop_back();
    std::string name = base;
    // The root "D:/lib/" gives the base "D:/lib" and the name "lib"; a base without a separator,
    // such as "D:", is its own name.
    if (auto cut = base.find_last_of("/\\"); cut != std::string::npos && cut + 1 < base.size())
        name = base.substr(cut + 1);
    FolderNode root{r, name, 0, {}};
    PendingTree tree(base, sep);
    for (std::size_t i = 0; i < book_paths.size(); ++i) {
        if (!key_in_folder(keys[i], root_key)) continue;
        // This also counts books directly in the root, which add() passes over. A book below two
        // nested library folders counts in both trees.
        ++root.count;
        tree.add(book_paths[i]);
    }
    tree.materialise(root);
    sort_children(root);
    return root;
}

}  // namespace

std::vector<FolderNode> build_folder_tree(const std::vector<std::string>& roots,
                                          const std::vector<std::string_view>& book_paths) {
    std::vector<std::string> keys;
    keys.reserve(book_paths.size());
    for (const auto path : book_paths) keys.push_back(normalize_path_key(path));
    std::vector<FolderNode> out;
    out.reserve(roots.size());
    for (const std::string& r : roots) out.push_back(root_tree(r, keys, book_paths));
    return out;
}

FolderTreeInput read_folder_tree_input(core::Database& db) {
    FolderTreeInput in;
    in.roots = scan::list_folder_paths(db);
    auto st = db.prepare_cached(std::string("SELECT path FROM books WHERE ") + std::string(core::visible_books_filter()));
    while (st->step()) in.paths.push_back(st->text(0));
    return in;
}

std::vector<FolderNode> build_folder_tree(const FolderTreeInput& in) {
    // These views point into the input's strings, which must stay unchanged during the call; the
    // finished nodes own their texts.
    const std::vector<std::string_view> paths(in.paths.begin(), in.paths.end());
    return build_folder_tree(in.roots, paths);
}

nlohmann::ordered_json folder_node_json(const FolderNode& node) {
    nlohmann::ordered_json o;
    o["path"] = node.path;
    o["name"] = node.name;
    o["count"] = node.count;
    // Set even for a folder without children, so that a leaf is written with an empty array.
    o["children"] = nlohmann::ordered_json::array();
    for (const auto& c : node.children) o["children"].push_back(folder_node_json(c));
    return o;
}

app::CommandResult lib_folder_tree(core::Core& core, const app::Args&) {
    // Only the paths are read under the database mutex; the tree is built after it is released.
    const auto input = core.with_db([](core::Database& db) { return read_folder_tree_input(db); });
    const auto trees = build_folder_tree(input);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : trees) out.push_back(folder_node_json(t));
    return out;
}

}  // namespace orvel::library
