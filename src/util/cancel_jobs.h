#pragma once
// A table of running background jobs by id, each with the cancel flag its worker reads. The
// lock is held for one lookup or change at a time, never across the jobs' work.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::util {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class CancelJobs {
public:
    // Adds the job; false (and nothing changes) when the id already has one.
    bool add(std::string_view id, CancelFlag flag) {
        std::lock_guard lock(mu_);
        return jobs_.emplace(std::string(id), std::move(flag)).second;
    }
    // Adds the job, replacing the id's earlier one.
    void set(std::string_view id, CancelFlag flag) {
        std::lock_guard lock(mu_);
        jobs_.insert_or_assign(std::string(id), std::move(flag));
    }
    // Removes the job; with a flag, only when the entry still holds that flag.
    void remove(std::string_view id, const CancelFlag& flag = nullptr) {
        std::lock_guard lock(mu_);
        auto it = jobs_.find(id);
        if (it != jobs_.end() && (!flag || it->second == flag)) jobs_.erase(it);
    }
    // Sets the job's flag; an id without a job is ignored.
    void cancel(std::string_view id) {
        std::lock_guard lock(mu_);
        if (auto it = jobs_.find(id); it != jobs_.end()) it->second->store(true);
    }
    bool contains(std::string_view id) {
        std::lock_guard lock(mu_);
        return jobs_.contains(id);
    }
    std::vector<std::string> ids() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        out.reserve(jobs_.size());
        for (const auto& [id, flag] : jobs_) out.push_back(id);
        return out;
    }

private:
    std::mutex mu_;
    std::map<std::string, CancelFlag, std::less<>> jobs_;
};

}  // namespace orvel::util
