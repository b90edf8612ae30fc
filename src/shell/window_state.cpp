/*
 * Loads and saves window entries in one JSON object keyed by label. Both directions go through
 * read_all, which turns every unusable file into null: loading then reports nothing, while saving
 * starts from an empty object. Loaded numbers are range-checked before use, and a save becomes
 * visible only at the final rename.
 */
#include "shell/window_state.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/data_dirs.h"
#include "app/log.h"
#include "config/shell_settings.h"
#include "platform/platform.h"

namespace orvel::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t k_max_file = 64 * 1024;
constexpr double k_max_side = 100000;
constexpr double k_max_coordinate = 1000000;

// The size is checked before reading, so a file over 65536 bytes is never loaded into memory.
// Content that is not a JSON object also comes back as null.
nlohmann::json read_all(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size > k_max_file) return nullptr;
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = app::parse_json_bounded(ss.str());
    return j.is_object() ? j : nlohmann::json(nullptr);
}

// Both bounds are inclusive. The type test comes first because get<double> throws on a non-number,
// and the finite test is needed because NaN would pass both comparisons.
std::optional<double> number_in(const nlohmann::json& o, const char* key, double lo, double hi) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v) || v < lo || v > hi) return std::nullopt;
    return v;
}

}  // namespace

fs::path window_state_file() { return app::window_state_folder() / std::string(config::k_window_state_file); }

std::optional<WindowState> load_window_state(const fs::path& file, std::string_view label) {
    nlohmann::json all = read_all(file);
    if (!all.is_object()) return std::nullopt;
    auto it = all.find(std::string(label));
    if (it == all.end() || !it->is_object()) return std::nullopt;
    const auto& o = *it;
    auto w = number_in(o, "width", 1, k_max_side);
    auto h = number_in(o, "height", 1, k_max_side);
    // Width and height are required; without both, the entry is unusable.
    if (!w || !h) return std::nullopt;
    WindowState s;
    s.width = *w;
    s.height = *h;
    s.x = number_in(o, "x", -k_max_coordinate, k_max_coordinate);
    s.y = number_in(o, "y", -k_max_coordinate, k_max_coordinate);
    // A position counts only as a pair: a valid x with a missing or out-of-range y drops both,
    // while the size is still restored.
    if (!s.x || !s.y) s.x = s.y = std::nullopt;
    if (auto m = o.find("maximized"); m != o.end() && m->is_boolean()) s.maximized = m->get<bool>();
    return s;
}

bool save_window_state(const fs::path& file, std::string_view label, const WindowState& state) {
    // Read again on each save so that other labels survive. Entries in a file that read_all
    // refuses are not carried over.
    nlohmann::json all = read_all(file);
    if (!all.is_object()) all = nlohmann::json::object();
    nlohmann::ordered_json entry;
    entry["width"] = state.width;
    entry["height"] = state.height;
    if (state.x && state.y) {
        entry["x"] = *state.x;
        entry["y"] = *state.y;
    }
    entry["maximized"] = state.maximized;
    all[std::string(label)] = nlohmann::json::parse(entry.dump());

    std::error_code ec;
    // The error is not examined here: if the folder is missing, opening the temporary file fails
    // and is reported below.
    fs::create_directories(file.parent_path(), ec);
    // Staying in the same folder keeps the rename within one file system.
    fs::path tmp = file;
    tmp += ".tmp";
    {
        // The enclosing block closes the stream before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            app::log_warn("could not save the window state: " + tmp.string());
            return false;
        }
        out << all.dump(2);
        // Pushes buffered data out so that a write error, such as a full disk, shows in the stream
        // state tested next.
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            app::log_warn("could not save the window state: " + tmp.string());
            return false;
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        // Log before removing the temporary file, because fs::remove overwrites ec.
        app::log_warn("could not save the window state: " + platform::os_error_text(ec));
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace orvel::shell
