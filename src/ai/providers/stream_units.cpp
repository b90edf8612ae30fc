#include "ai/providers/stream_units.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "app/args.h"

namespace orvel::ai {

using nlohmann::json;

namespace {

// Keys are short; a plain loop beats a call to memcmp for each of them.
bool same(const std::string& token, std::string_view key) {
    if (token.size() != key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (token[i] != key[i]) return false;
    return true;
}

// Where a value stands: whether it is built, whole or only along the paths in `live`.
struct Place {
    std::uint32_t live = 0;
    std::uint32_t level = 0;
    bool whole = false;
    bool keep() const { return whole || live != 0; }
};

// The bits of every path.
std::uint32_t all_paths(std::size_t n) { return n >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << n) - 1; }

// Whether the text may hold the integer -0, which nlohmann keeps as a signed integer and the
// SIMD parser cannot tell from 0.
bool may_hold_negative_zero(std::string_view text) {
    for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
        if (at + 2 == text.size()) return true;
        const char c = text[at + 2];
        if (c != '.' && c != 'e' && c != 'E' && (c < '0' || c > '9')) return true;
    }
    return false;
}

}  // namespace

// The SIMD reading: the parser checks the whole unit, then only the kept values are copied out
// of its document.
struct UnitMembers::Fast {
    using element = simdjson::dom::element;
    using type = simdjson::dom::element_type;

    // Where a member or an item of a value at `level`, holding the paths in `live`, stands;
    // `match` tells whether a path's token at this level names it ("*" names every item).
    template <class Match>
    static Place child(const std::vector<Path>& paths, std::uint32_t live, std::uint32_t level, Match match) {
        Place c{0, level + 1, false};
        for (; live != 0; live &= live - 1) {
            const int i = __builtin_ctz(live);
            const Path& p = paths[i];
            if (p.tokens.size() <= level) continue;
            if (p.index[level] != -2 && !match(p)) continue;
            if (p.tokens.size() == level + 1)
                c.whole = true;
            else
                c.live |= std::uint32_t{1} << i;
        }
        return c;
    }

    // One unit's walk. `exact` turns false where nlohmann would give another type.
    struct Walk {
        const std::vector<Path>& paths;
        std::string_view text;
        bool exact = true;
        int negative_zero = -1;  // unknown until a kept 0 asks

        static bool container(element e) { return e.type() == type::ARRAY || e.type() == type::OBJECT; }
        // By value: a range-for over the value of a temporary result would dangle.
        static simdjson::dom::array array(element e) { return e.get_array().value_unsafe(); }
        static simdjson::dom::object object(element e) { return e.get_object().value_unsafe(); }

        json scalar(element e) {
            switch (e.type()) {
                case type::STRING: return json(std::string(e.get_string().value_unsafe()));
                case type::INT64: {
                    // nlohmann keeps what has no minus sign as unsigned.
                    const std::int64_t v = e.get_int64().value_unsafe();
                    if (v < 0) return json(v);
                    if (v == 0) {
                        if (negative_zero < 0) negative_zero = may_hold_negative_zero(text) ? 1 : 0;
                        if (negative_zero == 1) exact = false;
                    }
                    return json(static_cast<std::uint64_t>(v));
                }
                case type::UINT64: return json(e.get_uint64().value_unsafe());
                case type::DOUBLE: return json(e.get_double().value_unsafe());
                case type::BOOL: return json(e.get_bool().value_unsafe());
                default: return json(nullptr);
            }
        }
        // Nesting here is bounded by the parser's depth limit.
        json whole(element e) {
            if (e.type() == type::ARRAY) {
                json out = json::array();
                auto& items = out.get_ref<json::array_t&>();
                for (element v : array(e)) items.push_back(whole(v));
                return out;
            }
            if (e.type() == type::OBJECT) {
                json out = json::object();
                auto& members = out.get_ref<json::object_t&>();
                // A key given twice keeps its last value.
                for (auto m : object(e)) members[std::string(m.key)] = whole(m.value);
                return out;
            }
            return scalar(e);
        }
        json kept(element e, const Place& c) {
            if (c.whole || !container(e)) return whole(e);
            return part(e, c.live, c.level);
        }
        // An array or object holding only what leads to a kept value; nesting here is bounded
        // by the pointers' length.
        json part(element e, std::uint32_t live, std::uint32_t level) {
            if (e.type() == type::ARRAY) {
                json out = json::array();
                auto& items = out.get_ref<json::array_t&>();
                std::int64_t n = 0;
                for (element v : array(e)) {
                    const Place c = child(paths, live, level, [&](const Path& p) { return p.index[level] == n; });
                    ++n;
                    if (c.keep()) items.push_back(kept(v, c));
                }
                return out;
            }
            json out = json::object();
            auto& members = out.get_ref<json::object_t&>();
            for (auto m : object(e)) {
                const Place c = child(paths, live, level, [&](const Path& p) { return same(p.tokens[level], m.key); });
                if (c.keep()) members[std::string(m.key)] = kept(m.value, c);
            }
            return out;
        }
    };

    Fast() {
        if (parser.allocate(16384, static_cast<std::size_t>(app::k_max_json_depth)) != simdjson::SUCCESS)
            throw std::bad_alloc();
    }

    // The unit's document; false where the parser refuses it.
    bool read(std::string_view text) {
        held = false;
        if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
        std::memcpy(padded.data(), text.data(), text.size());
        if (parser.parse(padded.data(), text.size(), false).get(root) != simdjson::SUCCESS) return false;
        held = true;
        held_size = text.size();
        return true;
    }

    // None where the parser refuses the unit or would read it otherwise than nlohmann.
    std::optional<json> parse(const std::vector<Path>& paths, std::uint32_t all, std::string_view text) {
        const bool reused = held && held_size == text.size() && std::memcmp(padded.data(), text.data(), text.size()) == 0;
        if (!reused && !read(text)) return std::nullopt;
        held = false;
        Walk walk{paths, text};
        json out = Walk::container(root) ? walk.part(root, all, 0) : walk.scalar(root);
        if (!walk.exact) return std::nullopt;
        return out;
    }

    simdjson::dom::parser parser;
    std::vector<char> padded;  // the unit with the parser's padding after it, kept for its capacity
    element root;
    bool held = false;  // root holds the text in `padded`, until parse() takes it
    std::size_t held_size = 0;
};

UnitMembers::UnitMembers(std::initializer_list<std::string_view> pointers) {
    if (pointers.size() > 32) throw std::length_error("UnitMembers keeps at most 32 pointers");
    for (std::string_view p : pointers) {
        Path path;
        while (!p.empty()) {
            p.remove_prefix(1);  // the "/"
            const std::size_t end = std::min(p.find('/'), p.size());
            std::string token(p.substr(0, end));
            p.remove_prefix(end);
            std::int64_t index = token == "*" ? -2 : -1;
            if (!token.empty() && token.size() <= 9 && token.find_first_not_of("0123456789") == std::string::npos &&
                (token.size() == 1 || token[0] != '0'))
                index = std::stoll(token);
            path.tokens.push_back(std::move(token));
            path.index.push_back(index);
        }
        paths_.push_back(std::move(path));
    }
    fast_ = std::make_unique<Fast>();
}

UnitMembers::~UnitMembers() = default;
UnitMembers::UnitMembers(UnitMembers&&) noexcept = default;
UnitMembers& UnitMembers::operator=(UnitMembers&&) noexcept = default;

// Builds the kept values from the parser's events; a value nobody looks at only moves the
// nesting count. Gives up, ending the parse, past the depth limit or at the first syntax fault.
class UnitMembers::Sax {
public:
    Sax(const std::vector<Path>& paths, std::vector<Frame>& stack) : paths_(paths), stack_(stack) {
        stack_.clear();
        all_ = all_paths(paths.size());
    }

    bool null() { return scalar([] { return json(nullptr); }); }
    bool boolean(bool v) { return scalar([v] { return json(v); }); }
    bool number_integer(json::number_integer_t v) { return scalar([v] { return json(v); }); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar([v] { return json(v); }); }
    bool number_float(json::number_float_t v, const json::string_t&) { return scalar([v] { return json(v); }); }
    bool string(json::string_t& v) { return scalar([&v] { return json(std::move(v)); }); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (skip_ > 0) return true;
        const Frame& f = stack_.back();
        // A key given twice keeps its last value.
        if (f.whole) {
            member_ = &f.node->get_ref<json::object_t&>()[std::move(k)];
            return true;
        }
        next_ = member(f, k);
        if (next_.keep()) member_ = &f.node->get_ref<json::object_t&>()[std::move(k)];
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    json root;

private:
    Place member(const Frame& f, std::string_view key) const {
        return Fast::child(paths_, f.live, f.level, [&](const Path& p) { return same(p.tokens[f.level], key); });
    }
    Place item(Frame& f) const {
        const auto n = static_cast<std::int64_t>(f.items++);
        return Fast::child(paths_, f.live, f.level, [&](const Path& p) { return p.index[f.level] == n; });
    }
    // Where the next value goes, or none when it is passed over.
    std::optional<Place> next_place() {
        Frame& f = stack_.back();
        if (f.whole) return Place{0, f.level + 1, true};
        const Place c = f.node->is_array() ? item(f) : next_;
        if (!c.keep()) return std::nullopt;
        return c;
    }
    json* place(json&& v) {
        json& parent = *stack_.back().node;
        if (parent.is_array()) {
            auto& items = parent.get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    // The value is made only where it is kept: a passed-over string costs no allocation.
    template <class Make>
    bool scalar(Make make) {
        if (skip_ > 0) return true;
        if (stack_.empty()) {
            root = make();
            return true;
        }
        if (next_place()) place(make());
        return true;
    }
    bool open(json::value_t type) {
        if (stack_.size() + skip_ >= static_cast<std::size_t>(app::k_max_json_depth)) return false;
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        if (stack_.empty()) {
            root = json(type);
            stack_.push_back(Frame{&root, all_, 0, 0, false});
            return true;
        }
        const auto c = next_place();
        if (!c) {
            ++skip_;
            return true;
        }
        json* node = place(json(type));
        stack_.push_back(Frame{node, c->live, c->level, 0, c->whole});
        return true;
    }
    bool close() {
        if (skip_ > 0)
            --skip_;
        else
            stack_.pop_back();
        return true;
    }

    const std::vector<Path>& paths_;
    std::vector<Frame>& stack_;  // the kept arrays and objects still open; their addresses hold while open
    std::uint32_t all_ = 0;
    std::size_t skip_ = 0;  // passed-over arrays and objects still open
    Place next_;            // for the value after a key
    json* member_ = nullptr;
};

const simdjson::dom::element* UnitMembers::quick(std::string_view text) {
    if (!fast_ || !fast_->read(text)) return nullptr;
    return &fast_->root;
}

std::optional<json> UnitMembers::parse(std::string_view text) {
    if (fast_)
        if (auto v = fast_->parse(paths_, all_paths(paths_.size()), text)) return v;
    // What the SIMD parser refuses or reads otherwise (integers past 64 bits, a byte order
    // mark, a NUL byte ending the text early, the integer -0) is left to nlohmann's reading,
    // whose answer stands.
    Sax sax(paths_, stack_);
    if (!json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false)) return std::nullopt;
    return std::move(sax.root);
}

}  // namespace orvel::ai
