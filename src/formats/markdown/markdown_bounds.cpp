// cmark-gfm builds a node per container a line opens, per bracket and per table cell, and a
// table row is padded to its header's width: shapes a few bytes long each can make it build
// gigabytes. Before it sees a file, nesting is flattened here and the rest is counted.
#include <string>

#include "formats/markdown/markdown_book.h"

namespace orvel::formats {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The length of a list marker ("-", "+", "*" or up to nine digits and "." or ")") followed by
// white space or the end of the line at `at`; 0 for none.
std::size_t list_marker_at(std::string_view line, std::size_t at) {
    std::size_t end = at;
    if (end < line.size() && (line[end] == '-' || line[end] == '+' || line[end] == '*')) {
        ++end;
    } else {
        while (end < line.size() && end - at < 9 && line[end] >= '0' && line[end] <= '9') ++end;
        if (end == at || end >= line.size() || (line[end] != '.' && line[end] != ')')) return 0;
        ++end;
    }
    if (end < line.size() && !is_space(line[end])) return 0;
    return end - at;
}

class Bounder {
public:
    explicit Bounder(std::size_t max_units) : max_units_(max_units) {}

    bool line(std::string_view line) {
        const std::size_t body = prefix(line);
        std::string_view rest = line.substr(body);
        if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            brackets_ = 0;
            table_columns_ = 0;
            out_ += rest;
        } else if (auto columns = delimiter_row_cells(rest)) {
            table(rest, columns);
        } else {
            cells_ += table_columns_;
            inline_text(rest);
        }
        return units_ <= max_units_ && cells_ <= MAX_MARKDOWN_TABLE_CELLS;
    }

    std::string take() { return std::move(out_); }

private:
    // Copies the container markers and indentation at the start of the line: the first
    // MAX_MARKDOWN_NESTING markers (each with the space after it) and at most twice as many
    // columns of other white space; returns where the line's own text begins.
    std::size_t prefix(std::string_view line) {
        std::size_t at = 0, markers = 0, columns = 0;
        while (at < line.size()) {
            if (is_space(line[at])) {
                columns += line[at] == '\t' ? 4 : 1;
                if (columns <= 2 * MAX_MARKDOWN_NESTING) out_ += line[at];
                ++at;
                continue;
            }
            std::size_t len = line[at] == '>' ? 1 : list_marker_at(line, at);
            if (len == 0) break;
            if (at + len < line.size() && is_space(line[at + len])) ++len;  // the marker's own space
            if (++markers <= MAX_MARKDOWN_NESTING) out_ += line.substr(at, len);
            at += len;
        }
        // Nesting a few levels deep is what documents do; only what lies deeper is counted.
        const std::size_t depth = std::min(markers, MAX_MARKDOWN_NESTING) + std::min(columns, 2 * MAX_MARKDOWN_NESTING) / 2;
        if (depth > k_free_depth) units_ += depth - k_free_depth;
        return at;
    }

    // The cells of a table's delimiter row ("| --- | :-: |"); 0 when the line is not one.
    static std::size_t delimiter_row_cells(std::string_view s) {
        if (s.find('-') == std::string_view::npos) return 0;
        if (s.find('|') == std::string_view::npos) return 0;
        if (s.find_first_not_of("|-: \t\r\n") != std::string_view::npos) return 0;
        std::size_t cells = 0;
        bool in_cell = false;
        for (char c : s) {
            if (c == '|') in_cell = false;
            else if (c == '-' && !in_cell) in_cell = true, ++cells;
        }
        return cells;
    }

    // A table wider than MAX_MARKDOWN_NESTING columns is left as text: its delimiter row is
    // escaped. Rows of a narrower one are counted at the header's width.
    void table(std::string_view row, std::size_t columns) {
        if (columns > MAX_MARKDOWN_NESTING) {
            out_ += '\\';
            table_columns_ = 0;
        } else {
            table_columns_ = columns;
            cells_ += columns;
        }
        out_ += row;
    }

    // Brackets past MAX_MARKDOWN_NESTING open at once are escaped.
    void inline_text(std::string_view s) {
        bool escaped = false;
        for (char c : s) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '[') {
                if (++brackets_ > MAX_MARKDOWN_NESTING) {
                    out_ += '\\';
                    --brackets_;
                }
                if (brackets_ > k_free_depth) ++units_;
            } else if (c == ']') {
                if (brackets_) --brackets_;
            }
            out_ += c;
        }
    }

    std::size_t max_units_;
    static constexpr std::size_t k_free_depth = 3;
    std::size_t units_ = 0;
    std::size_t cells_ = 0;
    std::size_t brackets_ = 0;       // open in the current paragraph
    std::size_t table_columns_ = 0;  // of the table the lines belong to, 0 outside one
    std::string out_;
};

}  // namespace

std::optional<std::string> bound_markdown(std::string_view text, std::size_t max_units) {
    Bounder b(max_units);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!b.line(text.substr(pos, end - pos))) return std::nullopt;
        pos = end;
    }
    return b.take();
}

}  // namespace orvel::formats
