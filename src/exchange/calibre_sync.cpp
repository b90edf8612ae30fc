/*
 * Merges records read from a calibre library into the catalogue database and counts what changed.
 * Each file path of a record is looked up among the catalogue's books; a book without a row in
 * calibre_books takes metadata, rating and read mark once, and then gets that row. Tags are
 * reconciled on each run: calibre_tags lists the tags calibre owns, calibre_tag_hidden those taken
 * off a book since. One transaction and one set of prepared statements serve the whole run.
 */
#include "exchange/calibre_sync.h"

#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "reader/reading_state.h"
#include "core/db.h"
#include "core/identity.h"
#include "library/organize/meta_edit.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace orvel::exchange {

using nlohmann::json;
using nlohmann::ordered_json;

CalibreSync& CalibreSync::operator+=(const CalibreSync& o) {
    books += o.books;
    matched += o.matched;
    tagged += o.tagged;
    rated += o.rated;
    finished += o.finished;
    imported += o.imported;
    tags_added += o.tags_added;
    tags_removed += o.tags_removed;
    return *this;
}

ordered_json to_json(const CalibreSync& s) {
    ordered_json j;
    j["books"] = s.books;
    j["matched"] = s.matched;
    j["tagged"] = s.tagged;
    j["rated"] = s.rated;
    j["finished"] = s.finished;
    j["imported"] = s.imported;
    j["tagsAdded"] = s.tags_added;
    j["tagsRemoved"] = s.tags_removed;
    return j;
}

namespace {

using TagSet = std::unordered_set<std::string>;

TagSet load_tags(core::Statement& st, const std::string& id) {
    st.reset();
    st.bind(1, id);
    TagSet out;
    while (st.step()) out.insert(st.text(0));
    return out;
}

// The statements of one sync, prepared once for all its books.
struct Statements {
    // ?1 is the book id in each statement except rate, where it is the rating and the id is ?2.
    explicit Statements(core::Database& db)
        : linked(db.prepare("SELECT 1 FROM calibre_books WHERE book_id = ?1")),
          rate(db.prepare("UPDATE books SET rating = ?1 WHERE id = ?2")),
          link(db.prepare("INSERT OR IGNORE INTO calibre_books (book_id) VALUES (?1)")),
          remember_hidden(db.prepare(
              "INSERT OR IGNORE INTO calibre_tag_hidden (book_id, tag) SELECT c.book_id, c.tag FROM calibre_tags c "
              "WHERE c.book_id = ?1 AND NOT EXISTS (SELECT 1 FROM book_tags t WHERE t.book_id = c.book_id AND t.tag = c.tag)")),
          drop_hidden_owned(db.prepare(
              "DELETE FROM calibre_tags WHERE book_id = ?1 AND tag IN (SELECT tag FROM calibre_tag_hidden WHERE book_id = ?1)")),
          owned(db.prepare("SELECT tag FROM calibre_tags WHERE book_id = ?1")),
          hidden(db.prepare("SELECT tag FROM calibre_tag_hidden WHERE book_id = ?1")),
          add_tag(db.prepare("INSERT OR IGNORE INTO book_tags (book_id, tag) VALUES (?1, ?2)")),
          own_tag(db.prepare("INSERT OR IGNORE INTO calibre_tags (book_id, tag) VALUES (?1, ?2)")),
          remove_tag(db.prepare("DELETE FROM book_tags WHERE book_id = ?1 AND tag = ?2")),
          disown_tag(db.prepare("DELETE FROM calibre_tags WHERE book_id = ?1 AND tag = ?2")),
          forget_hidden(db.prepare("DELETE FROM calibre_tag_hidden WHERE book_id = ?1 AND tag = ?2")) {}
    core::Statement linked, rate, link, remember_hidden, drop_hidden_owned, owned, hidden, add_tag, own_tag, remove_tag,
        disown_tag, forget_hidden;
};

// The reset comes first because SQLite refuses to bind to a statement that was stepped and not
// reset.
void run(core::Statement& st, const std::string& a) {
    st.reset();
    st.bind(1, a);
    st.run();
}
void run(core::Statement& st, const std::string& a, const std::string& b) {
    st.reset();
    st.bind_all(a, b);
    st.run();
}

// Example: calibre owns a and b, the user has removed b, and the record lists a, b and c. Then b
// becomes hidden, c is added and owned, and a stays. If a later record lacks a, it is removed.
void sync_tags(core::Database& db, Statements& q, const std::string& id, const CalibreBook& rec, bool first_link,
               CalibreSync& counts) {
    // An owned tag gone from book_tags counts as removed by the user. It must be marked hidden
    // before the next statement drops it from calibre_tags, as the mark is derived from that row.
    // Both must run before the sets are loaded.
    run(q.remember_hidden, id);
    run(q.drop_hidden_owned, id);
    const TagSet owned = load_tags(q.owned, id);
    const TagSet hidden = load_tags(q.hidden, id);
    TagSet current;
    for (const auto& t : rec.tags)
        if (!util::trim_ws(t).empty()) current.insert(t);

    for (const auto& t : current) {
        if (owned.contains(t) || hidden.contains(t)) continue;
        run(q.add_tag, id, t);
        // Zero changes means the book already had the tag. Outside a first link it stays unowned,
        // so a later removal in calibre leaves it alone.
        if (db.changes() > 0) {
            ++counts.tags_added;
            run(q.own_tag, id, t);
        } else if (first_link) {
            // A tag the book already had when it was linked is calibre's from now on.
            run(q.own_tag, id, t);
        }
    }
    for (const auto& t : owned) {
        if (current.contains(t)) continue;
        run(q.remove_tag, id, t);
        counts.tags_removed += static_cast<std::uint64_t>(db.changes());
        run(q.disown_tag, id, t);
    }
    // Once calibre stops listing a hidden tag the mark goes too, so the tag counts as new if it
    // returns.
    for (const auto& t : hidden)
        if (!current.contains(t)) run(q.forget_hidden, id, t);
    if (!rec.tags.empty()) ++counts.tagged;
}

}  // namespace

// matched counts records, while imported, rated and finished count catalogue books: a record whose
// two files are two unlinked books adds 1 to matched and 2 to imported.
CalibreSync calibre_sync_books(core::Database& db, const std::vector<CalibreBook>& records) {
    CalibreSync counts;
    counts.books = records.size();
    core::Transaction tx(db);
    Statements q(db);
    for (const auto& rec : records) {
        bool matched = false;
        for (const auto& file : rec.files) {
            const std::string path = util::to_valid_utf8(util::path_text(util::canonical_path(file)));
            auto found = core::book_id_by_path(db, path);
            if (!found) continue;
            const std::string& id = *found;
            q.linked.reset();
            q.linked.bind(1, id);
            // Must be read before the link row is written below; sync_tags also needs it to decide
            // who owns tags already present.
            const bool first_link = !q.linked.step();
            q.linked.reset();
            if (first_link) {
                json patch{{"title", rec.title}};
                if (rec.authors) patch["author"] = *rec.authors;
                if (rec.series) patch["series"] = *rec.series;
                if (rec.series_index) patch["volume"] = *rec.series_index;
                library::apply_book_meta(db, id, patch);
                if (rec.rating) {
                    q.rate.reset();
                    q.rate.bind_all(static_cast<std::int64_t>(*rec.rating), id).run();
                    ++counts.rated;
                }
                if (rec.read) {
                    reader::set_book_flag(db, id, "finished", true);
                    ++counts.finished;
                }
                run(q.link, id);
                ++counts.imported;
            }
            sync_tags(db, q, id, rec, first_link, counts);
            matched = true;
        }
        if (matched) ++counts.matched;
    }
    tx.commit();
    return counts;
}

}  // namespace orvel::exchange
