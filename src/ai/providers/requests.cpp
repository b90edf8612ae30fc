/*
 * Builds the HTTP request of one AI call in the form its provider's protocol wants.
 * build_provider_request checks the target, sets the headers, has the protocol's body function
 * make a small JSON tree and then writes that tree as text. Book text and image data stay out of
 * the tree: a Parts object keeps views of them, and write_json puts them in where the tree has a
 * numbered placeholder. These views lead into the caller's ProviderRequest, which must not change
 * until the body is written. split_content_blocks reads content blocks in the same way but returns
 * copies.
 */
#include "ai/providers/requests.h"

#include <algorithm>
#include <limits>

#include "ai/providers/models.h"
#include "ai/providers/structured.h"
#include "app/i18n.h"
#include "util/unicode.h"

namespace orvel::ai {

using nlohmann::json;

namespace {

constexpr std::uint32_t k_u32_max = std::numeric_limits<std::uint32_t>::max();

// A number past 32 bits becomes the largest one, where a plain cast would wrap to an arbitrary
// small budget.
std::uint32_t saturating_u32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, k_u32_max)); }

// The large parts of a body (the content blocks, book text, image data) are not copied into
// the JSON tree: the tree holds a placeholder (a binary value whose subtype numbers the part)
// and the writer writes the part from where it is.
class Parts {
public:
    // Keeps only a reference, so the blocks must outlive this object.
    explicit Parts(const std::vector<json>& blocks) : blocks_(blocks) {}
    // The caller's content blocks, as an array.
    json blocks() { return json::binary({}, k_blocks); }
    // One text made of pieces.
    json text(std::vector<std::string_view> pieces) {
        // Stored before the size is read, so the first text gets number 1 and 0 stays free for the
        // content blocks. The tree holds numbers, not pointers, and so survives the vector
        // growing.
        texts_.push_back(std::move(pieces));
        return json::binary({}, texts_.size());
    }
    const std::vector<json>& blocks_of() const { return blocks_; }
    // Null for 0 and for any number never handed out. Another call of text() may move the entries,
    // so the pointer is for use while writing, after the tree is complete.
    const std::vector<std::string_view>* text_of(std::uint64_t id) const {
        return id >= 1 && id <= texts_.size() ? &texts_[id - 1] : nullptr;
    }
    static constexpr std::uint64_t k_blocks = 0;

private:
    const std::vector<json>& blocks_;
    std::vector<std::vector<std::string_view>> texts_;
};

// Compact JSON, members in the order of their keys, as nlohmann writes it; a sequence that is
// not UTF-8 becomes U+FFFD. The general writer escapes one byte at a time, too slow for
// megabytes of image data.
void write_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes that are copied as they are
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
        // and be taken for control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        // Ordinary bytes only move `i`; they are appended later in one piece. For ab"c the quote
        // flushes "ab", the escape follows, the run restarts at 3 and the last append adds "c".
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t next = i;
            // The decoder returns U+FFFD for a bad sequence, but the text may also contain a real
            // U+FFFD. Comparing the bytes tells them apart: the real one stays in the run, a bad
            // one ends it.
            if (util::decode_utf8(s, next) != util::k_replacement_char || s.substr(i, next - i) == "\xEF\xBF\xBD") {
                i = next;
                continue;
            }
            out.append(s, run, i - run);
            out += "\xEF\xBF\xBD";
            // Skips exactly the bytes the decoder consumed, so the bad bytes are not copied and
            // scanning goes on right after them.
            i = run = next;
            continue;
        }
        out.append(s, run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        run = ++i;
    }
    out.append(s, run, s.size() - run);
}

// Recursive, one level for each level of nesting. With `parts` null no placeholder is recognised
// and binary values are written as the library writes them.
void write_json(std::string& out, const json& v, const Parts* parts) {
    switch (v.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, member] : v.items()) {
                if (!first) out += ',';
                first = false;
                out += '"';
                write_escaped(out, k);
                out += "\":";
                write_json(out, member, parts);
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                write_json(out, item, parts);
            }
            out += ']';
            return;
        }
        case json::value_t::string:
            out += '"';
            write_escaped(out, v.get_ref<const std::string&>());
            out += '"';
            return;
        case json::value_t::binary: {
            const auto& b = v.get_binary();
            if (parts && b.has_subtype() && b.subtype() == Parts::k_blocks) {
                out += '[';
                bool first = true;
                for (const auto& block : parts->blocks_of()) {
                    if (!first) out += ',';
                    first = false;
                    // The blocks are the caller's data, so they are written without `parts`: a
                    // binary value of their own must not be mistaken for a placeholder.
                    write_json(out, block, nullptr);
                }
                out += ']';
                return;
            }
            if (const auto* pieces = parts && b.has_subtype() ? parts->text_of(b.subtype()) : nullptr) {
                out += '"';
                // The pieces share one pair of quotes and read as one string. Each is decoded on
                // its own, so a piece must not end in the middle of a UTF-8 character, or both
                // halves would become U+FFFD.
                for (std::string_view piece : *pieces) write_escaped(out, piece);
                out += '"';
                return;
            }
            break;
        }
        default:
            break;
    }
    // Numbers, booleans, null and binary values that are no placeholder end here; they are small,
    // so the library's slower writer does no harm.
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The content blocks as pieces of the joined text and views of the images.
struct ContentViews {
    std::vector<std::string_view> text;  // the texts with their separators
    std::vector<std::pair<std::string_view, std::string_view>> images;
    // Counts characters, not bytes, and includes the separators, since they are sent too.
    std::size_t text_chars() const {
        std::size_t n = 0;
        for (auto piece : text) n += util::char_count(piece);
        return n;
    }
};

// Null as soon as a step is missing, is not inside an object, or the end is not a string. The
// result points into `v`, so nothing is copied even for image data.
const std::string* text_at(const json& v, std::initializer_list<const char*> path) {
    const json* at = &v;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

// Blocks without a string "type", or with one other than image or text, are skipped. The views
// lead into `blocks`, not into this function's locals, so they stay good after the return.
ContentViews content_views(const std::vector<json>& blocks) {
    ContentViews out;
    bool first_text = true;
    for (const json& block : blocks) {
        const std::string* type = text_at(block, {"type"});
        if (!type) continue;
        if (*type == "image") {
            const std::string* media = text_at(block, {"source", "media_type"});
            const std::string* data = text_at(block, {"source", "data"});
            // An image without a media type is sent as JPEG, and one without data keeps its place
            // with an empty view.
            out.images.emplace_back(media ? std::string_view(*media) : "image/jpeg",
                                    data ? std::string_view(*data) : std::string_view());
        } else if (*type == "text") {
            // The separator goes between texts, never in front: "a" and "b" give the pieces "a", a
            // blank line and "b". Images in between do not add one.
            if (!first_text) out.text.push_back("\n\n");
            first_text = false;
            if (const std::string* text = text_at(block, {"text"})) out.text.push_back(*text);
        }
    }
    return out;
}

// Every byte outside the unreserved set is percent-encoded, so a slash cannot open a new path
// segment: "a/b" becomes "a%2Fb". Dots pass unchanged, which is why build_provider_request turns
// away "." and ".." itself.
std::string model_path_segment(std::string_view model) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : model) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Only Gemini's address depends on `stream`; the other three protocols say it in the body.
std::string address(const AiTarget& target, bool stream) {
    switch (target.provider.protocol) {
        case ProviderProtocol::anthropic:
            return target.baseUrl + "/v1/messages";
        case ProviderProtocol::openai:
            return target.baseUrl + "/chat/completions";
        case ProviderProtocol::ollama:
            return target.baseUrl + "/api/chat";
        case ProviderProtocol::gemini:
            break;
    }
    return target.baseUrl + "/v1beta/models/" + model_path_segment(target.model) +
           (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

// True when there is a schema that the request will not carry as a schema. Object mode asks for
// JSON but says nothing of its shape, so the instruction still has to.
bool add_instruction(const ProviderRequest& request, JsonMode mode) { return mode != JsonMode::schema && request.schema; }

// The content blocks go out just as the caller made them, without being split into text and
// images. `out` is passed in because one feature needs a request header beside its body member.
json anthropic_body(const AiTarget& target, const ProviderRequest& request, JsonMode mode, bool stream, Parts& parts,
                    ProviderHttpRequest& out) {
    const ClaudeModel* claude = find_claude_model(target.model);
    const bool sends_effort = claude && claude->sendsEffort;
    const bool server_fallback = claude && claude->serverFallback;
    json body = {{"model", target.model}, {"max_tokens", request.max_tokens}};
    const json cache = {{"type", "ephemeral"}};
    json system = json::array();
    // A cache mark covers the prompt up to and including its block. With two system blocks one
    // mark on the last is enough; marking the first would leave the extra text out of the cached
    // part.
    if (request.system_extra) {
        system.push_back({{"type", "text"}, {"text", request.system}});
        system.push_back({{"type", "text"}, {"text", *request.system_extra}, {"cache_control", cache}});
    } else {
        system.push_back({{"type", "text"}, {"text", request.system}, {"cache_control", cache}});
    }
    body["system"] = std::move(system);
    json message = {{"role", "user"}};
    message["content"] = parts.blocks();
    body["messages"] = json::array();
    body["messages"].push_back(std::move(message));
    // Effort and format are independent of each other, and the member is left out when neither
    // applies.
    json output = json::object();
    if (sends_effort) output["effort"] = request.effort;
    if (request.schema && mode == JsonMode::schema) output["format"] = {{"type", "json_schema"}, {"schema", *request.schema}};
    if (!output.empty()) body["output_config"] = std::move(output);
    // The body member and the beta header belong together; change or remove them as a pair.
    if (server_fallback) {
        body["fallbacks"] = "default";
        out.http.headers.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
    }
    if (stream) body["stream"] = true;
    return body;
}

json message_of(std::string role, json content) {
    json m = {{"role", std::move(role)}};
    m["content"] = std::move(content);
    return m;
}

json openai_body(const AiTarget& target, const ProviderRequest& request, JsonMode mode, bool stream, Parts& parts) {
    const ContentViews content = content_views(request.content);
    json user;
    if (content.images.empty()) {
        // Copies the list of views, not the text. The views lead into the request's blocks, so
        // they stay good when `content` goes out of scope at the end of this function.
        user = parts.text(content.text);
    } else {
        // With images the content must be an array of parts: the images first in their order, then
        // one part with all the text joined.
        user = json::array();
        for (const auto& [type, data] : content.images) {
            // Four pieces make one data URL, such as data:image/png;base64, followed by the image,
            // without building that long string in memory.
            json url = {{"url", parts.text({"data:", type, ";base64,", data})}};
            json part = {{"type", "image_url"}};
            part["image_url"] = std::move(url);
            user.push_back(std::move(part));
        }
        json text = {{"type", "text"}};
        text["text"] = parts.text(content.text);
        user.push_back(std::move(text));
    }
    json body = {{"model", target.model}};
    body["messages"] = json::array();
    body["messages"].push_back(message_of("system", json_reply_instruction(request, add_instruction(request, mode))));
    body["messages"].push_back(message_of("user", std::move(user)));
    // The openai entry takes another member name and twice the budget, as its limit also counts
    // the model's hidden reasoning: 4000 becomes 8000. The 2ull makes the product 64-bit, so a
    // huge budget saturates instead of wrapping.
    if (target.provider.id == "openai")
        body["max_completion_tokens"] = saturating_u32(2ull * request.max_tokens);
    else
        body["max_tokens"] = request.max_tokens;
    // In prompt mode no response_format is sent and the system text alone asks for the shape.
    if (request.schema) {
        if (mode == JsonMode::schema)
            body["response_format"] = {{"type", "json_schema"},
                                       {"json_schema", {{"name", "result"}, {"strict", true}, {"schema", *request.schema}}}};
        else if (mode == JsonMode::object)
            body["response_format"] = {{"type", "json_object"}};
    }
    if (stream) {
        body["stream"] = true;
        if (target.provider.streamUsage) body["stream_options"] = {{"include_usage", true}};
    }
    return body;
}

// Takes no stream flag, because for this protocol the address already says it.
json gemini_body(const AiTarget& target, const ProviderRequest& request, JsonMode mode, Parts& parts) {
    const ContentViews content = content_views(request.content);
    json user_parts = json::array();
    for (const auto& [type, data] : content.images) {
        json inline_data = {{"mimeType", type}};
        inline_data["data"] = parts.text({data});
        json part = json::object();
        part["inlineData"] = std::move(inline_data);
        user_parts.push_back(std::move(part));
    }
    json text = json::object();
    text["text"] = parts.text(content.text);
    user_parts.push_back(std::move(text));
    json user = {{"role", "user"}};
    user["parts"] = std::move(user_parts);

    // Thinking tokens count against this limit too, so the budget is tripled: 4000 becomes 12000,
    // and a product past 32 bits saturates.
    json config = {{"maxOutputTokens", saturating_u32(3ull * request.max_tokens)}};
    if (gemini_thinking_allowed(target.model)) config["thinkingConfig"] = {{"thinkingLevel", "low"}};
    // Schema mode sets both members, object mode only the MIME type. The schema goes through
    // gemini_schema first and is not sent in the form the other protocols get.
    if (request.schema && mode != JsonMode::prompt) config["responseMimeType"] = "application/json";
    if (request.schema && mode == JsonMode::schema) config["responseSchema"] = gemini_schema(*request.schema);

    json system_part = {{"text", json_reply_instruction(request, add_instruction(request, mode))}};
    json body = json::object();
    // Indexing an empty value creates the nested object on the way. The explicit json::array keeps
    // the single part inside an array.
    body["systemInstruction"]["parts"] = json::array({std::move(system_part)});
    body["contents"] = json::array();
    body["contents"].push_back(std::move(user));
    body["generationConfig"] = std::move(config);
    return body;
}

// Room for the prompt (about two characters a token) and the reply, at least 4096 tokens and
// at most the model's context (4096 to 32768, 32768 when unknown). Sums saturate, so a huge
// budget asks for the most, never for a wrapped-around small window.
std::uint32_t ollama_num_ctx(std::size_t prompt_chars, std::uint32_t max_tokens, std::optional<std::uint32_t> context) {
    // The cap is never below 4096, so the floor returned further down cannot exceed it, even for a
    // model that reports a context of 2048.
    const std::uint32_t cap = context ? std::clamp<std::uint32_t>(*context, 4096, 32768) : 32768;
    // 20000 characters and a reply of 4000 need 10000 + 4000 + 512 = 14512 tokens; a model with a
    // context of 8192 gets 8192. The sum is 64-bit, so two saturated parts cannot wrap.
    const std::uint64_t need = static_cast<std::uint64_t>(saturating_u32(prompt_chars / 2)) + max_tokens + 512;
    if (need < 4096) return 4096;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(need, cap));
}

json ollama_body(const AiTarget& target, const ProviderRequest& request, JsonMode mode, bool stream, Parts& parts) {
    const ContentViews content = content_views(request.content);
    std::string system = json_reply_instruction(request, add_instruction(request, mode));
    // Has to be counted before `system` is moved into the body. Images are not part of the count.
    const std::size_t chars = util::char_count(system) + content.text_chars();
    json user = message_of("user", parts.text(content.text));
    if (!content.images.empty()) {
        json images = json::array();
        // Ollama takes bare base64 beside the text, so the media type is dropped and there is no
        // data URL prefix.
        for (const auto& image : content.images) images.push_back(parts.text({image.second}));
        user["images"] = std::move(images);
    }
    // `stream` is written even when false, because Ollama streams its reply when the member is
    // missing.
    json body = {{"model", target.model}, {"stream", stream}, {"keep_alive", "10m"}};
    body["messages"] = json::array();
    body["messages"].push_back(message_of("system", std::move(system)));
    body["messages"].push_back(std::move(user));
    body["options"] = {{"num_predict", request.max_tokens},
                       {"num_ctx", ollama_num_ctx(chars, request.max_tokens, target.context)}};
    // One member serves both modes: the word "json" for any JSON, or the schema itself. Prompt
    // mode leaves it out.
    if (request.schema) {
        if (mode == JsonMode::object)
            body["format"] = "json";
        else if (mode == JsonMode::schema)
            body["format"] = *request.schema;
    }
    return body;
}

// An estimate used only to reserve memory. Escapes and JSON punctuation are not counted, and a low
// figure costs a reallocation, not correctness.
std::size_t content_bytes(const std::vector<json>& blocks) {
    std::size_t n = 0;
    for (const json& block : blocks) {
        if (const std::string* text = text_at(block, {"text"})) n += text->size();
        if (const std::string* data = text_at(block, {"source", "data"})) n += data->size();
    }
    return n;
}

}  // namespace

// HTTP header names do not depend on case, so the comparison must not either, or a key header
// written in another case would go unrecognised.
bool ProviderHttpRequest::is_sensitive(std::string_view header) const {
    return std::any_of(sensitive_headers.begin(), sensitive_headers.end(),
                       [&](const std::string& h) { return util::iequals_ascii(h, header); });
}

std::expected<ProviderHttpRequest, std::string> build_provider_request(const AiTarget& target,
                                                                       const ProviderRequest& request,
                                                                       JsonMode json_mode, bool stream) {
    // The model is one segment of Gemini's path; a dot segment would name another resource.
    if (target.provider.protocol == ProviderProtocol::gemini && (target.model == "." || target.model == ".."))
        return std::unexpected(app::translate("ai.err.noModel"));
    // Comes before any header is set, so a target that fails the check never gets a request
    // holding its key.
    if (auto ok = check_key_transport(target); !ok) return std::unexpected(ok.error());

    ProviderHttpRequest out;
    out.http.method = "POST";
    out.http.url = address(target, stream);
    // A redirect would send the key and the book text to an address that the check above has not
    // seen.
    out.http.follow_redirects = false;
    apply_auth_headers(out, target);
    // Must live until write_json has run, because the tree alone holds only the numbers of the
    // large parts.
    Parts parts(request.content);
    json body;
    switch (target.provider.protocol) {
        case ProviderProtocol::anthropic:
            body = anthropic_body(target, request, json_mode, stream, parts, out);
            break;
        case ProviderProtocol::openai:
            body = openai_body(target, request, json_mode, stream, parts);
            break;
        case ProviderProtocol::gemini:
            body = gemini_body(target, request, json_mode, parts);
            break;
        case ProviderProtocol::ollama:
            body = ollama_body(target, request, json_mode, stream, parts);
            break;
    }
    out.http.headers.emplace_back("Content-Type", "application/json");
    // Book text is not always valid UTF-8; a bad sequence goes out as U+FFFD.
    std::string text;
    // Image data can run to megabytes, and growing the string step by step would copy it again and
    // again. The 4096 leaves room for the JSON around the content.
    text.reserve(content_bytes(request.content) + request.system.size() +
                 (request.system_extra ? request.system_extra->size() : 0) + 4096);
    write_json(text, body, &parts);
    out.http.body = std::move(text);
    return out;
}

// Appends without looking for earlier headers, so a second call on the same request would send
// each one twice. A target without a key still gets the headers that are not secret.
ProviderHttpRequest& apply_auth_headers(ProviderHttpRequest& request, const AiTarget& target) {
    auto& headers = request.http.headers;
    auto add_key = [&](std::string name, std::string value) {
        // The name is recorded before it is moved into the header list; is_sensitive knows a key
        // header only through this record.
        request.sensitive_headers.push_back(name);
        headers.emplace_back(std::move(name), std::move(value));
    };
    const ProviderProtocol protocol = target.provider.protocol;
    if (target.key) {
        if (protocol == ProviderProtocol::anthropic)
            add_key("x-api-key", *target.key);
        else if (protocol == ProviderProtocol::gemini)
            add_key("x-goog-api-key", *target.key);
        else
            add_key("Authorization", "Bearer " + *target.key);
    }
    if (protocol == ProviderProtocol::anthropic) headers.emplace_back("anthropic-version", "2023-06-01");
    if (target.provider.id == "openrouter") {
        headers.emplace_back("HTTP-Referer", std::string(net::project_page_url()));
        headers.emplace_back("X-Title", "Orvel Reader");
    }
    return request;
}

// Returns strings of its own, so the result outlives the blocks. The text is joined as in the
// request bodies, with a blank line between text blocks.
SplitContent split_content_blocks(const std::vector<json>& blocks) {
    const ContentViews views = content_views(blocks);
    SplitContent out;
    for (std::string_view piece : views.text) out.text += piece;
    for (const auto& [type, data] : views.images) out.images.emplace_back(type, data);
    return out;
}

}  // namespace orvel::ai
