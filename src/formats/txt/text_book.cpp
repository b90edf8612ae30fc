/*
 * Reads a plain text file and divides it into titled chapters. read_text_book loads and decodes
 * the file, joins broken lines if cleanup is on for the book, and reduces line ends to "\n", the
 * only one the splitting code knows. split_text_chapters then cuts at heading lines, or into
 * chunks where headings are too few or too close together, and split_text_chunks also divides
 * chapters over the limit. Chapters and chunks are views, so the text behind them must outlive
 * them unchanged.
 */
#include "formats/txt/text_book.h"

#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/txt_cleanup.h"
#include "formats/decode.h"
#include "platform/platform.h"
#include "util/memory.h"
#include "util/regex.h"
#include "util/unicode.h"

namespace orvel::formats {

namespace {

namespace fs = std::filesystem;
using util::char_count;

std::string_view trim(std::string_view s) { return util::trim_ws(s); }

// Verbose and case-insensitive; "\d" and "\s" are Unicode classes.
constexpr std::string_view k_heading_pattern = R"((?ix)^[\[<〈《【(（\-=\s]*
    (?:
        제\s*\d+\s*(?:장|화|권|부|편|절|막|회)
      | \d+\s*(?:장|화|회)
      | 第\s*[\d一二三四五六七八九十百千零〇]+\s*[章話话回節节卷]
      | chapter\s+[\divxlc]+
      | ch\.?\s*\d+
      | episode\s+\d+
      | ep\.?\s*\d+
      | prologue | epilogue | interlude
      | 프롤로그 | 에필로그 | 외전 | 서장 | 종장 | 막간 | 후기 | 작가\s*후기
      | \#\s*\d+
    )
    (?:$|[\s.:)\]>〉》】）\-=,]).*$)";

const util::Regex& heading_regex() {
    static const util::Regex re(k_heading_pattern);
    return re;
}

std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto cr = text.find('\r');
        out.append(text.substr(0, cr));
        if (cr == std::string_view::npos) break;
        out.push_back('\n');
        // "\r\n" counts as one line end and a lone "\r" as another: "a\r\nb\rc" becomes "a\nb\nc".
        text.remove_prefix(cr + (cr + 1 < text.size() && text[cr + 1] == '\n' ? 2 : 1));
    }
    return out;
}

// Calls f(line) for every line of the text with its "\n" (the last one may lack it).
template <class F>
void for_each_line_with_end(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        // The second argument is the line's byte offset in the text, which split_text_chapters
        // keeps as the start of a chapter.
        f(text.substr(start, end - start), start);
        start = end;
    }
}

bool in_end_set(char32_t c) {
    static constexpr std::u32string_view set = U"!\"').:?]~’”…。〉》」』♡♥！）？";
    return set.find(c) != std::u32string_view::npos;
}

bool in_start_set(char32_t c) {
    static constexpr std::u32string_view set = U"\"#'(*-<[·–—‘“•「『";
    return set.find(c) != std::u32string_view::npos;
}

bool is_lower_letter(char32_t c) { return (c >= 'a' && c <= 'z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

char32_t first_char(std::string_view s) {
    std::size_t i = 0;
    return util::decode_utf8(s, i);
}

// The string must not be empty, or the index of its last byte would wrap around. UTF-8
// continuation bytes have the form 10xxxxxx, so stepping back over them finds the character's
// first byte.
char32_t last_char(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return util::decode_utf8(s, start);
}

std::size_t prefix_bytes(std::string_view s, std::size_t n) { return util::take_chars(s, n).size(); }

// Pieces of at most k_chunk_chars characters; a cut goes after the last white space of the
// piece's second half when there is one.
std::vector<std::string_view> cut_long_line(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t remaining = char_count(line);
    while (remaining > k_chunk_chars) {
        const std::size_t limit = prefix_bytes(line, k_chunk_chars);
        const std::size_t half = prefix_bytes(line, k_chunk_chars / 2);
        // Without white space in the second half the cut stays at the full limit. Otherwise the
        // last one found wins, and it stays with the piece before the cut because decoding has
        // already moved i past it. Were the limit 10, a space as seventh character would cut after
        // 7. The pieces leave no gaps, which split_text_chunks relies on.
        std::size_t cut = limit;
        for (std::size_t i = half; i < limit;)
            if (util::is_white_space(util::decode_utf8(line, i))) cut = i;
        pieces.push_back(line.substr(0, cut));
        remaining -= char_count(pieces.back());
        line.remove_prefix(cut);
    }
    if (!line.empty()) pieces.push_back(line);
    return pieces;
}

// Whether the heading pattern can match at all, from the first character past its opening
// brackets and blanks: prose lines start with letters no heading starts with, and most never
// reach the pattern. Hangul syllables and CJK ideographs have no case variants, so they are
// decided here; other characters outside ASCII are left to the pattern.
bool may_start_heading(std::string_view t) {
    // This filter has to keep step with k_heading_pattern: a word added there whose first letter
    // is not let through here would never reach the pattern.
    std::size_t i = 0;
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x80) {
            switch (c) {
                case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
                case '[': case '<': case '(': case '-': case '=':
                    ++i;
                    continue;
                case 'c': case 'C': case 'e': case 'E': case 'p': case 'P': case 'i': case 'I': {
                    // Each word a heading starts with by these letters has a fixed second
                    // letter ("ch", "ep", "pr", "in"); a second letter outside ASCII is left
                    // to the pattern.
                    if (i + 1 >= t.size()) return false;
                    const auto next = static_cast<unsigned char>(t[i + 1]);
                    if (next >= 0x80) return true;
                    // Setting bit 0x20 lowers an ASCII letter, so "EP" and "ep" both pass while
                    // "every" is turned away by its second letter.
                    const char want = (c | 0x20) == 'c' ? 'h' : (c | 0x20) == 'e' ? 'p' : (c | 0x20) == 'p' ? 'r' : 'n';
                    return (next | 0x20) == want;
                }
                case '#':
                    return true;
                default:
                    return c >= '0' && c <= '9';
            }
        }
        // Decoding moves i past the character, so `continue` goes on behind an opening bracket.
        const char32_t cp = util::decode_utf8(t, i);
        if (cp == U'〈' || cp == U'《' || cp == U'【' || cp == U'（') continue;
        // These are the first syllables of the pattern's Korean words, such as 외 for 외전. A new
        // word there needs its syllable here.
        if (cp >= 0xAC00 && cp <= 0xD7A3) return std::u32string_view(U"제프에외서종막후작").find(cp) != std::u32string_view::npos;
        if (cp >= 0x4E00 && cp <= 0x9FFF) return cp == U'第';
        return true;
    }
    // Nothing but brackets and blanks.
    return false;
}

}  // namespace


bool is_chapter_heading(std::string_view line) {
    const auto t = trim(line);
    // The tests run from cheap to costly, since this is called for nearly every line. The length
    // limit counts characters, not bytes, and leaves out the surrounding white space.
    if (t.empty() || !may_start_heading(t)) return false;
    const auto n = char_count(t);
    if (n < 1 || n > k_heading_max_chars) return false;
    return heading_regex().is_match(t);
}

// `current` is the paragraph being built. Each line either extends it or closes it and starts
// another, and a blank line closes it without leaving an empty paragraph. The result has one "\n"
// between paragraphs and none at the end.
std::string join_broken_lines(std::string_view input) {
    const std::string normalized = normalize_line_ends(input);
    std::vector<std::string> paragraphs;
    std::string current;
    std::size_t current_chars = 0;
    auto close = [&] {
        if (!current.empty()) paragraphs.push_back(std::move(current));
        // A moved-from string has no specified content, so it is cleared before reuse.
        current.clear();
        current_chars = 0;
    };
    auto start_with = [&](std::string_view t) {
        current.assign(t);
        current_chars = char_count(t);
        // A heading is closed at once, so the line below it can't be joined to it.
        if (is_chapter_heading(t)) close();
    };

    std::string_view rest = normalized;
    for (;;) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        const auto t = trim(line);
        if (t.empty()) {
            close();
        } else if (current.empty()) {
            start_with(t);
        } else {
            // A line is joined only if the paragraph so far doesn't end like a sentence, the line
            // doesn't open like a new one and is no heading, and the paragraph is longer than
            // k_short_line_chars. That length covers everything joined so far, not just the
            // previous line.
            const bool breaks = in_end_set(last_char(current)) || in_start_set(first_char(t)) ||
                                is_chapter_heading(t) || current_chars <= k_short_line_chars;
            if (breaks) {
                close();
                start_with(t);
            } else if (current.back() == '-' && is_lower_letter(first_char(t))) {
                // A word divided at the line's end is put back together: "exam-" and "ple" give
                // "example". The count drops by one for the hyphen.
                current.pop_back();
                current.append(t);
                current_chars += char_count(t) - 1;
            } else {
                current.push_back(' ');
                current.append(t);
                current_chars += char_count(t) + 1;
            }
        }
        // Tested after the line is handled, so a last line without "\n" is still taken in.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    close();

    std::string out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(paragraphs[i]);
    }
    return out;
}

std::vector<std::string_view> split_text_chunks(std::string_view text) {
    std::vector<std::string_view> chunks;
    // Pieces follow each other in `text`, so a chunk is the slice from its first piece's start.
    std::string_view current = text.substr(0, 0);
    std::size_t count = 0;
    auto add = [&](std::string_view piece) {
        // Stretches the slice to the end of the new piece by pointer arithmetic, which is valid
        // only because each piece begins where the previous one ended.
        current = std::string_view(current.data(), static_cast<std::size_t>(piece.data() + piece.size() - current.data()));
        count += char_count(piece);
        // A chunk closes once it has reached the limit, so it may run over, though it stays below
        // twice the limit. Were that 1000, 900 waiting characters and a line of 800 would make one
        // chunk of 1700.
        if (count >= k_chunk_chars) {
            chunks.push_back(current);
            // Empty, but placed where the next piece begins, so that the next stretch starts from
            // the right byte.
            current = std::string_view(piece.data() + piece.size(), 0);
            count = 0;
        }
    };
    for_each_line_with_end(text, [&](std::string_view line, std::size_t) {
        // A character takes at least one byte, so a line with few enough bytes needs no counting.
        if (line.size() <= k_chunk_chars || char_count(line) <= k_chunk_chars) {
            add(line);
        } else {
            for (auto piece : cut_long_line(line)) add(piece);
        }
    });
    // A tail of white space is dropped, unless it would be the only chunk: the result has at least
    // one element even for empty text.
    if (!trim(current).empty() || chunks.empty()) chunks.push_back(current);
    return chunks;
}

std::vector<TextChapter> split_text_chapters(std::string_view text) {
    struct Heading {
        std::size_t offset;
        std::string title;
    };
    std::vector<Heading> headings;
    for_each_line_with_end(text, [&](std::string_view line, std::size_t offset) {
        // Most lines are long prose: the length test is cheaper than the pattern.
        if (line.size() > 4 * k_heading_max_chars + 8 && char_count(trim(line)) > k_heading_max_chars) return;
        if (is_chapter_heading(line)) headings.push_back({offset, std::string(trim(line))});
    });

    std::vector<TextChapter> chapters;
    // A single heading doesn't count as a division into chapters; such a text is cut into chunks
    // below.
    if (headings.size() >= 2) {
        const std::string_view preface = text.substr(0, headings.front().offset);
        const std::size_t n = char_count(trim(preface));
        // A preface over the limit becomes a chapter titled by the start of its first line that
        // isn't blank. A shorter one is handled in the loop below, and one of white space alone is
        // left out.
        if (n > k_preface_limit_chars) {
            std::string title;
            for_each_line_with_end(preface, [&](std::string_view line, std::size_t) {
                if (!title.empty()) return;
                const auto t = trim(line);
                if (!t.empty()) title.assign(t.substr(0, prefix_bytes(t, k_preface_title_chars)));
            });
            chapters.push_back({std::move(title), preface});
        }
        for (std::size_t i = 0; i < headings.size(); ++i) {
            const std::size_t begin = headings[i].offset;
            const std::size_t end = i + 1 < headings.size() ? headings[i + 1].offset : text.size();
            // A short preface joins the first chapter: the two are one slice of the text.
            const std::size_t from = i == 0 && n >= 1 && n <= k_preface_limit_chars ? 0 : begin;
            chapters.push_back({headings[i].title, text.substr(from, end - from)});
        }
        std::size_t total = 0;
        for (const auto& c : chapters) total += char_count(c.text);
        // A low average suggests that the pattern matched lines that head no real chapter, such as
        // a list of contents. Ten chapters over 3000 characters average 300; if that is under the
        // minimum, all of them are discarded and the chunks take over.
        if (total / chapters.size() < k_min_average_chars) chapters.clear();
    }
    if (chapters.empty()) {
        auto chunks = split_text_chunks(text);
        for (std::size_t i = 0; i < chunks.size(); ++i) chapters.push_back({std::to_string(i + 1), chunks[i]});
    }

    std::vector<TextChapter> result;
    result.reserve(chapters.size());
    for (auto& chapter : chapters) {
        if (char_count(chapter.text) <= k_chapter_limit_chars) {
            result.push_back(std::move(chapter));
            continue;
        }
        auto parts = split_text_chunks(chapter.text);
        for (std::size_t k = 0; k < parts.size(); ++k) {
            // The first part keeps the plain title and later ones are numbered from 2, as in
            // "Title (2)". The title is read again for each part, so it is copied here and not
            // moved.
            std::string title = k == 0 ? chapter.title : fmt::format("{} ({})", chapter.title, k + 1);
            result.push_back({std::move(title), parts[k]});
        }
    }
    return result;
}

std::expected<TextBook, std::string> read_text_book(const fs::path& path, std::string_view book_id) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > k_text_file_max_bytes)
        return std::unexpected(fmt::format("text file too large: {} ({} bytes)", path.string(), size));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(platform::os_error_text(errno));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    // The advice has to come between reserve and resize: resize fills the buffer with zeros and so
    // touches its pages.
    util::advise_huge_pages(bytes.data(), bytes.capacity());
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // If the file shrank after its size was taken, fewer bytes arrive, and the leftover zeros must
    // not become text.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::unexpected(platform::os_error_text(errno));

    // Valid UTF-8 without a byte-order mark is already the text: it is kept, not copied, and
    // line ends are rewritten only when there is a carriage return.
    const bool plain_utf8 = !bytes.starts_with("\xEF\xBB\xBF") && !bytes.starts_with("\xFF\xFE") &&
                            !bytes.starts_with("\xFE\xFF") && util::is_valid_utf8(bytes);
    std::string text = plain_utf8 ? std::move(bytes) : decode_text(bytes);
    bytes = {};
    if (core::txt_cleanup_enabled(book_id)) text = join_broken_lines(text);
    // join_broken_lines has already rewritten the line ends, so this matters when cleanup is off.
    if (text.find('\r') != std::string::npos) text = normalize_line_ends(text);
    // The chapters are slices of the one text, which the book keeps on the heap.
    TextBook book{std::make_shared<const std::string>(std::move(text)), {}};
    // The slices must come from the shared string, since `text` has been moved from. Copies of the
    // book share that string, and their chapters stay valid.
    book.chapters = split_text_chapters(*book.text);
    return book;
}

}  // namespace orvel::formats
