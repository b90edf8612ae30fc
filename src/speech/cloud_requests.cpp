/*
 * Speaks a text through one of the cloud services, or lists a service's voices. fetch_cloud_speech
 * loads the key, settles language and text, and picks the service's function, which builds
 * address, headers and body and sends them through send_for_body. Azure, OpenAI and ElevenLabs
 * answer with the audio itself, while Google wraps it in JSON as base64. Voice lists take the same
 * sending path, then parse_cloud_voices brings the differing answers into one shape. Failures
 * travel back as text in std::expected.
 */
#include "speech/cloud_requests.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/i18n.h"
#include "speech/cloud_http.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace orvel::speech {

using nlohmann::json;

namespace {

// The rate as the shortest decimal of the float, so 1.2 goes out as 1.2.
double json_rate(float r) { return std::stod(fmt::format("{}", r)); }

// A trimmed region usable as the first label of the Azure host, or the translated failure.
std::expected<std::string, std::string> azure_region(const std::optional<std::string>& region) {
    // A missing region becomes an empty string, which is no DNS label, so missing and malformed
    // regions fail alike.
    std::string r(region ? util::trim_ws(*region) : std::string_view());
    if (!is_dns_label(r)) return std::unexpected(app::translate("tts.err.region"));
    return r;
}

// A service's JSON answer; a text that is not JSON fails with the parser's own description.
std::expected<json, std::string> parse_answer(const std::string& body) {
    // The bounded parser marks a failure by a discarded value without a reason. The second parse
    // is there for its exception text; the last return covers a body that the plain parser accepts
    // but the bounded one does not.
    json v = app::parse_json_bounded(body);
    if (!v.is_discarded()) return v;
    try {
        const json unused = json::parse(body);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::unexpected(std::string("invalid JSON"));
}

net::HttpRequest json_post(std::string url, const json& body) {
    auto r = cloud_request("POST", std::move(url));
    r.headers.emplace_back("Content-Type", "application/json");
    // dump() throws on strings that are not valid UTF-8, so the text put into a body must be valid
    // by now.
    r.body = body.dump();
    return r;
}

// The request must already carry the key in its header; the key is passed again only for masking.
std::expected<std::string, std::string> send_for_body(net::HttpRequest req, std::string_view key) {
    auto r = classify_cloud_tts_error(std::move(req), key);
    if (!r) return std::unexpected(r.error());
    return std::move(r->body);
}

std::expected<std::string, std::string> openai_speech(const CloudRequest& req, std::string_view key,
                                                      std::string_view text) {
    // The same model stands first in the provider table as the default; the two have to change
    // together.
    const std::string model = req.model.value_or("gpt-4o-mini-tts");
    json body = {{"model", model},
                 {"input", text},
                 {"voice", req.voice},
                 {"response_format", "mp3"},
                 {"speed", json_rate(std::clamp(req.rate, 0.25f, 4.0f))}};
    // Only models named "gpt-..." are sent the narrator text; "tts-1" and "tts-1-hd" go without
    // it.
    if (model.starts_with("gpt-")) body["instructions"] = narrator_instructions();
    auto r = json_post(std::string(k_openai_base) + "/v1/audio/speech", body);
    r.headers.emplace_back("Authorization", "Bearer " + std::string(key));
    return send_for_body(std::move(r), key);
}

std::expected<std::string, std::string> azure_speech(const CloudRequest& req, std::string_view key,
                                                     std::string_view text, std::string_view lang) {
    auto region = azure_region(req.region);
    if (!region) return std::unexpected(region.error());
    // Voice and text come from the request and land inside markup, so both are escaped. The
    // attributes are in single quotes, which is why escape_xml has to cover the apostrophe too.
    std::string ssml = "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='" +
                       cloud_lang_code(lang, req.voice) + "'><voice name='" + escape_xml(req.voice) +
                       "'><prosody rate='" + azure_prosody_rate(req.rate) + "'>" + escape_xml(text) +
                       "</prosody></voice></speak>";
    auto r = cloud_request("POST", azure_base(*region) + "/cognitiveservices/v1");
    r.headers = {{"Ocp-Apim-Subscription-Key", std::string(key)},
                 {"Content-Type", "application/ssml+xml"},
                 {"X-Microsoft-OutputFormat", "audio-24khz-96kbitrate-mono-mp3"}};
    r.body = std::move(ssml);
    return send_for_body(std::move(r), key);
}

std::expected<std::string, std::string> google_speech(const CloudRequest& req, std::string_view key,
                                                      std::string_view text, std::string_view lang) {
    const std::string code = cloud_lang_code(lang, req.voice);
    // Each try builds its request afresh, because sending moves the request away.
    auto attempt = [&](bool with_rate) {
        auto r = json_post(std::string(k_google_base) + "/v1/text:synthesize",
                           google_speech_body(req.voice, text, code, req.rate, with_rate));
        r.headers.emplace_back("x-goog-api-key", std::string(key));
        return send_for_body(std::move(r), key);
    };
    auto body = attempt(true);
    // Some voices refuse a speaking rate; they still speak at their own.
    if (!body && std::fabs(req.rate - 1.0f) > 0.01f) body = attempt(false);
    if (!body) return body;
    auto parsed = parse_answer(*body);
    if (!parsed) return std::unexpected(parsed.error());
    const json& answer = *parsed;
    // A 2xx status does not prove there is audio. Without these tests, at() and get_ref() would
    // throw on an answer of another shape.
    if (!answer.is_object() || !answer.contains("audioContent") || !answer.at("audioContent").is_string())
        return std::unexpected(app::translate("tts.err.request"));
    auto audio = util::base64_decode(answer.at("audioContent").get_ref<const std::string&>());
    if (!audio) return std::unexpected(audio.error());
    return std::move(*audio);
}

std::expected<std::string, std::string> elevenlabs_speech(const CloudRequest& req, std::string_view key,
                                                          std::string_view text, std::string_view lang) {
    const std::string model = req.model.value_or("eleven_multilingual_v2");
    // The speed range is narrower here than for OpenAI and Google: a rate of 2 goes out as 1.2,
    // and 0.5 as 0.7.
    json body = {{"text", text},
                 {"model_id", model},
                 {"voice_settings",
                  {{"stability", 0.5}, {"similarity_boost", 0.75}, {"speed", json_rate(std::clamp(req.rate, 0.7f, 1.2f))}}}};
    // The default model is sent no language code; any other model gets the request's language,
    // such as "ko".
    if (model != "eleven_multilingual_v2") body["language_code"] = lang;
    // The voice id is part of the path, so it is encoded to stay one segment and not run into the
    // query.
    auto r = json_post(std::string(k_elevenlabs_base) + "/v1/text-to-speech/" + encode_path_segment(req.voice) +
                           "?output_format=mp3_44100_128",
                       body);
    r.headers.emplace_back("xi-api-key", std::string(key));
    return send_for_body(std::move(r), key);
}

// Anything unexpected, be it a non-object, a missing field or a value of another type, gives an
// empty string, so one odd entry does not fail a whole voice list.
std::string text_field(const json& o, std::string_view name) {
    if (!o.is_object()) return {};
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into the answer passed in and is good only as long as that lives.
const json* voices_array(const json& answer) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find("voices");
    return it != answer.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string_view narrator_instructions() {
    return "Read this passage of a book aloud like a warm, natural audiobook narrator: calm pace, natural phrasing "
           "and intonation, in the language of the text. Do not add or omit words.";
}

// Takes the language from the voice name where it holds one, else from the two-letter language.
// "cmn-CN-Chirp3-HD-Aoede" splits into cmn, CN and more, giving "cmn-CN"; "marin" is a single
// piece, so "ja" gives "ja-JP". Languages other than the three named fall to "en-US".
std::string cloud_lang_code(std::string_view lang, std::string_view voice) {
    std::vector<std::string_view> pieces;
    // A voice without a dash, even an empty one, still yields one piece.
    for (std::size_t start = 0;;) {
        std::size_t dash = voice.find('-', start);
        pieces.push_back(voice.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // Three pieces, a first of under four characters and a second of exactly two mark a language
    // and region; the size test must come first, as it guards the two indexes.
    if (pieces.size() >= 3 && pieces[0].size() < 4 && pieces[1].size() == 2)
        return std::string(pieces[0]) + "-" + std::string(pieces[1]);
    if (lang == "ko") return "ko-KR";
    if (lang == "ja") return "ja-JP";
    if (lang == "zh") return "cmn-CN";
    return "en-US";
}

std::string escape_xml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Going byte by byte does not harm UTF-8, since the five characters are ASCII and never part
    // of a longer sequence. One pass also keeps the "&" of an added entity from being escaped
    // again.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

json google_speech_body(std::string_view voice, std::string_view text, std::string_view lang_code, float rate,
                        bool with_rate) {
    // The doubled braces make an object with one member; a single pair would make an array of two
    // strings. The same holds for the nested objects below.
    json audio = {{"audioEncoding", "MP3"}};
    if (with_rate) audio["speakingRate"] = json_rate(std::clamp(rate, 0.25f, 4.0f));
    return {{"input", {{"text", text}}}, {"voice", {{"languageCode", lang_code}, {"name", voice}}}, {"audioConfig", audio}};
}

std::string azure_prosody_rate(float rate) {
    // The rate is sent as a change from normal speed: 1.2 gives "+20%", 0.85 gives "-15%" and 1.0
    // gives "+0%". A negative number brings its own sign, so only the other branch writes one.
    const std::int32_t p = rate_hundredths(rate - 1.0f);
    return p >= 0 ? fmt::format("+{}%", p) : fmt::format("{}%", p);
}

std::expected<std::string, std::string> fetch_cloud_speech(core::Core& core, const CloudRequest& req) {
    // The key is looked up before the provider is matched, so an id with no stored key answers the
    // no-key text, not the provider one.
    auto key = cloud_provider_key(core, req.provider);
    if (!key) return std::unexpected(key.error());
    // Korean stands in when the request names no language; an unlisted language is passed on as it
    // is.
    const std::string lang = req.lang.value_or("ko");
    const std::string text(util::trim_ws(req.text));
    if (req.provider == "openai") return openai_speech(req, *key, text);
    if (req.provider == "azure") return azure_speech(req, *key, text, lang);
    if (req.provider == "google") return google_speech(req, *key, text, lang);
    if (req.provider == "elevenlabs") return elevenlabs_speech(req, *key, text, lang);
    return std::unexpected(app::translate("tts.err.provider"));
}

// An unknown provider, or an answer without the expected array, gives an empty list and no error.
std::vector<CloudVoice> parse_cloud_voices(std::string_view provider, const json& answer) {
    std::vector<CloudVoice> out;
    if (provider == "azure") {
        if (!answer.is_array()) return out;
        for (const auto& v : answer) {
            const std::string short_name = text_field(v, "ShortName");
            // The short name is the id that synthesis needs, and it is repeated in the label: a
            // LocalName of "SunHi" shows as "SunHi (ko-KR-SunHiNeural)".
            out.push_back({short_name, text_field(v, "LocalName") + " (" + short_name + ")", text_field(v, "Locale"),
                           text_field(v, "Gender")});
        }
    } else if (provider == "google") {
        const json* voices = voices_array(answer);
        if (!voices) return out;
        for (const auto& v : *voices) {
            // Only the first language code is kept; without one the language stays empty.
            std::string lang;
            if (v.is_object())
                if (auto it = v.find("languageCodes"); it != v.end() && it->is_array() && !it->empty() &&
                                                        (*it)[0].is_string())
                    lang = (*it)[0].get<std::string>();
            const std::string name = text_field(v, "name");
            // The gender is lowered, so "FEMALE" is listed as "female".
            out.push_back({name, name, std::move(lang), util::to_lower_full(text_field(v, "ssmlGender"))});
        }
    } else if (provider == "elevenlabs") {
        const json* voices = voices_array(answer);
        if (!voices) return out;
        for (const auto& v : *voices) {
            // Missing labels become a null value, from which text_field reads an empty gender; the
            // language then stays "*".
            const json labels = v.is_object() && v.contains("labels") ? v["labels"] : json();
            std::string lang = "*";
            if (labels.is_object())
                if (auto it = labels.find("language"); it != labels.end() && it->is_string()) lang = it->get<std::string>();
            out.push_back({text_field(v, "voice_id"), text_field(v, "name"), std::move(lang), text_field(labels, "gender")});
        }
    }
    return out;
}

std::expected<std::vector<CloudVoice>, std::string> list_cloud_voices(core::Core& core, std::string_view provider,
                                                                      const std::optional<std::string>& region) {
    // The key is required even for OpenAI, whose list is built in and needs no request, so no
    // service lists voices without one.
    auto key = cloud_provider_key(core, provider);
    if (!key) return std::unexpected(key.error());
    // Filled in by the branches that go on to the send below; the OpenAI branch and the unknown
    // provider return before it.
    net::HttpRequest r;
    if (provider == "openai") {
        std::vector<CloudVoice> out;
        for (auto id : openai_voice_ids()) out.push_back({std::string(id), std::string(id), "*", ""});
        return out;
    } else if (provider == "google") {
        r = cloud_request("GET", std::string(k_google_base) + "/v1/voices");
        r.headers.emplace_back("x-goog-api-key", *key);
    } else if (provider == "elevenlabs") {
        r = cloud_request("GET", std::string(k_elevenlabs_base) + "/v1/voices");
        r.headers.emplace_back("xi-api-key", *key);
    } else if (provider == "azure") {
        auto reg = azure_region(region);
        if (!reg) return std::unexpected(reg.error());
        r = cloud_request("GET", azure_base(*reg) + "/cognitiveservices/voices/list");
        r.headers.emplace_back("Ocp-Apim-Subscription-Key", *key);
    } else {
        return std::unexpected(app::translate("tts.err.provider"));
    }
    auto body = send_for_body(std::move(r), *key);
    if (!body) return std::unexpected(body.error());
    auto parsed = parse_answer(*body);
    if (!parsed) return std::unexpected(parsed.error());
    return parse_cloud_voices(provider, *parsed);
}

}  // namespace orvel::speech
