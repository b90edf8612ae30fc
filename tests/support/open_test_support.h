/*
 * Helpers for tests that drive the app through its command dispatcher against a core::Core. Rows
 * go straight into the books table, commands then run through app::call_command, and the two call
 * helpers turn an unexpected outcome into a GoogleTest failure without stopping the test.
 * EventCounter listens beside them through the app's event sinks, from its construction to its
 * destruction.
 */
#pragma once
// Small library fixtures for the reading-command tests.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/events.h"
#include "core/core.h"

namespace orvel::test {

struct BookRow {
    std::string id;
    std::string path;
    std::string format = "epub";
    std::string kind = "text";
    std::optional<std::string> series;
    std::optional<double> volume;
};

inline void insert_book(core::Core& core, const BookRow& b) {
    core.with_db([&](core::Database& db) {
        // ?1 is bound once and used twice, so the title equals the id. An empty series or volume
        // leaves its optional without a value.
        db.prepare("INSERT INTO books (id, path, title, series, volume, format, kind, size, added_at) "
                   "VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6, 1, 1)")
            .bind_all(b.id, b.path, b.series, b.volume, b.format, b.kind)
            .run();
    });
}

// Runs a command that must succeed.
inline nlohmann::ordered_json call_ok(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = app::call_command(core, name, args);
    if (!r) ADD_FAILURE() << name << " failed: " << r.error();
    // ADD_FAILURE does not end the test, so a failed command still answers, with a null JSON
    // value.
    return r ? *r : nlohmann::ordered_json();
}

// Runs a command that must fail; answers its error text.
inline std::string call_err(core::Core& core, std::string_view name, const nlohmann::json& args) {
    auto r = app::call_command(core, name, args);
    if (r) ADD_FAILURE() << name << " succeeded: " << r->dump();
    return r ? std::string() : r.error();
}

// Counts the events of one name while alive.
class EventCounter {
public:
    explicit EventCounter(std::string name) : name_(std::move(name)) {
        // The sink holds this, so the destructor has to remove it before the members go.
        id_ = app::add_event_sink([this](const std::string& n, const std::string&) {
            if (n == name_) ++count_;
        });
    }
    ~EventCounter() { app::remove_event_sink(id_); }
    int count() const { return count_; }

private:
    std::string name_;
    int id_ = 0;
    std::atomic<int> count_{0};
};

}  // namespace orvel::test
