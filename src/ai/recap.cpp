/*
 * Builds the recap in two stages: summaries of the chapters before the reading position, then one
 * streamed request that joins them with the current chapter's text. run_recap loads the chapters,
 * clamps the position and hands the earlier ones to summarize_chapters. That function splits them
 * into cache hits and a list of chapters to ask for, and works through the list with ChapterCalls.
 * Lane threads make the calls and put the results in a queue; the run's own thread drains it and
 * does the caching, usage counting and progress events.
 */
#include "ai/recap.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/answer_cache.h"
#include "ai/cancellable.h"
#include "ai/prompts.h"
#include "ai/providers/calls.h"
#include "ai/providers/requests.h"
#include "ai/providers/streams.h"
#include "ai/runs.h"
#include "ai/tasks.h"
#include "app/i18n.h"
#include "app/panic.h"
#include "app/runtime.h"
#include "net/executor.h"
#include "util/unicode.h"

namespace orvel::ai {

namespace {

constexpr std::size_t k_min_summarised_chars = 40;
constexpr std::uint64_t k_chapter_reserve = 3000;
constexpr std::size_t k_chapter_cap = 150000;

// A chapter the cache could not answer. The hash from the lookup is kept so that the new summary
// is stored under the same key.
struct Todo {
    std::size_t chapter = 0;
    std::string hash;
};

void emit_progress(const AiRun& run, std::size_t done, std::size_t total) {
    AiStreamEvent e{.id = run.id, .kind = "progress"};
    e.done = done;
    e.total = total;
    emit_ai_stream(e);
}

// The index counts from 0 and the heading from 1, so index 0 reads "[Chapter 1: ...]", the
// numbering build_summaries_block uses too. The budget limits the chapter text, not the heading.
ProviderRequest chapter_request(const ChapterText& chapter, std::size_t index, const std::string& system,
                                std::size_t budget) {
    ProviderRequest r;
    r.content.push_back(
        text_block(fmt::format("[Chapter {}: {}]\n\n{}", index + 1, chapter.title, cut_chapter_text(chapter.text, budget))));
    r.system = system;
    r.effort = "low";
    r.max_tokens = 1500;
    return r;
}

// The chapter calls of one summarize_chapters, on the lane all runs share for such calls, at
// most `limit` unfinished at once. Their completions are handed back one at a time to the
// run's thread. Leaving the scope drops every unfinished call and waits until each has ended.
class ChapterCalls {
public:
    // The slot is a position in the caller's list, not a chapter number; it matches a reply to its
    // chapter, since calls finish in any order.
    struct Finished {
        std::size_t slot = 0;
        std::expected<CallReply, std::string> reply;
    };

    explicit ChapterCalls(AiRun& run) : run_(run), link_(run.cancel->on_cancel([this] { stop_.cancel(); })) {}
    // Posted jobs hold a pointer to this object, so it must outlive them. Cancelling first lets
    // queued jobs end without sending, which keeps the wait short.
    ~ChapterCalls() {
        stop_.cancel();
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ended_ == started_; });
    }
    ChapterCalls(const ChapterCalls&) = delete;
    ChapterCalls& operator=(const ChapterCalls&) = delete;

    void start(std::size_t slot, ProviderRequest request) {
        {
            std::lock_guard lock(mu_);
            // Counted before posting, so the destructor also waits for a job that is still in the
            // queue.
            ++started_;
        }
        app::ai_part_lane().post([this, slot, request = std::move(request)] {
            // Stays as the result when the guarded part ends without assigning a reply, so next()
            // still receives an entry for this slot.
            std::expected<CallReply, std::string> reply = std::unexpected(std::string("internal error"));
            app::run_guarded([&] {
                // A call that waited in the queue past a cancel is not sent at all.
                if (stop_.cancelled()) reply = std::unexpected(app::translate("ai.err.cancelled"));
                else reply = call_with_fallback(run_.target, request, &stop_);
            });
            // Queueing, counting and notifying share one lock: once ended_ equals started_ the
            // destructor may finish, and a notify after unlocking could touch a destroyed cv_.
            std::lock_guard lock(mu_);
            finished_.push_back(Finished{slot, std::move(reply)});
            ++ended_;
            cv_.notify_all();
        });
    }

    // Call it at most once per start(), or it waits forever. A cancel does not wake it directly;
    // it wakes when a stopped call delivers its error.
    Finished next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !finished_.empty(); });
        Finished f = std::move(finished_.front());
        finished_.pop_front();
        return f;
    }

private:
    AiRun& run_;
    // Separate from the run's token, so that leaving the scope after a failure stops these calls
    // without marking the whole run as cancelled.
    net::CancelToken stop_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Finished> finished_;
    // Declared after stop_, so it is destroyed before the token its callback cancels.
    std::unique_ptr<net::CancelToken::Subscription> link_;
    std::size_t started_ = 0, ended_ = 0;
};

}  // namespace

std::size_t chapter_budget(const AiTarget& target) {
    const auto context = budget_context(target);
    // When the model's context is unknown, the cap alone decides.
    return context ? budget_chars(*context, k_chapter_reserve, k_chapter_cap) : k_chapter_cap;
}

std::string last_chars(std::string_view text, std::size_t n) {
    const std::size_t count = util::char_count(text);
    if (count <= n) return std::string(text);
    // The byte length of the leading part gives the cut, so it falls between characters. For "añb"
    // and n = 2, the first 3 - 2 = 1 character is 1 byte long and "ñb" remains.
    return std::string(text.substr(util::take_chars(text, count - n).size()));
}

std::string cut_chapter_text(std::string_view text, std::size_t budget) {
    if (util::char_count(text) <= budget) return std::string(text);
    // A budget of 1000 keeps the first 700 and last 300 characters; the 5 of the marker come on
    // top. Integer division may lose one: 15 gives 10 + 4.
    std::string out(util::take_chars(text, 7 * budget / 10));
    out += "\n[\u2026]\n";
    out += last_chars(text, 3 * budget / 10);
    return out;
}

// Expects summaries sorted by chapter. It collects from the newest back and then reverses, so the
// model reads them in story order.
std::string build_summaries_block(const std::vector<ChapterText>& chapters, const std::vector<ChapterSummary>& summaries,
                                  std::optional<std::size_t> budget) {
    std::vector<std::string> taken;
    std::size_t sum = 0;
    for (auto it = summaries.rbegin(); it != summaries.rend(); ++it) {
        // A summary whose chapter number lies outside the list keeps its entry, with an empty
        // title.
        const std::string_view title = it->chapter < chapters.size() ? std::string_view(chapters[it->chapter].title) : "";
        std::string entry = fmt::format("\n## Chapter {} \u2014 {}\n{}\n", it->chapter + 1, title, util::trim_ws(it->text));
        sum += util::char_count(entry);
        // Stops at the first entry that does not fit instead of trying older, shorter ones. With a
        // budget of 1000 and entries of 300, 500 and 600, oldest first, the 600 is taken, 1100 is
        // too much, and the 300 is not tried.
        if (budget && sum > *budget && !taken.empty()) break;
        taken.push_back(std::move(entry));
    }
    std::string block = "<chapter_summaries_so_far>\n";
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) block += *it;
    block += "</chapter_summaries_so_far>";
    return block;
}

// Ends in a blank line because run_recap appends its instruction directly behind it.
std::string current_chapter_block(std::string_view title, std::string_view excerpt) {
    return fmt::format("<current_chapter title=\"{}\">\n{}\n</current_chapter>\n\n", title, excerpt);
}

Summaries summarize_chapters(AiRun& run, const std::vector<ChapterText>& chapters, std::size_t limit, bool refresh) {
    limit = std::min(limit, chapters.size());
    const std::string& book = run.request.bookId;
    std::vector<ChapterSummary> summaries;
    std::vector<Todo> todo;
    for (std::size_t i = 0; i < limit; ++i) {
        const std::string& text = chapters[i].text;
        // Measured without surrounding white space. Skipped chapters leave gaps, which is why each
        // summary carries its chapter number.
        if (util::char_count(util::trim_ws(text)) < k_min_summarised_chars) continue;
        std::string hash = content_hash(text);
        if (!refresh) {
            auto hit = ai_cache_get(run.core, book, "chsum", std::to_string(i), hash);
            // A blank cached entry counts as a miss and is asked for again.
            if (hit && !util::trim_ws(*hit).empty()) {
                summaries.push_back({i, std::move(*hit)});
                continue;
            }
        }
        todo.push_back({i, std::move(hash)});
    }

    const std::size_t total = todo.size();
    if (total > 0) {
        emit_progress(run, 0, total);
        const std::string system = task_prompt("chapter");
        const std::size_t budget = chapter_budget(run.target);
        // A local model is never asked two things at once.
        const std::size_t in_flight = run.target.provider.local ? 1 : 4;
        ChapterCalls calls(run);
        std::size_t started = 0;
        const auto start_next = [&] {
            const Todo& t = todo[started];
            calls.start(started, chapter_request(chapters[t.chapter], t.chapter, system, budget));
            ++started;
        };
        while (started < total && started < in_flight) start_next();
        // Each stored result starts one more call, which keeps the number in flight constant. With
        // 6 chapters and 4 at once, slots 0 to 3 start first, the first two completions start 4
        // and 5, and the rest drain.
        for (std::size_t done = 0; done < total;) {
            auto finished = calls.next();
            // Checked before the reply, so a cancelled run reports the cancel and not whatever
            // error the stopped call returned. Either return below runs the destructor of calls,
            // which waits for the others.
            if (run.cancel->cancelled()) return std::unexpected(app::translate("ai.err.cancelled"));
            if (!finished.reply) return std::unexpected(std::move(finished.reply.error()));
            // Noted before the blank check, because a blank answer used tokens too.
            note_call_usage(run, finished.reply->usage);
            const Todo& t = todo[finished.slot];
            // A blank answer is no summary: the chapter is asked again next time.
            if (!util::trim_ws(finished.reply->text).empty()) {
                // Must come before the next line, which moves the text away.
                ai_cache_put(run.core, book, "chsum", std::to_string(t.chapter), t.hash, finished.reply->text);
                summaries.push_back({t.chapter, std::move(finished.reply->text)});
            }
            // Blank answers count as done as well, so the progress still reaches the total.
            emit_progress(run, ++done, total);
            if (started < total) start_next();
        }
    }
    // Cache hits were added first and replies in order of arrival, so the list is unsorted until
    // here.
    std::sort(summaries.begin(), summaries.end(),
              [](const ChapterSummary& a, const ChapterSummary& b) { return a.chapter < b.chapter; });
    return summaries;
}

std::expected<void, std::string> run_recap(AiRun& run) {
    const Upto position = run.request.upto.value_or(Upto{});
    auto chapters = load_chapter_texts(run, run.request);
    if (!chapters) return std::unexpected(std::move(chapters.error()));
    if (chapters->empty()) return std::unexpected(app::translate("ai.err.noText"));
    // The empty check above keeps size() - 1 from wrapping. With 12 chapters, a position of 20
    // becomes index 11.
    const std::size_t current =
        static_cast<std::size_t>(std::min<std::uint64_t>(position.chapter, chapters->size() - 1));

    // The current chapter is the exclusive limit: it is not summarised, since its full text would
    // run past the reading position.
    auto summaries = summarize_chapters(run, *chapters, current, run.request.refresh);
    if (!summaries) return std::unexpected(std::move(summaries.error()));

    const ExcerptBudget budget = excerpt_budget(run.target, k_summary_reserve);
    const ChapterText& chapter = (*chapters)[current];
    // Cutting at the position comes first, so the excerpt is the text just before it; the other
    // way round would start from the chapter's end.
    const std::string excerpt = last_chars(text_upto_ratio(chapter.text, position.ratio), budget.excerpt);
    // Either one is enough: at the very start of a later chapter the summaries alone carry the
    // recap.
    if (summaries->empty() && util::trim_ws(excerpt).empty()) return std::unexpected(app::translate("ai.err.nothingRead"));

    ProviderRequest request;
    request.content.push_back(text_block(current_chapter_block(chapter.title, excerpt) +
                                         "The reader has read up to the last sentence above. Tell them the story so far."));
    request.system = task_prompt("summary");
    request.system_extra = build_summaries_block(*chapters, *summaries, budget.block);
    request.effort = "low";
    request.max_tokens = 4000;
    return stream_with_fallback(run, request);
}

}  // namespace orvel::ai
