#include "config/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/data_dirs.h"
#include "app/panic.h"

namespace orvel::config {

AppContext make_app_context(shell::FrontEndAssets assets) {
    AppContext ctx;
    ctx.product_name = app::k_product_name;
    ctx.version = app::k_version;
    ctx.identifier = app::k_app_identifier;
    ctx.assets = assets;
    return ctx;
}

namespace {
struct ThreadJob {
    shell::FrontEndAssets assets;
    std::optional<AppContext> result;
};
}  // namespace

AppContext build_app_context_on_thread(shell::FrontEndAssets assets) {
    ThreadJob job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t th;
    int rc = pthread_create(
        &th, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<ThreadJob*>(p);
            try {
                j->result = make_app_context(j->assets);
            } catch (...) {
                app::log_current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) app::panic("unable to create thread with 8MiB stack");
    pthread_join(th, nullptr);
    if (!job.result) {
        std::fputs("the generated application context panicked while it was created\n", stderr);
        std::exit(101);
    }
    return std::move(*job.result);
}

}  // namespace orvel::config
