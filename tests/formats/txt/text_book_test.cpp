/*
 * Checks how plain text becomes chapters: which lines count as headings, how text is cut at them
 * or into numbered chunks, how broken lines are joined, and how a file on disk goes through these
 * steps. Most tests build strings in memory with `prose` and `repeat`; the last one writes files
 * to a temporary directory and reads them back. Several tests join the pieces again and compare
 * them with the input, so a cut may neither lose nor double text. The pieces point into their
 * source, which therefore has to outlive them. The last test also switches a repair flag that is
 * kept by book id outside the test.
 */
#include "formats/txt/text_book.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "core/txt_cleanup.h"
#include "support/test_support.h"
#include "util/unicode.h"

namespace orvel::formats {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A paragraph of about `chars` characters on one line.
std::string prose(std::size_t chars) {
    // The sentence is 39 bytes of ASCII, so bytes and characters are the same number here. For
    // prose(800) the loop stops at 21 × 39 = 819, `resize` cuts back to 800 in mid-sentence, and
    // the line feed makes 801.
    std::string out;
    while (out.size() < chars) out += "The rain kept falling on the old town. ";
    out.resize(chars);
    return out + "\n";
}

TEST(TextBook, ChapterHeadings) {
    // Numbers may be ASCII, full-width, Roman or Chinese numerals; blanks around the title, U+3000
    // among them, do not matter, and brackets or marks such as == may enclose it.
    const char* headings[] = {"Chapter 12: The Storm", "Episode 3", "ep.7", "EP 12", "#12", "1화", "제 3 권",
                              "第一章 风起", "[프롤로그]", "Prologue", "chapter IV", "  제1장  ", "작가 후기",
                              "== Chapter 2 ==", "《第3回》", "（Interlude）", "【외전】", "〈서장〉", "<ch. 3>",
                              "(Epilogue)", "-= 종장 =-", "막간", "에필로그", "\t 후기", "１장", "\u3000第2話"};
    for (const char* h : headings) EXPECT_TRUE(is_chapter_heading(h)) << h;
    // A heading word at the start is not enough: "Chapters" and "Chapter 12abc" run on past the
    // word or number. A bare number between dashes is refused, though "#12" is a heading.
    const char* not_headings[] = {"Chapters", "Prologues", "Chapter 12abc", "", "   ",
                                  "Chapter 1 and then a line that runs on past fifty chars",
                                  "The rain", "그날 밤", "天下", "[[x]]", "- 3 -"};
    for (const char* h : not_headings) EXPECT_FALSE(is_chapter_heading(h)) << h;
    // 51 characters beginning "Chapter 1" is too long; 50 is not.
    std::string line = "Chapter 1 " + std::string(41, 'x');
    EXPECT_EQ(util::char_count(line), 51u);
    EXPECT_FALSE(is_chapter_heading(line));
    // The line is ASCII, so dropping one byte drops one character.
    line.pop_back();
    EXPECT_TRUE(is_chapter_heading(line));
}

TEST(TextBook, SplitsAtHeadings) {
    // Each chapter holds 10 + 801 = 811 characters with its heading line, long enough for the
    // headings to be accepted. Much shorter bodies would end in numbered chunks instead.
    const std::string body = prose(800);
    const std::string text = "Chapter 1\n" + body + "Chapter 2\n" + body + "Chapter 3\n" + body;
    auto chapters = split_text_chapters(text);
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].title, "Chapter 1");
    EXPECT_EQ(chapters[0].text, "Chapter 1\n" + body);
    EXPECT_EQ(chapters[2].title, "Chapter 3");
    EXPECT_EQ(chapters[2].text, "Chapter 3\n" + body);
}

TEST(TextBook, PrefaceBeforeTheFirstHeading) {
    const std::string body = prose(800);
    const std::string chapters_text = "Chapter 1\n" + body + "Chapter 2\n" + body;

    // At 151 characters the preface is too short to stand alone and goes in front of chapter 1,
    // whose title still comes from the heading.
    const std::string short_preface = prose(150);
    // The chapters are slices of the text they were cut from, which stays alive.
    const std::string with_short = short_preface + chapters_text;
    auto a = split_text_chapters(with_short);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].title, "Chapter 1");
    EXPECT_EQ(a[0].text, short_preface + "Chapter 1\n" + body);

    // This preface has 310 characters and becomes a chapter. Its title is the first line that is
    // not blank, trimmed and cut to 40 characters, hence the lone "I" of "Important"; its text
    // keeps the leading line feed and blanks.
    const std::string long_preface = "\n  A Foreword Written Long Ago By Someone Important Indeed\n" + prose(250);
    const std::string with_long = long_preface + chapters_text;
    auto b = split_text_chapters(with_long);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].title, "A Foreword Written Long Ago By Someone I");
    EXPECT_EQ(b[0].text, long_preface);
    EXPECT_EQ(b[1].text, "Chapter 1\n" + body);
}

TEST(TextBook, FallsBackToNumberedChunks) {
    // Empty text: one empty chapter.
    auto empty = split_text_chapters("");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].title, "1");
    EXPECT_EQ(empty[0].text, "");

    // A single heading counts as none.
    const std::string one = "Chapter 1\n" + repeat(prose(1000), 50);
    // The input has 10 + 50 × 1,001 = 50,060 characters. Chunks are titled by position, and the
    // heading line stays in the text of the first.
    auto chunks = split_text_chapters(one);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].title, "1");
    EXPECT_EQ(chunks[1].title, "2");
    EXPECT_EQ(std::string(chunks[0].text) + std::string(chunks[1].text), one);
    EXPECT_GE(util::char_count(chunks[0].text), k_chunk_chars);

    // A table of contents of 30 headings followed by the chapters: the average falls below
    // the minimum, so the book is chunked.
    std::string toc, book;
    for (int i = 1; i <= 30; ++i) toc += "제" + std::to_string(i) + "장\n";
    for (int i = 1; i <= 30; ++i) book += "제" + std::to_string(i) + "장\n" + prose(300);
    const std::string whole = toc + book;
    // The contents take 141 characters and the book 9,171, so 60 headings share 9,312 characters,
    // about 155 each. All of it fits into one chunk.
    auto fallback = split_text_chapters(whole);
    EXPECT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].title, "1");
}

TEST(TextBook, LongChaptersAreCutIntoParts) {
    const std::string big = "Chapter 3\n" + repeat(prose(999), 300);  // 300,000 characters
    const std::string text = "Chapter 2\n" + prose(1000) + big;
    auto chapters = split_text_chapters(text);
    ASSERT_GE(chapters.size(), 8u);
    EXPECT_EQ(chapters[0].title, "Chapter 2");
    EXPECT_EQ(chapters[1].title, "Chapter 3");
    // The first part keeps the plain title; later parts are numbered from 2.
    EXPECT_EQ(chapters[2].title, "Chapter 3 (2)");
    EXPECT_EQ(chapters[3].title, "Chapter 3 (3)");
    std::string joined;
    for (std::size_t i = 1; i < chapters.size(); ++i) {
        joined += chapters[i].text;
        // The last part holds whatever is left over, so the lower bound is checked just on those
        // before it.
        if (i + 1 < chapters.size()) {
            EXPECT_GE(util::char_count(chapters[i].text), k_chunk_chars);
        }
    }
    EXPECT_EQ(joined, big);
}

TEST(TextBook, OneHugeLineStaysWithinTheChapterLimit) {
    // No line breaks at all: the text is still cut, at white space where it can be.
    const std::string line = repeat("가나다라 마바사 ", 56'000);  // 504,000 characters
    auto chapters = split_text_chapters(line);
    ASSERT_GT(chapters.size(), 4u);
    std::string joined;
    for (const auto& c : chapters) {
        EXPECT_LE(util::char_count(c.text), k_chapter_limit_chars);
        joined += c.text;
    }
    EXPECT_EQ(joined, line);
    // The cut goes after the blank, which stays with the earlier chapter.
    EXPECT_TRUE(chapters[0].text.ends_with(" "));

    // Without any white space the cut falls on a character boundary.
    std::string solid = repeat("漢", 130'000);
    // Each character takes three bytes in UTF-8, so a cut at a byte offset not divisible by three
    // would leave broken sequences on both sides.
    auto solid_chapters = split_text_chapters(solid);
    ASSERT_GE(solid_chapters.size(), 2u);
    for (const auto& c : solid_chapters) EXPECT_TRUE(util::is_valid_utf8(c.text));
}

TEST(TextBook, JoinsBrokenLines) {
    // The lines on both sides of a break decide. "He said that" (12 characters) is continued,
    // while "Hello there" (11) is short and left alone, as is "Twenty-" despite its hyphen. A
    // lower-case continuation removes the hyphen, "com-" and "puter" giving "computer"; before a
    // capital it stays and a space is added.
    struct Case {
        std::string name, in, out;
    } cases[] = {
        {"continues a sentence", "He said that\nshe left.", "He said that she left."},
        {"joins a hyphenated word", "It was a new com-\nputer", "It was a new computer"},
        {"keeps a hyphen before a capital", "They were twenty-\nFive", "They were twenty- Five"},
        {"full stop ends the paragraph", "It was over.\nThen more", "It was over.\nThen more"},
        {"closing quote ends the paragraph", "He said “yes”\nand left", "He said “yes”\nand left"},
        {"short paragraph is never continued", "Hello there\nfriend of mine", "Hello there\nfriend of mine"},
        {"short hyphenated paragraph", "Twenty-\nfive", "Twenty-\nfive"},
        {"blank lines disappear", "First line ends.\n\n\nSecond line", "First line ends.\nSecond line"},
        {"start set begins a paragraph", "and so it went on\n- a dash line", "and so it went on\n- a dash line"},
        {"heading stays alone", "the long walk home\nChapter 2\nthe road went on", "the long walk home\nChapter 2\nthe road went on"},
        {"old Mac line ends", "He said that\rshe left.", "He said that she left."},
    };
    for (const auto& c : cases) EXPECT_EQ(join_broken_lines(c.in), c.out) << c.name;
}

TEST(TextBook, ReadsAFileInAnyEncodingAndRespectsTheRepairSetting) {
    test::TempDir dir;
    const std::string body = prose(700);
    const std::string text = "제 1 장 시작\r\n" + body + "제 2 장 끝\r\n" + body;
    // EUC-KR without a mark, made with ICU's encoder.
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("EUC-KR", &err);
    auto u = icu::UnicodeString::fromUTF8(text);
    // Twice the UTF-8 size is ample, since a Hangul syllable takes three bytes there and two in
    // EUC-KR. `extract` returns the length written, and the resize drops the unused tail of null
    // bytes.
    std::string bytes(text.size() * 2, '\0');
    bytes.resize(static_cast<std::size_t>(u.extract(bytes.data(), static_cast<int32_t>(bytes.size()), cnv, err)));
    ucnv_close(cnv);
    test::write_file(dir / "book.txt", bytes);

    auto chapters = read_text_book(dir / "book.txt", "b1");
    ASSERT_TRUE(chapters) << chapters.error();
    ASSERT_EQ(chapters->chapters.size(), 2u);
    EXPECT_EQ(chapters->chapters[0].title, "제 1 장 시작");
    // The heading was written with CR LF and comes back with a line feed alone.
    EXPECT_EQ(chapters->chapters[1].text, "제 2 장 끝\n" + body);

    test::write_file(dir / "wrapped.txt", "Chapter 1\n" + repeat("the words go on and\non across lines\n", 40) +
                                              "Chapter 2\n" + repeat("the words go on and\non across lines\n", 40));
    EXPECT_FALSE(core::txt_cleanup_enabled("b2"));
    // Read before the flag is set, from the same file and under the same id, so the flag is what
    // makes the two results differ.
    auto plain = read_text_book(dir / "wrapped.txt", "b2");
    core::set_txt_cleanup_flag("b2", true);
    EXPECT_TRUE(core::txt_cleanup_enabled("b2"));
    auto repaired = read_text_book(dir / "wrapped.txt", "b2");
    // Switched off ahead of the assertions: a failed ASSERT leaves the test at once, and the flag
    // would stay on for this id.
    core::set_txt_cleanup_flag("b2", false);
    EXPECT_FALSE(core::txt_cleanup_enabled("b2"));
    ASSERT_TRUE(plain && repaired);
    // Joining must not pull a heading into the lines around it, so the repaired text still splits
    // in two.
    ASSERT_EQ(repaired->chapters.size(), 2u);
    EXPECT_EQ(repaired->chapters[0].title, "Chapter 1");
    EXPECT_NE(plain->chapters[0].text, repaired->chapters[0].text);
    EXPECT_EQ(repaired->chapters[0].text.find("and\non"), std::string::npos);

    auto missing = read_text_book(dir / "missing.txt", "b3");
    ASSERT_FALSE(missing);
    // 2 is the system's code for a file that does not exist.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace orvel::formats
