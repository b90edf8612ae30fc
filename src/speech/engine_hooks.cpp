/*
 * Provides weak definitions of two engine functions, which the linker uses only when no ordinary
 * definition of the same function is linked in. The unload then does nothing, and the model check
 * searches the folder itself for the file names it needs.
 */
#include "speech/engine_hooks.h"

namespace orvel::speech {

namespace fs = std::filesystem;

namespace {

// Walks at most `depth` levels below `folder` without following links; `visit` answers
// false to stop.
template <class Visit>
void walk(const fs::path& folder, int depth, Visit visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // An entry past the limit is neither visited nor entered; with a limit of 3, that is depth
        // 3, counted from 0.
        if (it.depth() >= depth) {
            it.disable_recursion_pending();
            continue;
        }
        if (!visit(*it)) return;
    }
}

}  // namespace

[[gnu::weak]] void unload_voice_engine(std::string_view) {}

[[gnu::weak]] std::optional<std::string> check_voice_model_files(const fs::path& folder, std::string_view voice_id) {
    bool found = false;
    if (voice_id.starts_with("supertonic")) {
        walk(folder, 3, [&](const fs::directory_entry& e) {
            // Overwritten at each entry, but the walk stops at the first match, so a hit is not
            // lost.
            found = e.path().filename() == "tts.json";
            return !found;
        });
    } else {
        bool model = false, tokens = false;
        walk(folder, 4, [&](const fs::directory_entry& e) {
            const std::string name = e.path().filename().string();
            if (name.size() <= 4) return true;
            model = model || name.ends_with(".onnx");
            tokens = tokens || name == "tokens.txt";
            return true;
        });
        found = model && tokens;
    }
    if (!found) return std::string("model files not found");
    return std::nullopt;
}

}  // namespace orvel::speech
