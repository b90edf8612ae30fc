#include "formats/decode.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <utility>

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "util/unicode.h"

namespace orvel::formats {

namespace {

// The detector sees at most this many bytes (2 MiB); its guess is then applied to the whole text.
constexpr std::size_t k_detector_limit = 2'097'152;
// An encoding declaration that starts after this many bytes is not noticed, and the text goes
// through detection instead.
constexpr std::size_t k_declaration_head = 1024;

// The Encoding Standard's label table: canonical name, then its labels.
struct EncodingLabels {
    // Case matters here: decode_as and icu_name compare this spelling exactly.
    std::string_view name;
    // Labels must be written in lower case, because encoding_for_label lowers its input before the
    // lookup.
    std::initializer_list<std::string_view> labels;
};

// Turns the rows around into a map from label to canonical name, once, at the first call. Both
// sides are views of string literals, so the views handed out stay valid for the whole run.
// Several labels may lead to one name: "ascii", "latin1" and "iso-8859-1" all give windows-1252.
const std::unordered_map<std::string_view, std::string_view>& label_table() {
    static const auto table = [] {
        static const EncodingLabels rows[] = {
            {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
            {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
            {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                            "iso_8859-2:1987", "l2", "latin2"}},
            {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                            "iso_8859-3:1988", "l3", "latin3"}},
            {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                            "iso_8859-4:1988", "l4", "latin4"}},
            {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                            "iso_8859-5", "iso_8859-5:1988"}},
            {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                            "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                            "iso_8859-6", "iso_8859-6:1987"}},
            {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                            "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
            {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
                            "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
            {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
            {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
            {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
            {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
            {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
            {"ISO-8859-16", {"iso-8859-16"}},
            {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
            {"KOI8-U", {"koi8-ru", "koi8-u"}},
            {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
            {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
            {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
            {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
            {"windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                              "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                              "us-ascii", "windows-1252", "x-cp1252"}},
            {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
            {"windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
                              "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
            {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
            {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
            {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
            {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
            {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
            {"GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
                     "x-gbk"}},
            {"gb18030", {"gb18030"}},
            {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
            {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
            {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
            {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
                           "x-sjis"}},
            {"EUC-KR", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                        "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
            {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
                             "replacement"}},
            {"UTF-16BE", {"unicodefffe", "utf-16be"}},
            {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
            {"x-user-defined", {"x-user-defined"}},
        };
        std::unordered_map<std::string_view, std::string_view> map;
        // emplace keeps the first entry, so a label listed in two rows would belong to the earlier
        // one.
        for (const auto& row : rows)
            for (auto label : row.labels) map.emplace(label, row.name);
        return map;
    }();
    return table;
}

// ICU converters behind the standard's encodings. The standard's GBK decoder is its gb18030
// decoder, its Big5 includes the HKSCS extension, and its EUC-KR and Shift_JIS are the
// Windows code pages 949 and 932.
const char* icu_name(std::string_view encoding) {
    // A name missing here gives nullptr. That is expected for UTF-8, both UTF-16 forms,
    // windows-1252, ISO-8859-16, x-user-defined and "replacement", which decode_as handles before
    // it asks for a converter. ISO-8859-8-I shares the converter of ISO-8859-8 because the two
    // differ in text direction, not in what the bytes mean.
    static const std::unordered_map<std::string_view, const char*> names = {
        {"IBM866", "ibm-866"},
        {"ISO-8859-2", "ISO-8859-2"},
        {"ISO-8859-3", "ISO-8859-3"},
        {"ISO-8859-4", "ISO-8859-4"},
        {"ISO-8859-5", "ISO-8859-5"},
        {"ISO-8859-6", "ISO-8859-6"},
        {"ISO-8859-7", "ISO-8859-7"},
        {"ISO-8859-8", "ISO-8859-8"},
        {"ISO-8859-8-I", "ISO-8859-8"},
        {"ISO-8859-10", "ISO-8859-10"},
        {"ISO-8859-13", "ISO-8859-13"},
        {"ISO-8859-14", "ISO-8859-14"},
        {"ISO-8859-15", "ISO-8859-15"},
        {"KOI8-R", "KOI8-R"},
        {"KOI8-U", "KOI8-U"},
        {"macintosh", "macintosh"},
        {"windows-874", "windows-874"},
        {"windows-1250", "windows-1250"},
        {"windows-1251", "windows-1251"},
        {"windows-1253", "windows-1253"},
        {"windows-1254", "windows-1254"},
        {"windows-1255", "windows-1255"},
        {"windows-1256", "windows-1256"},
        {"windows-1257", "windows-1257"},
        {"windows-1258", "windows-1258"},
        {"x-mac-cyrillic", "x-mac-cyrillic"},
        {"GBK", "GB18030"},
        {"gb18030", "GB18030"},
        {"Big5", "Big5-HKSCS"},
        {"EUC-JP", "EUC-JP"},
        {"ISO-2022-JP", "ISO-2022-JP"},
        {"Shift_JIS", "windows-31j"},
        {"EUC-KR", "windows-949"},
    };
    auto it = names.find(encoding);
    return it == names.end() ? nullptr : it->second;
}

// Writes UTF-16 code units as UTF-8, pairing surrogates; an unpaired one becomes U+FFFD.
class Utf16Writer {
public:
    explicit Utf16Writer(std::string& out) : out_(out) {}
    // Takes one code unit at a time and holds a lead surrogate back until the next unit shows
    // whether it has a pair. For 0xD83D followed by 0xDE00 the sum is 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600.
    void put(char16_t unit) {
        if (lead_ != 0) {
            // The stored lead is cleared before the test, so it is used up whether or not a pair
            // follows.
            const char16_t lead = std::exchange(lead_, 0);
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                util::append_utf8(out_, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
                return;
            }
            // Only the lead is replaced here; the current unit goes on to the checks below and may
            // itself start a new pair.
            util::append_utf8(out_, util::k_replacement_char);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) lead_ = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF) util::append_utf8(out_, util::k_replacement_char);
        else util::append_utf8(out_, unit);
    }
    // The writer does not flush by itself: after the last unit the caller must ask this and write
    // the U+FFFD for a lead left over.
    bool pending_lead() const { return lead_ != 0; }

private:
    std::string& out_;
    char16_t lead_ = 0;  // a lead surrogate waiting for its pair; never 0 when set
};

// Expects the byte order mark to be removed already; one left in would be decoded as the character
// U+FEFF.
std::string decode_utf16(std::string_view in, bool big_endian) {
    std::string out;
    // A two-byte unit takes at most three bytes in UTF-8, hence one and a half times the input.
    out.reserve(in.size() + in.size() / 2);
    Utf16Writer writer(out);
    std::size_t i = 0;
    // Comparing i + 1 with the size, rather than i with size - 1, keeps empty input from wrapping
    // around. With three bytes the loop reads one unit and leaves i at 2, which the check after
    // the loop sees as an odd byte.
    for (; i + 1 < in.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(in[i]), b1 = static_cast<unsigned char>(in[i + 1]);
        // The bytes 0x41 0x00 give U+0041 in little-endian order and U+4100 in big-endian order.
        writer.put(big_endian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0));
    }
    // An odd byte or a lone lead surrogate at the end is one error.
    if (writer.pending_lead() || i < in.size()) util::append_utf8(out, util::k_replacement_char);
    return out;
}

// Only 0x80 to 0x9F need the table; every other byte equals its code point. The five bytes without
// a character (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control code of the same number, so each
// byte has a result and this decoder can serve as the fallback for all others.
std::string decode_windows_1252(std::string_view in) {
    static constexpr std::array<char16_t, 32> high = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(in.size() + in.size() / 4);
    for (char c : in) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // miss the table's range.
        const auto b = static_cast<unsigned char>(c);
        util::append_utf8(out, b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b);
    }
    return out;
}

// ICU's data has no ISO-8859-16; its upper half differs from Latin-1 in 40 places.
std::string decode_iso_8859_16(std::string_view in) {
    // Indexed from 0xA0: byte 0xA4 reads entry 4, U+20AC. Bytes below 0xA0 pass through as the
    // code point of the same number.
    static constexpr std::array<char16_t, 96> upper = {
        0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
        0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
        0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
        0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
        0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
        0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
        0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
        0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};
    std::string out;
    out.reserve(in.size() + in.size() / 4);
    for (char c : in) {
        const auto b = static_cast<unsigned char>(c);
        util::append_utf8(out, b >= 0xA0 ? upper[b - 0xA0] : b);
    }
    return out;
}

// Bytes from 0x80 up move into the private use area, 0x80 to U+F780 and 0xFF to U+F7FF, so the
// original byte can still be worked out from the text.
std::string decode_x_user_defined(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 2);
    for (char c : in) {
        const auto b = static_cast<unsigned char>(c);
        util::append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780} + (b - 0x80));
    }
    return out;
}

// Every undecodable sequence becomes exactly one U+FFFD (ICU would give U+001A for a single
// bad byte of some code pages).
void to_unicode_replace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                        UErrorCode* err) {
    // The reasons above UCNV_IRREGULAR are notices that the converter is being reset, closed or
    // cloned, not bad input, so nothing may be written for them.
    if (reason > UCNV_IRREGULAR) return;
    // ICU enters the callback with the failure already set in err. It has to be cleared, or the
    // conversion would stop at the first bad sequence and the write below would do nothing.
    static const UChar sub = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &sub, 1, 0, err);
}

// Lets unique_ptr close the converter on every way out of decode_icu, the early returns included.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Gives nullopt only when the converter cannot be opened or the callback cannot be set, so callers
// can fall back to another decoder. Undecodable bytes are no failure: they come back as U+FFFD in
// the text.
std::optional<std::string> decode_icu(const char* name, std::string_view in) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(name, &err));
    if (U_FAILURE(err) || !cnv) return std::nullopt;
    ucnv_setToUCallBack(cnv.get(), to_unicode_replace, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return std::nullopt;

    std::string out;
    out.reserve(in.size() + in.size() / 2);
    std::array<UChar, 16384> buf;
    const char* src = in.data();
    const char* const src_end = in.data() + in.size();
    // Lives outside the loop because a surrogate pair can be split between two fills of the
    // buffer.
    Utf16Writer writer(out);
    // Each round fills the buffer once; ICU moves src forward, so the next round carries on where
    // the last one stopped. The flush argument is true every time because the whole input is
    // present from the start, which makes a sequence cut off at the end count as an error instead
    // of being waited for.
    for (;;) {
        UChar* target = buf.data();
        // ICU functions return at once when err already holds a failure, so the overflow of the
        // last round must be cleared.
        err = U_ZERO_ERROR;
        ucnv_toUnicode(cnv.get(), &target, buf.data() + buf.size(), &src, src_end, nullptr, true, &err);
        // Written out before err is looked at, since a full buffer also holds good text.
        for (const UChar* p = buf.data(); p != target; ++p) writer.put(static_cast<char16_t>(*p));
        if (err == U_BUFFER_OVERFLOW_ERROR) continue;
        break;
    }
    if (writer.pending_lead()) util::append_utf8(out, util::k_replacement_char);
    return out;
}

// An empty result means the detector gave no usable answer. The result views a table literal,
// neither `guess` nor the local `lower`, so it outlives both. "UHC" becomes EUC-KR through the
// extra names, and "ISO-8859-1" becomes windows-1252 through the label table.
std::string_view detector_guess_to_encoding(std::string_view guess) {
    const std::string lower = util::ascii_lower(guess);
    // uchardet's names that the label table lacks.
    static const std::unordered_map<std::string_view, std::string_view> extra = {
        {"uhc", "EUC-KR"},          {"cp949", "EUC-KR"},   {"mac-cyrillic", "x-mac-cyrillic"},
        {"maccyrillic", "x-mac-cyrillic"}, {"cp932", "Shift_JIS"}, {"euc-tw", "Big5"},
        {"windows-936", "GBK"},
    };
    if (auto it = extra.find(lower); it != extra.end()) return it->second;
    auto enc = encoding_for_label(lower);
    // The detector chooses among legacy encodings; anything else is no answer.
    if (!enc || *enc == "replacement" || *enc == "UTF-16LE" || *enc == "UTF-16BE" || *enc == "x-user-defined")
        return {};
    return *enc;
}

// For these guesses detect_encoding does not try the Korean hint: the detector has already found a
// multibyte encoding, and Korean is only weighed against the single-byte ones.
bool is_multibyte_cjk(std::string_view enc) {
    return enc == "GBK" || enc == "gb18030" || enc == "Big5" || enc == "EUC-JP" || enc == "ISO-2022-JP" ||
           enc == "Shift_JIS" || enc == "EUC-KR" || enc == "UTF-8";
}

// Whether the bytes read cleanly as Korean in code page 949: no undecodable sequence, and
// Hangul syllables make up most of the non-ASCII characters.
bool reads_as_korean(std::string_view bytes) {
    auto text = decode_icu("windows-949", bytes);
    if (!text) return false;
    std::size_t hangul = 0, other = 0;
    bool bad = false;
    // decode_utf8 moves pos past the character it reads, which is why the loop has no step of its
    // own.
    for (std::size_t pos = 0; pos < text->size();) {
        const char32_t cp = util::decode_utf8(*text, pos);
        // ASCII is the same in both readings and says nothing for or against Korean.
        if (cp < 0x80) continue;
        if (cp == util::k_replacement_char) bad = true;
        else if (cp >= 0xAC00 && cp <= 0xD7A3) ++hangul;
        else ++other;
    }
    // A single U+FFFD rules Korean out, and text without any Hangul, such as plain ASCII, does not
    // count as Korean. A tie passes: 5 syllables against 5 other characters is enough, 5 against 6
    // is not.
    return !bad && hangul > 0 && hangul >= other;
}

}  // namespace

// Trims, lowers the case and then needs an exact match: " Latin1 " gives windows-1252, an unknown
// or empty label gives nullopt. The returned view points at a literal and does not depend on
// `label`.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!label.empty() && is_ws(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ws(label.back())) label.remove_suffix(1);
    const std::string lower = util::ascii_lower(label);
    const auto& table = label_table();
    auto it = table.find(lower);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Code page 949 as the converter knows it maps a lone 0x80 or 0xFF to a character, where the
// EUC-KR of the web has no character for them: such a byte where a character starts becomes
// U+FFFD, and the runs between are decoded as they are.
std::string decode_euc_kr(std::string_view bytes) {
    std::string out;
    // `start` is the beginning of the run not yet decoded and `i` the scan position; the bytes
    // between them hold no lone 0x80 or 0xFF.
    std::size_t start = 0, i = 0;
    // Skips an empty run, as between two bad bytes in a row, so no converter is opened for
    // nothing. A run falls back to windows-1252 when ICU cannot supply the converter.
    auto flush = [&](std::size_t end) {
        if (end > start) {
            if (auto text = decode_icu("windows-949", bytes.substr(start, end - start))) out += *text;
            else out += decode_windows_1252(bytes.substr(start, end - start));
        }
    };
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
        } else if (b >= 0x81 && b <= 0xFE) {
            // Stepping over both bytes of a pair keeps a 0x80 in second place from being taken for
            // a lone one. 0xFF is no second byte, so it is met in the next round as an error of
            // its own. A lead without a second byte stays in the run for the converter to judge.
            const bool pair = i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0x41 &&
                              static_cast<unsigned char>(bytes[i + 1]) <= 0xFE;
            i += pair ? 2 : 1;
        } else {
            // The run before the bad byte has to be written first to keep the text in order. For
            // B0 A1 FF 41 this writes the syllable from B0 A1, then U+FFFD, and sets start to 3;
            // the last flush adds "A".
            flush(i);
            out += "\xEF\xBF\xBD";
            start = ++i;
        }
    }
    // After a bad byte start is at least 1, so 0 means none was found and the input can be decoded
    // in one piece without being copied into `out`.
    if (start == 0) {
        if (auto text = decode_icu("windows-949", bytes)) return std::move(*text);
        return decode_windows_1252(bytes);
    }
    flush(bytes.size());
    return out;
}

// Always returns text. `encoding` must be a canonical name as encoding_for_label gives it; a raw
// label such as "utf8" matches nothing and would be read as windows-1252. A byte order mark gets
// no special treatment here, so callers look for it first.
std::string decode_as(std::string_view encoding, std::string_view bytes) {
    if (encoding == "UTF-8") return util::to_valid_utf8(bytes);
    if (encoding == "EUC-KR") return decode_euc_kr(bytes);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "windows-1252") return decode_windows_1252(bytes);
    if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
    if (encoding == "ISO-8859-16") return decode_iso_8859_16(bytes);
    // The whole input shrinks to one U+FFFD however long it is, because encodings such as
    // ISO-2022-KR are deliberately not decoded.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (const char* name = icu_name(encoding))
        if (auto text = decode_icu(name, bytes)) return std::move(*text);
    // Reached for a name without a converter and when ICU fails to open the one it has.
    return decode_windows_1252(bytes);
}

// A byte order mark outranks `encoding` and is left out of the text; without one the given
// encoding decides.
std::string decode_with_bom_sniffing(std::string_view encoding, std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return util::to_valid_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    return decode_as(encoding, bytes);
}

// Returns a canonical name for decode_as and never an empty string. The detector's guess comes
// first, the Korean hint can overrule it, and windows-1252 stands in when there is no guess.
std::string detect_encoding(std::string_view bytes, bool is_end, std::string_view tld) {
    std::string_view guess;
    {
        // uchardet_t is itself a pointer type, so the pointer is stripped for unique_ptr to add it
        // back.
        std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> ud(uchardet_new(), uchardet_delete);
        if (ud) {
            uchardet_handle_data(ud.get(), bytes.data(), bytes.size());
            // This detector only reports after it was told the input ended, so it is told
            // so even when `is_end` is false; the guess then rests on what it was fed.
            (void)is_end;
            uchardet_data_end(ud.get());
            // The charset name belongs to the detector, which is deleted at the end of this block.
            // The guess stays valid because it is mapped to a literal from the tables.
            if (const char* name = uchardet_get_charset(ud.get())) guess = detector_guess_to_encoding(name);
        }
    }
    // The domain hint: for "kr", Korean that the detector took for a single-byte Western code
    // page (or could not place) is read as EUC-KR.
    if (tld == "kr" && (guess.empty() || !is_multibyte_cjk(guess)) && reads_as_korean(bytes)) return "EUC-KR";
    if (guess.empty()) return "windows-1252";
    return std::string(guess);
}

// The order matters: marks come first because they are certain, then strict UTF-8, which legacy
// text with non-ASCII bytes seldom passes by chance, and only then the guess. Pure ASCII and empty
// input leave at the UTF-8 check unchanged.
std::string decode_text(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) return util::to_valid_utf8(bytes.substr(3));
    if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (util::is_valid_utf8(bytes)) return std::string(bytes);
    const std::size_t fed = std::min(bytes.size(), k_detector_limit);
    // "kr" is passed for every text, so the Korean check is always on along this path. Of a 3 MiB
    // text only the first 2 MiB are judged, but all of it is decoded below.
    const std::string encoding = detect_encoding(bytes.substr(0, fed), bytes.size() <= k_detector_limit, "kr");
    return decode_as(encoding, bytes);
}

// Looks for a declared encoding near the start of the markup and hands over to decode_text
// whenever there is none it can use.
std::string decode_markup_bytes(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return util::to_valid_utf8(bytes.substr(3));
    // This copy serves the search only. Replacing bad bytes can change its length, so positions in
    // `head` must not be used on `bytes`.
    std::string head = util::to_valid_utf8(bytes.substr(0, std::min(bytes.size(), k_declaration_head)));
    head = util::ascii_lower(head);

    // Patterns are tried in this order, not by place in the text, so an encoding= anywhere in the
    // head wins over an earlier charset=. The bare charset= must stay last: on charset="koi8-r" it
    // would stop at the quote and find an empty label. It is there for forms such as
    // content="text/html; charset=windows-1251".
    static constexpr std::string_view patterns[] = {"encoding=\"", "encoding='", "charset=\"", "charset='", "charset="};
    std::size_t label_start = std::string::npos;
    for (auto pattern : patterns) {
        if (auto at = head.find(pattern); at != std::string::npos) {
            label_start = at + pattern.size();
            break;
        }
    }
    if (label_start == std::string::npos) return decode_text(bytes);
    std::size_t label_end = label_start;
    // Lower case is enough because `head` was lowered. A quote, space or ">" ends the label, and
    // so does a colon: "iso_8859-1:1987" is cut to "iso_8859-1", which is a known label too.
    auto is_label_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    while (label_end < head.size() && is_label_char(head[label_end])) ++label_end;
    // An empty value, as in charset="", counts as no declaration.
    if (label_end == label_start) return decode_text(bytes);
    auto encoding = encoding_for_label(std::string_view(head).substr(label_start, label_end - label_start));
    // A declaration that could be found byte by byte as ASCII cannot stand in UTF-16 text, so such
    // a label is disbelieved and the bytes are examined instead. This covers "utf-16" and
    // "unicode" as well, which map to UTF-16LE.
    if (!encoding || *encoding == "UTF-16LE" || *encoding == "UTF-16BE") return decode_text(bytes);
    // The UTF-8 mark was handled at the top; going through the sniffing version lets a UTF-16 mark
    // win over the declared label as well.
    return decode_with_bom_sniffing(*encoding, bytes);
}

}  // namespace orvel::formats
