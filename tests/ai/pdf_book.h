#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "support/catalogue.h"
#include "support/test_support.h"

namespace orvel::test {

// A PDF in the library; its chapters are the page texts each request sends, ten pages a chapter.
struct PdfBook {
    TempDir dir;
    std::string id;
    PdfBook(core::Core& core, std::string book_id) : id(std::move(book_id)) {
        write_file(dir / "book.pdf", "%PDF-1.4\n%%EOF\n");
        insert_book(core, {.id = id, .path = (dir / "book.pdf").string(), .kind = "pdf", .format = "pdf"});
    }
};

// Each chapter's text on the first of its ten pages.
inline nlohmann::json pages_of(const std::vector<std::string>& chapters) {
    nlohmann::json pages = nlohmann::json::array();
    for (const auto& text : chapters) {
        pages.push_back(text);
        for (int i = 1; i < 10; ++i) pages.push_back("");
    }
    return pages;
}

}  // namespace orvel::test
