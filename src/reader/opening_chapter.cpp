#include "reader/opening_chapter.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime.h"
#include "formats/book_records.h"
#include "formats/loaded_book.h"
#include "util/failure.h"

namespace orvel::reader {

using nlohmann::ordered_json;

namespace {

// get_chapter's answer as a tree; throws Failure with the chapter's error.
ordered_json chapter_tree(const formats::LoadedBook& book, std::size_t index) {
    auto content = formats::chapter_content(book, index);
    if (!content) throw Failure(content.error());
    ordered_json j;
    j["index"] = static_cast<std::uint64_t>(index);
    auto record = formats::chapter_content_json(*content);
    for (auto& [key, value] : record.items()) j[key] = std::move(value);
    return j;
}

// One chapter prepared at a time: the one of the book opened last.
struct Prepared {
    enum class State { Queued, Writing, Written, Dropped };
    // Compared with the caller's loaded book; held weakly, so that an evicted book goes.
    std::weak_ptr<const formats::LoadedBook> book;
    std::size_t index = 0;
    State state = State::Queued;
    std::vector<std::uint8_t> text;
};

std::mutex g_mu;
std::condition_variable g_written;
std::shared_ptr<Prepared> g_current;

void write_prepared(const std::shared_ptr<Prepared>& p, const formats::LoadedBook& book) {
    {
        std::lock_guard lock(g_mu);
        // Asked for before the pool came to it: the request writes it itself.
        if (p->state != Prepared::State::Queued) return;
        p->state = Prepared::State::Writing;
    }
    std::vector<std::uint8_t> text;
    bool written = false;
    try {
        const std::string dumped = app::answer_text(chapter_tree(book, p->index));
        text.assign(dumped.begin(), dumped.end());
        written = true;
    } catch (...) {
        // A chapter that fails is left to the request, which reports the failure as it always has.
    }
    {
        std::lock_guard lock(g_mu);
        p->state = written ? Prepared::State::Written : Prepared::State::Dropped;
        p->text = std::move(text);
        if (!written && g_current == p) g_current.reset();
    }
    g_written.notify_all();
}

}  // namespace

std::size_t opening_chapter_index(const std::optional<std::string>& position, std::size_t chapter_count) {
    std::size_t chapter = 0;
    if (position && position->size() >= 2 && (*position)[1] == ':' && std::string_view("cao").find((*position)[0]) != std::string_view::npos) {
        const std::string_view rest = std::string_view(*position).substr(2);
        const auto colon = rest.find(':');
        const std::string_view number = rest.substr(0, colon);
        const bool digits = colon != std::string_view::npos && !number.empty() && number.size() <= 9 &&
                            std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) chapter = std::stoul(std::string(number));
    }
    return std::min(chapter, std::max<std::size_t>(chapter_count, 1) - 1);
}

void prepare_opening_chapter(std::shared_ptr<const formats::LoadedBook> book, std::size_t index) {
    auto p = std::make_shared<Prepared>();
    p->book = book;
    p->index = index;
    {
        std::lock_guard lock(g_mu);
        g_current = p;
    }
    app::spawn_blocking([p, book = std::move(book)] { write_prepared(p, *book); });
}

app::CommandResult chapter_answer(const std::shared_ptr<const formats::LoadedBook>& book, std::size_t index) {
    {
        std::unique_lock lock(g_mu);
        const auto p = g_current;
        if (p && p->index == index && p->book.lock() == book) {
            // Taken once: a later request for the chapter writes it afresh.
            g_current.reset();
            if (p->state == Prepared::State::Queued) {
                p->state = Prepared::State::Dropped;
            } else {
                g_written.wait(lock, [&] { return p->state != Prepared::State::Writing; });
                if (p->state == Prepared::State::Written) return app::json_text_answer(std::move(p->text));
            }
        }
    }
    return chapter_tree(*book, index);
}

}  // namespace orvel::reader
