#pragma once
// The `ai://stream` events sent while alive, by run id.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.h"

namespace orvel::test {

class StreamEvents {
public:
    StreamEvents() {
        id_ = app::add_event_sink([this](const std::string& name, const std::string& payload) {
            if (name != "ai://stream") return;
            std::lock_guard lock(mu_);
            events_.push_back(nlohmann::ordered_json::parse(payload));
            cv_.notify_all();
        });
    }
    ~StreamEvents() { app::remove_event_sink(id_); }
    StreamEvents(const StreamEvents&) = delete;
    StreamEvents& operator=(const StreamEvents&) = delete;

    std::vector<nlohmann::ordered_json> of(const std::string& run_id) const {
        std::lock_guard lock(mu_);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : events_)
            if (e["id"] == run_id) out.push_back(e);
        return out;
    }
    // The kinds of the run's events in order ("delta:text" for deltas).
    std::vector<std::string> kinds(const std::string& run_id) const {
        std::vector<std::string> out;
        for (const auto& e : of(run_id))
            out.push_back(e["kind"] == "delta" ? "delta:" + e["text"].get<std::string>() : e["kind"].get<std::string>());
        return out;
    }
    // Waits (a guard against hangs, not a measurement) for the run's final event.
    bool wait_final(const std::string& run_id, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (e["id"] == run_id && (e["kind"] == "done" || e["kind"] == "error")) return true;
            return false;
        });
    }
    // Waits for the run's first event of a kind.
    bool wait_kind(const std::string& run_id, const std::string& kind,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (e["id"] == run_id && e["kind"] == kind) return true;
            return false;
        });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<nlohmann::ordered_json> events_;
    int id_ = 0;
};

}  // namespace orvel::test
