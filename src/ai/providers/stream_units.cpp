#include "ai/providers/stream_units.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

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

}  // namespace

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
}

// Builds the kept values from the parser's events; a value nobody looks at only moves the
// nesting count. Gives up, ending the parse, past the depth limit or at the first syntax fault.
class UnitMembers::Sax {
public:
    Sax(const std::vector<Path>& paths, std::vector<Frame>& stack) : paths_(paths), stack_(stack) {
        stack_.clear();
        all_ = paths.size() >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << paths.size()) - 1;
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
    // Where a member or an item of `f` stands; `match` tells whether a path's token at this
    // level names it ("*" names every item).
    template <class Match>
    Place child(const Frame& f, Match match) const {
        Place c{0, f.level + 1, false};
        for (std::uint32_t live = f.live; live != 0; live &= live - 1) {
            const int i = __builtin_ctz(live);
            const Path& p = paths_[i];
            if (p.tokens.size() <= f.level) continue;
            if (p.index[f.level] != -2 && !match(p)) continue;
            if (p.tokens.size() == f.level + 1)
                c.whole = true;
            else
                c.live |= std::uint32_t{1} << i;
        }
        return c;
    }
    Place member(const Frame& f, std::string_view key) const {
        return child(f, [&](const Path& p) { return same(p.tokens[f.level], key); });
    }
    Place item(Frame& f) const {
        const auto n = static_cast<std::int64_t>(f.items++);
        return child(f, [&](const Path& p) { return p.index[f.level] == n; });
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

std::optional<json> UnitMembers::parse(std::string_view text) {
    Sax sax(paths_, stack_);
    if (!json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false)) return std::nullopt;
    return std::move(sax.root);
}

}  // namespace orvel::ai
