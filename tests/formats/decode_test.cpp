/*
 * Checks how raw bytes become UTF-8 text. decode_text handles plain text: a byte order mark
 * settles the encoding, and without one the bytes are taken as UTF-8 or their encoding is guessed.
 * decode_markup_bytes also looks for an encoding declared in the markup, while encoding_for_label
 * and decode_as cover the label lookup and the decoding by themselves. Longer legacy samples are
 * made here by encode(), so getting the same UTF-8 back shows that the right encoding was picked.
 */
#include "formats/decode.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace orvel::formats {
namespace {

// Text in a legacy encoding, made with ICU's encoder.
std::string encode(const char* icu_name, std::string_view utf8) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(icu_name, &err);
    EXPECT_TRUE(U_SUCCESS(err)) << icu_name;
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // Four bytes per UTF-16 unit plus 16 is more than enough: EUC-KR and Shift_JIS use at most two
    // for a character here, windows-1251 one. extract returns the real length for the resize.
    std::string out(static_cast<std::size_t>(u.length()) * 4 + 16, '\0');
    const int32_t n = u.extract(out.data(), static_cast<int32_t>(out.size()), cnv, err);
    ucnv_close(cnv);
    EXPECT_TRUE(U_SUCCESS(err));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

const std::string k_korean =
    "옛날 옛적에 깊은 산속 마을에 한 노인이 살고 있었습니다. 노인은 매일 아침 일찍 일어나 밭에 나가 "
    "일을 하였고, 저녁이 되면 마당에 앉아 별을 바라보며 지난 일을 떠올리곤 했습니다. 어느 날 마을에 "
    "낯선 나그네가 찾아와 하룻밤 묵어 가기를 청하였습니다.\n";
const std::string k_japanese =
    "昔々、ある山奥の村に一人のおじいさんが住んでいました。おじいさんは毎朝早く起きて畑に出かけ、"
    "夕方になると庭に座って星を眺めながら昔のことを思い出していました。ある日、村に見知らぬ旅人が"
    "やって来て、一晩泊めてほしいと頼みました。\n";
const std::string k_cyrillic = "Жили-были старик со старухой у самого синего моря; они жили в ветхой землянке.";

TEST(Decode, ByteOrderMarksAndUtf8) {
    // Inputs with zero bytes are built with an explicit length, as a plain literal would end at
    // the first zero. The pair D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, which is
    // F0 9F 98 80 in UTF-8. In the seven-byte case D83D is followed by A instead of a low half,
    // and a single byte is left over at the end, so each of the two becomes U+FFFD.
    struct Case {
        std::string name, bytes, text;
    } cases[] = {
        {"empty", "", ""},
        {"utf-16le mark alone", "\xFF\xFE", ""},
        {"utf-8 unchanged", "Gr\xC3\xBC\xC3\x9F" "e", "Grüße"},
        {"utf-8 mark removed", "\xEF\xBB\xBFHi", "Hi"},
        {"utf-8 mark then invalid bytes", "\xEF\xBB\xBF" "a\x80" "b\xE0\x80", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"utf-16le", std::string("\xFF\xFE" "A\0\x00\xAC", 6), "A가"},
        {"utf-16be", std::string("\xFE\xFF\0A\xAC\x00", 6), "A가"},
        {"utf-16le surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        {"utf-16le lone surrogate and odd byte", std::string("\xFF\xFE\x3D\xD8" "A\0" "B", 7),
         "\xEF\xBF\xBD" "A\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes), c.text) << c.name;
    EXPECT_EQ(decode_markup_bytes(""), "");
    EXPECT_EQ(decode_markup_bytes("\xEF\xBB\xBF" "a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Decode, DetectsLegacyEncodingsOfPlainText) {
    // These samples have no mark and no declaration, so the encoding has to be guessed from the
    // bytes; the doubled text gives the guess more to go on.
    EXPECT_EQ(decode_text(encode("EUC-KR", k_korean + k_korean)), k_korean + k_korean);
    EXPECT_EQ(decode_text(encode("Shift_JIS", k_japanese + k_japanese)), k_japanese + k_japanese);
    // A short Korean line that a detector alone would take for a Western code page.
    EXPECT_EQ(decode_text(encode("EUC-KR", "제 1 장 시작\n")), "제 1 장 시작\n");
}

TEST(Decode, LargeTextIsDecodedWholeWithTheGuessFromItsStart) {
    // A Hangul syllable takes three bytes in UTF-8 and two in EUC-KR, while ASCII keeps its one,
    // so at least 3,300,000 * 2 / 3 = 2,200,000 bytes come out, above the 2,097,152 (2 MiB)
    // asserted below.
    std::string text;
    while (text.size() < 3'300'000) text += k_korean;
    text += "끝.";
    const std::string bytes = encode("EUC-KR", text);
    ASSERT_GT(bytes.size(), 2'097'152u);
    const std::string decoded = decode_text(bytes);
    EXPECT_EQ(decoded.size(), text.size());
    EXPECT_TRUE(decoded == text);
}

TEST(Decode, MarkupDeclarations) {
    const std::string cyr1251 = encode("windows-1251", k_cyrillic);
    // The declaration stays in the text as written, even where it no longer fits. A UTF-16 label
    // that can be read byte by byte cannot be true, so those bytes are taken as UTF-8. For latin1,
    // 0x80 gives the euro sign as in windows-1252, where ISO-8859-1 has a control character. In
    // the last case 0xC1 is a Greek alpha in iso-8859-7 but a Cyrillic letter in windows-1251, so
    // the result shows which label won.
    struct Case {
        std::string name, bytes, text;
    } cases[] = {
        {"xml declaration", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><p>" + cyr1251 + "</p>",
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?><p>" + k_cyrillic + "</p>"},
        {"single quotes and capitals", "<?xml version='1.0' ENCODING='Windows-1251'?>" + cyr1251,
         "<?xml version='1.0' ENCODING='Windows-1251'?>" + k_cyrillic},
        {"unquoted meta charset", "<html><head><meta http-equiv=Content-Type content=text/html;charset=euc-kr>" +
                                      encode("EUC-KR", "안녕하세요"),
         "<html><head><meta http-equiv=Content-Type content=text/html;charset=euc-kr>안녕하세요"},
        {"declares utf-16 but is utf-8", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>ñ</a>",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>ñ</a>"},
        {"utf8 label", "<meta charset=\"utf8\">\xC3\xB1\xFF", "<meta charset=\"utf8\">ñ\xEF\xBF\xBD"},
        {"latin1 label means windows-1252", "<meta charset=\"latin1\">\x80\xE9", "<meta charset=\"latin1\">€é"},
        {"utf-8 mark beats the declaration", "\xEF\xBB\xBF<?xml encoding=\"windows-1251\"?>" + k_cyrillic,
         "<?xml encoding=\"windows-1251\"?>" + k_cyrillic},
        {"utf-16 mark beats a declared legacy encoding",
         std::string("\xFF\xFE<\0a\0>\0", 8) + "", "<a>"},
        {"the encoding declaration is looked for first",
         "<meta charset=\"windows-1251\"><?xml encoding=\"iso-8859-7\"?>\xC1", "<meta charset=\"windows-1251\"><?xml encoding=\"iso-8859-7\"?>Α"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_markup_bytes(c.bytes), c.text) << c.name;

    // Spaces around "=" are no declaration: the bytes go to detection like plain text.
    const std::string spaced = "<?xml version=\"1.0\" encoding = \"windows-1251\"?>" + cyr1251;
    // The two calls are compared with each other, not with a fixed text, because the guess itself
    // does not matter here.
    EXPECT_EQ(decode_markup_bytes(spaced), decode_text(spaced));
}

TEST(Decode, LabelsAndEveryEncodingDecodes) {
    EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
    EXPECT_EQ(encoding_for_label(" Latin1 "), "windows-1252");
    EXPECT_EQ(encoding_for_label("ks_c_5601-1987"), "EUC-KR");
    EXPECT_EQ(encoding_for_label("utf-16"), "UTF-16LE");
    EXPECT_FALSE(encoding_for_label("utf-7"));
    EXPECT_FALSE(encoding_for_label(""));

    // 0x81 is unassigned in windows-1252 and passes through as U+0081. In EUC-KR, 81 41 lies in
    // the Windows extension, beyond the basic set. x-user-defined moves 0x80 to U+F780, and
    // replacement turns the whole of abc into one U+FFFD. The last two entries stop in the middle
    // of a character, which also gives one U+FFFD.
    struct Case {
        std::string encoding, bytes, text;
    } cases[] = {
        {"IBM866", "\x80", "А"},          {"ISO-8859-2", "\xA1", "Ą"},     {"ISO-8859-3", "\xA1", "Ħ"},
        {"ISO-8859-4", "\xA1", "Ą"},      {"ISO-8859-5", "\xB0", "А"},     {"ISO-8859-6", "\xC7", "ا"},
        {"ISO-8859-7", "\xC1", "Α"},      {"ISO-8859-8", "\xE0", "א"},     {"ISO-8859-8-I", "\xE0", "א"},
        {"ISO-8859-10", "\xA1", "Ą"},     {"ISO-8859-13", "\xA1", "”"},    {"ISO-8859-14", "\xA1", "Ḃ"},
        {"ISO-8859-15", "\xA4", "€"},     {"ISO-8859-16", "\xA1", "Ą"},    {"KOI8-R", "\xC1", "а"},
        {"KOI8-U", "\xA4", "є"},          {"macintosh", "\x80", "Ä"},      {"windows-874", "\xA1", "ก"},
        {"windows-1250", "\x8A", "Š"},    {"windows-1251", "\xC0", "А"},   {"windows-1252", "\x80\x81", "€\xC2\x81"},
        {"windows-1253", "\xC1", "Α"},    {"windows-1254", "\xD0", "Ğ"},   {"windows-1255", "\xE0", "א"},
        {"windows-1256", "\xC7", "ا"},    {"windows-1257", "\xC0", "Ą"},   {"windows-1258", "\xC3", "Ă"},
        {"x-mac-cyrillic", "\x80", "А"},  {"GBK", "\xB0\xA1", "啊"},       {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
        {"Big5", "\xA4\x40", "一"},       {"EUC-JP", "\xA4\xA2", "あ"},    {"ISO-2022-JP", "\x1B$B$\"\x1B(B", "あ"},
        {"Shift_JIS", "\x82\xA0", "あ"},  {"EUC-KR", "\xB0\xA1\x81\x41", "가갂"},
        {"x-user-defined", "a\x80", "a\xEF\x9E\x80"}, {"replacement", "abc", "\xEF\xBF\xBD"},
        {"EUC-KR", "\xB0", "\xEF\xBF\xBD"}, {"Shift_JIS", "\x82", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_as(c.encoding, c.bytes), c.text) << c.encoding;
}

}  // namespace
}  // namespace orvel::formats
