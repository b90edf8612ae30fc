/*
 * Drives cloud speech from the command down to the HTTP request, with fake services in place of
 * the real ones. A request passes the blank-text check, the cache lookup, the key, service and
 * region checks, and only then goes out; a good answer is stored as a clip, a failure becomes one
 * translated sentence. Tests script the fakes' answers, call the command, then inspect the
 * requests seen, the cache folder and the log. Because a cached clip sends nothing, a test that
 * wants a new request must change a field that is part of the cache key.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/key_store.h"
#include "app/i18n.h"
#include "speech/cloud_cache.h"
#include "speech/folders.h"
#include "speech/cloud_requests.h"
#include "support/cloud_fakes.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/unicode.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Cloud : test::KeyedCore {
    test::CloudFakes fakes;
    // Built from fakes, so it has to be declared after it; members are destroyed in reverse order,
    // which ends the route before the fakes go away.
    test::CloudRouteScope route{fakes};

    // Every service gets a key of the form "key-openai", so a test can tell from a request header
    // whose key was sent.
    Cloud() {
        for (const char* p : {"openai", "azure", "google", "elevenlabs"})
            EXPECT_TRUE(ai::store_provider_key(core, std::string("tts-") + p, std::string("key-") + p));
    }
    fs::path cache() { return speech::cloud_cache_dir(core); }
    app::CommandResult synth(json req) { return test::call(core, "audio_cloud_synthesize", {{"req", std::move(req)}}); }
    // Returns the clip as a string. A failed or non-binary answer is reported together with the
    // fakes' last complaint and gives an empty string, so the caller's comparison fails without
    // reading a missing value.
    std::string audio(json req) {
        auto r = synth(req);
        EXPECT_TRUE(r) << (r ? "" : r.error()) << " / " << fakes.last_violation();
        if (!r || !r->is_binary()) return {};
        const auto& b = r->get_binary();
        return std::string(b.begin(), b.end());
    }
    // The last request the fakes saw, its JSON body parsed.
    test::SeenRequest last() {
        auto all = fakes.requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? test::SeenRequest{} : all.back();
    }
    json last_body() { return json::parse(last().body); }
};

// Region and model are null here, so a test that needs one sets it on the returned object. An
// azure request cannot succeed without a region.
json req(std::string provider, std::string text = "Hello there.", std::string voice = "marin") {
    return {{"provider", std::move(provider)}, {"voice", std::move(voice)}, {"text", std::move(text)}, {"rate", 1.0},
            {"lang", "en"}, {"region", nullptr}, {"model", nullptr}};
}

// Binding with port 0 lets the system pick a free port, which getsockname reads back. The socket
// never listens and is closed before returning, so a connection to the port is refused.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(CloudSynthesis, EachServiceAnswersItsMp3AndTheSecondCallComesFromTheCache) {
    Cloud c;
    json azure = req("azure", "안녕하세요", "ko-KR-SunHiNeural");
    azure["region"] = "  koreacentral ";
    const json requests[] = {req("openai"), azure, req("google", "Hi", "en-US-Chirp3-HD-Aoede"),
                             req("elevenlabs", "Hi", "21m00Tcm4TlvDq8ikWAM")};
    for (const auto& r : requests) {
        const std::size_t before = c.fakes.requests().size();
        EXPECT_EQ(c.audio(r), c.fakes.clip) << r["provider"];
        ASSERT_EQ(c.fakes.requests().size(), before + 1);
        // The key is built with no region even for azure, whose request has one: the file is still
        // found, because the region is not part of the key.
        const speech::CloudRequest key_of{r["provider"].get<std::string>(), r["voice"].get<std::string>(),
                                          r["text"].get<std::string>(), 1.0f, "en", std::nullopt, std::nullopt};
        const fs::path file = c.cache() / (speech::cloud_cache_key(key_of) + ".bin");
        ASSERT_TRUE(fs::exists(file));
        // The clip is dated a day back so that the hit has something to change. A hit must renew
        // the time, as pruning deletes the oldest files first and would otherwise drop clips still
        // in use.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
        EXPECT_EQ(c.audio(r), c.fakes.clip);
        EXPECT_EQ(c.fakes.requests().size(), before + 1) << "a hit makes no request";
        EXPECT_GT(fs::last_write_time(file), fs::file_time_type::clock::now() - std::chrono::hours(1)) << "a hit is a use";
    }
    // Each service made exactly one request, so index 1 belongs to azure, the second in the list.
    // The spaces around its region were trimmed before the host name was built.
    EXPECT_EQ(c.fakes.requests()[1].host, "koreacentral.tts.speech.microsoft.com");
    for (const auto& e : fs::directory_iterator(c.cache())) EXPECT_EQ(e.path().extension(), ".bin");
}

TEST(CloudSynthesis, BlankTextAnswersNothingWithoutAnyWork) {
    Cloud c;
    // "nobody" is no known service, yet it gets the same empty answer: blank text is settled
    // before the service or its key is looked at.
    for (const char* p : {"openai", "nobody"}) {
        auto r = c.synth(req(p, " \n\t "));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->is_binary());
        EXPECT_TRUE(r->get_binary().empty());
    }
    EXPECT_TRUE(c.fakes.requests().empty());
    EXPECT_FALSE(fs::exists(c.cache()));
}

TEST(CloudSynthesis, ArgumentsAreReadStrictly) {
    Cloud c;
    EXPECT_NE(test::call_err(c.core, "audio_cloud_synthesize", json::object()).find("req"), std::string::npos);
    json no_voice = req("openai");
    no_voice.erase("voice");
    EXPECT_NE(c.synth(no_voice).error().find("voice"), std::string::npos);
    json bad_rate = req("openai");
    bad_rate["rate"] = "fast";
    EXPECT_NE(c.synth(bad_rate).error().find("rate"), std::string::npos);
    json minimal = {{"provider", "openai"}, {"voice", "marin"}, {"text", "Hi"}, {"extra", 1}};
    EXPECT_EQ(c.audio(minimal), c.fakes.clip) << "rate, lang, region and model may be left out";
    // The one request is that of the minimal call, so the refused ones above sent nothing. The
    // unknown field "extra" is ignored.
    EXPECT_TRUE(c.fakes.requests().size() == 1);
}

TEST(CloudSynthesis, KeysAndServiceIdsAreCheckedBeforeAnyRequest) {
    Cloud c;
    // Writing no value deletes the stored key.
    ASSERT_TRUE(ai::write_ai_kv(c.core, "key:tts-openai", std::nullopt));
    EXPECT_EQ(c.synth(req("openai")).error(), app::translate("tts.err.noKey"));
    // The key is looked up before the service id is checked. No key is stored under "OpenAI", so
    // the answer is about the key; "polly" below is given one and so gets as far as the
    // unknown-service answer.
    EXPECT_EQ(c.synth(req("OpenAI")).error(), app::translate("tts.err.noKey"));
    ASSERT_TRUE(ai::store_provider_key(c.core, "tts-polly", "k"));
    EXPECT_EQ(c.synth(req("polly")).error(), app::translate("tts.err.provider"));
    // The region becomes part of a host name, so it must form a single label: blank values, other
    // characters, a leading hyphen and an underscore are refused. The last value has 64
    // characters, one more than the 63 a DNS label may have.
    for (const json& region : {json(nullptr), json("   "), json("evil.example/#"), json("-west"), json("a_b"),
                               json(std::string(64, 'a'))}) {
        json r = req("azure");
        r["region"] = region;
        EXPECT_EQ(c.synth(r).error(), app::translate("tts.err.region")) << region;
    }
    EXPECT_TRUE(c.fakes.requests().empty());
    EXPECT_FALSE(fs::exists(c.cache()));
}

TEST(CloudSynthesis, ACachedClipOutlivesItsKey) {
    Cloud c;
    EXPECT_EQ(c.audio(req("openai")), c.fakes.clip);
    ASSERT_TRUE(ai::write_ai_kv(c.core, "key:tts-openai", std::nullopt));
    // The cache is consulted before the key, so the stored clip still plays after the key is
    // deleted. Different text misses the cache and then needs the key.
    EXPECT_EQ(c.audio(req("openai")), c.fakes.clip);
    EXPECT_EQ(c.synth(req("openai", "Other text.")).error(), app::translate("tts.err.noKey"));
}

TEST(CloudSynthesis, RegionsShareOneCacheFileAndADeletedFolderIsMadeAgain) {
    Cloud c;
    json a = req("azure", "Hi", "en-US-AvaMultilingualNeural");
    a["region"] = "eastus";
    json b = a;
    b["region"] = "westeurope";
    EXPECT_EQ(c.audio(a), c.fakes.clip);
    EXPECT_EQ(c.audio(b), c.fakes.clip);
    // The second region is served from the first one's clip. Only after the folder is deleted does
    // westeurope get a request of its own.
    EXPECT_EQ(c.fakes.requests().size(), 1u);
    fs::remove_all(c.cache());
    EXPECT_EQ(c.audio(b), c.fakes.clip);
    EXPECT_EQ(c.fakes.requests().back().host, "westeurope.tts.speech.microsoft.com");
    EXPECT_EQ(test::file_names(c.cache()).size(), 1u);
}

TEST(CloudRequests, OpenAiGetsItsSchemaWithInstructionsOnlyForGptModels) {
    Cloud c;
    json r = req("openai", "  Spoken text.  ");
    r["rate"] = 5.0;
    c.audio(r);
    json body = c.last_body();
    EXPECT_EQ(c.last().header("Authorization"), "Bearer key-openai");
    EXPECT_EQ(body["model"], "gpt-4o-mini-tts");
    // The service gets trimmed text, although the cache key is made from the text as it came.
    EXPECT_EQ(body["input"], "Spoken text.");
    EXPECT_EQ(body["voice"], "marin");
    EXPECT_EQ(body["response_format"], "mp3");
    // The speed is held between 0.25 and 4: 5.0 is lowered to 4.0 here, and 0.1 is raised to 0.25
    // below.
    EXPECT_EQ(body["speed"], 4.0);
    EXPECT_EQ(body["instructions"], speech::narrator_instructions());
    EXPECT_EQ(util::char_count(speech::narrator_instructions()), 173u);
    r["model"] = "tts-1";
    r["rate"] = 0.1;
    c.audio(r);
    body = c.last_body();
    EXPECT_EQ(body["model"], "tts-1");
    EXPECT_EQ(body["speed"], 0.25);
    EXPECT_FALSE(body.contains("instructions"));
}

TEST(CloudRequests, AzureGetsWellFormedSsml) {
    Cloud c;
    struct Case {
        double rate;
        const char* percent;
    };
    // The rate is sent as a signed percentage of change: 0.8 gives -20% and 2.5 gives +150%. Each
    // rate also has its own cache key, so every pass makes a request for last() to find.
    for (const Case& k : {Case{1.0, "+0%"}, Case{1.25, "+25%"}, Case{0.8, "-20%"}, Case{2.5, "+150%"}}) {
        json r = req("azure", "Tom & Jerry <3 &lt;", "ko-KR-O'Neil");
        r["region"] = "koreacentral";
        r["rate"] = k.rate;
        c.audio(r);
        const auto seen = c.last();
        EXPECT_EQ(seen.path, "/cognitiveservices/v1");
        EXPECT_EQ(seen.header("Ocp-Apim-Subscription-Key"), "key-azure");
        // The language comes from the voice's name, not from the request's "en". An "&lt;" already
        // in the text is escaped again to "&amp;lt;", so it is spoken as written and not taken for
        // markup.
        EXPECT_EQ(seen.body, std::string("<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='ko-KR'>"
                                         "<voice name='ko-KR-O&apos;Neil'><prosody rate='") +
                                 k.percent + "'>Tom &amp; Jerry &lt;3 &amp;lt;</prosody></voice></speak>");
    }
    EXPECT_EQ(speech::escape_xml(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

TEST(CloudRequests, GoogleLanguageCodesAndTheRetryWithoutARate) {
    Cloud c;
    struct Case {
        const char* voice;
        json lang;
        const char* code;
    };
    // A language and region at the start of the voice name win over the request's language.
    // Without them the language is mapped: zh to cmn-CN, an unlisted one such as fr to en-US, none
    // at all to ko-KR. "long-KR-x" begins with four letters, which do not count as a language, so
    // ja decides.
    for (const Case& k : {Case{"ko-KR-Chirp3-HD-Aoede", "en", "ko-KR"}, Case{"Aoede", "zh", "cmn-CN"},
                          Case{"Aoede", "fr", "en-US"}, Case{"Aoede", nullptr, "ko-KR"},
                          Case{"cmn-CN-Chirp3-HD-Aoede", "ja", "cmn-CN"}, Case{"long-KR-x", "ja", "ja-JP"}}) {
        json r = req("google", "Hi", k.voice);
        r["lang"] = k.lang;
        EXPECT_EQ(c.audio(r), c.fakes.clip);
        EXPECT_EQ(c.last_body()["voice"]["languageCode"], k.code) << k.voice;
        EXPECT_EQ(c.last().header("x-goog-api-key"), "key-google");
    }
    const test::FakeAnswer refused{400, R"({"error":{"code":400,"message":"This voice does not support speaking rate","status":"INVALID_ARGUMENT"}})"};
    // rate 1.0: one attempt; the failure stands.
    c.fakes.answer("google", {refused});
    std::size_t before = c.fakes.requests().size();
    // The service's message mentions the voice, which turns this status 400 into the voice error.
    EXPECT_EQ(c.synth(req("google", "One", "Aoede")).error(), app::translate("tts.err.voice"));
    EXPECT_EQ(c.fakes.requests().size(), before + 1);
    // rate 1.5: a second attempt without speakingRate, whose audio is the answer.
    c.fakes.answer("google", {refused, {200, json{{"audioContent", util::base64_encode(c.fakes.clip)}}.dump()}});
    json r = req("google", "Two", "Aoede");
    r["rate"] = 1.5;
    before = c.fakes.requests().size();
    EXPECT_EQ(c.audio(r), c.fakes.clip);
    auto seen = c.fakes.requests();
    ASSERT_EQ(seen.size(), before + 2);
    // Both attempts are checked: the first carries the rate asked for, the second drops the field
    // altogether instead of sending 1.0.
    EXPECT_EQ(json::parse(seen[before].body)["audioConfig"]["speakingRate"], 1.5);
    EXPECT_FALSE(json::parse(seen[before + 1].body)["audioConfig"].contains("speakingRate"));
    // An answer without audio, or with bad Base64.
    c.fakes.answer("google", {{200, "{}"}});
    EXPECT_EQ(c.synth(req("google", "Three", "Aoede")).error(), app::translate("tts.err.request"));
    c.fakes.answer("google", {{200, R"({"audioContent":"@@"})"}});
    EXPECT_NE(c.synth(req("google", "Four", "Aoede")).error().find("Invalid"), std::string::npos);
    // Six clips come from the language cases and one from "Two"; "One", "Three" and "Four" failed
    // and stored nothing.
    EXPECT_EQ(test::file_names(c.cache()).size(), 7u) << "failures leave no file";
}

TEST(CloudRequests, ElevenLabsSpeedLimitsAndLanguageCode) {
    Cloud c;
    json r = req("elevenlabs", "Hi", "21m00Tcm4TlvDq8ikWAM");
    r["rate"] = 2.0;
    c.audio(r);
    auto seen = c.last();
    EXPECT_EQ(seen.path, "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM");
    EXPECT_EQ(seen.query, "output_format=mp3_44100_128");
    EXPECT_EQ(seen.header("xi-api-key"), "key-elevenlabs");
    json body = json::parse(seen.body);
    EXPECT_EQ(body["model_id"], "eleven_multilingual_v2");
    // The service's speed range is narrower than the rates allowed in, so 2.0 is lowered to 1.2;
    // further down 0.5 is raised to 0.7.
    EXPECT_EQ(body["voice_settings"], json({{"similarity_boost", 0.75}, {"speed", 1.2}, {"stability", 0.5}}));
    // The default model is sent no language code, even though the request says "en". With
    // eleven_v3 the code is sent, and a request without a language falls back to "ko".
    EXPECT_FALSE(body.contains("language_code"));
    r["rate"] = 0.5;
    r["model"] = "eleven_v3";
    r["lang"] = "ja";
    c.audio(r);
    body = c.last_body();
    EXPECT_EQ(body["voice_settings"]["speed"], 0.7);
    EXPECT_EQ(body["language_code"], "ja");
    r["lang"] = nullptr;
    r["text"] = "Other";
    c.audio(r);
    EXPECT_EQ(c.last_body()["language_code"], "ko");
}

TEST(CloudRequests, HostileVoiceIdsAndRegionsChangeNoHostOrPath) {
    Cloud c;
    c.fakes.answer("elevenlabs", {{404, R"({"detail":{"status":"voice_not_found","message":"A voice with the voice_id was not found."}})"}});
    EXPECT_EQ(c.synth(req("elevenlabs", "Hi", "../v1/user?x=")).error(), app::translate("tts.err.voice"));
    auto seen = c.last();
    EXPECT_EQ(seen.host, "api.elevenlabs.io");
    // The voice id is encoded as one path segment, dots and slashes included, so it can neither
    // climb out of the path nor start a query of its own. The raw target is checked because a
    // decoded path would hide the difference.
    EXPECT_EQ(seen.target, "/v1/text-to-speech/%2E%2E%2Fv1%2Fuser%3Fx%3D?output_format=mp3_44100_128");
    EXPECT_EQ(seen.query, "output_format=mp3_44100_128");
    EXPECT_EQ(speech::encode_path_segment("../v1/user?x="), "%2E%2E%2Fv1%2Fuser%3Fx%3D");
    json r = req("azure");
    r["region"] = "evil.example/#";
    const std::size_t before = c.fakes.requests().size();
    EXPECT_EQ(c.synth(r).error(), app::translate("tts.err.region"));
    EXPECT_EQ(test::call_err(c.core, "audio_cloud_voices", {{"provider", "azure"}, {"region", "evil.example/#"}}),
              app::translate("tts.err.region"));
    // Both the synthesis and the voice list commands refuse the region before connecting.
    EXPECT_EQ(c.fakes.requests().size(), before);
}

TEST(CloudRequests, FailuresBecomeOneSentence) {
    Cloud c;
    struct Case {
        int status;
        const char* body;
        const char* key;
    };
    // Status comes first: 401 means a bad key even when the body says "voice". Only 400 and 429
    // look into the body, without regard to case: "voice" in a 400 gives the voice error, and
    // quota, insufficient or billing in a 429 give the quota error. Other 429 answers are rate
    // limits.
    const Case cases[] = {
        {400, R"({"error":{"message":"Invalid VOICE"}})", "tts.err.voice"},
        {400, R"({"error":{"message":"input too long"}})", "tts.err.request"},
        {401, "voice", "tts.err.badKey"},
        {403, "", "tts.err.badKey"},
        {402, "", "tts.err.quota"},
        {429, "You exceeded your current quota", "tts.err.quota"},
        {429, "INSUFFICIENT balance", "tts.err.quota"},
        {429, "check your billing details", "tts.err.quota"},
        {429, "rate limit reached", "tts.err.rate"},
        {404, "", "tts.err.voice"},
        {418, "", "tts.err.request"},
        {500, "", "tts.err.server"},
        {502, "", "tts.err.server"},
        {503, "", "tts.err.server"},
    };
    int n = 0;
    for (const auto& k : cases) {
        c.fakes.answer("", {{k.status, k.body}});
        // A new text for each case gives it its own cache key, so no case could be answered from
        // another's clip.
        EXPECT_EQ(c.synth(req("openai", "Text " + std::to_string(++n))).error(), app::translate(k.key))
            << k.status << " " << k.body;
    }
    c.fakes.answer("", {{401, "{}"}});
    // Listing voices turns a refused key into the same sentence as synthesis does.
    EXPECT_EQ(test::call_err(c.core, "audio_cloud_voices", {{"provider", "google"}}), app::translate("tts.err.badKey"));
    EXPECT_FALSE(fs::exists(c.cache()));
}

TEST(CloudRequests, SilentAndClosedServicesFailAsTimeOutAndNetwork) {
    // Uses the plain keyed core instead of Cloud, whose route to the fakes would be in the way of
    // the two set up here.
    test::KeyedCore t;
    ASSERT_TRUE(ai::store_provider_key(t.core, "tts-openai", "k"));
    // A listening socket that never answers: the TLS handshake waits until the time-out.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nobody calls accept, but the system completes the TCP connection for a listening socket by
    // itself. The client therefore connects and is left waiting for the TLS answer until the 300
    // ms run out.
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    test::TestCertificate cert{"speech fakes", "DNS:api.openai.com"};
    const json r = {{"req", req("openai")}};
    {
        test::CloudRouteScope route("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), cert.cert_file,
                                    std::chrono::milliseconds(300));
        EXPECT_EQ(test::call_err(t.core, "audio_cloud_synthesize", r), app::translate("err.timeout"));
    }
    ::close(silent);
    {
        test::CloudRouteScope route("127.0.0.1:" + std::to_string(closed_port()), cert.cert_file);
        std::string logged = test::log_during([&] {
            EXPECT_EQ(test::call_err(t.core, "audio_cloud_synthesize", r), app::translate("tts.err.network"));
        });
        // The HTTP log line belongs to answers with a status; a refused connection never had one.
        EXPECT_EQ(logged.find("cloud tts http"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(speech::cloud_cache_dir(t.core)));
}

TEST(CloudRequests, KeysNeverReachTheLog) {
    Cloud c;
    const std::string secret = "sk-proj-Secret1234567890abcdefXYZ";
    ASSERT_TRUE(ai::store_provider_key(c.core, "tts-openai", secret));
    // The body repeats the stored key, adds a second one that was never stored, and is padded with
    // 10,000 characters. Both keys must be removed from the log by their form or value, and the
    // padding shows whether the body is shortened.
    const std::string echo = R"({"error":{"message":"Incorrect API key provided: )" + secret +
                             R"(. Another: sk-live-0123456789abcdefghijklmnop. )" + std::string(10'000, 'x') + "\"}}";
    c.fakes.answer("openai", {{401, echo}});
    std::string logged = test::log_during([&] { c.synth(req("openai")); });
    EXPECT_NE(logged.find("cloud tts http 401: {\"error\""), std::string::npos) << logged;
    EXPECT_EQ(logged.find(secret), std::string::npos);
    // Looks for inner pieces as well, because a key masked only in part would pass a search for
    // the whole.
    EXPECT_EQ(logged.find("Secret1234"), std::string::npos);
    EXPECT_EQ(logged.find("0123456789abcdef"), std::string::npos);
    EXPECT_LT(logged.size(), 1000u) << "the body is cut to its start";
}

TEST(CloudVoiceList, EachServiceListsItsVoices) {
    Cloud c;
    auto openai = test::call_ok(c.core, "audio_cloud_voices", {{"provider", "openai"}});
    ASSERT_EQ(openai.size(), 13u);
    // An ordered_json comparison takes the order of the fields into account.
    EXPECT_EQ(openai[0], nlohmann::ordered_json::parse(R"({"id":"marin","name":"marin","lang":"*","gender":""})"));
    EXPECT_EQ(openai[12]["id"], "verse");
    EXPECT_EQ(test::keys_of(openai[0]), (std::vector<std::string>{"id", "name", "lang", "gender"}));
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_voices", {{"provider", "azure"}, {"region", " koreacentral "}}),
              json::parse(R"j([{"id":"ko-KR-SunHiNeural","name":"선히 (ko-KR-SunHiNeural)","lang":"ko-KR","gender":"Female"}])j"));
    EXPECT_EQ(c.last().host, "koreacentral.tts.speech.microsoft.com");
    EXPECT_EQ(c.last().header("Ocp-Apim-Subscription-Key"), "key-azure");
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_voices", {{"provider", "google"}}),
              json::parse(R"([{"id":"ko-KR-Chirp3-HD-Aoede","name":"ko-KR-Chirp3-HD-Aoede","lang":"ko-KR","gender":"female"}])"));
    EXPECT_EQ(test::call_json(c.core, "audio_cloud_voices", {{"provider", "elevenlabs"}}),
              json::parse(R"([{"id":"21m00Tcm4TlvDq8ikWAM","name":"Rachel","lang":"*","gender":"female"}])"));
    EXPECT_EQ(c.last().header("xi-api-key"), "key-elevenlabs");
    EXPECT_EQ(test::call_err(c.core, "audio_cloud_voices", {{"provider", "azure"}, {"region", nullptr}}),
              app::translate("tts.err.region"));
    // As with synthesis, the key lookup comes first, so a wrongly spelled service reads as one
    // without a key.
    EXPECT_EQ(test::call_err(c.core, "audio_cloud_voices", {{"provider", "Google"}}), app::translate("tts.err.noKey"));
    c.fakes.answer("google", {{200, "not json"}});
    // A body that is not JSON is passed on as the parser's own message, unlike the failed
    // statuses, which are translated.
    EXPECT_NE(test::call_err(c.core, "audio_cloud_voices", {{"provider", "google"}}).find("parse error"), std::string::npos);
    ASSERT_TRUE(ai::write_ai_kv(c.core, "key:tts-openai", std::nullopt));
    EXPECT_EQ(test::call_err(c.core, "audio_cloud_voices", {{"provider", "openai"}}), app::translate("tts.err.noKey"));
}

TEST(CloudVoiceList, AnswersAreMappedFieldByField) {
    using speech::parse_cloud_voices;
    // Puts the four fields of the only voice into an array for comparison; an empty list gives
    // null, so the check fails without indexing past the end.
    auto one = [](const std::vector<speech::CloudVoice>& v) {
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? json() : json{v[0].id, v[0].name, v[0].lang, v[0].gender};
    };
    // Google has a single name, which serves as id and name. An empty language list gives an empty
    // language, and the gender is put in lower case.
    EXPECT_EQ(one(parse_cloud_voices("google", json::parse(R"({"voices":[{"name":"n","languageCodes":[],"ssmlGender":"MALE"}]})"))),
              json({"n", "n", "", "male"}));
    EXPECT_EQ(one(parse_cloud_voices("elevenlabs", json::parse(R"({"voices":[{"voice_id":"v","name":"N","labels":{"language":""}}]})"))),
              json({"v", "N", "", ""}));
    // An entry that is not an object still yields a voice with empty fields. The name is composed
    // as "name (id)", so two empty parts leave " ()".
    EXPECT_EQ(one(parse_cloud_voices("azure", json::parse("[3]"))), json({"", " ()", "", ""}));
    // An answer of the wrong overall shape gives an empty list and not an error: azure is expected
    // to send an array, the other two an object with "voices".
    EXPECT_TRUE(parse_cloud_voices("google", json::object()).empty());
    EXPECT_TRUE(parse_cloud_voices("elevenlabs", json::array()).empty());
    EXPECT_TRUE(parse_cloud_voices("azure", json::object()).empty());
}
