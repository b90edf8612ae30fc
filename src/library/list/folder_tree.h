#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::core {
class Database;
}

namespace orvel::library {

// The comparison key of a path: "\" as "/", fully lower-cased, trailing "/" removed (unless
// nothing would be left). Two paths name the same folder exactly when their keys are equal.
std::string normalize_path_key(std::string_view path);

// Whether a book path lies below the folder whose key is given (not the folder itself).
bool path_in_folder(std::string_view book_path, std::string_view folder_key);
// The same test for a book path whose key is already computed.
bool key_in_folder(std::string_view book_key, std::string_view folder_key);

struct FolderNode {
    std::string path;
    std::string name;
    std::uint64_t count = 0;
    std::vector<FolderNode> children;
};

// What the trees are built from: the library folders and the paths of the visible books.
struct FolderTreeInput {
    std::vector<std::string> roots;
    std::vector<std::string> paths;
};
// Read under the database mutex; the trees are built from it after the mutex is released.
FolderTreeInput read_folder_tree_input(core::Database& db);
// One tree per library folder, from the visible books alone (no file-system access).
std::vector<FolderNode> build_folder_tree(const FolderTreeInput& in);
// The same from the library folders and the paths of the books, in any order.
std::vector<FolderNode> build_folder_tree(const std::vector<std::string>& roots,
                                          const std::vector<std::string_view>& book_paths);
nlohmann::ordered_json folder_node_json(const FolderNode& node);

}  // namespace orvel::library
