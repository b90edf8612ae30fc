#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/providers/catalogue.h"
#include "ai/providers/errors.h"
#include "ai/providers/stream_units.h"
#include "ai/providers/structured.h"
#include "ai/usage.h"

// The body of a streamed reply, decoded as it arrives: bytes to UTF-8 text, text to complete
// units (server-sent events, or JSON lines for Ollama), units to text pieces, usage, refusals
// and in-stream errors. No network here, so any cut of the body into chunks can be replayed.
namespace orvel::ai {

enum class StreamFraming { events, lines };
StreamFraming stream_framing(ProviderProtocol protocol);

// The most text a line or an event may hold while it is still undecided.
inline constexpr std::size_t k_stream_unit_limit = 1024 * 1024;

// Appends the valid UTF-8 of `bytes` to `out`. A character cut at the end waits in `carry`
// for the next piece; each ill-formed sequence becomes one U+FFFD (one per maximal subpart, as
// the WHATWG decoder reads it), so one bad byte cannot stall the rest of the stream and the
// text is the same wherever the stream was cut.
void append_utf8(std::string& out, std::string_view bytes, std::string& carry);

class StreamFramer {
public:
    explicit StreamFramer(StreamFraming framing, std::size_t unit_limit = k_stream_unit_limit);

    // Cuts every unit completed by `bytes` and hands it to `on_unit` (the text of an event's
    // data lines joined by "\n", or a trimmed non-empty line); `on_unit` answers false to stop.
    // False when stopped, or when an undecided line or event has grown past the limit.
    bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_unit);
    bool over_limit() const { return over_limit_; }

private:
    bool cut_events(const std::function<bool(std::string_view)>& on_unit);
    bool cut_lines(const std::function<bool(std::string_view)>& on_unit);
    bool event_unit(std::string_view event, const std::function<bool(std::string_view)>& on_unit);
    void compact();

    StreamFraming framing_;
    std::size_t limit_;
    std::string carry_;
    std::string text_;
    std::size_t start_ = 0;  // text_ before this is consumed
    std::size_t scan_ = 0;   // no separator starts between start_ and here
    std::string joined_;
    bool over_limit_ = false;
};

// One attempt's body: text pieces go to `on_text` (reasoning blocks removed) as soon as their
// unit is complete.
class StreamReader {
public:
    StreamReader(ProviderProtocol protocol, std::function<void(std::string_view)> on_text);

    // The error that ends the attempt (an error object in the stream, an oversized unit);
    // after one, further bytes are ignored.
    std::optional<AiCallError> feed(std::string_view bytes);
    // At the end of the body: the attempt's usage, or Refused when the service refused and no
    // text was shown.
    std::expected<Usage, AiCallError> finish();

    const Usage& usage() const { return usage_; }
    bool delivered() const { return delivered_; }

private:
    std::optional<AiCallError> handle(std::string_view unit);
    bool quick(const simdjson::dom::element& unit);
    void piece(std::string_view text);

    ProviderProtocol protocol_;
    std::function<void(std::string_view)> on_text_;
    StreamFramer framer_;
    UnitMembers members_;
    ThinkFilter filter_;
    Usage usage_;
    bool refused_ = false;
    bool delivered_ = false;
    std::optional<AiCallError> failed_;
    std::string parts_;  // a unit's text pieces joined, kept for its capacity
};

}  // namespace orvel::ai
