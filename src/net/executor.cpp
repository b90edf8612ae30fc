/*
 * Runs HTTP requests on one background thread that drives libcurl's multi interface through epoll.
 * start_call prepares a call and queues it; the loop thread adds it to curl, feeds curl the ready
 * sockets and timers, and completes the call with its response or error. Cancelling takes the same
 * road, through a second queue and a wake-up. await_call puts a blocking wait on top and ties it
 * to a CancelToken. After shutdown_executor, running and queued calls end as cancelled and later
 * ones are refused.
 */
#include "net/executor.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "app/panic.h"
#include "net/curl_transfer.h"
#include "platform/platform.h"

namespace orvel::net {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only the first call does anything. The list is taken out under mu_ but the functions run without
// it, so a function may use the token. Each runs under its own waiter's mutex, which lets a
// Subscription's destructor wait for it; a function must therefore not destroy its own
// subscription.
void CancelToken::cancel() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mu_);
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        waiters.swap(waiters_);
    }
    cv_.notify_all();
    for (const auto& w : waiters) {
        std::lock_guard lock(w->mu);
        if (!w->ended) {
            w->ended = true;
            w->fn();
        }
    }
}

// Returns true as soon as the token is cancelled and false when the time runs out first. The flag
// is set under the same mutex, so a cancel between the check and the wait is not missed.
bool CancelToken::wait_for(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return cancelled(); });
}

std::unique_ptr<CancelToken::Subscription> CancelToken::on_cancel(std::function<void()> fn) const {
    auto waiter = std::make_shared<Waiter>();
    waiter->fn = std::move(fn);
    {
        std::lock_guard lock(mu_);
        if (!cancelled()) {
            // A subscription being destroyed marks its waiter ended before it takes mu_ to remove
            // it; such leftovers are swept out here.
            std::erase_if(waiters_, [](const auto& w) {
                std::lock_guard wl(w->mu);
                return w->ended;
            });
            waiters_.push_back(waiter);
            return std::make_unique<Subscription>(*this, std::move(waiter));
        }
    }
    // Already cancelled: the function runs at once on the caller's thread, before this returns,
    // and the waiter never enters the list.
    waiter->ended = true;
    waiter->fn();
    return std::make_unique<Subscription>(*this, std::move(waiter));
}

// Once this returns, the function is neither running nor able to start. The two locks are taken
// one after the other, never nested, because on_cancel takes them in the opposite order. The token
// must outlive the subscription.
CancelToken::Subscription::~Subscription() {
    {
        std::lock_guard lock(waiter_->mu);
        waiter_->ended = true;
    }
    std::lock_guard lock(token_->mu_);
    std::erase(token_->waiters_, waiter_);
}

namespace {

struct Call;

// The one multi loop. Other threads only queue work for it and wake it; every curl call on a
// transfer, and every callback, happens on the loop's own thread. It waits on the transfers'
// sockets itself (epoll) and hands curl only the sockets that are ready, so that many quiet
// streams cost nothing while one of them talks.
class Loop {
public:
    static Loop& get() {
        // Never destroyed: a call may still be cancelled while the program exits.
        static Loop* loop = new Loop();
        return *loop;
    }

    // False once the loop is shut down; the call is then not queued.
    bool submit(std::shared_ptr<Call> call);
    void cancel(std::shared_ptr<Call> call);
    void shutdown();

private:
    Loop();
    void run();
    void take_queued();
    void add(const std::shared_ptr<Call>& call);
    void drop(const std::shared_ptr<Call>& call, std::expected<HttpResponse, HttpError> result);
    void read_finished();
    void expire_silent(Clock::time_point now);
    int wait_ms(Clock::time_point now);
    void wake();
    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*);
    static int on_timer(CURLM*, long timeout_ms, void* user);

    CURLM* multi_ = nullptr;
    int epoll_ = -1;
    int wake_fd_ = -1;
    std::optional<Clock::time_point> curl_deadline_;  // loop thread only
    std::mutex mu_;
    std::vector<std::shared_ptr<Call>> to_add_;
    std::vector<std::shared_ptr<Call>> to_cancel_;
    // Set by shutdown: no new calls are taken. stopped_ follows when the loop thread has left its
    // loop, and from then on cancels are ignored as well.
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
    // Loop thread only.
    std::unordered_map<CURL*, std::shared_ptr<Call>> active_;
};

// The transfer keeps a pointer to the request, so the request is declared first and destroyed
// last, and a Call stays at one address.
struct Call final : CallHandle, std::enable_shared_from_this<Call> {
    HttpRequest request;
    detail::Transfer transfer;
    CallDone done;
    std::optional<HttpError> refused;  // known before sending
    bool finished = false;             // the loop's, or the caller's when the loop is gone

    void cancel() override { Loop::get().cancel(shared_from_this()); }

    // Delivers the result at most once; a cancel that comes after the end finds finished set. The
    // callback is moved to a local, so what it captured is released on return even if the caller
    // keeps the handle.
    void complete(std::expected<HttpResponse, HttpError> result) {
        if (finished) return;
        finished = true;
        auto fn = std::move(done);
        done = nullptr;
        // A throwing callback fails its own call, never the loop.
        try {
            fn(std::move(result));
        } catch (...) {
            app::log_current_exception();
        }
    }
};

HttpError cancelled_error() { return HttpError{HttpError::Kind::Cancelled, "request cancelled"}; }

Loop::Loop() {
    multi_ = curl_multi_init();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!multi_ || epoll_ < 0 || wake_fd_ < 0) throw std::runtime_error("http executor");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Started last, because run() uses the descriptors and curl's callbacks straight away.
    thread_ = std::thread([this] {
        platform::set_thread_name("http-loop");
        run();
    });
}

bool Loop::submit(std::shared_ptr<Call> call) {
    {
        std::lock_guard lock(mu_);
        // Checked under the mutex that guards the queue: a call is either refused here or certain
        // to be seen by the loop or its final clean-up.
        if (stopping_) return false;
        to_add_.push_back(std::move(call));
    }
    wake();
    return true;
}

// Only queues the request; the call ends later on the loop thread. After the loop has stopped
// there is nothing to do, as its clean-up ends the remaining calls.
void Loop::cancel(std::shared_ptr<Call> call) {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        to_cancel_.push_back(std::move(call));
    }
    wake();
}

// Waits for the loop thread to end, so it must not be called from a callback on that thread. A
// second caller returns at once, without waiting.
void Loop::shutdown() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void Loop::add(const std::shared_ptr<Call>& call) {
    // A refused call has no easy handle. Reporting it here lets its callback run on the loop
    // thread, like that of any other call.
    if (call->refused) return call->complete(std::unexpected(*call->refused));
    CURL* easy = call->transfer.easy;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
        return call->complete(std::unexpected(HttpError{HttpError::Kind::Send, "error sending request"}));
    active_.emplace(easy, call);
}

void Loop::drop(const std::shared_ptr<Call>& call, std::expected<HttpResponse, HttpError> result) {
    if (call->finished) return;
    CURL* easy = call->transfer.easy;
    // The handle leaves curl before the callback runs, so no further curl callback can reach a
    // call that has been completed.
    if (active_.erase(easy)) curl_multi_remove_handle(multi_, easy);
    call->complete(std::move(result));
}

void Loop::take_queued() {
    // Swapped out so that callbacks run without mu_ and may start or cancel calls themselves.
    std::vector<std::shared_ptr<Call>> adds, cancels;
    {
        std::lock_guard lock(mu_);
        adds.swap(to_add_);
        cancels.swap(to_cancel_);
    }
    // Adds go before cancels: a call queued and cancelled in the same turn is added and then
    // dropped. The other way round it would be completed first and then still be sent.
    for (const auto& c : adds) add(c);
    for (const auto& c : cancels) drop(c, std::unexpected(cancelled_error()));
}

void Loop::read_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        // Both copies are needed: erasing the entry may drop the last other reference to the call,
        // and removing the handle invalidates msg.
        auto call = it->second;
        const CURLcode rc = msg->data.result;
        active_.erase(it);
        curl_multi_remove_handle(multi_, call->transfer.easy);
        call->complete(detail::finish_transfer(call->transfer, rc));
    }
}

// curl looks at a silent transfer only when one of its own timers runs out; the read limit is
// kept here instead.
void Loop::expire_silent(Clock::time_point now) {
    // Collected first, because drop erases from active_ and would break the iteration.
    std::vector<std::shared_ptr<Call>> expired;
    for (const auto& [easy, call] : active_)
        if (call->transfer.read_expired(now)) expired.push_back(call);
    for (const auto& call : expired) drop(call, std::unexpected(detail::read_timeout_error(call->request)));
}

// Wakes add up in the eventfd's counter, so several before the next turn cost one read. A write
// that fails because the counter is full does no harm, as the descriptor is readable already.
void Loop::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

int Loop::on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* loop = static_cast<Loop*>(user);
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, s, nullptr);
        return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = s;
    // Changing the entry fails for a socket epoll does not know yet, and it is then added.
    if (epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, s, &ev) != 0) epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, s, &ev);
    return 0;
}

int Loop::on_timer(CURLM*, long timeout_ms, void* user) {
    auto* loop = static_cast<Loop*>(user);
    // curl passes -1 to remove its timer.
    if (timeout_ms < 0) loop->curl_deadline_.reset();
    else loop->curl_deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
}

// The time until the next thing is due, at most a minute. With curl's timer 250 ms away and a
// stream silent for 29 s of its 30 s limit, the choices are 60000, 250 and 1001, so 250 is
// returned. Rounding up keeps the loop from waking just too early, and the extra millisecond
// carries it past the read limit. Something overdue gives 0.
int Loop::wait_ms(Clock::time_point now) {
    auto wait = std::chrono::milliseconds(60'000);
    if (curl_deadline_) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*curl_deadline_ - now));
    for (const auto& [easy, call] : active_) {
        const auto& t = call->transfer;
        if (!t.read_timeout) continue;
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(t.last_activity + *t.read_timeout - now) + 1ms);
    }
    return static_cast<int>(std::max(wait, 0ms).count());
}

void Loop::run() {
    constexpr int k_batch = 64;
    epoll_event events[k_batch];
    int still_running = 0;
    for (;;) {
        take_queued();
        {
            std::lock_guard lock(mu_);
            if (stopping_) break;
        }
        // An interrupted wait returns -1; the socket loop is then skipped and the timers are still
        // checked.
        const int n = epoll_wait(epoll_, events, k_batch, wait_ms(Clock::now()));
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_fd_) {
                std::uint64_t count = 0;
                // Resets the counter; otherwise epoll would report the descriptor again at once
                // and the loop would spin.
                [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
                continue;
            }
            int mask = 0;
            if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
            if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
            curl_multi_socket_action(multi_, fd, mask, &still_running);
        }
        auto now = Clock::now();
        if (curl_deadline_ && *curl_deadline_ <= now) {
            // Cleared before the call, since curl may set its next timer through on_timer during
            // it.
            curl_deadline_.reset();
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &still_running);
        }
        // Finished transfers are collected before silent ones expire, so an answer completed in
        // this turn is not reported as a timeout.
        read_finished();
        expire_silent(Clock::now());
    }
// Shut down: everything queued or running ends as cancelled, and nothing new is taken.
    std::vector<std::shared_ptr<Call>> left;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        left.swap(to_add_);
        to_cancel_.clear();
    }
    // Copied for the same reason as in expire_silent: drop changes active_.
    std::vector<std::shared_ptr<Call>> running;
    for (const auto& [easy, call] : active_) running.push_back(call);
    for (const auto& call : running) drop(call, std::unexpected(cancelled_error()));
    for (const auto& call : left) call->complete(std::unexpected(cancelled_error()));
}

std::atomic<bool> g_shut_down{false};

}  // namespace

// The callback runs on the loop thread, or on the caller's thread before this returns if the
// executor has been shut down. The request is moved into the call before prepare_transfer, which
// needs its final address.
std::shared_ptr<CallHandle> start_call(const HttpClient& client, HttpRequest request, CallDone done) {
    auto call = std::make_shared<Call>();
    call->request = std::move(request);
    call->done = std::move(done);
    if (g_shut_down.load(std::memory_order_acquire)) {
        call->complete(std::unexpected(cancelled_error()));
        return call;
    }
    if (auto refused = detail::check_request_url(call->request)) call->refused = std::move(refused);
    else detail::prepare_transfer(call->transfer, client, call->request);
    if (!Loop::get().submit(call)) call->complete(std::unexpected(cancelled_error()));
    return call;
}

// Blocks until the call has ended, so it must not be used on the loop thread, which would wait for
// itself.
std::expected<HttpResponse, HttpError> await_call(const HttpClient& client, HttpRequest request,
                                                  const CancelToken* cancel) {
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::expected<HttpResponse, HttpError>> result;
    };
    // Shared with the callback, which may still be unlocking the mutex when the waiting thread
    // wakes and returns.
    auto outcome = std::make_shared<Outcome>();
    if (cancel && cancel->cancelled()) return std::unexpected(cancelled_error());
    auto handle = start_call(client, std::move(request), [outcome](std::expected<HttpResponse, HttpError> r) {
        std::lock_guard lock(outcome->mu);
        outcome->result = std::move(r);
        outcome->cv.notify_all();
    });
    std::unique_ptr<CancelToken::Subscription> watch;
    // If the token was cancelled after the check above, this runs the function at once, and the
    // wait below still receives the cancelled result.
    if (cancel) watch = cancel->on_cancel([handle] { handle->cancel(); });
    // The loop answers a cancel at once; waiting for its answer keeps the request's callbacks
    // from running after this returns.
    std::unique_lock lock(outcome->mu);
    outcome->cv.wait(lock, [&] { return outcome->result.has_value(); });
    return std::move(*outcome->result);
}

void shutdown_executor() {
    if (g_shut_down.exchange(true)) return;
    Loop::get().shutdown();
}

}  // namespace orvel::net
