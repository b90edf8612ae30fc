#pragma once
// Helpers for the scan and library-command tests: a library in a temporary folder and direct
// looks at the catalogue.
#include <map>
#include <optional>
#include <string>

#include "core/core.h"
#include "core/db.h"
#include "test_support.h"

namespace orvel::test {

struct Row {
    std::string id;
    std::string folder;  // empty for NULL
    std::string title;
    std::int64_t size = 0;
    int hidden = 0;
    bool operator==(const Row&) const = default;
};

// path -> row of every book.
inline std::map<std::string, Row> book_rows(core::Core& core) {
    return core.with_db([](core::Database& db) {
        std::map<std::string, Row> out;
        auto st = db.prepare("SELECT path, id, COALESCE(folder, ''), title, size, hidden FROM books");
        while (st.step()) out[st.text(0)] = Row{st.text(1), st.text(2), st.text(3), st.int64(4), static_cast<int>(st.int64(5))};
        return out;
    });
}

inline void exec(core::Core& core, const std::string& sql) {
    core.with_db([&](core::Database& db) { db.exec(sql); });
}

inline std::int64_t count(core::Core& core, const std::string& sql) {
    return core.with_db([&](core::Database& db) {
        auto st = db.prepare(sql);
        st.step();
        return st.int64(0);
    });
}

// Inserts a book row directly; answers its id.
inline std::string insert_book(core::Core& core, const std::string& id, const std::string& path, const std::string& title,
                               std::optional<std::string> folder = std::nullopt, const std::string& kind = "text") {
    core.with_db([&](core::Database& db) {
        db.prepare("INSERT INTO books (id, path, folder, title, format, kind, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
            .bind_all(id, path, folder, title, std::string(kind == "comic" ? "cbz" : kind == "pdf" ? "pdf" : "epub"), kind,
                      std::int64_t{1000})
            .run();
    });
    return id;
}

}  // namespace orvel::test
