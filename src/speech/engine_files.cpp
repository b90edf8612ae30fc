/*
 * Finds a voice's model files by walking its folder to a limited depth and matching file names.
 * Voice ids starting with supertonic need only the folder that holds tts.json; other voices need
 * an .onnx model and tokens.txt, with the data directory optional.
 */
#include "speech/engine.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

// Visits entries at most `depth` levels below `folder`, depth first in the order the file
// system lists them, without following links; unreadable entries are skipped.
template <class Visit>
void walk(const fs::path& folder, int depth, Visit visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Depth counts from 0 in the folder itself: with a limit of 3, entries at depths 0 to 2
        // are visited and directories at 2 are not entered.
        if (it.depth() + 1 >= depth) it.disable_recursion_pending();
        if (!visit(*it)) return;
    }
}

}  // namespace

std::expected<ModelFiles, std::string> find_model_files(const fs::path& folder, std::string_view voice_id) {
    const std::string not_found = "model files not found";
    if (voice_id.starts_with("supertonic")) {
        std::optional<fs::path> dir;
        walk(folder, 3, [&](const fs::directory_entry& e) {
            if (e.path().filename() == "tts.json") dir = e.path().parent_path();
            return !dir;
        });
        if (!dir) return std::unexpected(not_found);
        return SupertonicFiles{*dir};
    }
    VitsFiles found;
    // The first .onnx is taken, and a later one replaces it only if its name has int8, so an int8
    // model beats a plain one in either listing order.
    bool model = false, tokens = false;
    walk(folder, 4, [&](const fs::directory_entry& e) {
        const std::string name = e.path().filename().string();
        if (name.size() <= 4) return true;
        std::error_code ec;
        if (name == "espeak-ng-data" && !found.data_dir && e.is_directory(ec) && !e.is_symlink(ec))
            found.data_dir = e.path();
        else if (name.ends_with(".onnx") && (!model || name.find("int8") != std::string::npos)) {
            found.model = e.path();
            model = true;
        } else if (name == "tokens.txt") {
            found.tokens = e.path();
            tokens = true;
        }
        return true;
    });
    if (!model || !tokens) return std::unexpected(not_found);
    return found;
}

}  // namespace orvel::speech
