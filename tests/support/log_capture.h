#pragma once
// The log of the test process, installed once, and what it gains while a piece of code runs.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/log.h"
#include "support/test_support.h"

namespace orvel::test {

inline std::filesystem::path test_log_file() {
    static TempDir* dir = [] {
        auto* d = new TempDir;
        if (!app::installed_logger()) {
            auto l = std::make_unique<app::Logger>(d->path());
            l->open_log_file();
            app::install_logger(std::move(l));
        }
        return d;
    }();
    auto* l = app::installed_logger();
    return app::log_file_path(l ? l->folder() : dir->path(), 0);
}

template <class F>
std::string log_during(F&& fn) {
    const std::filesystem::path f = test_log_file();
    std::error_code ec;
    const auto before = std::filesystem::exists(f) ? std::filesystem::file_size(f, ec) : 0;
    fn();
    std::string all = read_file(f);
    return all.size() >= before ? all.substr(before) : all;
}

}  // namespace orvel::test
