/*
 * Plays four cloud speech services on one local TLS server, telling them apart by the Host header.
 * Each request passes through handle, which records it, checks it against the endpoint's rules,
 * and then sends a queued answer, a refusal in the service's own error form, or a plain success.
 * The server's threads and the test share the recorded requests, queued answers and last violation
 * under one mutex. CloudRouteScope and KeyFileScope set process-wide state, which the two hook
 * functions at the end hand to the speech and platform code.
 */
#include "support/cloud_fakes.h"

#include <cmath>
#include <stdexcept>

#include <lame/lame.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "platform/key_protector.h"
#include "util/base64.h"

namespace orvel::test {

namespace fs = std::filesystem;
using nlohmann::json;

// Encodes a mono sine tone at 24 kHz. 500 ms gives 24000 * 500 / 1000 = 12000 samples. The product
// is computed in int, so ms must not exceed 89478. The amplitude of 8000 stays well inside the
// range of a short.
std::string make_mp3(int ms, int hz) {
    constexpr int rate = 24000;
    const int n = rate * ms / 1000;
    std::vector<short> pcm(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) pcm[i] = static_cast<short>(8000 * std::sin(2 * M_PI * hz * i / rate));
    lame_t l = lame_init();
    lame_set_num_channels(l, 1);
    lame_set_in_samplerate(l, rate);
    lame_set_out_samplerate(l, rate);
    lame_set_mode(l, MONO);
    lame_set_brate(l, 48);
    if (lame_init_params(l) < 0) throw std::runtime_error("lame");
    // LAME's worst-case output size: 12000 samples need 1.25 * 12000 + 7200 = 22200 bytes.
    std::vector<unsigned char> out(static_cast<std::size_t>(1.25 * n + 7200));
    int a = lame_encode_buffer(l, pcm.data(), nullptr, n, out.data(), static_cast<int>(out.size()));
    // The encoder holds back its last samples until flushed. They go right behind the first a
    // bytes, in the room that is left; without this call the end of the tone would be missing.
    int b = lame_encode_flush(l, out.data() + a, static_cast<int>(out.size()) - a);
    lame_close(l);
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(a + b));
}

// A missing header and an empty one both give an empty string, so the checks in handle treat them
// alike.
std::string SeenRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Drops a port first, so "api.openai.com:443" still gives "openai". An unknown host gives the
// empty string, which is also the key for answers meant for any service.
std::string service_of_host(const std::string& host_header) {
    std::string host = host_header.substr(0, host_header.find(':'));
    if (host == "api.openai.com") return "openai";
    if (host == "texttospeech.googleapis.com") return "google";
    if (host == "api.elevenlabs.io") return "elevenlabs";
    const std::string azure = ".tts.speech.microsoft.com";
    // Azure's hosts begin with a region, so only the ending is compared. The size test demands
    // something in front of that ending.
    if (host.size() > azure.size() && host.ends_with(azure)) return "azure";
    return "";
}

namespace {

// Checks of a JSON body against a service's published request schema: the fields it names,
// their types and ranges; a field it does not name is refused. Empty when the body conforms.
struct Field {
    std::string name;
    std::string type;  // "string", "number", "object"
    bool required = false;
    // For a number both ends are inclusive. For a string only max counts, as a length in bytes,
    // and min is not looked at.
    double min = -INFINITY, max = INFINITY;
    std::vector<std::string> allowed;
    std::vector<Field> fields;  // of an object
};

// Answers the first problem found, with unknown names looked for before the known fields are
// checked. The where prefix grows with each nested object: a pitch of 30 inside audioConfig is
// reported as "audioConfig.pitch is out of range".
std::string check_object(const json& v, const std::vector<Field>& schema, const std::string& where) {
    if (!v.is_object()) return where + " is not an object";
    for (const auto& [k, _] : v.items()) {
        bool known = false;
        for (const auto& f : schema) known = known || f.name == k;
        if (!known) return "unknown field " + where + k;
    }
    for (const auto& f : schema) {
        // Only absence excuses an optional field. One that is present but null goes on to the type
        // check, so a null speed "is not a number".
        if (!v.contains(f.name)) {
            if (f.required) return "missing " + where + f.name;
            continue;
        }
        const json& x = v[f.name];
        if (f.type == "string") {
            if (!x.is_string()) return where + f.name + " is not a string";
            if (!f.allowed.empty() && std::find(f.allowed.begin(), f.allowed.end(), x.get<std::string>()) == f.allowed.end())
                return where + f.name + " is not one of its values";
            // Length is counted in UTF-8 bytes. A Korean syllable takes three, so a limit of 4096
            // admits 1365 of them. The default max is infinite and never trips.
            if (x.get<std::string>().size() > f.max) return where + f.name + " is too long";
        } else if (f.type == "number") {
            if (!x.is_number()) return where + f.name + " is not a number";
            if (x.get<double>() < f.min || x.get<double>() > f.max) return where + f.name + " is out of range";
        } else if (auto e = check_object(x, f.fields, where + f.name + "."); !e.empty()) {
            return e;
        }
    }
    return "";
}

const std::vector<Field>& openai_speech_schema() {
    // The entries fill Field by position: name, type, required, min, max, allowed, fields. A later
    // member can only be given after the earlier ones, hence the infinities in front of a list of
    // allowed values.
    static const std::vector<Field> s = {
        {"model", "string", true},
        {"input", "string", true, -INFINITY, 4096},
        {"voice", "string", true},
        {"instructions", "string", false, -INFINITY, 4096},
        {"response_format", "string", false, -INFINITY, INFINITY, {"mp3", "opus", "aac", "flac", "wav", "pcm"}},
        {"speed", "number", false, 0.25, 4.0},
        {"stream_format", "string", false, -INFINITY, INFINITY, {"sse", "audio"}},
    };
    return s;
}

const std::vector<Field>& google_speech_schema() {
    static const std::vector<Field> s = {
        {"input", "object", true, -INFINITY, INFINITY, {}, {{"text", "string"}, {"ssml", "string"}, {"markup", "string"}}},
        {"voice", "object", true, -INFINITY, INFINITY, {},
         {{"languageCode", "string", true}, {"name", "string"}, {"ssmlGender", "string"}, {"modelName", "string"}}},
        {"audioConfig", "object", true, -INFINITY, INFINITY, {},
         {{"audioEncoding", "string", true, -INFINITY, INFINITY, {"LINEAR16", "MP3", "OGG_OPUS", "MULAW", "ALAW", "PCM", "M4A"}},
          {"speakingRate", "number", false, 0.25, 4.0},
          {"pitch", "number", false, -20, 20},
          {"volumeGainDb", "number", false, -96, 16},
          {"sampleRateHertz", "number"}}},
    };
    return s;
}

const std::vector<Field>& elevenlabs_speech_schema() {
    // Speed has a narrower range here than in the other two schemas: 1.5 passes there but is
    // refused here as "voice_settings.speed is out of range".
    static const std::vector<Field> s = {
        {"text", "string", true},
        {"model_id", "string"},
        {"language_code", "string"},
        {"seed", "number"},
        {"voice_settings", "object", false, -INFINITY, INFINITY, {},
         {{"stability", "number", false, 0, 1},
          {"similarity_boost", "number", false, 0, 1},
          {"style", "number", false, 0, 1},
          {"speed", "number", false, 0.7, 1.2}}},
    };
    return s;
}

// A body that is not JSON becomes a violation text like any other, instead of an exception leaving
// the request handler.
std::string check_json_body(const std::string& body, const std::vector<Field>& schema) {
    try {
        return check_object(json::parse(body), schema, "");
    } catch (const json::exception& e) {
        return e.what();
    }
}

// Without a namespace, only attributes that have none are found, so xml:lang must be asked for
// with the XML namespace. libxml2 returns an allocated copy, which is freed here. Missing and
// empty attributes both give an empty string.
std::string attr(xmlNode* n, const char* name, const char* ns = nullptr) {
    xmlChar* v = ns ? xmlGetNsProp(n, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(ns))
                    : xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<char*>(v) : "";
    xmlFree(v);
    return s;
}

// Null when there is no element child, when there is a second one, or when the name differs. Text
// and comments between elements are skipped, so indentation does no harm.
xmlNode* only_child(xmlNode* n, const char* name) {
    xmlNode* found = nullptr;
    for (xmlNode* c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (found || std::string(reinterpret_cast<const char*>(c->name)) != name) return nullptr;
        found = c;
    }
    return found;
}

// Azure's SSML: a well-formed document of speak > voice > prosody holding only text.
std::string check_ssml(const std::string& body) {
    // NONET keeps the parser from fetching anything over the network, and the other two flags keep
    // its complaints off stderr, since the failure is reported through the returned text.
    xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "ssml.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return "SSML is not well-formed XML";
    std::string why;
    xmlNode* speak = xmlDocGetRootElement(doc);
    const char* ssml_ns = "http://www.w3.org/2001/10/synthesis";
    if (!speak || std::string(reinterpret_cast<const char*>(speak->name)) != "speak" || !speak->ns ||
        std::string(reinterpret_cast<const char*>(speak->ns->href)) != ssml_ns)
        why = "the root is not SSML's speak";
    else if (attr(speak, "version") != "1.0" || attr(speak, "lang", "http://www.w3.org/XML/1998/namespace").empty())
        why = "speak lacks its version or xml:lang";
    // From here each step runs only while why is empty. That keeps the first problem as the answer
    // and guarantees that voice and prosody are not null where they are used.
    xmlNode* voice = why.empty() ? only_child(speak, "voice") : nullptr;
    if (why.empty() && (!voice || attr(voice, "name").empty())) why = "no named voice";
    xmlNode* prosody = why.empty() ? only_child(voice, "prosody") : nullptr;
    if (why.empty() && (!prosody || attr(prosody, "rate").empty())) why = "no prosody rate";
    // Escaped characters such as an ampersand are part of a text node and pass, while an element,
    // a comment or a CDATA section does not.
    if (why.empty())
        for (xmlNode* c = prosody->children; c; c = c->next)
            if (c->type != XML_TEXT_NODE) why = "prosody holds more than text";
    xmlFreeDoc(doc);
    return why;
}

// The services wrap their errors differently: OpenAI and Google under "error", ElevenLabs under
// "detail". handle builds these even when why is empty and then leaves them unused.
FakeAnswer openai_error(const std::string& why) {
    return {400, json{{"error", {{"message", why}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", nullptr}}}}.dump()};
}
FakeAnswer google_error(const std::string& why) {
    return {400, json{{"error", {{"code", 400}, {"message", why}, {"status", "INVALID_ARGUMENT"}}}}.dump()};
}
FakeAnswer elevenlabs_error(int status, const std::string& kind, const std::string& why) {
    return {status, json{{"detail", {{"status", kind}, {"message", why}}}}.dump()};
}

}  // namespace

CloudFakes::CloudFakes() : no_proxy_("no_proxy", "*"), no_proxy_upper_("NO_PROXY", "*") {
    server_ = std::make_unique<httplib::SSLServer>(cert_.cert_file.c_str(), cert_.key_file.c_str());
    // One request per connection, so no kept-alive connection occupies a worker when the server
    // stops.
    server_->set_keep_alive_max_count(1);
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // Both patterns match every path, so requests to unknown endpoints also reach handle, where
    // they are recorded before being refused.
    server_->Get(".*", h);
    server_->Post(".*", h);
    // Binding before the thread starts lets the system pick a free port and makes port_ known when
    // the constructor returns. The loop below then waits for the server to run, so that a stop
    // cannot come before listening has begun.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CloudFakes::~CloudFakes() {
    // stop makes listen_after_bind return, which lets the join finish. The join must come before
    // the members go, because the handler works on this object.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<SeenRequest> CloudFakes::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

// Replaces whatever was queued for the service. The empty name serves requests whose service has
// no queue of its own, and an empty list brings back the built-in behaviour.
void CloudFakes::answer(const std::string& service, std::vector<FakeAnswer> answers) {
    std::lock_guard lock(mu_);
    answers_[service] = std::move(answers);
}

// The most recent violation. A later request that conforms does not clear it.
std::string CloudFakes::last_violation() const {
    std::lock_guard lock(mu_);
    return violation_;
}

void CloudFakes::handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.method, req.get_header_value("Host"), req.path, "", req.body, req.target, req.headers};
    // Rebuilt from the parameters as httplib parsed them, so it may differ from what was sent; the
    // unparsed form is kept in the request's target.
    for (const auto& [k, v] : req.params) seen.query += (seen.query.empty() ? "" : "&") + k + "=" + v;
    const std::string service = service_of_host(seen.host);
    std::optional<FakeAnswer> canned;
    {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        // The service's own queue comes before the one for any service. The last answer is never
        // removed: a queue of 503 then 200 gives 503 once and 200 from then on.
        for (const std::string& s : {service, std::string()}) {
            auto it = answers_.find(s);
            if (it == answers_.end() || it->second.empty()) continue;
            canned = it->second.front();
            if (it->second.size() > 1) it->second.erase(it->second.begin());
            break;
        }
    }
    auto reply = [&](const FakeAnswer& a) { res.status = a.status, res.set_content(a.body, a.content_type.c_str()); };
    auto audio = [&] { res.set_content(clip, "audio/mpeg"); };
    std::string why;
    FakeAnswer refusal;
    const bool post = req.method == "POST";
    if (service == "openai" && post && req.path == "/v1/audio/speech") {
        // "Bearer " is 7 characters long, so a longer header is needed for there to be a key
        // behind it.
        if (!seen.header("Authorization").starts_with("Bearer ") || seen.header("Authorization").size() <= 7)
            why = "no bearer key";
        else why = check_json_body(req.body, openai_speech_schema());
        refusal = openai_error(why);
    } else if (service == "azure" && post && req.path == "/cognitiveservices/v1") {
        if (seen.header("Ocp-Apim-Subscription-Key").empty()) why = "no subscription key";
        else if (seen.header("Content-Type") != "application/ssml+xml") why = "not SSML";
        else if (seen.header("X-Microsoft-OutputFormat") != "audio-24khz-96kbitrate-mono-mp3") why = "unknown output format";
        else why = check_ssml(req.body);
        refusal = {400, ""};
    } else if (service == "google" && post && req.path == "/v1/text:synthesize") {
        why = seen.header("x-goog-api-key").empty() ? "no api key" : check_json_body(req.body, google_speech_schema());
        refusal = google_error(why);
    } else if (service == "elevenlabs" && post && req.path.starts_with("/v1/text-to-speech/")) {
        // The rest of the path must be a single segment: "abc" is a voice id, while "abc/stream"
        // is refused.
        const std::string voice = req.path.substr(std::string("/v1/text-to-speech/").size());
        if (seen.header("xi-api-key").empty()) why = "no api key";
        else if (voice.empty() || voice.find('/') != std::string::npos) why = "not one voice id";
        else if (req.get_param_value("output_format") != "mp3_44100_128") why = "unexpected output format";
        else why = check_json_body(req.body, elevenlabs_speech_schema());
        refusal = elevenlabs_error(422, "invalid_request", why);
    } else if (!post && service == "azure" && req.path == "/cognitiveservices/voices/list") {
    } else if (!post && (service == "google" || service == "elevenlabs") && req.path == "/v1/voices") {
    } else {
        // The two empty branches above let the voice lists through without checks; whatever
        // matched no branch ends here.
        why = "no such endpoint";
        refusal = {404, "{\"error\":\"not found\"}"};
    }
    // The violation is noted before a queued answer is sent, so a test that queues answers can
    // still learn that its request did not conform. The queued answer wins over the refusal.
    if (!why.empty()) {
        std::lock_guard lock(mu_);
        violation_ = why;
    }
    if (canned) return reply(*canned);
    if (!why.empty()) return reply(refusal);
    // Google and ElevenLabs share this path, so Google is taken out first. Other hosts asking for
    // it were already refused, which leaves ElevenLabs for the next test.
    if (req.path == "/v1/voices" && service == "google") {
        json v = {{"voices",
                   {{{"languageCodes", {"ko-KR"}}, {"name", "ko-KR-Chirp3-HD-Aoede"}, {"ssmlGender", "FEMALE"},
                     {"naturalSampleRateHertz", 24000}}}}};
        return reply({200, v.dump()});
    }
    if (req.path == "/v1/voices") {
        json v = {{"voices", {{{"voice_id", "21m00Tcm4TlvDq8ikWAM"}, {"name", "Rachel"},
                               {"labels", {{"accent", "american"}, {"gender", "female"}}}}}}};
        return reply({200, v.dump()});
    }
    if (req.path == "/cognitiveservices/voices/list") {
        json v = json::array({{{"Name", "Microsoft Server Speech Text to Speech Voice (ko-KR, SunHiNeural)"},
                               {"ShortName", "ko-KR-SunHiNeural"}, {"LocalName", "선히"}, {"Locale", "ko-KR"},
                               {"Gender", "Female"}, {"VoiceType", "Neural"}}});
        return reply({200, v.dump()});
    }
    // Google delivers audio as base64 inside JSON; the other services answer with the MP3 bytes
    // themselves.
    if (service == "google")
        return reply({200, json{{"audioContent", util::base64_encode(clip)}}.dump()});
    audio();
}

namespace {

std::mutex g_route_mu;
std::optional<speech::CloudTestRoute> g_route;

struct KeyHooks {
    TempDir dir;
    platform::KeyProtectorTestHooks hooks;
    KeyHooks() { hooks.master_key_file = dir / "master.key"; }
};

// Created on first use and never destroyed, so the pointer given out by key_protector_test_hooks
// stays valid until the process ends.
KeyHooks& key_hooks() {
    // Tests never touch the user's own master key.
    static KeyHooks* h = new KeyHooks;
    return *h;
}

}  // namespace

// No row gives nullopt, which keeps a missing key apart from one stored with an empty value.
std::optional<std::string> ai_kv_row(core::Core& core, const std::string& key) {
    return core.with_db([&](core::Database& db) -> std::optional<std::string> {
        auto st = db.prepare("SELECT value FROM ai_kv WHERE key = ?1");
        st.bind(1, key);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
}

// Replaces any route already set. The destructor clears the route and does not restore an earlier
// one, so after an inner scope ends the outer one has no effect.
CloudRouteScope::CloudRouteScope(std::string connect_to, std::string ca_file, std::chrono::milliseconds timeout) {
    std::lock_guard lock(g_route_mu);
    g_route = speech::CloudTestRoute{std::move(connect_to), std::move(ca_file), timeout};
}

CloudRouteScope::CloudRouteScope(const CloudFakes& fakes)
    : CloudRouteScope("127.0.0.1:" + std::to_string(fakes.port()), fakes.ca_file()) {}

CloudRouteScope::~CloudRouteScope() {
    std::lock_guard lock(g_route_mu);
    g_route.reset();
}

KeyFileScope::KeyFileScope() { key_hooks().hooks.master_key_file = dir_ / "master.key"; }
KeyFileScope::~KeyFileScope() {
    // Assigning the whole struct returns to the shared temporary key file and also ends a sealing
    // failure that a test had switched on.
    key_hooks().hooks = {key_hooks().dir / "master.key", false};
}
std::filesystem::path KeyFileScope::file() const { return dir_ / "master.key"; }
void KeyFileScope::fail_sealing(bool fail) { key_hooks().hooks.fail_sealing = fail; }

}  // namespace orvel::test

namespace orvel::speech {
// Null when no scope is alive. The lock covers only this lookup and the pointer leads into
// g_route, so the scope must outlive the requests that use it.
CloudTestRoute* cloud_test_route() {
    std::lock_guard lock(test::g_route_mu);
    return test::g_route ? &*test::g_route : nullptr;
}
}  // namespace orvel::speech

namespace orvel::platform {
KeyProtectorTestHooks* key_protector_test_hooks() { return &test::key_hooks().hooks; }
}  // namespace orvel::platform
