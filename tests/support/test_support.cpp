/*
 * Builds and undoes the surroundings of the tests: scratch folders, environment and locale
 * overrides, an in-memory core, sample pictures, compressed data and runs of the real program. The
 * scoped types take or save state in their constructor and give it back in their destructor, so
 * nested scopes must unwind in reverse order. Environment variables belong to the whole process,
 * so run_program passes on whatever a live ScopedEnv has set.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <zlib.h>

#include <algorithm>
#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/i18n.h"
#include "core/schema.h"
#include "util/vips_support.h"

extern char** environ;

namespace orvel::test {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
    std::random_device rd;
    // The process id keeps test processes running side by side apart; the random number separates
    // the folders of one process.
    path_ = parent / ("orvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken permissions off the folder, which would stop its entries being
    // removed. The error_code overloads matter because an exception leaving a destructor ends the
    // process.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so run_program still returns a result
    // when nothing was spawned.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order, so a test could not compare the list without this.
    std::ranges::sort(out);
    return out;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change, since setenv and unsetenv may invalidate the pointer from getenv.
    // A variable that was unset leaves old_ empty, and the destructor then unsets it again rather
    // than setting it to "".
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

LocaleScope::LocaleScope(std::optional<std::string> locale) : old_(app::current_locale()) {
    if (locale) app::set_current_locale(std::move(*locale));
}

LocaleScope::~LocaleScope() { app::set_current_locale(old_); }

// dir is declared before core, so it is destroyed after it, and the folders outlast this struct's
// hold on the core.
TestCore::TestCore() {
    core::Folders f{dir.path() / "data", dir.path() / "local", dir.path() / "local" / "covers",
                    dir.path() / "local" / "extract"};
    for (const auto& p : {f.data, f.local, f.covers, f.extract}) fs::create_directories(p);
    core = std::make_shared<core::Core>(f, core::open_library_db(":memory:"));
}

std::string program_path() {
    const char* p = std::getenv("ORVEL_READER_EXE");
    return p ? p : "";
}

ProcessResult run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    TempDir io;
    fs::path out = io / "out", err = io / "err";
    std::string cmd = program_path();
    std::vector<std::string> argv_s{cmd};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken once argv_s has its final size, because a later insertion could move the
    // strings. The same order holds for env_s and envp.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while
    // waitpid runs before anything is read.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProcessResult r;
    if (posix_spawn(&pid, cmd.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Follows the shell's convention for signals: an abort (signal 6) gives 134. A failed
        // spawn keeps the default of -1.
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

std::shared_ptr<formats::LoadedBook> placeholder_book() {
    auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares ownership of the int but yields a LoadedBook pointer: it is
    // non-null and differs between live placeholders, but must not be dereferenced.
    return std::shared_ptr<formats::LoadedBook>(owner, reinterpret_cast<formats::LoadedBook*>(owner.get()));
}

std::string make_picture(int width, int height, int bands, const char* suffix) {
    EXPECT_EQ(vips_init("orvel-tests"), 0);
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
    VipsImage* grey = nullptr;
    // Each band becomes 0 x 1.0 + 128 = 128, alpha included. "uchar" keeps 8-bit samples where the
    // operation would otherwise give floats.
    EXPECT_EQ(vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr), 0);
    g_object_unref(black);
    if (bands == 4) grey->Type = VIPS_INTERPRETATION_sRGB;
    void* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vips_image_write_to_buffer(grey, suffix, &buf, &len, nullptr), 0) << vips_error_buffer();
    g_object_unref(grey);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

PictureInfo picture_info(std::string_view bytes) {
    util::ensure_vips();
    VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!img) return {};
    const char* loader = nullptr;
    vips_image_get_string(img, "vips-loader", &loader);
    PictureInfo info{vips_image_get_width(img), vips_image_get_height(img), vips_image_get_bands(img),
                     loader ? loader : ""};
    g_object_unref(img);
    return info;
}

bool is_jpeg(std::string_view bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

std::string gzip(std::string_view data) {
    z_stream z{};
    // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip wrapper
    // instead of its own.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // compressBound reckons with the smaller zlib wrapper; the extra 64 bytes leave room for the
    // gzip header and trailer, so a single deflate call can finish.
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace orvel::test
