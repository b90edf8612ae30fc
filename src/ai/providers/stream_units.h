#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace simdjson::dom {
class element;
}

// Reading one unit of a streamed reply: the same JSON rules as parse_service_json (strict
// syntax, nothing after the value, the same nesting limit), but only the members a decoder
// looks at are built. Everything else is checked and passed over by a SIMD parser, so a unit
// costs little more than its validation.
namespace orvel::ai {

class UnitMembers {
public:
    // Pointers with plain tokens ("/choices/0/delta/content", "*" for every array item): each
    // names a value kept whole. On the way to it, the objects and arrays hold only what leads
    // to a kept value, and any other value found there is kept as it is, so a lookup along a
    // kept pointer finds what it would find in the full value.
    explicit UnitMembers(std::initializer_list<std::string_view> pointers);
    ~UnitMembers();
    UnitMembers(UnitMembers&&) noexcept;
    UnitMembers& operator=(UnitMembers&&) noexcept;

    // The unit's value cut down as above; none where parse_service_json gives none.
    std::optional<nlohmann::json> parse(std::string_view text);

    // The whole unit as the SIMD parser reads it, for a decoder's quick look at its commonest
    // units; null where that parser refuses it. Valid until the next call. Where it is not
    // null, parse_service_json reads the same strings, booleans and nesting; a key given twice
    // stands twice (the last one is the one that counts), and -0 reads as 0. A parse() of the
    // same text right after reuses this reading.
    const simdjson::dom::element* quick(std::string_view text);

private:
    class Sax;
    struct Fast;
    struct Path {
        std::vector<std::string> tokens;
        std::vector<std::int64_t> index;  // the token as an array index, -1 for none, -2 for "*"
    };
    struct Frame {
        nlohmann::json* node;
        std::uint32_t live;   // the paths that go on below this value
        std::uint32_t level;  // how many tokens this value's place has used
        std::uint64_t items;  // the array items seen so far
        bool whole;
    };

    std::vector<Path> paths_;
    std::vector<Frame> stack_;  // kept between units for its capacity
    std::unique_ptr<Fast> fast_;
};

}  // namespace orvel::ai
