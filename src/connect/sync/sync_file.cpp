/*
 * Names sync files, tells other devices' files from this device's own, and turns a SyncFile into
 * JSON text. write_sync_file reserves an estimated size and hands the string to a Writer, whose
 * methods append to it from the outermost object inwards. Keys and free texts all end in text(),
 * the one place where escaping and the repair of invalid UTF-8 happen. Values that JSON cannot
 * hold are replaced on the way, so that the result stays readable.
 */
#include "connect/sync/sync_file.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

#include "util/unicode.h"

namespace orvel::connect::sync {

using nlohmann::json;

// The position may itself contain "|", but the fingerprint must not: load_sync_marks splits at the
// first bar, and a bar in the fingerprint would move the split.
std::string mark_key(std::string_view fp, std::string_view position) {
    std::string key;
    key.reserve(fp.size() + 1 + position.size());
    key.append(fp).push_back('|');
    key.append(position);
    return key;
}

std::string sync_file_name(std::string_view device_id) {
    std::string name(device_id);
    name.append(kSyncFileSuffix);
    return name;
}

// The own file is recognised by the exact name sync_file_name builds, compared byte for byte, so a
// change to the naming there carries over to this test.
bool is_peer_sync_file(std::string_view entry_name, std::string_view own_device_id) {
    return entry_name.size() >= 5 && entry_name.ends_with(kSyncFileSuffix) &&
           entry_name != sync_file_name(own_device_id);
}

namespace {

// ---- Writing -------------------------------------------------------------------------------

// Bytes that stand for themselves inside a JSON string: printable ASCII but the quotation
// mark and the backslash.
constexpr std::array<bool, 256> k_plain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// Whether eight bytes are all plain, tested at once: none at or above 0x80, none below 0x20,
// no quotation mark, no backslash.
constexpr bool all_plain(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // A zero byte minus one borrows and becomes 0xff, which sets its top bit; ~x drops bytes that
    // had that bit already. A borrow may also mark the byte above a zero one, but never without a
    // real zero, so the answer for the whole word is right.
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // For 0x1f the difference is 0xff and the top bit shows; for 0x20 it is 0 and for 0x7f it is
    // 0x5f, so neither is marked.
    const std::uint64_t below_space = (v - 0x20 * ones) & ~v & highs;
    // XOR with a word full of one character turns each match into a zero byte, which has_zero then
    // finds.
    return ((v & highs) | below_space | has_zero(v ^ ('"' * ones)) | has_zero(v ^ ('\\' * ones))) == 0;
}
static_assert(all_plain(0x2020202020202020ull) && all_plain(0x7e7e7e7e7e7e7e7eull) && all_plain(0x7f41424344454647ull));
static_assert(!all_plain(0x2020202020202022ull) && !all_plain(0x5c20202020202020ull) && !all_plain(0x2020201f20202020ull) &&
              !all_plain(0x2080202020202020ull) && !all_plain(0x2020202020202000ull));

// Writes the escape of an ASCII byte that is not plain; answers the end of what it wrote.
char* escape(char* w, unsigned char c) {
    static constexpr char k_hex[] = "0123456789abcdef";
    char short_form = 0;
    switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '\b': short_form = 'b'; break;
        case '\t': short_form = 't'; break;
        case '\n': short_form = 'n'; break;
        case '\f': short_form = 'f'; break;
        case '\r': short_form = 'r'; break;
        default: break;
    }
    *w++ = '\\';
    if (short_form != 0) {
        *w++ = short_form;
        return w;
    }
    std::memcpy(w, "u00", 3);
    w += 3;
    *w++ = k_hex[c >> 4];
    *w++ = k_hex[c & 0xF];
    return w;
}

// Holds only a reference, so the string must outlive the writer. Nesting is not tracked: whoever
// calls raw() and ch() has to place commas and braces correctly.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void raw(std::string_view s) { out_.append(s); }
    void ch(char c) { out_.push_back(c); }

    void key(std::string_view k) {
        text(k);
        ch(':');
    }

    // Standard JSON escapes only; other characters as raw UTF-8, invalid sequences as U+FFFD.
    void text(std::string_view s) {
        const std::size_t old = out_.size();
        // At most six bytes for one (a \u escape), two quotes around.
        out_.resize_and_overwrite(old + 2 + 6 * s.size(), [&](char* buf, std::size_t) {
            char* w = buf + old;
            *w++ = '"';
            for (std::size_t i = 0; i < s.size();) {
                // Tried again at each position, so the fast path resumes right after an escape.
                // The last seven bytes or fewer go one at a time, which keeps the load within the
                // text.
                if (i + 8 <= s.size()) {
                    std::uint64_t v;
                    // memcpy permits an unaligned load. Byte order does not matter, as every byte
                    // gets the same test and the word is copied out unchanged.
                    std::memcpy(&v, s.data() + i, 8);
                    if (all_plain(v)) {
                        std::memcpy(w, &v, 8);
                        w += 8;
                        i += 8;
                        continue;
                    }
                }
                const auto c = static_cast<unsigned char>(s[i]);
                if (k_plain[c]) {
                    *w++ = static_cast<char>(c);
                    ++i;
                } else if (c >= 0x80) {
                    std::size_t next = i;
                    // A genuine U+FFFD in the input takes this branch as well and comes out as the
                    // same three bytes.
                    if (util::decode_utf8(s, next) == util::k_replacement_char) {
                        std::memcpy(w, "\xEF\xBF\xBD", 3);
                        w += 3;
                    } else {
                        std::memcpy(w, s.data() + i, next - i);
                        w += next - i;
                    }
                    i = next;
                } else {
                    w = escape(w, c);
                    ++i;
                }
            }
            *w++ = '"';
            return static_cast<std::size_t>(w - buf);
        });
    }

    void opt_text(const std::optional<std::string>& s) {
        if (s)
            text(*s);
        else
            raw("null");
    }

    template <class Int>
    void integer(Int v) {
        // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion
        // cannot run out of room and its error code is not checked.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    void opt_integer(const std::optional<std::int64_t>& v) {
        if (v)
            integer(*v);
        else
            raw("null");
    }

    void boolean(bool v) { raw(v ? "true" : "false"); }

    // Shortest text that reads back as the same double; a whole value keeps ".0". Returns
    // false for a value JSON cannot hold (infinite or NaN), writing nothing.
    bool number(double v) {
        // Tested first because to_chars would write "inf" or "nan", which is not JSON.
        if (!std::isfinite(v)) return false;
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        out_.append(s);
        // 1.0 is printed as "1" and gets ".0", so that it is read back as a floating-point number
        // and not as an integer; "0.5" and "1e+20" are left as they are.
        if (s.find_first_of(".e") == std::string_view::npos) out_.append(".0");
        return true;
    }

    // Any JSON value; object members come out in key order (nlohmann::json keeps them so).
    void value(const json& v) {
        switch (v.type()) {
            case json::value_t::object: {
                ch('{');
                bool first = true;
                for (const auto& [k, item] : v.get_ref<const json::object_t&>()) {
                    if (!first) ch(',');
                    first = false;
                    key(k);
                    value(item);
                }
                ch('}');
                break;
            }
            case json::value_t::array: {
                ch('[');
                bool first = true;
                for (const auto& item : v.get_ref<const json::array_t&>()) {
                    if (!first) ch(',');
                    first = false;
                    value(item);
                }
                ch(']');
                break;
            }
            case json::value_t::string: text(v.get_ref<const std::string&>()); break;
            case json::value_t::boolean: boolean(v.get<bool>()); break;
            case json::value_t::number_integer: integer(v.get<std::int64_t>()); break;
            // Kept apart from the signed case, so that values above the signed 64-bit maximum are
            // not turned negative.
            case json::value_t::number_unsigned: integer(v.get<std::uint64_t>()); break;
            case json::value_t::number_float:
                if (!number(v.get<double>())) raw("null");
                break;
            case json::value_t::binary: raw(v.dump()); break;
            case json::value_t::null:
            case json::value_t::discarded: raw("null"); break;
        }
    }

    // Entries follow the map's own iteration order, so a sorted map gives the same text for the
    // same content. An empty map gives {}.
    template <class Map, class Each>
    void map(const Map& m, Each&& each) {
        ch('{');
        bool first = true;
        for (const auto& [k, item] : m) {
            if (!first) ch(',');
            first = false;
            key(k);
            each(item);
        }
        ch('}');
    }

    void book(const BookRec& b) {
        raw("{\"title\":");
        text(b.title);
        raw(",\"progress\":");
        // Progress is clamped before it gets here; a value JSON cannot hold would make the
        // whole file unreadable for every other device.
        if (!number(b.progress)) raw("0.0");
        raw(",\"position\":");
        opt_text(b.position);
        raw(",\"lastOpened\":");
        opt_integer(b.last_opened);
        raw(",\"finished\":");
        boolean(b.finished);
        raw(",\"favorite\":");
        boolean(b.favorite);
        raw(",\"updatedAt\":");
        integer(b.updated_at);
        ch('}');
    }

    void mark(const MarkRec& m) {
        raw("{\"fp\":");
        text(m.fp);
        raw(",\"position\":");
        text(m.position);
        raw(",\"label\":");
        text(m.label);
        raw(",\"createdAt\":");
        integer(m.created_at);
        raw(",\"deleted\":");
        boolean(m.deleted);
        raw(",\"updatedAt\":");
        integer(m.updated_at);
        ch('}');
    }

    void record(const Rec& r) {
        raw("{\"kind\":");
        text(r.kind);
        raw(",\"fp\":");
        opt_text(r.fp);
        raw(",\"data\":");
        value(r.data);
        raw(",\"deleted\":");
        boolean(r.deleted);
        raw(",\"updatedAt\":");
        integer(r.updated_at);
        ch('}');
    }

    void file(const SyncFile& f) {
        raw("{\"version\":");
        integer(f.version);
        raw(",\"device\":");
        text(f.device);
        raw(",\"deviceName\":");
        text(f.device_name);
        raw(",\"writtenAt\":");
        integer(f.written_at);
        raw(",\"books\":");
        map(f.books, [this](const BookRec& b) { book(b); });
        raw(",\"marks\":");
        map(f.marks, [this](const MarkRec& m) { mark(m); });
        raw(",\"extras\":");
        // Extras nest two levels, table name and then row key, with a free JSON value for each
        // row.
        map(f.extras, [this](const std::map<std::string, json>& table) {
            map(table, [this](const json& row) { value(row); });
        });
        raw(",\"records\":");
        map(f.records, [this](const Rec& r) { record(r); });
        ch('}');
    }

private:
    std::string& out_;
};

// About the size of the text, so that it is built in one allocation or few: the texts, the
// member names and punctuation of each entry, and a guess for JSON values.
std::size_t size_hint(const SyncFile& f) {
    std::size_t n = 256 + f.device.size() + f.device_name.size();
    // A book with a 10-byte key, a 20-byte title and no position counts as 10 + 20 + 0 + 160 = 190
    // bytes.
    for (const auto& [k, b] : f.books) n += k.size() + b.title.size() + (b.position ? b.position->size() : 0) + 160;
    for (const auto& [k, m] : f.marks) n += k.size() + m.fp.size() + m.position.size() + m.label.size() + 120;
    for (const auto& [k, r] : f.records) n += k.size() + r.kind.size() + (r.fp ? r.fp->size() : 0) + 80 + 160;
    for (const auto& [k, table] : f.extras) n += k.size() + table.size() * 160;
    return n;
}

}  // namespace

std::expected<std::string, std::string> write_sync_file(const SyncFile& file) {
    std::string out;
    out.reserve(size_hint(file));
    Writer(out).file(file);
    return out;
}

}  // namespace orvel::connect::sync
