/*
 * Answers a reader's question from passages of the book itself. The chapters are first limited to
 * what has been read, unless the whole book is allowed, and every later step works on that limited
 * text: the sample, the passages and the choice among them. The search query may grow by the
 * previous question and by keywords from an extra model call, while the prompt keeps the question
 * as asked. The chosen passages go out as a result event before the answer is streamed.
 */
#include "ai/ask.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/cancellable.h"
#include "ai/prompts.h"
#include "ai/providers/requests.h"
#include "ai/providers/streams.h"
#include "ai/recap.h"
#include "ai/tasks.h"
#include "app/i18n.h"
#include "util/unicode.h"

namespace orvel::ai {

namespace {

using nlohmann::json;

// These limits count characters and not bytes. The sample serves the script comparison and also
// supplies the shorter excerpt for the keyword prompt.
constexpr std::size_t k_sample_chars = 4000;
constexpr std::size_t k_keyword_excerpt_chars = 1500;
constexpr std::size_t k_keyword_reply_chars = 400;
constexpr std::size_t k_history_turns = 4;
constexpr std::size_t k_history_answer_chars = 1200;

// The view points into `chapters`, which must outlive it. A chapter number out of range gives an
// empty title.
std::string_view title_of(const std::vector<ChapterText>& chapters, std::uint64_t chapter) {
    return chapter < chapters.size() ? std::string_view(chapters[chapter].title) : std::string_view();
}

// The first 4000 characters of the searched texts, one after another.
std::string book_sample(const std::vector<SearchedChapter>& searched) {
    std::string sample;
    std::size_t left = k_sample_chars;
    for (const auto& c : searched) {
        if (left == 0) break;
        const std::string_view part = util::take_chars(c.text, left);
        // Subtracts what was really taken: a first chapter of 1500 characters leaves 2500 for the
        // next ones.
        left -= util::char_count(part);
        sample += part;
    }
    return sample;
}

// The keyword pass: search words in the book's language for a question asked in another
// script. Any failure leaves the query as it was.
void add_keywords(AiRun& run, std::string& query, const std::string& sample) {
    ProviderRequest request;
    request.content.push_back(text_block(
        keyword_prompt(util::trim_ws(util::take_chars(sample, k_keyword_excerpt_chars)), util::trim_ws(query))));
    request.system = "You turn a reader's question into search keywords for a book written in another language.";
    request.effort = "low";
    request.max_tokens = 200;
    auto reply = call_cancellable(run, request);
    if (!reply) return;
    // Noted before the reply is examined, so a blank reply's usage is counted too.
    note_call_usage(run, reply->usage);
    const std::string_view keywords = util::take_chars(reply->text, k_keyword_reply_chars);
    if (util::trim_ws(keywords).empty()) return;
    // The keywords are added to the query, so the reader's own words still take part in the
    // search.
    query += ' ';
    query += keywords;
}

}  // namespace

// Turns the context budget into a number of passages from 2 to 8. A context of 8192 leaves 3692
// after the reserve, half as much again is 5538, and that gives 5. A context of 4096 leaves
// nothing, is raised to 1500 and ends at the minimum of 2. With no budget known the answer is 8.
std::size_t passage_count(const AiTarget& target) {
    const auto context = budget_context(target);
    if (!context) return 8;
    // The values are unsigned, so a plain subtraction would wrap to a huge number for a small
    // context.
    const std::uint64_t x = *context > 4500 ? *context - 4500 : 0;
    const std::uint64_t y = std::min<std::uint64_t>(std::max<std::uint64_t>(x + x / 2, 1500), 8000);
    const std::size_t k = static_cast<std::size_t>(y / 1000);
    return k < 3 ? 2 : k;
}

// Applies the reading limit. With a position of chapter 2 and ratio 0.5, chapters 0 and 1 are kept
// whole, chapter 2 is cut and the rest are dropped. Without a position the limit is the end of the
// book.
std::vector<SearchedChapter> searched_chapters(const std::vector<ChapterText>& chapters, const std::optional<Upto>& upto,
                                               bool whole_book) {
    std::vector<SearchedChapter> out;
    if (chapters.empty()) return out;
    const std::uint64_t last = chapters.size() - 1;
    // A position past the last chapter is pulled back to it, but its ratio still applies and cuts
    // that chapter.
    const std::uint64_t limit = std::min(upto ? upto->chapter : last, last);
    const double ratio = upto ? upto->ratio : 1.0;
    for (std::uint64_t i = 0; i < chapters.size(); ++i) {
        if (!whole_book && i > limit) break;
        const ChapterText& c = chapters[i];
        std::string text = whole_book || i < limit ? c.text : text_upto_ratio(c.text, ratio);
        // The character count is that of the full chapter, even when the text beside it was cut.
        out.push_back({c.title, i, std::move(text), util::char_count(c.text)});
    }
    return out;
}

// Describes the passages for the result event. Chapters count from 0 here, while ask_prompt prints
// them from 1. A passage starting at character 300 of 1200 gets ratio 0.25, and a chapter length
// of zero gives 0 instead of a division by zero.
json passage_refs(const std::vector<Passage>& chosen, const std::vector<ChapterText>& chapters) {
    json list = json::array();
    std::size_t n = 0;
    for (const auto& p : chosen) {
        const double ratio =
            p.chapter_chars == 0 ? 0.0 : static_cast<double>(p.start) / static_cast<double>(p.chapter_chars);
        list.push_back(json{{"n", ++n},
                            {"chapter", p.chapter},
                            {"ratio", std::isfinite(ratio) ? json(ratio) : json(nullptr)},
                            {"title", title_of(chapters, p.chapter)},
                            {"text", p.text}});
    }
    return json{{"passages", std::move(list)}};
}

// Numbers the passages from 1 in the order of `chosen`, just as passage_refs does; the two must
// stay in step for a [[n]] marker to point at the right passage.
std::string ask_prompt(const std::vector<Passage>& chosen, const std::vector<ChapterText>& chapters,
                       const std::vector<QaTurn>& history, std::string_view question, bool whole_book) {
    std::string p = "<relevant_passages>\n";
    std::size_t n = 0;
    for (const auto& passage : chosen)
        p += fmt::format("\n[[{}]] (Chapter {} \u2014 {})\n{}\n", ++n, passage.chapter + 1,
                         title_of(chapters, passage.chapter), util::trim_ws(passage.text));
    p += "</relevant_passages>\n";
    if (!history.empty()) {
        p += "\n<previous_conversation>\n";
        // Keeps the latest turns: with six in the history it starts at index 2. Long answers keep
        // their end, not their beginning.
        const std::size_t first = history.size() > k_history_turns ? history.size() - k_history_turns : 0;
        for (std::size_t i = first; i < history.size(); ++i)
            p += fmt::format("Reader: {}\nAssistant: {}\n", util::trim_ws(history[i].q),
                             util::trim_ws(last_chars(history[i].a, k_history_answer_chars)));
        p += "</previous_conversation>\n";
    }
    p += "\n";
    // This only tells the model what to expect and filters nothing, so the flag must be the one
    // given to searched_chapters.
    p += whole_book ? "The reader enabled 'search the whole book', so passages after the reading position may be "
                      "included. Only in this case are spoilers allowed."
                    : "All passages come from parts the reader has already read.";
    p += "\n\nQuestion: ";
    p += util::trim_ws(question);
    return p;
}

// Both texts go in as given, so the caller trims and shortens them. Braces inside them stay as
// they are, because fmt parses only the template.
std::string keyword_prompt(std::string_view excerpt, std::string_view query) {
    return fmt::format(
        "<book_excerpt>\n{}\n</book_excerpt>\n\nQuestion from the reader: {}\n\nWrite 5-12 search keywords in the "
        "book's language (character names exactly as the book spells them, key nouns and verbs, likely phrases) that "
        "would find the passages answering this question. Reply with the keywords only, separated by spaces.",
        excerpt, query);
}

std::expected<void, std::string> answer_question(AiRun& run, const AiRequest& request) {
    const std::string question = request.question.value_or("");
    // Checked before the chapters are loaded, so a blank question costs no work.
    if (util::trim_ws(question).empty()) return std::unexpected(app::translate("ai.err.noQuestion"));

    auto chapters = load_chapter_texts(run, request);
    if (!chapters) return std::unexpected(std::move(chapters.error()));
    if (chapters->empty()) return std::unexpected(app::translate("ai.err.noText"));

    const auto searched = searched_chapters(*chapters, request.upto, request.wholeBook);
    const auto passages = cut_passages(searched);
    std::string query = question;
    // A follow-up such as "and why?" has little to search for, so the question before it is added.
    if (!request.history.empty()) {
        query += ' ';
        query += request.history.back().q;
    }
    const std::string sample = book_sample(searched);
    // The extra model call is made only when query and book differ in script class.
    if (script_class(query) != script_class(sample)) add_keywords(run, query, sample);

    const auto chosen = choose_passages(passages, query, passage_count(run.target));
    AiStreamEvent result = make_result_event(run.id);
    result.data = passage_refs(chosen, *chapters);
    emit_ai_stream(result);

    ProviderRequest answer;
    answer.content.push_back(text_block(ask_prompt(chosen, *chapters, request.history, question, request.wholeBook)));
    answer.system = task_prompt("ask");
    answer.effort = "medium";
    answer.max_tokens = 3000;
    return stream_with_fallback(run, answer);
}

}  // namespace orvel::ai
