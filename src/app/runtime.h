#pragma once
#include <functional>

namespace orvel::app {

// The blocking pool: file, parsing and database work of commands and background jobs.
// Work items that throw are logged as panics; the pool goes on.
void spawn_blocking(std::function<void()> work);

// Waits for all queued work and stops the pool (at exit and in tests).
void shutdown_runtime();

}  // namespace orvel::app
