// Several devices editing at random end up with the same library once the files have gone
// round, whether they share one folder or reach each other through a copier that lags.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "connect/sync/run.h"
#include "core/schema.h"
#include "library/import_book.h"
#include "support/catalogue.h"
#include "support/epub_fixture.h"
#include "support/test_support.h"

namespace orvel::connect::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One simulated device: a core over a database file, the books imported into it and the folder it
// syncs through. An index into books means the same content on each peer, so edits can pick a book
// by index without knowing its id there.
struct Peer {
    // Declared before core and so destroyed after it: the core goes first, then the directory its
    // database lies in.
    test::TempDir dir;
    std::shared_ptr<core::Core> core;
    std::vector<std::string> books;  // ids, in the order of the shared titles
    fs::path folder;

    Peer() {
        // data holds library.db, so the folders have to exist before the database is opened;
        // covers and extract are nested in local.
        core::Folders f{dir / "data", dir / "local", dir / "local" / "covers", dir / "local" / "extract"};
        for (const auto& p : {f.data, f.local, f.covers, f.extract}) fs::create_directories(p);
        core = std::make_shared<core::Core>(f, core::open_library_db(f.data / "library.db"));
    }
    template <class... T>
    void exec(const std::string& sql, const T&... v) {
        test::exec(*core, sql, v...);
    }
    // The library by titles and natural keys, the same on every device once they agree.
    json snapshot() {
        // JSON arrays compare element by element, so each query below needs its ORDER BY: devices
        // insert the same rows in different orders. Row ids are left out because each database
        // hands out its own.
        auto q = [&](const char* sql) { return test::query_rows(*core, sql); };
        return json{
            {"books", q("SELECT title, progress, position, last_opened, finished, favorite, rating FROM books ORDER BY title")},
            {"marks", q("SELECT b.title, m.position, m.label FROM bookmarks m JOIN books b ON b.id = m.book_id "
                        "ORDER BY 1, 2")},
            {"hl", q("SELECT b.title, h.chapter, h.start, h.created_at, h.note, h.color, h.updated_at "
                     "FROM annot_highlights h JOIN books b ON b.id = h.book_id ORDER BY 1, 2, 3, 4")},
            {"voc", q("SELECT v.word, v.created_at, v.definition, v.reps, b.title FROM annot_vocab v "
                      "LEFT JOIN books b ON b.id = v.book_id ORDER BY 1, 2")},
            {"col", q("SELECT created_at, name, secret FROM collections ORDER BY created_at")},
            {"cb", q("SELECT c.created_at, b.title FROM collection_books cb JOIN collections c ON c.id = cb.collection_id "
                     "JOIN books b ON b.id = cb.book_id ORDER BY 1, 2")},
            {"tags", q("SELECT b.title, t.tag FROM book_tags t JOIN books b ON b.id = t.book_id ORDER BY 1, 2")},
            {"sessions", q("SELECT s.day, b.title, s.seconds FROM reading_sessions s JOIN books b ON b.id = s.book_id "
                           "ORDER BY 1, 2")},
        };
    }
};

// One run with three peers. The generator and the clock are shared, so with the same standard
// library a seed replays the same edits, sync order and timestamps.
struct World {
    test::TempDir src, one, two;
    // Milliseconds, moved only by tick(), so no result depends on the real time.
    std::int64_t now = 1'700'000'000'000;
    std::vector<std::unique_ptr<Peer>> peers;
    std::mt19937 rng;
    bool copier = false;
    std::map<fs::path, std::string> in_transit;  // target -> bytes, delivered one round late

    // Each EPUB is written once and then copied, so the peers hold byte-identical files and the
    // sync run can match them by content although paths differ.
    World(unsigned seed, bool use_copier) : rng(seed), copier(use_copier) {
        std::vector<fs::path> files;
        for (const char* title : {"Alpha", "Beta", "Gamma"}) {
            test::EpubSpec spec;
            spec.metadata = std::string("<dc:title>") + title + "</dc:title>";
            spec.chapter_bodies = {std::string("<p>") + title + "</p>"};
            files.push_back(src / (std::string(title) + ".epub"));
            test::write_epub(files.back(), spec);
        }
        for (int i = 0; i < 3; ++i) {
            auto p = std::make_unique<Peer>();
            for (std::size_t k = 0; k < files.size(); ++k) {
                const fs::path copy = p->dir / "books" / std::to_string(i) / ("b" + std::to_string(k) + ".epub");
                fs::create_directories(copy.parent_path());
                fs::copy_file(files[k], copy);
                p->books.push_back(library::import_book_file(*p->core, copy.string()).id);
            }
            // The condition reads as (copier && i == 2). With the copier, peers 0 and 1 share the
            // first folder and peer 2 is alone in the second; without it all three use the first.
            p->folder = copier && i == 2 ? two.path() : one.path();
            peers.push_back(std::move(p));
        }
    }

    // Returns 0 to n - 1; both bounds of the distribution are inclusive. n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    // Each call moves the clock on by a second, so no two stamps in a run are equal and ties
    // cannot blur which edit was later.
    std::int64_t tick() { return now += 1000; }

    // Makes one of eleven edits. Books, positions, tags and words come from pools of three or four
    // values, so that peers often touch the same item between syncs. The time is drawn before the
    // switch, so even an edit that changes nothing moves the clock.
    void random_edit(Peer& p) {
        const std::string book = p.books[static_cast<std::size_t>(pick(3))];
        const std::string pos = "c" + std::to_string(pick(4));
        const std::int64_t t = tick();
        switch (pick(11)) {
            case 0: p.exec("UPDATE books SET progress = ?1, position = ?2, last_opened = ?3 WHERE id = ?4", pick(100) / 100.0, pos, t, book); break;
            case 1: p.exec("INSERT INTO bookmarks (book_id, position, label, created_at) SELECT ?1, ?2, ?3, ?4 "
                           "WHERE NOT EXISTS (SELECT 1 FROM bookmarks WHERE book_id = ?1 AND position = ?2)",
                           book, pos, "L" + pos, t);  // a held bookmark keeps its own label, so equal ones
                break;
            case 2: p.exec("DELETE FROM bookmarks WHERE book_id = ?1 AND position = ?2", book, pos); break;
            case 3: p.exec("INSERT OR IGNORE INTO book_tags VALUES (?1, ?2)", book, "tag" + std::to_string(pick(3))); break;
            case 4: p.exec("DELETE FROM book_tags WHERE book_id = ?1", book); break;
            case 5: p.exec("UPDATE books SET rating = ?1 WHERE id = ?2", pick(6), book); break;
            case 6: p.exec("INSERT INTO annot_highlights (book_id, kind, chapter, start, \"end\", text, color, note, "
                           "created_at, updated_at) VALUES (?1, 'text', ?2, 1, 5, 'x', 'yellow', '', ?3, ?3)",
                           book, pick(3), t);
                break;
            // On an empty table MIN(id) is NULL and the comparison matches no row, so the edit
            // does nothing; the deletes by MAX(id) and MIN(id) below rely on the same.
            case 7: p.exec("UPDATE annot_highlights SET note = ?1, updated_at = ?2 WHERE id = (SELECT MIN(id) FROM annot_highlights)",
                           "n" + std::to_string(t), t);
                break;
            case 8: p.exec("DELETE FROM annot_highlights WHERE id = (SELECT MAX(id) FROM annot_highlights)"); break;
            case 9: {
                // Creation times 100 to 102 instead of the clock: peers then create, rename and
                // delete collections with the same natural key.
                const std::int64_t created = 100 + pick(3);
                if (pick(3) == 0) {
                    p.exec("DELETE FROM collections WHERE created_at = ?1", created);
                } else {
                    // Insert if missing, rename, then add the book. The last statement looks the
                    // id up by created_at, and the rename means that a fresh collection does not
                    // keep the name 'new'.
                    p.exec("INSERT INTO collections (name, created_at) SELECT 'new', ?1 "
                           "WHERE NOT EXISTS (SELECT 1 FROM collections WHERE created_at = ?1)",
                           created);
                    p.exec("UPDATE collections SET name = ?1 WHERE created_at = ?2", "C" + std::to_string(t), created);
                    p.exec("INSERT OR IGNORE INTO collection_books SELECT id, ?1, ?2 FROM collections WHERE created_at = ?3",
                           book, t, created);
                }
                break;
            }
            // Only 10 gets here, as pick(11) returns 0 to 10.
            default:
                if (pick(2) == 0) {
                    p.exec("INSERT INTO annot_vocab (word, definition, book_id, created_at, due_at) VALUES (?1, 'd', ?2, ?3, ?3)",
                           "w" + std::to_string(pick(3)), book, t);
                } else {
                    p.exec("DELETE FROM annot_vocab WHERE id = (SELECT MIN(id) FROM annot_vocab)");
                    // The day carries the unique time, so each session is a new row and sessions
                    // only accumulate.
                    p.exec("INSERT OR IGNORE INTO reading_sessions VALUES (?1, ?2, ?3, 1, 0.1, ?4)",
                           "day" + std::to_string(t), book, pick(1000), t);
                }
                break;
        }
    }

    void sync(Peer& p) {
        // The run takes its time from tick(), so its stamps fall in order with the edits around
        // it.
        auto r = run_folder_sync(*p.core, p.folder.string(), [this] { return tick(); });
        // In a helper a failed ASSERT returns from the helper only: the test is marked as failed
        // but its loop carries on.
        ASSERT_TRUE(r.has_value()) << r.error();
    }

    // Carries each device's file to the other folder, as it stood one round before.
    void copy_round() {
        if (!copier) return;
        // Delivery comes before collection, which makes the lag: a file picked up at the end of
        // round 5 is written at the end of round 6 and can be read in round 7. Swapping the two
        // steps would deliver at once.
        for (const auto& [target, bytes] : in_transit) test::write_file(target, bytes);
        in_transit.clear();
        for (const auto& p : peers) {
            const fs::path other = (p->folder == one.path() ? two.path() : one.path()) / "orvel-sync";
            fs::create_directories(other);
            for (const auto& e : fs::directory_iterator(p->folder / "orvel-sync")) {
                const std::string name = e.path().filename().string();
                if (!name.ends_with(".json")) continue;
                // Only a device's own file is carried from its own folder.
                const std::string id = test::query_row(*p->core, "SELECT value FROM connect_meta WHERE key = 'device_id'")[0];
                // The bytes are read now, so later syncs do not alter what is under way. The id
                // check matters because the folder also holds files of other devices, among them
                // copies that came from the other side.
                if (name == id + ".json") in_transit[other / name] = test::read_file(e.path());
            }
        }
    }
};

TEST(SyncConverge, ThreeDevicesWithRandomEditsAgree) {
    std::map<std::string, std::size_t> seen;  // rows of each kind in the agreed libraries
    for (const bool copier : {false, true}) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (copier ? " through a lagging copier" : " in one folder"));
            World w(seed, copier);
            // Twelve rounds of three peers with three edits each make 108 edits per run. Every
            // peer syncs right after its own edits, in an order shuffled anew each round.
            for (int round = 0; round < 12; ++round) {
                std::vector<std::size_t> order = {0, 1, 2};
                std::shuffle(order.begin(), order.end(), w.rng);
                for (const std::size_t i : order) {
                    for (int e = 0; e < 3; ++e) w.random_edit(*w.peers[i]);
                    w.sync(*w.peers[i]);
                }
                w.copy_round();
            }
            // Quiet rounds until the files have gone round everywhere.
            for (int round = 0; round < 6; ++round) {
                for (const auto& p : w.peers) w.sync(*p);
                w.copy_round();
            }
            const json first = w.peers[0]->snapshot();
            EXPECT_EQ(w.peers[1]->snapshot(), first);
            EXPECT_EQ(w.peers[2]->snapshot(), first);
            // Counts add up over all six runs, so a kind passes the check below if any one of them
            // ends with a row of it.
            for (const auto& [kind, rows] : first.items()) seen[kind] += rows.size();
        }
    }
    // The seeds leave something of every kind to agree on.
    for (const char* kind : {"marks", "hl", "voc", "col", "cb", "tags", "sessions"}) EXPECT_GT(seen[kind], 0u) << kind;
}

}  // namespace
}  // namespace orvel::connect::sync
