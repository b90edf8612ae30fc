// Reading a sync file written by another device. simdjson checks the whole text and the
// records are built from its document; whatever it refuses, or might read otherwise than
// nlohmann does, is read again by an event handler over nlohmann's parser, whose answer and
// error text stand. That handler builds the records straight from the events and enforces
// what the parser alone would let through: a byte-order mark, unbounded nesting, a member
// given twice. A run reads other devices' files with the handler alone, through a filter that
// drops every entry the run cannot use as soon as it has been read, so that what a file holds
// in memory is bounded by what is kept rather than by what the file brings.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "connect/sync/sync_file.h"

namespace orvel::connect::sync {

using nlohmann::json;

namespace {

// Arrays and objects open at once, the top-level object counted.
constexpr int k_max_depth = 127;

// What a value may be at the place where it stands.
enum class Slot : std::uint8_t {
    Version,   // integer 0 .. 2^32-1
    Text,      // string
    OptText,   // string or null
    Int64,     // integer in the signed 64-bit range
    OptInt64,  // the same or null
    Bool,
    Number,    // any finite number, as a double
    Books,     // map of BookRec
    Marks,     // map of MarkRec
    Extras,    // map of tables
    Records,   // map of Rec
    Table,     // map of any JSON value
    File,      // SyncFile
    Book,      // BookRec
    Mark,      // MarkRec
    Record,    // Rec
    Any,       // any JSON value, null included
    Skip,      // the value of an unrecognised member
};

enum class Kind : std::uint8_t { File, Book, Mark, Record };

struct Member {
    std::string_view name;
    Slot slot;
    bool required;
};

constexpr Member k_file_members[] = {
    {"version", Slot::Version, true},   {"device", Slot::Text, true},   {"deviceName", Slot::Text, true},
    {"writtenAt", Slot::Int64, true},   {"books", Slot::Books, false},  {"marks", Slot::Marks, false},
    {"extras", Slot::Extras, false},    {"records", Slot::Records, false},
};
constexpr Member k_book_members[] = {
    {"title", Slot::Text, true},        {"progress", Slot::Number, true}, {"position", Slot::OptText, false},
    {"lastOpened", Slot::OptInt64, false}, {"finished", Slot::Bool, true}, {"favorite", Slot::Bool, true},
    {"updatedAt", Slot::Int64, true},
};
constexpr Member k_mark_members[] = {
    {"fp", Slot::Text, true},        {"position", Slot::Text, true}, {"label", Slot::Text, true},
    {"createdAt", Slot::Int64, true}, {"deleted", Slot::Bool, true},  {"updatedAt", Slot::Int64, true},
};
constexpr Member k_record_members[] = {
    {"kind", Slot::Text, true},     {"fp", Slot::OptText, false},     {"data", Slot::Any, false},
    {"deleted", Slot::Bool, false}, {"updatedAt", Slot::Int64, true},
};

struct Layout {
    std::string_view name;
    std::span<const Member> members;
    std::size_t min_values;  // of the array form
};

constexpr Layout k_layouts[] = {
    {"sync file", k_file_members, 4},
    {"book", k_book_members, std::size(k_book_members)},
    {"mark", k_mark_members, std::size(k_mark_members)},
    {"record", k_record_members, std::size(k_record_members)},
};

constexpr const Layout& layout(Kind k) { return k_layouts[static_cast<std::size_t>(k)]; }

// The address of member i of a structure of kind k.
void* member_address(Kind k, void* target, std::size_t i) {
    switch (k) {
        case Kind::File: {
            auto* f = static_cast<SyncFile*>(target);
            void* fields[] = {&f->version, &f->device, &f->device_name, &f->written_at,
                              &f->books,   &f->marks,  &f->extras,      &f->records};
            return fields[i];
        }
        case Kind::Book: {
            auto* b = static_cast<BookRec*>(target);
            void* fields[] = {&b->title,    &b->progress, &b->position,  &b->last_opened,
                              &b->finished, &b->favorite, &b->updated_at};
            return fields[i];
        }
        case Kind::Mark: {
            auto* m = static_cast<MarkRec*>(target);
            void* fields[] = {&m->fp, &m->position, &m->label, &m->created_at, &m->deleted, &m->updated_at};
            return fields[i];
        }
        case Kind::Record: {
            auto* r = static_cast<Rec*>(target);
            void* fields[] = {&r->kind, &r->fp, &r->data, &r->deleted, &r->updated_at};
            return fields[i];
        }
    }
    return nullptr;
}

constexpr std::size_t k_unknown_member = static_cast<std::size_t>(-1);

struct Frame {
    enum class Type : std::uint8_t { Struct, Map, Json } type;
    bool array_form = false;
    Kind kind = Kind::File;  // of a structure
    Slot map_of = Slot::Any; // what a map's entries are
    void* target = nullptr;  // the structure, the map, or the JSON array or object being built
    std::size_t member = k_unknown_member;  // the member a key named (object form)
    std::size_t values = 0;                 // values seen (array form)
    std::uint32_t seen = 0;                 // members given (object form)
    std::string key;                        // the current key of a map or of a JSON object
    const std::string* entry_key = nullptr; // a map's current entry, as the map holds it
    void* entry = nullptr;
};

class SyncFileReader {
public:
    explicit SyncFileReader(SyncFile& out, const PeerFileFilter* filter = nullptr) : out_(out), filter_(filter) {}

    bool null() { return after(null_value()); }
    bool boolean(bool v) { return after(boolean_value(v)); }
    bool number_integer(json::number_integer_t v) { return after(integer_value(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return after(unsigned_value(v)); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return after(float_value(v, s)); }
    bool string(json::string_t& v) { return after(string_value(v)); }

private:
    bool null_value() {
        Place p;
        if (!place(p)) return false;
        switch (p.slot) {
            case Slot::Skip: return true;
            case Slot::Any: *static_cast<json*>(p.ptr) = nullptr; return true;
            case Slot::OptText: static_cast<std::optional<std::string>*>(p.ptr)->reset(); return true;
            case Slot::OptInt64: static_cast<std::optional<std::int64_t>*>(p.ptr)->reset(); return true;
            default: return wrong(p, "null");
        }
    }

    bool boolean_value(bool v) {
        Place p;
        if (!place(p)) return false;
        switch (p.slot) {
            case Slot::Skip: return true;
            case Slot::Any: *static_cast<json*>(p.ptr) = v; return true;
            case Slot::Bool: *static_cast<bool*>(p.ptr) = v; return true;
            default: return wrong(p, "a boolean");
        }
    }

    bool integer_value(json::number_integer_t v) {
        Place p;
        if (!place(p)) return false;
        switch (p.slot) {
            case Slot::Skip: return true;
            case Slot::Any: *static_cast<json*>(p.ptr) = v; return true;
            case Slot::Int64: *static_cast<std::int64_t*>(p.ptr) = v; return true;
            case Slot::OptInt64: *static_cast<std::optional<std::int64_t>*>(p.ptr) = v; return true;
            case Slot::Number: *static_cast<double*>(p.ptr) = static_cast<double>(v); return true;
            case Slot::Version: return fail(p, "a version below 0");
            default: return wrong(p, "a number");
        }
    }

    bool unsigned_value(json::number_unsigned_t v) {
        Place p;
        if (!place(p)) return false;
        constexpr auto k_i64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        switch (p.slot) {
            case Slot::Skip: return true;
            case Slot::Any: *static_cast<json*>(p.ptr) = v; return true;
            case Slot::Int64:
            case Slot::OptInt64:
                if (v > k_i64_max) return fail(p, "an integer past the signed 64-bit range");
                if (p.slot == Slot::Int64)
                    *static_cast<std::int64_t*>(p.ptr) = static_cast<std::int64_t>(v);
                else
                    *static_cast<std::optional<std::int64_t>*>(p.ptr) = static_cast<std::int64_t>(v);
                return true;
            case Slot::Version:
                if (v > std::numeric_limits<std::uint32_t>::max()) return fail(p, "a version past 4294967295");
                if (filter_ && v > filter_->newest_version)
                    return fail_text(fmt::format("sync file: version {} is newer than this program reads", v));
                *static_cast<std::uint32_t*>(p.ptr) = static_cast<std::uint32_t>(v);
                return true;
            case Slot::Number: *static_cast<double*>(p.ptr) = static_cast<double>(v); return true;
            default: return wrong(p, "a number");
        }
    }

    bool float_value(json::number_float_t v, const json::string_t&) {
        Place p;
        if (!place(p)) return false;
        switch (p.slot) {
            case Slot::Skip: return true;
            case Slot::Any: *static_cast<json*>(p.ptr) = v; return true;
            case Slot::Number:
                if (!std::isfinite(v)) return fail(p, "a number out of range");
                *static_cast<double*>(p.ptr) = v;
                return true;
            case Slot::Int64:
            case Slot::OptInt64:
            case Slot::Version: return fail(p, "a number that is not an integer");
            default: return wrong(p, "a number");
        }
    }

    // Strings and keys are copied, not moved: the lexer then keeps its buffer, and a long
    // text costs one allocation instead of one per doubling of a fresh buffer.
    bool string_value(json::string_t& v) {
        Place p;
        if (!place(p)) return false;
        weigh(v.size());
        if (discard_ && p.slot != Slot::Skip) return text_allowed(p);
        switch (p.slot) {
            case Slot::Skip: return true;
            case Slot::Any: *static_cast<json*>(p.ptr) = v; return true;
            case Slot::Text: *static_cast<std::string*>(p.ptr) = v; return true;
            case Slot::OptText: *static_cast<std::optional<std::string>*>(p.ptr) = v; return true;
            default: return wrong(p, "a string");
        }
    }

public:
    bool binary(json::binary_t&) { return fail_text("binary value"); }

    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        weigh(k.size());
        if (skipped_ > 0) return true;
        Frame& f = frames_.back();
        if (f.type != Frame::Type::Struct) {
            f.key.assign(k);
            return true;
        }
        const auto members = layout(f.kind).members;
        // Members come in written order, so the one after the last match is tried first.
        std::size_t i = f.member == k_unknown_member ? 0 : f.member + 1;
        if (i >= members.size() || members[i].name != k) {
            i = 0;
            while (i < members.size() && members[i].name != k) ++i;
        }
        if (i == members.size()) {
            f.member = k_unknown_member;
            return true;
        }
        if (f.seen & (1u << i))
            return fail_text(fmt::format("{}: member `{}` given twice", layout(f.kind).name, k));
        f.seen |= 1u << i;
        f.member = i;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        if (error_.empty()) error_ = e.what();
        return false;
    }

    std::string take_error() {
        return error_.empty() ? std::string("sync file: not readable") : std::move(error_);
    }

private:
    // Where the next value goes and what it may be.
    struct Place {
        Slot slot = Slot::Skip;
        void* ptr = nullptr;
        std::string_view name;  // the member, for error texts
    };

    bool place(Place& p) {
        if (skipped_ > 0) return true;  // p.slot is Skip
        if (entry_) ++weight_;
        if (frames_.empty()) {
            p.slot = Slot::File;
            p.ptr = &out_;
            return true;
        }
        Frame& f = frames_.back();
        switch (f.type) {
            case Frame::Type::Json: {
                if (entry_ && weight_ > kMaxPeerEntryBytes) discard_ = true;
                if (discard_) return true;  // the entry is dropped: its values are only checked
                auto* parent = static_cast<json*>(f.target);
                p.slot = Slot::Any;
                if (parent->is_array()) {
                    auto& items = parent->get_ref<json::array_t&>();
                    items.emplace_back();
                    p.ptr = &items.back();
                } else {
                    p.ptr = &fresh_entry(parent->get_ref<json::object_t&>(), f.key)->second;
                }
                return true;
            }
            case Frame::Type::Struct: {
                const Layout& l = layout(f.kind);
                if (f.array_form) {
                    if (f.values >= l.members.size())
                        return fail_text(fmt::format("{}: more than {} values", l.name, l.members.size()));
                    f.member = f.values++;
                } else if (f.member == k_unknown_member) {
                    return true;  // skipped with its value
                }
                const Member& m = l.members[f.member];
                p.slot = m.slot;
                p.name = m.name;
                p.ptr = member_address(f.kind, f.target, f.member);
                return true;
            }
            case Frame::Type::Map: {
                p.slot = f.map_of;
                auto [ptr, key] = map_entry(f);
                p.ptr = ptr;
                p.name = *key;
                f.entry_key = key;
                f.entry = ptr;
                if (filter_ && f.map_of != Slot::Table) {
                    // One book, mark, record or extras row begins.
                    entry_ = true;
                    entry_scalar_ = true;  // until it opens as an object or array
                    entry_frame_ = frames_.size() - 1;
                    weight_ = 1 + key->size();
                    discard_ = false;
                }
                return true;
            }
        }
        return true;
    }

    void weigh(std::size_t bytes) {
        if (!entry_ || skipped_ > 0) return;
        weight_ += bytes;
        if (weight_ > kMaxPeerEntryBytes) discard_ = true;
    }

    // A text in a dropped entry: only its place is checked, nothing is kept.
    bool text_allowed(const Place& p) {
        switch (p.slot) {
            case Slot::Any:
            case Slot::Text:
            case Slot::OptText: return true;
            default: return wrong(p, "a string");
        }
    }

    // After a value: a scalar that was a whole entry (an extras row) is judged at once.
    bool after(bool ok) {
        if (!ok || !entry_scalar_) return ok;
        entry_scalar_ = false;
        return finish_entry();
    }

    bool is_content(std::string_view fp) const { return !filter_->contents || filter_->contents->contains(fp); }
    static bool listed(std::span<const std::string_view> names, std::string_view name) {
        return names.empty() || std::ranges::find(names, name) != names.end();
    }
    // Within the bytes kept of what this program cannot use; counts them when it is.
    bool foreign_allowed() {
        if (weight_ > filter_->foreign_bytes - std::min(foreign_, filter_->foreign_bytes)) return false;
        foreign_ += weight_;
        return true;
    }

    // Decides whether the entry just read is kept; a dropped one leaves its map.
    bool finish_entry() {
        entry_ = false;
        Frame& map = frames_[entry_frame_];
        const std::string& key = *map.entry_key;
        const std::int64_t latest = filter_->latest;
        bool keep = !discard_;
        switch (map.map_of) {
            case Slot::Book: {
                auto* m = static_cast<std::map<std::string, BookRec>*>(map.target);
                keep = keep && is_content(key) && static_cast<BookRec*>(map.entry)->updated_at <= latest;
                if (!keep) m->erase(m->find(key));
                break;
            }
            case Slot::Mark: {
                auto* m = static_cast<std::map<std::string, MarkRec>*>(map.target);
                const auto& mark = *static_cast<MarkRec*>(map.entry);
                keep = keep && is_content(mark.fp) && mark.updated_at <= latest;
                if (!keep) m->erase(m->find(key));
                break;
            }
            case Slot::Record: {
                auto* m = static_cast<std::map<std::string, Rec>*>(map.target);
                const auto& r = *static_cast<Rec*>(map.entry);
                keep = keep && (!r.fp || is_content(*r.fp)) && r.updated_at <= latest &&
                       (listed(filter_->kinds, r.kind) || foreign_allowed());
                if (!keep) m->erase(m->find(key));
                break;
            }
            default: {  // an extras row; the table's name is the entry of the map around
                auto* m = static_cast<std::map<std::string, json>*>(map.target);
                const std::string& table = *frames_[entry_frame_ - 1].entry_key;
                const auto& row = *static_cast<json*>(map.entry);
                bool own = false;
                if (listed(filter_->tables, table) && row.is_object()) {
                    const auto fp = row.find("bookFp");
                    own = fp != row.end() && fp->is_string() && is_content(fp->get_ref<const std::string&>());
                }
                keep = keep && (own || foreign_allowed());
                if (!keep) m->erase(m->find(key));
                break;
            }
        }
        discard_ = false;
        return true;
    }

    // A fresh entry under the key: a later entry replaces an earlier one whole. Files come
    // with their keys in ascending order, so the hint at the end nearly always holds.
    template <class Map>
    static typename Map::iterator fresh_entry(Map& m, std::string& key) {
        const std::size_t before = m.size();
        auto it = m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                                 std::forward_as_tuple());
        if (m.size() == before) it->second = {};
        return it;
    }

    static std::pair<void*, const std::string*> map_entry(Frame& f) {
        auto fresh = [&f](auto* m) -> std::pair<void*, const std::string*> {
            auto it = fresh_entry(*m, f.key);
            return {&it->second, &it->first};
        };
        switch (f.map_of) {
            case Slot::Book: return fresh(static_cast<std::map<std::string, BookRec>*>(f.target));
            case Slot::Mark: return fresh(static_cast<std::map<std::string, MarkRec>*>(f.target));
            case Slot::Record: return fresh(static_cast<std::map<std::string, Rec>*>(f.target));
            case Slot::Table:
                return fresh(static_cast<std::map<std::string, std::map<std::string, json>>*>(f.target));
            default: return fresh(static_cast<std::map<std::string, json>*>(f.target));
        }
    }

    bool open(bool array) {
        Place p;
        if (!place(p)) return false;
        entry_scalar_ = false;
        if (depth_ >= k_max_depth) return fail_text(fmt::format("nesting deeper than {} levels", k_max_depth));
        ++depth_;
        if (p.slot == Slot::Skip) {
            ++skipped_;
            return true;
        }
        Frame f{};
        f.target = p.ptr;
        switch (p.slot) {
            case Slot::Any: {
                auto* v = static_cast<json*>(p.ptr);
                *v = array ? json::array() : json::object();
                f.type = Frame::Type::Json;
                break;
            }
            case Slot::File:
            case Slot::Book:
            case Slot::Mark:
            case Slot::Record:
                f.type = Frame::Type::Struct;
                f.array_form = array;
                f.kind = p.slot == Slot::File   ? Kind::File
                         : p.slot == Slot::Book ? Kind::Book
                         : p.slot == Slot::Mark ? Kind::Mark
                                                : Kind::Record;
                break;
            case Slot::Books:
            case Slot::Marks:
            case Slot::Records:
            case Slot::Extras:
            case Slot::Table:
                if (array) return wrong(p, "an array");
                f.type = Frame::Type::Map;
                f.map_of = p.slot == Slot::Books     ? Slot::Book
                           : p.slot == Slot::Marks   ? Slot::Mark
                           : p.slot == Slot::Records ? Slot::Record
                           : p.slot == Slot::Extras  ? Slot::Table
                                                     : Slot::Any;
                break;
            default: return wrong(p, array ? "an array" : "an object");
        }
        frames_.push_back(std::move(f));
        return true;
    }

    bool close() {
        --depth_;
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        Frame& f = frames_.back();
        if (f.type == Frame::Type::Struct) {
            const Layout& l = layout(f.kind);
            if (f.array_form) {
                if (f.values < l.min_values)
                    return fail_text(fmt::format("{}: {} values where {} are needed", l.name, f.values, l.min_values));
            } else {
                for (std::size_t i = 0; i < l.members.size(); ++i)
                    if (l.members[i].required && !(f.seen & (1u << i)))
                        return fail_text(fmt::format("{}: member `{}` missing", l.name, l.members[i].name));
            }
        }
        const bool table = f.type == Frame::Type::Map && f.map_of == Slot::Any;
        const bool empty_table = table && static_cast<std::map<std::string, json>*>(f.target)->empty();
        frames_.pop_back();
        if (!filter_ || frames_.empty()) return true;
        if (entry_ && frames_.size() == entry_frame_ + 1) return finish_entry();
        // A table left without rows goes as well.
        if (empty_table) {
            auto* tables = static_cast<std::map<std::string, std::map<std::string, json>>*>(frames_.back().target);
            tables->erase(tables->find(*frames_.back().entry_key));
        }
        return true;
    }

    bool wrong(const Place& p, std::string_view what) {
        return fail(p, fmt::format("{} where it does not belong", what));
    }
    bool fail(const Place& p, std::string_view what) {
        if (p.name.empty()) return fail_text(fmt::format("sync file: {}", what));
        return fail_text(fmt::format("sync file: {} at `{}`", what, p.name));
    }
    bool fail_text(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    SyncFile& out_;
    const PeerFileFilter* filter_;
    std::vector<Frame> frames_;
    int depth_ = 0;
    int skipped_ = 0;  // open levels inside a skipped value
    std::string error_;
    // The entry being read, while a filter is applied.
    bool entry_ = false;
    bool entry_scalar_ = false;
    std::size_t entry_frame_ = 0;  // the map it is in
    std::size_t weight_ = 0;
    bool discard_ = false;
    std::size_t foreign_ = 0;  // bytes kept of what this program cannot use
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool run_reader(std::string_view text, SyncFileReader& reader) {
    return json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
}

// Whether the text may hold the integer -0 outside a string: nlohmann reads it as a signed
// integer, which a version refuses and a "data" value keeps as such, while simdjson cannot
// tell it from 0. Text inside strings may match too; that only costs the slower reading.
bool may_hold_negative_zero(std::string_view text) {
    for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
        if (at + 2 == text.size()) return true;
        const char c = text[at + 2];
        if (c == ',' || c == ']' || c == '}' || is_json_space(c)) return true;
    }
    return false;
}

// Builds the file from simdjson's document by the same rules as SyncFileReader. Any value
// the handler would refuse, or might read otherwise, makes it give up: it never has to name
// the fault, as the handler then reads the text again. Nesting is bounded by the parser.
class FastReader {
public:
    explicit FastReader(std::string_view text) : text_(text) {}

    bool read(simdjson::dom::element root, SyncFile& out) { return structure(Kind::File, root, &out); }

private:
    using element = simdjson::dom::element;
    using type = simdjson::dom::element_type;

    static std::string_view text_of(element e) { return e.get_string().value_unsafe(); }
    // By value: a range-for over the value of a temporary result would dangle.
    static simdjson::dom::array array_of(element e) { return e.get_array().value_unsafe(); }
    static simdjson::dom::object object_of(element e) { return e.get_object().value_unsafe(); }

    bool zero_may_be_negative() {
        if (negative_zero_ < 0) negative_zero_ = may_hold_negative_zero(text_) ? 1 : 0;
        return negative_zero_ == 1;
    }

    bool structure(Kind k, element e, void* target) {
        const Layout& l = layout(k);
        if (e.type() == type::ARRAY) {
            std::size_t n = 0;
            for (element v : array_of(e)) {
                if (n >= l.members.size() || !value(l.members[n].slot, v, member_address(k, target, n))) return false;
                ++n;
            }
            return n >= l.min_values;
        }
        if (e.type() != type::OBJECT) return false;
        std::uint32_t seen = 0;
        std::size_t next = 0;
        for (auto m : object_of(e)) {
            // Members come in written order, so the one after the last match is tried first.
            std::size_t i = next;
            if (i >= l.members.size() || l.members[i].name != m.key) {
                i = 0;
                while (i < l.members.size() && l.members[i].name != m.key) ++i;
                if (i == l.members.size()) continue;  // unrecognised: skipped with its value
            }
            if (seen & (1u << i)) return false;
            seen |= 1u << i;
            next = i + 1;
            if (!value(l.members[i].slot, m.value, member_address(k, target, i))) return false;
        }
        for (std::size_t i = 0; i < l.members.size(); ++i)
            if (l.members[i].required && !(seen & (1u << i))) return false;
        return true;
    }

    // A later entry under a key replaces an earlier one whole; files come with their keys in
    // ascending order, so the hint at the end nearly always holds.
    template <class T, class Fill>
    static bool map_of(element e, std::map<std::string, T>& m, Fill fill) {
        if (e.type() != type::OBJECT) return false;
        for (auto entry : object_of(e)) {
            const std::size_t before = m.size();
            auto it = m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(entry.key),
                                     std::forward_as_tuple());
            if (m.size() == before) it->second = T{};
            if (!fill(entry.value, it->second)) return false;
        }
        return true;
    }

    bool value(Slot slot, element e, void* ptr) {
        const type t = e.type();
        switch (slot) {
            case Slot::Version: {
                // A version past the signed range is past 2^32 as well.
                if (t != type::INT64) return false;
                const std::int64_t v = e.get_int64().value_unsafe();
                if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return false;
                if (v == 0 && zero_may_be_negative()) return false;
                *static_cast<std::uint32_t*>(ptr) = static_cast<std::uint32_t>(v);
                return true;
            }
            case Slot::Text:
                if (t != type::STRING) return false;
                static_cast<std::string*>(ptr)->assign(text_of(e));
                return true;
            case Slot::OptText: {
                auto* o = static_cast<std::optional<std::string>*>(ptr);
                if (t == type::NULL_VALUE) {
                    o->reset();
                    return true;
                }
                if (t != type::STRING) return false;
                o->emplace(text_of(e));
                return true;
            }
            case Slot::Int64:
                if (t != type::INT64) return false;
                *static_cast<std::int64_t*>(ptr) = e.get_int64().value_unsafe();
                return true;
            case Slot::OptInt64: {
                auto* o = static_cast<std::optional<std::int64_t>*>(ptr);
                if (t == type::NULL_VALUE) {
                    o->reset();
                    return true;
                }
                if (t != type::INT64) return false;
                *o = e.get_int64().value_unsafe();
                return true;
            }
            case Slot::Bool:
                if (t != type::BOOL) return false;
                *static_cast<bool*>(ptr) = e.get_bool().value_unsafe();
                return true;
            case Slot::Number: {
                auto* d = static_cast<double*>(ptr);
                if (t == type::INT64)
                    *d = static_cast<double>(e.get_int64().value_unsafe());
                else if (t == type::UINT64)
                    *d = static_cast<double>(e.get_uint64().value_unsafe());
                else if (t == type::DOUBLE)
                    *d = e.get_double().value_unsafe();  // the parser refuses what overflows
                else
                    return false;
                return true;
            }
            case Slot::Books:
                return map_of(e, *static_cast<std::map<std::string, BookRec>*>(ptr),
                              [this](element v, BookRec& b) { return structure(Kind::Book, v, &b); });
            case Slot::Marks:
                return map_of(e, *static_cast<std::map<std::string, MarkRec>*>(ptr),
                              [this](element v, MarkRec& m) { return structure(Kind::Mark, v, &m); });
            case Slot::Records:
                return map_of(e, *static_cast<std::map<std::string, Rec>*>(ptr),
                              [this](element v, Rec& r) { return structure(Kind::Record, v, &r); });
            case Slot::Extras:
                return map_of(e, *static_cast<std::map<std::string, std::map<std::string, json>>*>(ptr),
                              [this](element v, std::map<std::string, json>& table) {
                                  return map_of(v, table, [this](element row, json& out) { return any(row, out); });
                              });
            case Slot::Any: return any(e, *static_cast<json*>(ptr));
            default: return false;
        }
    }

    // Numbers take the types nlohmann gives them: unsigned without a minus sign, signed with
    // one, floating point with a fraction or an exponent.
    bool any(element e, json& out) {
        switch (e.type()) {
            case type::ARRAY: {
                out = json::array();
                auto& items = out.get_ref<json::array_t&>();
                for (element v : array_of(e)) {
                    items.emplace_back();
                    if (!any(v, items.back())) return false;
                }
                return true;
            }
            case type::OBJECT: {
                out = json::object();
                auto& members = out.get_ref<json::object_t&>();
                for (auto m : object_of(e)) {
                    auto it = members.emplace_hint(members.end(), std::piecewise_construct,
                                                   std::forward_as_tuple(m.key), std::forward_as_tuple());
                    if (!any(m.value, it->second)) return false;  // assigns the whole value
                }
                return true;
            }
            case type::STRING: out = std::string(text_of(e)); return true;
            case type::INT64: {
                const std::int64_t v = e.get_int64().value_unsafe();
                if (v < 0) {
                    out = v;
                    return true;
                }
                if (v == 0 && zero_may_be_negative()) return false;
                out = static_cast<std::uint64_t>(v);
                return true;
            }
            case type::UINT64: out = e.get_uint64().value_unsafe(); return true;
            case type::DOUBLE: out = e.get_double().value_unsafe(); return true;
            case type::BOOL: out = e.get_bool().value_unsafe(); return true;
            case type::NULL_VALUE: out = nullptr; return true;
        }
        return false;
    }

    std::string_view text_;
    int negative_zero_ = -1;  // unknown until a 0 asks
};

// The SIMD parser's document takes several times the text (up to about twelve times for
// text of nothing but tiny values); larger files are left to SyncFileReader, which holds only
// what it builds.
constexpr std::size_t k_max_fast_read_bytes = std::size_t{128} << 20;

// None where the SIMD reading gives up; the text is then read by SyncFileReader.
std::optional<SyncFile> read_fast(std::string_view text) {
    if (text.size() > k_max_fast_read_bytes) return std::nullopt;
    simdjson::dom::parser parser;
    if (parser.allocate(text.size(), static_cast<std::size_t>(k_max_depth)) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
    SyncFile out;
    if (!FastReader(text).read(root, out)) return std::nullopt;
    return out;
}

}  // namespace

namespace {

// The checks every reading makes before the parser sees the text; answers where the value begins.
std::expected<std::size_t, std::string> value_start(std::string_view bytes) {
    if (bytes.size() > kMaxSyncFileBytes)
        return std::unexpected(fmt::format("sync file: larger than {} MiB", kMaxSyncFileBytes >> 20));
    // The parser itself would pass over a byte-order mark; a file must begin with its value.
    std::size_t start = 0;
    while (start < bytes.size() && is_json_space(bytes[start])) ++start;
    if (start == bytes.size()) return std::unexpected(std::string("sync file: empty"));
    if (bytes[start] != '{' && bytes[start] != '[')
        return std::unexpected(std::string("sync file: does not begin with an object"));
    // nlohmann's lexer takes a NUL byte for the end of the input, which would let anything
    // after it through; no JSON text holds one.
    if (bytes.find('\0', start) != std::string_view::npos)
        return std::unexpected(std::string("sync file: holds a NUL byte"));
    return start;
}

}  // namespace

std::expected<SyncFile, std::string> parse_sync_file(std::string_view bytes) {
    const auto start = value_start(bytes);
    if (!start) return std::unexpected(start.error());
    if (auto fast = read_fast(bytes.substr(*start))) return std::move(*fast);
    SyncFile out;
    SyncFileReader reader(out);
    if (!run_reader(bytes.substr(*start), reader)) return std::unexpected(reader.take_error());
    return out;
}

std::expected<SyncFile, std::string> parse_sync_file(std::string_view bytes, const PeerFileFilter& filter) {
    const auto start = value_start(bytes);
    if (!start) return std::unexpected(start.error());
    // Entry by entry: a document of the whole text would take many times its size.
    SyncFile out;
    SyncFileReader reader(out, &filter);
    if (!run_reader(bytes.substr(*start), reader)) return std::unexpected(reader.take_error());
    return out;
}

}  // namespace orvel::connect::sync
