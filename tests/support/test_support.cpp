#include "test_support.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <random>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/schema.h"

extern char** environ;

namespace orvel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("orvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

nlohmann::json query_rows(core::Core& core, const std::string& sql) {
    return core.with_db([&](core::Database& db) {
        nlohmann::json out = nlohmann::json::array();
        auto st = db.prepare(sql);
        while (st.step()) {
            nlohmann::json row = nlohmann::json::array();
            for (int c = 0; c < st.column_count(); ++c) {
                switch (st.column_type(c)) {
                    case core::ColumnType::Null: row.push_back(nullptr); break;
                    case core::ColumnType::Integer: row.push_back(st.int64(c)); break;
                    case core::ColumnType::Real: row.push_back(st.real(c)); break;
                    case core::ColumnType::Text: row.push_back(st.text(c)); break;
                    case core::ColumnType::Blob: {
                        auto b = st.blob(c);
                        row.push_back("blob:" + std::string(b.begin(), b.end()));
                        break;
                    }
                }
            }
            out.push_back(std::move(row));
        }
        return out;
    });
}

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
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProcessResult r;
    if (posix_spawn(&pid, cmd.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

std::string make_picture(int width, int height, int bands, const char* suffix) {
    EXPECT_EQ(vips_init("orvel-tests"), 0);
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
    VipsImage* grey = nullptr;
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

}  // namespace orvel::test
