#pragma once
// Cancellable HTTP: every transfer of the AI calls, feeds, web import and cloud voices runs on
// one libcurl multi loop on a thread of its own. A waiting call holds no thread of the blocking
// pool; a cancel wakes the loop and drops its transfer at once; shutdown aborts every transfer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/http.h"

namespace orvel::net {

// A cancel signal shared by a run and every call and wait it makes. Cancelling is idempotent
// and wakes whatever waits on the token.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Sleeps up to `d`; answers true when the token was (or became) cancelled meanwhile.
    bool wait_for(std::chrono::milliseconds d) const;

    // Runs `fn` once when the token is cancelled (at once, on this thread, when it already is);
    // the registration ends with the returned object, after which `fn` is never called. The
    // token must outlive it.
    class Subscription;
    [[nodiscard]] std::unique_ptr<Subscription> on_cancel(std::function<void()> fn) const;

private:
    struct Waiter {
        std::recursive_mutex mu;  // held while fn runs, so ending the registration waits for it
        std::function<void()> fn;
        bool ended = false;
    };
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    mutable std::vector<std::shared_ptr<Waiter>> waiters_;
    friend class Subscription;
};

class CancelToken::Subscription {
public:
    Subscription(const CancelToken& token, std::shared_ptr<Waiter> waiter)
        : token_(&token), waiter_(std::move(waiter)) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

private:
    const CancelToken* token_;
    std::shared_ptr<Waiter> waiter_;
};

// A transfer in flight on the loop.
class CallHandle {
public:
    virtual ~CallHandle() = default;
    // Drops the transfer: `done` is called with HttpError::Kind::Cancelled unless it has run.
    virtual void cancel() = 0;
};

using CallDone = std::function<void(std::expected<HttpResponse, HttpError>)>;

// Starts `request` with `client`'s settings on the loop. `done` runs exactly once, on the loop's
// thread, and so do the request's on_response and on_data: they must not block. After
// shutdown_executor, `done` runs at once on the calling thread with Kind::Cancelled.
std::shared_ptr<CallHandle> start_call(const HttpClient& client, HttpRequest request, CallDone done);

// Sends `request` on the loop and waits for it on the calling thread (a run's own thread, never
// the blocking pool, never the loop's own). A cancelled `cancel` ends the wait at once with Kind::Cancelled and drops
// the transfer.
std::expected<HttpResponse, HttpError> await_call(const HttpClient& client, HttpRequest request,
                                                  const CancelToken* cancel = nullptr);

// Aborts every transfer (each ends with Kind::Cancelled) and refuses new ones; the program calls
// it once, on its way out.
void shutdown_executor();

}  // namespace orvel::net
