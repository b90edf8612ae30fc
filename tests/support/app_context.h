#pragma once
// The application context over the interface built into the program, made once for the tests.
#include <memory>

#include "config/app_context.h"
#include "shell/assets.h"

namespace orvel::test {

inline std::shared_ptr<const config::AppContext> embedded_app_context() {
    static auto ctx = std::make_shared<const config::AppContext>(config::make_app_context(shell::embedded_assets()));
    return ctx;
}

}  // namespace orvel::test
