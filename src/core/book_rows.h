#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/book_json.h"
#include "core/db.h"

namespace orvel::core {

// A list read straight into text: each row's book record is written into one arena of
// JSON text as the row is read, beside the few values its sorts, filters and extras need
// (numbers, and views into a second arena of the raw id, title, author and tags). No Book or
// string is made per row; the answer is the records copied in the list's order. A long table
// is read in parts at once, each into rows of its own that are then appended in order. A
// list's buffers go back to a process-wide pool and serve the next list, so a long list
// touches fresh memory (tens of thousands of page faults) only the first time. Rows that answer
// lists again and again write each row's whole item once, in place of its record (which stays
// its first bytes), so that each later list, in any order, copies one piece of text per row.
class BookRows {
public:
    static constexpr std::uint32_t k_none = UINT32_MAX;

    // A text in the key arena; a null value has len k_none.
    struct Span {
        std::uint32_t at = 0, len = k_none;
        bool null() const { return len == k_none; }
    };

    struct Row {
        std::uint32_t text_at = 0, text_len = 0;  // the record's keys, without its closing brace
        Span id, title, author;
        Span path, series, format, kind, shelf;  // with extras only
        std::uint32_t tags_at = 0, tags_count = 0;  // in tag_spans(), in byte order
        std::int64_t rating = 0;
        std::int64_t deleted_at = 0;
        // The sort keys of the orders made in memory.
        std::int64_t added_at = 0, last_opened = 0, finished = 0;
        double progress = 0;
        double volume = 0;
        std::int64_t size = 0;
        bool has_last_opened = false;
        bool has_volume = false;
        bool has_deleted_at = false;
        bool secret = false;
        bool is_new = false;
        // Hidden while the private shelf is locked: secret, or in a private collection.
        bool is_private = false;
    };

    struct Release {
        void operator()(BookRows* rows) const;
    };
    using Lease = std::unique_ptr<BookRows, Release>;

    // Empty rows, with the buffers of an earlier list when one is free.
    static Lease acquire();

    // Appends the statement's current row: its first 16 columns are k_book_columns and, with
    // extras, the next three are rating, secret and deleted_at. A column of the wrong storage
    // class throws DbError as book_from_row does, a NULL rating or secret as the extras do.
    void add_row(const Statement& st, bool with_extras);

    // Makes room for about `rows` more rows without moving what is kept.
    void reserve(std::size_t rows);

    // Appends a part's rows (read after this one's, without tags yet) and its order.
    void append(const BookRows& part);

    // Tags are read in parts, each part from a statement whose rows are (book_id, tag), at once
    // on different connections, and attached once every row is read: each tag goes to the row
    // with that id, rows' tags end in byte order (SQLite's BINARY order), and ids that are not
    // rows are skipped. tag_parts(n) makes room for n parts before they are read.
    void tag_parts(std::size_t n);
    void read_tags(std::size_t part, Statement& st);
    void attach_tags();
    // The row with the id, or k_none.
    std::uint32_t find(std::string_view id);

    std::size_t size() const { return rows_.size(); }
    Row& row(std::uint32_t i) { return rows_[i]; }
    const Row& row(std::uint32_t i) const { return rows_[i]; }
    // Marks the row a new book of its series.
    void mark_private(std::uint32_t i) { rows_[i].is_private = true; }
    void mark_new(std::uint32_t i) {
        rows_[i].is_new = true;
        items_.clear();
    }
    std::string_view text(Span s) const {
        return s.null() ? std::string_view() : std::string_view(keys_.data() + s.at, s.len);
    }
    const std::vector<Span>& tag_spans() const { return tags_; }
    // The row's tags as views, in byte order, into `out`.
    void tags_of(const Row& row, std::vector<std::string_view>& out) const;

    // The list's order: positions of the rows, first the order they were read in. Sorts and
    // filters rearrange and shorten it; the rows stay where they are.
    std::vector<std::uint32_t>& order() { return order_; }
    const std::vector<std::uint32_t>& order() const { return order_; }
    // Every row again, in the order they were read: the rows of one read serve lists of
    // other filters and orders.
    void restore_read_order();

    // Each row's place in the natural order of the rows' titles, or of their authors (k_none
    // for none): places are equal only for equal texts. Found once for the rows as read, so
    // that the orders by these texts compare numbers.
    const std::vector<std::uint32_t>& title_ranks() { return ranks(&Row::title, title_ranks_); }
    const std::vector<std::uint32_t>& author_ranks() { return ranks(&Row::author, author_ranks_); }
    // Each row's place among the rows' smallest tags in natural order (k_none for a row
    // without tags), for the order by tag.
    const std::vector<std::uint32_t>& least_tag_ranks();
    bool has_title_ranks() const { return ranks_ready(title_ranks_); }
    bool has_author_ranks() const { return ranks_ready(author_ranks_); }

    // The answers: a JSON array of the ordered rows' book records, or of list items (the
    // records and their five extras); byte for byte what books_json_text and
    // book_list_items_json_text write for the same values.
    JsonBytes books_json_text();
    JsonBytes list_items_json_text();
    // Writes each row's whole list item for the lists to come; the second list of items from
    // the same rows does so by itself.
    void write_items();
    // One row's record or list item as a tree, for answers that nest a few of them; its dump
    // is the row's text in the answers above.
    nlohmann::ordered_json record(std::uint32_t i) const;
    nlohmann::ordered_json list_item(std::uint32_t i) const;

private:
    const std::vector<std::uint32_t>& ranks(Span Row::*text_of, std::vector<std::uint32_t>& into);
    bool ranks_ready(const std::vector<std::uint32_t>& r) const { return !rows_.empty() && r.size() == rows_.size(); }
    void clear();
    Span keep(const char* p, std::size_t n);
    void build_index();
    void write_record(JsonBytes& out, const Row& row) const;
    void write_list_item(JsonText& w, JsonBytes& out, const Row& row) const;
    void write_extras(JsonText& w, const Row& row) const;
    std::size_t list_item_size(const Row& row) const;
    template <class Size, class Write>
    JsonBytes write_in_parts(Size size, Write write);

    JsonBytes text_;
    std::vector<char> keys_;
    std::vector<Row> rows_;
    std::vector<std::uint32_t> order_;
    std::vector<Span> tags_;
    struct TagPart {
        std::vector<char> keys;  // ids and tags
        std::vector<std::pair<Span, Span>> pairs;
        std::vector<std::uint32_t> rows;  // each pair's row, or k_none
    };
    std::vector<TagPart> tag_parts_;
    std::size_t tag_part_count_ = 0;
    std::vector<std::uint32_t> slots_;  // open addressing over rows' ids
    std::vector<std::uint32_t> title_ranks_, author_ranks_, tag_ranks_;  // empty until asked for
    // Each row's whole list item in text_ (its record, the extras and the closing brace), once
    // written; empty while rows or their extras may still change.
    struct Item {
        std::uint32_t at, len;
    };
    std::vector<Item> items_;
    bool listed_items_ = false;  // whether these rows answered a list of items before
    bool indexed_ = false;
};

}  // namespace orvel::core
