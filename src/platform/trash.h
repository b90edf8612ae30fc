#pragma once
#include <filesystem>
#include <optional>
#include <string>

// The desktop's trash (the freedesktop.org trash folders), where a moved file or folder can
// be restored from the file manager.
namespace orvel::platform {

// Moves a file or folder to the trash of its device: the home trash ($XDG_DATA_HOME/Trash)
// when it lies on the home trash's device, else its mount point's $topdir/.Trash/$uid (when
// .Trash is a real, sticky folder) or $topdir/.Trash-$uid. The .trashinfo is written first and
// exclusively, then the item is renamed into place; nothing is copied, so an item that cannot
// be renamed there stays where it is. Answers the error text on failure.
std::optional<std::string> move_to_trash(const std::filesystem::path& path);
// The same with a given home trash folder (tests).
std::optional<std::string> move_to_trash(const std::filesystem::path& path, const std::filesystem::path& home_trash);

// The home trash folder: $XDG_DATA_HOME/Trash, or ~/.local/share/Trash.
std::optional<std::filesystem::path> home_trash_folder();

// The trash folder of a mount point for a user, created when missing; nothing when neither
// $topdir/.Trash/$uid (with the sticky and no-link checks) nor $topdir/.Trash-$uid can be used.
std::optional<std::filesystem::path> topdir_trash_folder(const std::filesystem::path& topdir, unsigned uid);

}  // namespace orvel::platform
