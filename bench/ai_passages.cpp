// The assistant's book text and passage search: a question searched over a 1.5 MB English and
// a 1 MB Korean novel (cut, tokenize, rank, choose), the plain text of a cached 2 MB EPUB of
// 200 spine files, and the names overlay's cache lookup over 2,000 rows. One result per line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zip.h>

#include "ai/answer_cache.h"
#include "ai/book_text.h"
#include "ai/passages.h"
#include "bench_support.h"
#include "formats/book_cache.h"
#include "util/unicode.h"

using namespace orvel;

namespace {

// Holds "Margaret" and "letter", which the English question asks about, so the search has real
// matches to rank.
const std::vector<std::string> k_english = {
    "the", "and", "she", "he", "said", "was", "had", "door", "night", "river", "Margaret", "Thomas", "letter",
    "window", "slowly", "garden", "before", "never", "morning", "voice", "carriage", "London", "quiet", "across",
    "remembered", "house", "brother", "light", "through", "again", "answered", "table", "old", "cold", "hand"};
// No word of the Korean question stands here in the same form: it has 지현이는 and 서울역에서 where the
// list has 지현이 and 서울역. A match therefore has to rest on the shared stem.
const std::vector<std::string> k_korean = {
    "그는", "그녀는", "문을", "열었다", "조용히", "바라보았다", "강가에서", "편지를", "어머니가", "밤이",
    "깊어졌다", "서울역", "기차를", "기다렸다", "창문", "너머로", "민수는", "지현이", "웃으며", "말했다",
    "아침", "햇살이", "비가", "그쳤다", "오래된", "집", "마당에", "서", "있었다", "손을"};

// Sentences of 6 to 16 words, paragraphs of 3 to 7 sentences, chapters of about `chapter_bytes`.
std::vector<ai::SearchedChapter> novel(const std::vector<std::string>& words, std::size_t bytes,
                                       std::size_t chapter_bytes, const char* stop, std::mt19937& rng) {
    std::vector<ai::SearchedChapter> chapters;
    // Both ends of these ranges are included, hence the size minus one. The word list must not be
    // empty, or the subtraction would wrap around.
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1), len(6, 16), para(3, 7);
    std::size_t total = 0;
    while (total < bytes) {
        std::string text;
        // The size is tested only between paragraphs, so a chapter runs past chapter_bytes by up
        // to one paragraph. These are bytes, not characters: a Hangul syllable takes three.
        while (text.size() < chapter_bytes) {
            for (std::size_t s = para(rng); s > 0; --s) {
                for (std::size_t w = len(rng); w > 0; --w) {
                    text += words[word(rng)];
                    // No space follows the last word, so the stop joins it: "hand." in English,
                    // and in Korean the ending 다 with its full stop.
                    if (w > 1) text += ' ';
                }
                text += stop;
                text += ' ';
            }
            text += '\n';
        }
        total += text.size();
        // Counted before the text is moved into the chapter; afterwards there would be nothing
        // left to count. The chapter's index is the number of chapters already stored, so it
        // starts at 0.
        const auto chars = util::char_count(text);
        chapters.push_back({"Chapter", chapters.size(), std::move(text), chars});
    }
    return chapters;
}

void search(const char* label, const std::vector<ai::SearchedChapter>& chapters, const char* question) {
    std::size_t bytes = 0;
    for (const auto& c : chapters) bytes += c.text.size();
    std::size_t chosen = 0, passages = 0;
    const double ms = bench::median_ms(
        [&] {
            // Cutting is inside the timed part, so every run pays the whole way from chapter text
            // to chosen passages. Only the counts leave the lambda, and they come from the last
            // run.
            const auto cut = ai::cut_passages(chapters);
            passages = cut.size();
            chosen = ai::choose_passages(cut, question, 8).size();
        },
        11);
    // A search that finds nothing could look fast, so it ends the bench instead of printing a
    // figure.
    if (chosen == 0) bench::fail("no passage chosen");
    std::printf("passage search, %s (%.2f MB, %zu passages, %zu chosen): %.2f ms median (aim: under 30 ms)\n", label,
                bytes / 1048576.0, passages, chosen, ms);
}

void add_entry(zip_t* za, const std::string& name, const std::string& data) {
    // libzip reads the data only when the archive is closed, long after the caller's string may be
    // gone, so it gets a copy. The last argument of zip_source_buffer hands the copy over to be
    // released with free, which is why it comes from malloc.
    void* copy = std::malloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) bench::fail("zip add");
}

// 200 spine files of about 10 KB of paragraphs; the TOC names every fourth file, as books
// split into several files per chapter do.
std::size_t write_epub(const std::filesystem::path& path, std::mt19937& rng) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) bench::fail("zip open");
    add_entry(za, "mimetype", "application/epub+zip");
    add_entry(za, "META-INF/container.xml",
              "<?xml version=\"1.0\"?><container version=\"1.0\" "
              "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
              "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>");
    std::string manifest = "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
    std::string spine, nav;
    std::size_t bytes = 0;
    // Chapters of at least 10 KB out of 2 MB come to about 200, but overshoot can make them fewer
    // than the spine files. The index below therefore wraps round.
    const auto text = novel(k_english, 2 * 1024 * 1024, 10 * 1024, ".", rng);
    for (std::size_t i = 0; i < 200; ++i) {
        const std::string id = fmt::format("c{}", i);
        manifest += fmt::format("<item id=\"{0}\" href=\"text/{0}.xhtml\" media-type=\"application/xhtml+xml\"/>", id);
        spine += fmt::format("<itemref idref=\"{}\"/>", id);
        // Files 0, 4 and 8 become Chapters 1, 2 and 3, which gives 50 entries for 200 files.
        if (i % 4 == 0) nav += fmt::format("<li><a href=\"text/{}.xhtml\">Chapter {}</a></li>", id, i / 4 + 1);
        std::string body;
        const std::string& source = text[i % text.size()].text;
        // Turns each line into a paragraph. For "a\nbc\n" the first end is 1 and the next start 2,
        // then 4 and 5, which is the size and stops the loop. A last line without a newline ends
        // at the size. The words hold no markup characters, so nothing is escaped.
        for (std::size_t start = 0; start < source.size();) {
            std::size_t end = std::min(source.find('\n', start), source.size());
            body += "<p>" + source.substr(start, end - start) + "</p>\n";
            start = end + 1;
        }
        const std::string file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">"
                                 "<head><title>" + id + "</title><style>p{margin:0}</style></head><body>" + body +
                                 "</body></html>";
        // Counts the spine files only; the navigation and package files are left out of the size
        // printed later.
        bytes += file.size();
        add_entry(za, "OEBPS/text/" + id + ".xhtml", file);
    }
    // Written after the loop, which collects the entries that this file and the package list.
    add_entry(za, "OEBPS/nav.xhtml",
              "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
              "xmlns:epub=\"http://www.idpf.org/2007/ops\"><body><nav epub:type=\"toc\"><ol>" + nav +
                  "</ol></nav></body></html>");
    add_entry(za, "OEBPS/content.opf",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
              "version=\"3.0\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Big</dc:title>"
              "</metadata><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>");
    // Closing is what writes the archive, so errors in reading the entries or writing the file
    // show up here.
    if (zip_close(za) != 0) bench::fail("zip close");
    return bytes;
}

// A list of 30 characters as the model answers it, about 5 KB.
std::string character_list(std::size_t n) {
    nlohmann::json list = nlohmann::json::array();
    // Each person is a friend of the next, and the last one closes the ring: with n = 3, "Person 3
    // 29" points to "Person 3 0". The number n goes into the names and descriptions, so lists of
    // different chapters differ.
    for (int i = 0; i < 30; ++i)
        list.push_back({{"aliases", {fmt::format("Alias {}", i)}},
                        {"description", fmt::format("A character met in chapter {}, quiet and watchful, {}", n, i)},
                        {"name", fmt::format("Person {} {}", n, i)},
                        {"relations", {{{"label", "friend"}, {"name", fmt::format("Person {} {}", n, (i + 1) % 30)}}}}});
    return nlohmann::json({{"characters", list}}).dump();
}

}  // namespace

int main() {
    // A fixed seed gives the same books on each run of a build. The generator is passed on by
    // reference, so changing the order or size of the calls below changes every later text.
    std::mt19937 rng(7);
    search("English novel", novel(k_english, 1536 * 1024, 60 * 1024, ".", rng), "Where did Margaret leave the letter?");
    search("Korean novel", novel(k_korean, 1024 * 1024, 60 * 1024, "다.", rng), "지현이는 서울역에서 누구를 기다렸나?");

    bench::BenchLibrary lib("ai-passages");
    const auto epub = lib.dir / "big.epub";
    const std::size_t markup = write_epub(epub, rng);
    lib.core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO books (id, path, title, format, kind, size, added_at) VALUES "
                   "('big', ?1, 'Big', 'epub', 'text', 1, 0)")
            .bind_all(epub.string())
            .run();
    });
    // Fills the cache before the timing starts, so the parsing of the EPUB is not what gets
    // measured.
    formats::load_book_cached(lib.core, "big");  // the reader opened it
    std::size_t chapters = 0;
    const double text_ms = bench::median_ms(
        [&] {
            auto r = ai::book_chapter_texts(lib.core, "big", std::nullopt);
            if (!r) bench::fail(r.error());
            chapters = r->size();
        },
        11);
    std::printf("book text of a cached EPUB (%zu spine files, %.2f MB of markup): %.2f ms median (aim: under 150 ms)\n",
                chapters, markup / 1048576.0, text_ms);

    std::size_t rows = 0;
    // Each chapter gets eleven rows, for tenths 0 to 10. 181 full chapters make 1,991 rows, and
    // chapter 181 gets the last nine, "181:0" to "181:8".
    for (std::size_t chapter = 0; rows < 2000; ++chapter)
        for (int tenth = 0; tenth <= 10 && rows < 2000; ++tenth, ++rows)
            ai::ai_cache_put(lib.core, "big", "chars", fmt::format("{}:{}", chapter, tenth), "hash", character_list(chapter));
    // Chapter 120 has all its rows, and 0.55 lies between the keys "120:5" and "120:6", so the
    // place asked for is not itself a stored tenth.
    const nlohmann::json args = {{"bookId", "big"}, {"chapter", 120}, {"ratio", 0.55}};
    // Checked once outside the timing: a lookup that missed would otherwise be timed as if it had
    // found a list.
    if (bench::call(lib.core, "ai_cached_characters", args).is_null()) bench::fail("no cached list");
    std::printf("ai_cached_characters over %zu rows (%.1f KB each): %.2f ms median (aim: under 5 ms)\n", rows,
                character_list(0).size() / 1024.0,
                bench::median_ms([&] { bench::call(lib.core, "ai_cached_characters", args); }, 41));
}
