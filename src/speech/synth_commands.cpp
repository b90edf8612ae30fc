/*
 * Turns synthesis and unload requests into jobs on one worker thread and answers through the reply
 * callback, so the command returns before the audio exists. Arguments are read on the calling
 * thread and moved into the job, which afterwards shares only the core with its caller. Jobs run
 * one at a time in posting order, so an unload waits for the syntheses queued before it. Blank
 * text skips the queue and is answered at once.
 */
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/args.h"
#include "app/errors.h"
#include "app/panic.h"
#include "speech/commands.h"
#include "speech/engine.h"
#include "speech/wav.h"

namespace orvel::speech {

namespace {

// Local syntheses run one after another anyway (the engine lock), so they wait here on one
// thread of their own instead of each holding a thread of the blocking pool.
class EngineThread {
public:
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            // Started by the first post and under the lock, so two early callers cannot both
            // create it; run() never returns, so the thread stays joinable.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        ready_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate also catches a job pushed before this wait began, whose
                // notification found nobody waiting.
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The lock is released by now, so posting never waits for a synthesis. An exception
            // leaving run() would end the program.
            try {
                job();
            } catch (...) {
                app::log_current_exception();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

// Never destroyed: a job may still run while the program ends.
EngineThread& engine_thread() {
    static auto* t = new EngineThread;
    return *t;
}

// Empty text is blank. Ill-formed UTF-8 gives a negative code point and counts as content.
bool is_blank(std::string_view text) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

}  // namespace

void audio_synthesize(core::Core& core, const app::Args& args, app::Reply reply) {
    std::string voice = args.text("voice");
    std::string text = args.text("text");
    const std::int32_t sid = args.i32("sid");
    const auto speed = static_cast<float>(args.number("speed"));
    std::optional<std::string> lang = args.opt_text("lang");
    const std::int32_t steps = args.opt_i32("steps").value_or(6);
    if (is_blank(text)) {
        // With no samples the answer is a bare 44-byte header.
        reply(app::raw_bytes_answer(encode_wav({}, 24000), "audio/wav"));
        return;
    }
    // The core is captured by reference and must outlive the queued job.
    engine_thread().post([&core, voice = std::move(voice), text = std::move(text), sid, speed,
                          lang = std::move(lang), steps, reply = std::move(reply)] {
        app::CommandResult answer;
        try {
            auto wav = tts_synthesize_wav(core, voice, text, sid, speed, lang, steps);
            if (wav) answer = app::raw_bytes_answer(std::move(*wav), "audio/wav");
            else answer = std::unexpected(app::command_error(wav.error()));
        } catch (const std::exception& e) {
            app::log_current_exception();
            answer = std::unexpected(app::command_error(e.what()));
        }
        reply(answer);
    });
}

void audio_unload(core::Core&, const app::Args&, app::Reply reply) {
    // Behind the syntheses already asked for, as the engine lock would order it.
    engine_thread().post([reply = std::move(reply)] {
        unload_all_engines();
        reply(nlohmann::ordered_json(nullptr));
    });
}

}  // namespace orvel::speech
