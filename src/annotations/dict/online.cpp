/*
 * Fetches definitions and translations of selected text over HTTP. The two command handlers read
 * their arguments and the configured base address, then call define_online or translate_text with
 * the shared dictionary client. A definition is one request whose body is returned as decoded
 * text. A translation guesses the source language, settles the target, cuts the text into chunks,
 * sends them one after another and joins the answers. Expected failures leave as short reply texts
 * and others as Failure, both thrown, so a chunk that fails discards the chunks already
 * translated.
 */
#include "annotations/dict/online.h"
#include "annotations/commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/core.h"
#include "core/settings.h"
#include "formats/decode.h"
#include "net/http.h"
#include "util/failure.h"
#include "util/unicode.h"

namespace orvel::annotations::dict {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Counted in characters, not bytes, so a chunk of Korean text can take three times as many bytes
// as an English one before encoding.
constexpr std::size_t k_chunk_chars = 450;
// Bounds the requests made for one selection. translate_text drops the chunks after the tenth, so
// at most 4500 characters are translated.
constexpr std::size_t k_max_chunks = 10;
// Definition pages are a few kilobytes; translation answers smaller still.
constexpr std::uint64_t k_max_definition_body = 8ull << 20;
constexpr std::uint64_t k_max_translation_body = 1ull << 20;

// The short texts the interface reads as they are.
[[noreturn]] void reply(const std::string& text) { throw app::ReplyText(text); }

// A setting that is missing or blank gives the fallback. Trailing slashes are removed because the
// request paths are appended with a leading slash of their own.
std::string setting_or(core::Core& core, std::string_view key, std::string_view fallback) {
    auto v = core.with_db([&](core::Database& db) { return core::get_setting(db, key); });
    std::string base = v && !util::trim_ws(*v).empty() ? std::string(util::trim_ws(*v)) : std::string(fallback);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

// Encodes every byte except ASCII letters and digits, so a slash in the word becomes %2F and
// cannot start a new path segment. Going through unsigned char keeps bytes above 0x7F positive for
// the hex format: "é" gives %C3%A9.
std::string percent_encode_all(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Decodes by the charset named in the Content-Type header, with UTF-8 when the header is missing,
// names none or names one that is not recognised.
std::string body_text(const net::HttpResponse& r) {
    std::string_view encoding = "UTF-8";
    if (auto type = r.header("Content-Type")) {
        const std::string lower = util::ascii_lower(*type);
        if (auto at = lower.find("charset="); at != std::string::npos) {
            // The position was found in the lower-cased copy but is applied to the original, which
            // works because ASCII lower-casing keeps each byte in its place. The 8 is the length
            // of "charset=".
            std::string_view label = std::string_view(*type).substr(at + 8);
            label = label.substr(0, label.find(';'));
            if (label.size() >= 2 && label.front() == '"' && label.back() == '"') label = label.substr(1, label.size() - 2);
            if (auto known = formats::encoding_for_label(label)) encoding = *known;
        }
    }
    return formats::decode_with_bom_sniffing(encoding, r.body);
}

// Translates one chunk or throws. A request that cannot be built is a Failure, a refused body is
// "bad response", and any other transport error is "network".
std::string translate_chunk(const net::HttpClient& client, std::string_view base, const std::string& chunk,
                            std::string_view from, std::string_view to) {
    net::HttpRequest req;
    req.url = fmt::format("{}/get?q={}&langpair={}", base, net::form_encode(chunk),
                          net::form_encode(fmt::format("{}|{}", from, to)));
    req.max_body = k_max_translation_body;
    auto r = client.send(req);
    if (!r) {
        if (r.error().kind == net::HttpError::Kind::Builder) throw Failure(r.error().text);
        if (r.error().kind == net::HttpError::Kind::Refused) reply("bad response");
        reply("network");
    }
    // The service reports its own errors in the body, whatever the HTTP status.
    const json answer = json::parse(r->body, nullptr, false);
    if (!answer.is_object()) reply("bad response");
    auto data = answer.find("responseData");
    if (data == answer.end() || !data->is_object()) reply("bad response");
    auto text = data->find("translatedText");
    if (text == data->end() || !text->is_string()) reply("bad response");
    if (auto status = answer.find("responseStatus"); status != answer.end()) {
        // An unsigned number above INT64_MAX must not reach the signed conversion below. A status
        // that is not an integer, such as a string, is ignored and the text is accepted.
        const bool fits = status->is_number_integer() &&
                          (status->is_number_unsigned() ? status->get<std::uint64_t>() <= INT64_MAX : true);
        // When the status is not 200 the translatedText field is passed on as the error message,
        // with its entities left undecoded.
        if (fits && status->get<std::int64_t>() != 200) reply(text->get<std::string>());
    }
    return decode_service_entities(text->get<std::string>());
}

// Both bounds are included.
bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

}  // namespace

// Counts letters by Unicode range; digits, spaces and punctuation count for nothing, so text
// without letters ends up as "en".
std::string guess_text_language(std::string_view text) {
    std::size_t korean = 0, kana = 0, han = 0, cyrillic = 0, latin = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = util::decode_utf8(text, pos);
        if (in(c, 0xAC00, 0xD7A3) || in(c, 0x1100, 0x11FF) || in(c, 0x3130, 0x318F)) ++korean;
        else if (in(c, 0x3040, 0x30FF)) ++kana;
        else if (in(c, 0x4E00, 0x9FFF)) ++han;
        else if (in(c, 0x0400, 0x04FF)) ++cyrillic;
        else if (in(c, 'a', 'z') || in(c, 'A', 'Z') || in(c, 0xC0, 0x24F)) ++latin;
    }
    // The order of these tests matters. Korean may contain up to twice as many Han characters as
    // Hangul: 2 Hangul with 4 Han is "ko", 1 with 3 is not. After that a single kana decides for
    // Japanese, because Japanese text mixes kana with Han and would otherwise be taken for
    // Chinese.
    if (korean >= 1 && korean >= kana && 2 * korean >= han) return "ko";
    if (kana >= 1) return "ja";
    if (han >= 1) return "zh-CN";
    if (cyrillic > latin) return "ru";
    return "en";
}

// Languages match when either code is a prefix of the other, so source "zh-CN" with requested "zh"
// counts as the same language and gives "en". An empty request is a prefix of everything, so it
// gives "en", or "ko" for English text.
std::string translation_target(std::string_view source, std::string_view requested) {
    if (requested.starts_with(source) || source.starts_with(requested)) return source == "en" ? "ko" : "en";
    return std::string(requested);
}

// Works in two passes: the text is first cut into pieces that each end with their separator, then
// pieces are packed into chunks while they fit. Pieces of 200, 200 and 100 characters give one
// chunk of 400 and one of 100, since 500 would pass the limit.
std::vector<std::string> split_translate_chunks(std::string_view text) {
    struct Piece {
        std::string_view bytes;
        std::size_t chars = 0;
    };
    std::vector<Piece> pieces;
    std::size_t start = 0, chars = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = util::decode_utf8(text, pos);
        ++chars;
        // 0x3002 is the ideographic full stop; Chinese and Japanese text often has no spaces to
        // cut at.
        if (c == U' ' || c == U'\n' || c == U'.' || c == 0x3002) {
            pieces.push_back({text.substr(start, pos - start), chars});
            start = pos;
            chars = 0;
        }
    }
    if (start < text.size()) pieces.push_back({text.substr(start), chars});

    std::vector<std::string> chunks;
    std::string current;
    std::size_t current_chars = 0;
    for (const Piece& p : pieces) {
        // A piece longer than a whole chunk always lands here, so the text gathered before it is
        // sent first and the order is kept.
        if (current_chars + p.chars > k_chunk_chars) {
            if (!current.empty()) chunks.push_back(std::exchange(current, {}));
            current_chars = 0;
        }
        if (p.chars <= k_chunk_chars) {
            current.append(p.bytes);
            current_chars += p.chars;
            continue;
        }
        std::string_view rest = p.bytes;
        // An oversized piece is cut by character count alone: 1000 characters give 450, 450 and
        // 100. The short remainder stays a chunk of its own and is not filled up with the next
        // piece.
        while (!rest.empty()) {
            const std::string_view run = util::take_chars(rest, k_chunk_chars);
            chunks.emplace_back(run);
            rest.remove_prefix(run.size());
        }
    }
    // A remainder of white space is not worth a request.
    if (!util::trim_ws(current).empty()) chunks.push_back(std::move(current));
    return chunks;
}

// A single pass that never looks again at what it wrote, so "&amp;lt;" becomes "&lt;" and not "<".
// Anything that is not a complete known reference is copied as it stands, starting with its
// ampersand.
std::string decode_service_entities(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    static constexpr std::pair<std::string_view, std::string_view> k_named[] = {
        {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\u00A0"}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        std::string_view rest = text.substr(i + 1);
        bool done = false;
        for (const auto& [name, value] : k_named)
            if (rest.starts_with(name)) {
                out += value;
                i += 1 + name.size();
                done = true;
                break;
            }
        if (!done && rest.starts_with('#')) {
            const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
            std::size_t j = hex ? 2 : 1;
            std::uint64_t v = 0;
            const std::size_t digits_from = j;
            // Ten digits at most, which keeps v below 2^40 even in hex. A longer number finds no
            // semicolon at this point and stays as text.
            while (j < rest.size() && j - digits_from < 10) {
                const char c = rest[j];
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) break;
                v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
                ++j;
            }
            if (j > digits_from && j < rest.size() && rest[j] == ';') {
                // Zero, surrogates and values past the last code point have no valid UTF-8 form
                // and become the replacement character.
                const bool valid = v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
                util::append_utf8(out, valid ? static_cast<char32_t>(v) : U'\uFFFD');
                // Skips the ampersand, the j characters read and the semicolon: for "&#39;" j is
                // 3, so i moves by 5.
                i += 1 + j + 1;
                done = true;
            }
        }
        if (!done) out += text[i++];
    }
    return out;
}

// A blank word returns nothing without a request, the same result as a word the service does not
// know.
std::optional<std::string> define_online(const net::HttpClient& client, std::string_view base, std::string_view word) {
    const std::string_view trimmed = util::trim_ws(word);
    if (trimmed.empty()) return std::nullopt;
    net::HttpRequest req;
    req.url = fmt::format("{}/api/rest_v1/page/definition/{}?redirect=true", base, percent_encode_all(trimmed));
    req.max_body = k_max_definition_body;
    auto r = client.send(req);
    if (!r) {
        // An address that cannot be built, or a body that cannot be taken, is a fault of ours
        // or the service's: logged, unlike being offline.
        if (r.error().kind == net::HttpError::Kind::Builder || r.error().kind == net::HttpError::Kind::Refused)
            throw Failure(r.error().text);
        reply("network");
    }
    if (r->status == 404) return std::nullopt;
    if (r->status < 200 || r->status > 299) reply(fmt::format("http {}", r->status));
    return body_text(*r);
}

ordered_json translate_text(const net::HttpClient& client, std::string_view base, std::string_view text,
                            std::string_view to) {
    const std::string_view trimmed = util::trim_ws(text);
    if (trimmed.empty()) reply("empty");
    // Guessed once over the whole text, so every chunk is sent with the same language pair even if
    // one alone would look different.
    const std::string from = guess_text_language(trimmed);
    const std::string target = translation_target(from, to);
    std::vector<std::string> chunks = split_translate_chunks(trimmed);
    if (chunks.size() > k_max_chunks) chunks.resize(k_max_chunks);
    std::string joined;
    for (const std::string& chunk : chunks) {
        std::string part = translate_chunk(client, base, chunk, from, target);
        if (!joined.empty()) joined += ' ';
        joined += part;
    }
    ordered_json result;
    result["text"] = joined;
    result["from"] = from;
    result["to"] = target;
    return result;
}

app::CommandResult annot_define_online(core::Core& core, const app::Args& args) {
    const std::string word = args.text("word");
    // A blank word is answered with null before the base address is read from the settings.
    if (util::trim_ws(word).empty()) return nullptr;
    auto body = define_online(net::dictionary_client(),
                              setting_or(core, k_definition_base_key, k_default_definition_base), word);
    if (!body) return nullptr;
    return *body;
}

app::CommandResult annot_translate(core::Core& core, const app::Args& args) {
    const std::string text = args.text("text");
    const std::string to = args.text("to");
    return translate_text(net::dictionary_client(), setting_or(core, k_translate_base_key, k_default_translate_base),
                          text, to);
}

}  // namespace orvel::annotations::dict
