/*
 * Turns the raw bytes of a streamed model reply into visible text, token counts and at most one
 * error. Bytes pass through append_utf8(), which repairs them, then StreamFramer, which cuts them
 * into lines or events, then StreamReader, which reads each unit in the service's own format. A
 * plain text unit takes a short path over the simdjson document; the rest are parsed into a JSON
 * value. Text goes through the reasoning filter before it reaches the callback. Call feed() for
 * each piece as it arrives and finish() after the last one, since held back text, a refusal and
 * the usage come out only there.
 */
#include "ai/providers/stream_decode.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "ai/providers/calls.h"

namespace orvel::ai {

namespace {

using nlohmann::json;

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// What starts at p: a well-formed character, the start of one cut off by the end, or an
// ill-formed sequence, whose length is that of its maximal subpart (the longest start of a
// well-formed character it begins with, at least one byte): one U+FFFD stands for it, as in
// the WHATWG decoder, so the text does not depend on where the bytes were cut.
struct CharRead {
    enum { whole, cut, bad } kind;
    // For cut this is the number of bytes left, for whole the size of the character, for bad the
    // bytes that one U+FFFD replaces.
    std::size_t length;
};

// Needs n of at least 1, as p[0] is read unchecked. E2 82 alone gives {cut, 2}, E2 82 AC gives
// {whole, 3}, and F0 9F 41 gives {bad, 2}, which leaves the 41 to be read as a character of its
// own.
CharRead read_char(const unsigned char* p, std::size_t n) {
    const unsigned char b = p[0];
    if (b < 0x80) return {CharRead::whole, 1};
    std::size_t len;
    // Only the second byte has a narrower range after some lead bytes: the limits on E0 and F0
    // keep out overlong forms, ED keeps out surrogates, and F4 keeps out values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 and F5 to FF can start no character.
        return {CharRead::bad, 1};
    }
    for (std::size_t i = 1; i < len; ++i) {
        // The end is tested before the byte is read, so cut is returned only when every byte
        // present fits a well-formed character.
        if (i >= n) return {CharRead::cut, n};
        const unsigned char c = p[i];
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return {CharRead::bad, i};
    }
    return {CharRead::whole, len};
}

// A missing key, a fraction, a string and a negative number all give nullopt, and so does a v that
// is no object, because find() then returns end().
std::optional<std::uint64_t> count_at(const json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_integer()) return std::nullopt;
    // Read as unsigned first, so that a count above the int64 maximum keeps its value.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto n = it->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// The value at a path of member names and array positions (written as digits), or null; one
// walk, where a JSON pointer would be looked up twice and its positions parsed each time.
using Path = std::initializer_list<std::string_view>;

// The result points into v and lives no longer than v does. An empty path gives v itself.
const json* at_pointer(const json& v, Path path) {
    const json* cur = &v;
    for (std::string_view token : path) {
        if (cur->is_object()) {
            auto it = cur->find(token);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array()) {
            std::size_t i = 0;
            // Tokens used on an array must be digits, since characters are converted unchecked:
            // "12" becomes 1 * 10 + 2 = 12.
            for (char c : token) i = i * 10 + static_cast<std::size_t>(c - '0');
            if (i >= cur->size()) return nullptr;
            cur = &(*cur)[i];
        } else {
            return nullptr;
        }
    }
    return cur;
}

bool is_string_at(const json& v, Path p, std::string_view s) {
    const json* x = at_pointer(v, p);
    return x && x->is_string() && x->get_ref<const std::string&>() == s;
}

// What handle() reads of each service's units; an in-stream error is read whole, with the
// top-level message it may fall back to.
UnitMembers unit_members(ProviderProtocol protocol) {
    // Keep these paths in step with handle(): it reads its JSON value through the UnitMembers made
    // from them, so a new member read there needs its path here.
    switch (protocol) {
        case ProviderProtocol::anthropic:
            return UnitMembers{"/type", "/error", "/message/usage", "/delta/type", "/delta/text", "/delta/stop_reason",
                               "/usage"};
        case ProviderProtocol::openai:
            return UnitMembers{"/error", "/message", "/usage", "/x_groq/usage", "/choices/0/finish_reason",
                               "/choices/0/delta/content"};
        case ProviderProtocol::gemini:
            return UnitMembers{"/error", "/message", "/usageMetadata", "/promptFeedback/blockReason",
                               "/candidates/0/content/parts/*/thought", "/candidates/0/content/parts/*/text",
                               "/candidates/0/finishReason"};
        case ProviderProtocol::ollama:
            return UnitMembers{"/error", "/done", "/prompt_eval_count", "/eval_count", "/message/content"};
    }
    return UnitMembers{};
}

// ---- The quick look at a unit's document ----

using element = simdjson::dom::element;
using element_type = simdjson::dom::element_type;

// By value: a range-for over the value of a temporary result would dangle.
simdjson::dom::object object_of(element e) { return e.get_object().value_unsafe(); }
// value_unsafe() skips the error check, here as in object_of() and string_of(), so the caller must
// have tested the element's type.
simdjson::dom::array array_of(element e) { return e.get_array().value_unsafe(); }

// The values of an object's members under the given keys; of a key given twice, the last
// value counts, as in the JSON value the unit would otherwise be read into.
template <std::size_t N>
std::array<std::optional<element>, N> members_of(element object, const std::array<std::string_view, N>& keys) {
    // One pass over the object serves all N keys. An absent key stays nullopt, while a JSON null
    // is a present element of type NULL_VALUE; callers that treat the two alike have to test for
    // both.
    std::array<std::optional<element>, N> out;
    for (auto m : object_of(object))
        for (std::size_t i = 0; i < N; ++i)
            if (m.key == keys[i]) out[i] = m.value;
    return out;
}

std::optional<element> member_of(element object, std::string_view key) {
    return members_of<1>(object, {key})[0];
}

bool is_object(const std::optional<element>& e) { return e && e->type() == element_type::OBJECT; }
bool is_string(const std::optional<element>& e) { return e && e->type() == element_type::STRING; }
std::string_view string_of(element e) { return e.get_string().value_unsafe(); }

std::optional<element> first_item(const std::optional<element>& e) {
    if (!e || e->type() != element_type::ARRAY) return std::nullopt;
    // Returns in the first round; an empty array never enters the loop and gives nullopt.
    for (element item : array_of(*e)) return item;
    return std::nullopt;
}

// The status is whatever the caller found in the unit itself, with 0 for none, as these errors
// arrive inside the body of the stream.
AiCallError in_stream_error(const json& value, std::uint16_t status) {
    auto [code, message] = extract_error_fields(value, "");
    return AiCallError{AiCallError::Http{std::move(code), std::move(message), status}};
}

}  // namespace

// Ollama streams one JSON document per line; the other services send server-sent events.
StreamFraming stream_framing(ProviderProtocol protocol) {
    return protocol == ProviderProtocol::ollama ? StreamFraming::lines : StreamFraming::events;
}

// Appends only well-formed UTF-8 to out. A character cut by the end of the piece waits in carry,
// at most three bytes, so the same carry must be passed with the next piece: E2 82 is held back,
// and a following AC completes it.
void append_utf8(std::string& out, std::string_view bytes, std::string& carry) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    // The usual piece: valid text, its last character perhaps cut. One SIMD check of all but
    // that character; anything else takes the loop below. Short pieces are not worth a call.
    if (carry.empty() && n >= 64) {
        // Steps back over at most three continuation bytes, after which a lead byte, if there is
        // one, sits at last - 1. With n = 100 and a tail of E2 82, last stops at 99, the lead is
        // at 98, and whole becomes 98.
        std::size_t last = n;  // where a cut last character starts
        while (last > 0 && n - last < 3 && (p[last - 1] & 0xC0) == 0x80) --last;
        std::size_t whole = n;
        if (last > 0 && p[last - 1] >= 0xC0 && read_char(p + last - 1, n - last + 1).kind == CharRead::cut)
            whole = last - 1;
        // If the check fails, nothing has been appended yet, so the loop below can start from the
        // first byte.
        if (simdjson::validate_utf8(bytes.data(), whole)) {
            out.append(bytes.data(), whole);
            carry.assign(bytes.data() + whole, n - whole);
            return;
        }
    }
    if (!carry.empty()) {
        // Complete the character the last piece cut.
        unsigned char tmp[4];
        std::size_t have = carry.size();
        std::memcpy(tmp, carry.data(), have);
        while (have < 4 && i < n) tmp[have++] = p[i++];
        // With E2 82 carried and a piece AC 41, tmp holds four bytes and c is {whole, 3}, so i
        // becomes 3 - 2 = 1 and the 41 is left to the loop. With F0 9F carried and a piece 41, c
        // is {bad, 2} and i becomes 0.
        const CharRead c = read_char(tmp, have);
        // Four bytes are enough to decide any character, so cut here means the whole piece went
        // into tmp and there is nothing left to read.
        if (c.kind == CharRead::cut) {
            carry.assign(reinterpret_cast<const char*>(tmp), have);
            return;
        }
        if (c.kind == CharRead::whole)
            out.append(reinterpret_cast<const char*>(tmp), c.length);
        else
            out.append(k_replacement);
        // The carry was a well-formed start, so whatever was read covers all of it.
        i = c.length - carry.size();
        carry.clear();
    }
    // Valid text is appended in long runs, not character by character: bytes from run to i are
    // checked but not yet in out.
    std::size_t run = i;  // start of the valid text not yet appended
    while (i < n) {
        // Eight ASCII bytes at a time: most of a stream is JSON punctuation and keys.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // ASCII bytes have the top bit clear, so one mask tests all eight, whatever the byte
            // order. The memcpy() avoids an unaligned read.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const CharRead c = read_char(p + i, n - i);
        if (c.kind == CharRead::whole) {
            i += c.length;
            continue;
        }
        // The run has to go out before the replacement character, or the text would change order.
        out.append(bytes.data() + run, i - run);
        if (c.kind == CharRead::cut) {
            carry.assign(bytes.data() + i, n - i);
            return;
        }
        out.append(k_replacement);
        i += c.length;
        run = i;
    }
    out.append(bytes.data() + run, n - run);
}

StreamFramer::StreamFramer(StreamFraming framing, std::size_t unit_limit) : framing_(framing), limit_(unit_limit) {}

// Returns false when on_unit asked to stop or the limit was passed. The views given to on_unit
// point into the framer's buffers, which compact() and later units change, so they are good only
// during the call.
bool StreamFramer::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_unit) {
    if (over_limit_) return false;
    append_utf8(text_, bytes, carry_);
    const bool go_on = framing_ == StreamFraming::events ? cut_events(on_unit) : cut_lines(on_unit);
    compact();
    if (!go_on) return false;
    // Measured after cutting, so it counts only the unfinished unit: a piece much larger than the
    // limit passes if it consists of small complete units. Once exceeded, every later feed()
    // returns false.
    if (text_.size() - start_ > limit_) {
        over_limit_ = true;
        return false;
    }
    return true;
}

// Drops the bytes of units already handed over; start_ is where the pending unit begins, and
// scan_, never before it, is where the search resumes.
void StreamFramer::compact() {
    if (start_ == text_.size()) {
        text_.clear();
        scan_ = start_ = 0;
    } else if (start_ > 4096 && start_ * 2 > text_.size()) {
        // Moving the rest costs time, so it waits until the used part is over 4096 bytes and over
        // half the buffer: start_ 6000 of 10000 moves 4000 bytes, while start_ 5000 of 12000 is
        // left alone.
        text_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
}

bool StreamFramer::cut_lines(const std::function<bool(std::string_view)>& on_unit) {
    for (;;) {
        const char* base = text_.data();
        // Searching from scan_ instead of start_ keeps a long line that arrives in many pieces
        // from being searched again each time.
        const void* nl = std::memchr(base + scan_, '\n', text_.size() - scan_);
        if (!nl) {
            scan_ = text_.size();
            return true;
        }
        const std::size_t end = static_cast<const char*>(nl) - base;
        std::string_view line(base + start_, end - start_);
        // Both positions move on before the callback runs, so a stop leaves the framer behind this
        // line and never delivers it twice.
        start_ = scan_ = end + 1;
        // Trimming also removes the "\r" of a "\r\n" line end; blank lines produce no unit.
        const auto first = line.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r\n\f\v") - first + 1);
        if (!on_unit(line)) return false;
    }
}

bool StreamFramer::cut_events(const std::function<bool(std::string_view)>& on_unit) {
    for (;;) {
        const char* base = text_.data();
        const std::size_t size = text_.size();
        std::size_t pos = scan_;
        std::size_t event_end = std::string::npos, next = 0;
        bool undecided = false;
        // Both separators ("\n\n" and "\r\n\r\n") are found at their first line feed, so the
        // earlier one wins whichever line ends the service uses.
        while (pos < size) {
            const void* nl = std::memchr(base + pos, '\n', size - pos);
            if (!nl) {
                pos = size;
                break;
            }
            const std::size_t p = static_cast<const char*>(nl) - base;
            // A line feed as the last byte may be the first half of a separator. The scan stays on
            // it, so the next piece decides.
            if (p + 1 >= size) {
                undecided = true;
                pos = p;
                break;
            }
            if (base[p + 1] == '\n') {
                event_end = p;
                next = p + 2;
                break;
            }
            // In "data: a\r\n\r\n" the first line feed is at 8: event_end becomes 7, which leaves
            // out the "\r", and next becomes 11. The test against start_ keeps the "\r" within the
            // current event.
            if (p > start_ && base[p - 1] == '\r' && base[p + 1] == '\r') {
                if (p + 2 >= size) {
                    undecided = true;
                    pos = p;
                    break;
                }
                if (base[p + 2] == '\n') {
                    event_end = p - 1;
                    next = p + 3;
                    break;
                }
            }
            // A single line end only separates two lines of the same event.
            pos = p + 1;
        }
        if (event_end == std::string::npos) {
            scan_ = undecided ? pos : size;
            return true;
        }
        const std::string_view event(base + start_, event_end - start_);
        start_ = scan_ = next;
        if (!event_unit(event, on_unit)) return false;
    }
}

// The unit is the text of the event's "data:" lines joined by "\n"; other lines, such as "event:",
// are ignored. A single line is passed on as a view without a copy, and joined_ is filled only
// from the second on.
bool StreamFramer::event_unit(std::string_view event, const std::function<bool(std::string_view)>& on_unit) {
    std::string_view single;
    int kept = 0;
    std::size_t at = 0;
    // The last line has no line feed, so nl is set to the size and at ends one past it, which ends
    // the loop.
    while (at <= event.size()) {
        std::size_t nl = event.find('\n', at);
        if (nl == std::string_view::npos) nl = event.size();
        std::string_view line = event.substr(at, nl - at);
        at = nl + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("data:")) continue;
        line.remove_prefix(5);
        const auto first = line.find_first_not_of(" \t");
        line = first == std::string_view::npos ? std::string_view() : line.substr(first);
        if (kept == 0) {
            single = line;
        } else {
            if (kept == 1) joined_.assign(single);
            joined_.push_back('\n');
            joined_.append(line);
        }
        ++kept;
    }
    const std::string_view unit = kept > 1 ? std::string_view(joined_) : single;
    // An event without data is no reason to stop, hence true.
    if (unit.empty()) return true;
    return on_unit(unit);
}

StreamReader::StreamReader(ProviderProtocol protocol, std::function<void(std::string_view)> on_text)
    : protocol_(protocol),
      on_text_(std::move(on_text)),
      framer_(stream_framing(protocol)),
      members_(unit_members(protocol)) {}

// Returns an error from the call that meets it and keeps it for finish(). Later pieces are ignored
// and give nullopt.
std::optional<AiCallError> StreamReader::feed(std::string_view bytes) {
    if (failed_) return std::nullopt;
    framer_.feed(bytes, [this](std::string_view unit) {
        failed_ = handle(unit);
        // False stops the framer, so no unit after an error is read.
        return !failed_;
    });
    if (!failed_ && framer_.over_limit())
        failed_ = AiCallError{AiCallError::Other{"stream unit larger than 1 MiB"}};
    return failed_;
}

void StreamReader::piece(std::string_view text) {
    // Outside a reasoning block, with nothing held back, text without a '<' can hold no tag and
    // no start of one: it is shown as it is.
    if (text.empty()) return;
    if (!filter_.inside && filter_.buffer.empty() && std::memchr(text.data(), '<', text.size()) == nullptr) {
        delivered_ = true;
        on_text_(text);
        return;
    }
    // The filter may keep everything for now, for instance inside a reasoning block, so an empty
    // result is normal.
    std::string visible = strip_think_blocks(filter_, text);
    if (visible.empty()) return;
    // Set only when visible text goes out: finish() relies on it to tell a refusal without an
    // answer from one that came after some text.
    delivered_ = true;
    on_text_(visible);
}

// The units that only carry a piece of text, read straight from the parser's document: no
// JSON value is built for them. Any other unit (usage, errors, refusals, odd shapes, no text)
// is left to handle().
bool StreamReader::quick(const element& v) {
    if (v.type() != element_type::OBJECT) return false;
    std::string_view text;
    switch (protocol_) {
        case ProviderProtocol::anthropic: {
            const auto [type, delta] = members_of<2>(v, {"type", "delta"});
            if (!is_string(type) || string_of(*type) != "content_block_delta" || !is_object(delta)) return false;
            const auto [delta_type, delta_text] = members_of<2>(*delta, {"type", "text"});
            if (!is_string(delta_type) || string_of(*delta_type) != "text_delta" || !is_string(delta_text)) return false;
            text = string_of(*delta_text);
            break;
        }
        case ProviderProtocol::openai: {
            const auto [error, usage, groq, choices] = members_of<4>(v, {"error", "usage", "x_groq", "choices"});
            // A null "usage" is let through, as it carries no counts; an object must reach
            // handle() or the counts would be lost.
            if (error || groq || (usage && usage->type() != element_type::NULL_VALUE)) return false;
            const auto choice = first_item(choices);
            if (!is_object(choice)) return false;
            const auto [finish, delta] = members_of<2>(*choice, {"finish_reason", "delta"});
            // handle() has to see this unit to set refused_.
            if (is_string(finish) && string_of(*finish) == "content_filter") return false;
            if (!is_object(delta)) return false;
            const auto content = member_of(*delta, "content");
            if (!is_string(content)) return false;
            text = string_of(*content);
            break;
        }
        case ProviderProtocol::gemini: {
            const auto [error, usage, feedback, candidates] =
                members_of<4>(v, {"error", "usageMetadata", "promptFeedback", "candidates"});
            if (error || usage || feedback) return false;
            const auto candidate = first_item(candidates);
            if (!is_object(candidate)) return false;
            const auto content = member_of(*candidate, "content");
            if (!is_object(content)) return false;
            const auto parts = member_of(*content, "parts");
            if (!parts || parts->type() != element_type::ARRAY) return false;
            // One text part is shown from the document; several are joined first.
            std::size_t pieces = 0;
            for (element part : array_of(*parts)) {
                if (part.type() != element_type::OBJECT) continue;
                const auto [thought, part_text] = members_of<2>(part, {"thought", "text"});
                if (thought && thought->type() == element_type::BOOL && thought->get_bool().value_unsafe()) continue;
                if (!is_string(part_text)) continue;
                const std::string_view t = string_of(*part_text);
                if (pieces == 0) {
                    text = t;
                } else {
                    // The second text part moves the first into parts_. The view is taken anew
                    // after each append, because growth may move the string: "Hel" and "lo" end as
                    // "Hello".
                    if (pieces == 1) parts_.assign(text);
                    parts_.append(t);
                    text = parts_;
                }
                ++pieces;
            }
            break;
        }
        case ProviderProtocol::ollama: {
            const auto [error, done, message] = members_of<3>(v, {"error", "done", "message"});
            if (error || !is_object(message)) return false;
            // The closing unit carries the token counts, which only handle() reads.
            if (done && done->type() == element_type::BOOL && done->get_bool().value_unsafe()) return false;
            const auto content = member_of(*message, "content");
            if (!is_string(content)) return false;
            text = string_of(*content);
            break;
        }
    }
    // Without text, a unit may still mean a refusal; handle() decides.
    if (text.empty()) return false;
    // Every return of false lies before this call. Were text shown first and the unit then
    // declined, handle() would show it a second time.
    piece(text);
    return true;
}

std::optional<AiCallError> StreamReader::handle(std::string_view unit) {
    if (const element* v = members_.quick(unit); v && quick(*v)) return std::nullopt;
    // Units that are not JSON (OpenAI's end marker among them) are skipped.
    auto parsed = members_.parse(unit);
    if (!parsed) return std::nullopt;
    const json& v = *parsed;
    switch (protocol_) {
        case ProviderProtocol::anthropic: {
            if (!v.is_object()) return std::nullopt;
            auto type = v.find("type");
            if (type == v.end() || !type->is_string()) return std::nullopt;
            const auto& t = type->get_ref<const std::string&>();
            if (t == "error") return in_stream_error(v, 0);
            if (t == "message_start") {
                if (const json* u = at_pointer(v, {"message", "usage"})) usage_ = anthropic_usage(*u);
            } else if (t == "content_block_delta") {
                const json* text = at_pointer(v, {"delta", "text"});
                if (is_string_at(v, {"delta", "type"}, "text_delta") && text && text->is_string())
                    piece(text->get_ref<const std::string&>());
            } else if (t == "message_delta") {
                if (auto u = v.find("usage"); u != v.end()) {
                    const Usage got = anthropic_usage(*u);
                    // The larger output count is kept, so 1 from message_start and 25 here give
                    // 25. An input count of 0 leaves the one from message_start in place.
                    usage_.output = std::max(usage_.output, got.output);
                    if (got.input != 0) usage_.input = got.input;
                }
                if (is_string_at(v, {"delta", "stop_reason"}, "refusal")) refused_ = true;
            }
            return std::nullopt;
        }
        case ProviderProtocol::openai: {
            if (v.is_object() && v.contains("error")) return in_stream_error(v, 0);
            if (v.is_object()) {
                // The is_object() test keeps a null "usage" from wiping counts already read.
                // Counts under "x_groq" come second and win when a unit has both.
                if (auto u = v.find("usage"); u != v.end() && u->is_object()) usage_ = openai_usage(*u);
                if (const json* g = at_pointer(v, {"x_groq", "usage"}); g && g->is_object()) usage_ = openai_usage(*g);
            }
            if (is_string_at(v, {"choices", "0", "finish_reason"}, "content_filter")) refused_ = true;
            if (const json* c = at_pointer(v, {"choices", "0", "delta", "content"}); c && c->is_string()) piece(c->get_ref<const std::string&>());
            return std::nullopt;
        }
        case ProviderProtocol::gemini: {
            if (v.is_object() && v.contains("error")) {
                std::uint16_t status = 0;
                if (const json* c = at_pointer(v, {"error", "code"}); c && c->is_number_integer()) {
                    // Unsigned values are compared as unsigned, since one above the int64 maximum
                    // would turn negative. 429 is kept, while 70000 and -1 leave the status at 0.
                    if (c->is_number_unsigned() ? c->get<std::uint64_t>() < 65536
                                                : c->get<std::int64_t>() >= 0 && c->get<std::int64_t>() < 65536)
                        status = static_cast<std::uint16_t>(c->get<std::int64_t>());
                }
                return in_stream_error(v, status);
            }
            if (v.is_object()) {
                // Each unit with counts replaces the earlier ones, so the last one stands.
                if (auto u = v.find("usageMetadata"); u != v.end()) usage_ = gemini_usage(*u);
            }
            // No value means a refusal; an empty string means only that this unit has nothing to
            // show.
            auto text = gemini_reply_text(v);
            if (!text)
                refused_ = true;
            else if (!text->empty())
                piece(*text);
            return std::nullopt;
        }
        case ProviderProtocol::ollama: {
            if (!v.is_object()) return std::nullopt;
            if (auto e = v.find("error"); e != v.end() && e->is_string())
                return AiCallError{AiCallError::Http{"", e->get<std::string>(), 0}};
            // Missing or negative counts become 0. Text in the same closing unit is still
            // delivered below.
            if (auto d = v.find("done"); d != v.end() && d->is_boolean() && d->get<bool>())
                usage_ = Usage{count_at(v, "prompt_eval_count").value_or(0), count_at(v, "eval_count").value_or(0), 0, 0};
            if (const json* c = at_pointer(v, {"message", "content"}); c && c->is_string() && !c->get_ref<const std::string&>().empty())
                piece(c->get_ref<const std::string&>());
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::expected<Usage, AiCallError> StreamReader::finish() {
    // After an error the text still held in the filter is not shown.
    if (failed_) return std::unexpected(*failed_);
    // Qualified because the member finish() hides the free function. It runs before the refusal
    // test, as the tail it releases may be the first visible text.
    std::string tail = ai::finish(filter_);
    if (!tail.empty()) {
        delivered_ = true;
        on_text_(tail);
    }
    // A refusal after visible text is no error: the caller keeps the text and gets the usage.
    if (refused_ && !delivered_) return std::unexpected(AiCallError{AiCallError::Refused{}});
    return usage_;
}

}  // namespace orvel::ai
