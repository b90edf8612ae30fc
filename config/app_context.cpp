/*
 * Builds the application context from fixed settings, the window icon and the capability tables,
 * and can do so on a separate thread with a large stack. The caller and that thread share one job
 * record on the caller's stack: the thread fills in either a result or an error text, and the
 * caller reads it after the join. A build that threw ends the process here, so callers receive a
 * finished context or do not get control back.
 */
#include "config/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "app/panic.h"
#include "platform/platform.h"

namespace orvel::config {

namespace {

// Set explicitly, because the default stack size of a thread differs between systems and user
// limits.
constexpr std::size_t k_context_stack = 8u * 1024 * 1024;
constexpr const char* k_panic_line = "the generated application context panicked while it was created";

// Lives on the stack of run_on_context_thread and is used by both threads without a lock. That
// holds because the caller does not touch it between creating the thread and joining it.
struct ThreadJob {
    const std::function<AppContext()>* build;
    std::optional<AppContext> result;
    std::string panic;
};

// An exception that left a thread's start function would terminate the process at once, so both
// handlers turn it into text for the waiting caller. An empty result is the sign of failure.
void* context_thread(void* p) {
    auto* job = static_cast<ThreadJob*>(p);
    platform::set_thread_name("app-context");
    try {
        job->result = (*job->build)();
    } catch (const std::exception& e) {
        app::log_current_exception();
        job->panic = e.what();
    } catch (...) {
        app::log_current_exception();
        job->panic = "unknown panic";
    }
    return nullptr;
}

}  // namespace

AppContext make_app_context(shell::FrontEndAssets assets) {
    AppContext ctx;
    ctx.config = make_shell_settings();
    ctx.assets = std::make_shared<const shell::FrontEndAssets>(assets);
    // The icon is optional: without it windows and the tray simply show none.
    if (auto icon = load_default_window_icon()) ctx.default_window_icon = std::move(*icon);
    // The product name and the version are optional fields that are dereferenced unchecked, so
    // make_shell_settings must set both.
    ctx.package_info.name = *ctx.config.product_name;
    auto version = parse_semver(*ctx.config.version);
    if (!version) app::panic(fmt::format("the version {} is not a semantic version", *ctx.config.version));
    ctx.package_info.version = std::move(*version);
    ctx.package_info.authors = "The Orvel Reader developers";
    ctx.package_info.description = "Orvel Reader - fast ebook & comic reader";
    ctx.package_info.package_name = "orvel-reader";
    ctx.permissions.catalogue = permission_catalogue();
    ctx.permissions.resolved = main_capability();
    ctx.permissions.own_command_permissions = false;
    return ctx;
}

AppContext run_on_context_thread(const std::function<AppContext()>& build) {
    ThreadJob job{&build, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack);
    pthread_t th;
    // The pthread calls return their error code and do not set errno, which is why rc itself is
    // turned into text.
    int rc = pthread_create(&th, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) app::panic(fmt::format("unable to create thread with 8MiB stack: {}", platform::os_error_text(rc)));
    if (int jr = pthread_join(th, nullptr); jr != 0)
        app::panic(fmt::format("waiting for the application context failed: {}", platform::os_error_text(jr)));
    if (!job.result) {
        std::fprintf(stderr, "%s\n", k_panic_line);
        std::fflush(stderr);
        platform::show_error_box(std::string(k_product_name), fmt::format("{}:\n{}", k_panic_line, job.panic));
        std::exit(101);
    }
    return std::move(*job.result);
}

AppContext build_app_context_on_thread(shell::FrontEndAssets assets) {
    // The lambda holds its own copy of the assets, and the join keeps the lambda alive for as long
    // as the thread uses it.
    return run_on_context_thread([assets] { return make_app_context(assets); });
}

}  // namespace orvel::config
