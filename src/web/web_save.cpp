/*
 * Saves a web article as an EPUB: the page is fetched and extracted, its pictures are downloaded
 * side by side, and the assembled book is written to a temporary file, given its final name and
 * imported. The picture downloads share one group object with the network callbacks, and its mutex
 * and condition variable both limit how many run and tell when the last has ended. The table
 * web_saved ties addresses to book ids and is written after the import, which supplies the id.
 * Picture trouble costs a picture, not the save.
 */
#include "web/web_save.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/data_dirs.h"
#include "app/events.h"
#include "app/i18n.h"
#include "app/runtime.h"
#include "core/book_json.h"
#include "core/core.h"
#include "core/db.h"
#include "core/identity.h"
#include "formats/convert/convert.h"
#include "formats/epub_writer/epub_writer.h"
#include "library/import_book.h"
#include "library/scan/scan.h"
#include "net/executor.h"
#include "net/http.h"
#include "platform/platform.h"
#include "util/failure.h"
#include "util/mime.h"
#include "util/partial_files.h"
#include "util/paths.h"
#include "util/unicode.h"
#include "util/vips_support.h"
#include "web/commands.h"
#include "web/fetch.h"
#include "web/public_hosts.h"
#include "web/readability.h"

namespace orvel::web {

namespace fs = std::filesystem;

namespace {

// A BMP declares its size in a few header bytes; a run-length one can claim far more pixels
// than its bytes hold.
constexpr std::uint64_t k_bmp_pixel_limit = 100'000'000;

// Shared by all saves of the process, so it is atomic; each name takes the value before the
// increment, starting at 1.
std::atomic<std::uint64_t> g_temp_counter{1};

// BMP has no place among a book's core media types: it is carried as PNG.
std::optional<FetchedPicture> bmp_as_png(const std::string& bytes) {
    // Each step that fails gives none, so a BMP that cannot be converted is left out like a
    // picture that did not arrive.
    if (!util::ensure_vips()) return std::nullopt;
    auto image = util::open_image_as(bytes, util::PictureKind::Bmp, util::ImageAccess::Sequential);
    if (!image || !util::check_pixel_count(*image, k_bmp_pixel_limit)) return std::nullopt;
    auto png = util::encode_png(*image, 6);
    if (!png) return std::nullopt;
    return FetchedPicture{std::move(*png), "image/png"};
}

// The pictures in flight and their results; shared with the network loop's callbacks.
struct PictureGroup {
    // Guards running, fetched and calls while downloads are under way; cv is notified whenever
    // running drops.
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    // Sized before the first request and not resized afterwards, because each request is handed a
    // reference to its own element.
    std::vector<std::string> bodies;
    // vector<bool> packs neighbouring entries into shared bits, so even writes to different
    // entries need the lock.
    std::vector<bool> fetched;
    std::vector<std::shared_ptr<net::CallHandle>> calls;
};

std::atomic<std::int64_t> g_save_limit_ms{60'000};

}  // namespace

std::chrono::milliseconds web_save_time_limit() { return std::chrono::milliseconds(g_save_limit_ms.load()); }
void set_web_save_time_limit(std::chrono::milliseconds limit) { g_save_limit_ms.store(limit.count()); }

std::vector<std::optional<FetchedPicture>> fetch_pictures(const std::vector<std::string>& urls,
                                                          std::string_view referer, bool public_page,
                                                          std::chrono::steady_clock::time_point deadline) {
    // Held by shared_ptr, with a copy in each callback, so the group lives as long as any callback
    // that may touch it.
    auto group = std::make_shared<PictureGroup>();
    group->bodies.resize(urls.size());
    group->fetched.assign(urls.size(), false);
    group->calls.resize(urls.size());
    for (std::size_t k = 0; k < urls.size(); ++k) {
        const auto parsed = util::Url::parse(urls[k]);
        // Skipped addresses keep fetched false and so come out as empty slots; the indices of the
        // others do not shift.
        if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) continue;
        if (public_page && !may_fetch_for_public_page(*parsed)) continue;
        {
            std::unique_lock lock(group->mu);
            // Waits for a free place among the running requests. Once the deadline passes with
            // none free, no further picture is started and the remaining slots stay empty.
            if (!group->cv.wait_until(lock, deadline, [&] { return group->running < k_pictures_in_flight; })) break;
            // Counted before start_call, since the callback may run at once and take the count
            // down again.
            ++group->running;
        }
        net::HttpRequest request;
        request.url = parsed->href();
        request.headers = {{"Referer", std::string(referer)}, {"Accept", std::string(k_picture_accept)}};
        // An answer outside 200 to 299 is refused here with a text, so an error page is not kept
        // as a picture.
        request.on_response = [](const net::HttpResponse& r) -> std::optional<std::string> {
            if (r.status < 200 || r.status > 299) return std::string("picture not available");
            return std::nullopt;
        };
        // The host check above sees only the address in the list; this one is asked about the IP
        // and port of the actual peer, which may differ after name resolution or a redirect.
        if (public_page) request.allow_peer = [](std::string_view ip, long port) { return is_public_peer(ip, port); };
        read_body_limited(request, k_image_body_limit, group->bodies[k]);
        // start_call may answer at once on this thread, so no lock is held around it.
        auto call = net::start_call(net::web_client(), std::move(request),
                                    [group, k](std::expected<net::HttpResponse, net::HttpError> result) {
                                        std::lock_guard lock(group->mu);
                                        group->fetched[k] = result.has_value();
                                        // A request that broke off may have left part of a body
                                        // behind.
                                        if (!result) group->bodies[k].clear();
                                        --group->running;
                                        // Wakes the starting loop waiting for a free place as well
                                        // as the final waits for zero.
                                        group->cv.notify_all();
                                    });
        std::lock_guard lock(group->mu);
        group->calls[k] = std::move(call);
    }
    // Pictures still arriving at the deadline are dropped; the loop answers them as cancelled.
    std::vector<std::shared_ptr<net::CallHandle>> late;
    {
        std::unique_lock lock(group->mu);
        if (!group->cv.wait_until(lock, deadline, [&] { return group->running == 0; }))
            for (auto& call : group->calls)
                if (call) late.push_back(call);
    }
    // Cancelled from a copied list with the mutex released, because the callbacks that answer the
    // cancelled calls need it.
    for (auto& call : late) call->cancel();
    {
        std::unique_lock lock(group->mu);
        // This wait has no time limit and relies on each started call being answered, cancelled
        // ones included. After it no callback writes to the group any more, so the results below
        // are read without the lock.
        group->cv.wait(lock, [&] { return group->running == 0; });
    }
    std::vector<std::optional<FetchedPicture>> slots(urls.size());
    for (std::size_t k = 0; k < urls.size(); ++k) {
        if (!group->fetched[k]) continue;
        std::string& bytes = group->bodies[k];
        // The type comes from the bytes themselves, not from what the server declared; unknown
        // bytes leave the slot empty.
        const auto type = util::sniff_image_mime(bytes);
        if (!type) continue;
        if (*type == "image/bmp") slots[k] = bmp_as_png(bytes);
        else slots[k] = FetchedPicture{std::move(bytes), std::string(*type)};
    }
    return slots;
}

double next_series_number(core::Core& core, std::string_view series) {
    try {
        const std::optional<double> max = core.with_db([&](core::Database& db) {
            core::Statement st(db, "SELECT MAX(volume) FROM books WHERE series = ?1");
            st.bind(1, series);
            return st.step() ? st.opt_real(0) : std::optional<double>();
        });
        // MAX over no rows, or over rows without a volume, is NULL, and numbering then starts at
        // 1.
        if (!max || !std::isfinite(*max)) return 1.0;
        // A highest volume of 2.5 gives floor 2 plus 1, so 3; a highest of -4 gives -3, which is
        // raised to 1.
        return std::max(std::floor(*max) + 1.0, 1.0);
    } catch (const std::exception&) {
        return 1.0;
    }
}

// A stem "a" at time 5 with the counter at 7 gives ".a.5.7.part", provided the stem is already a
// valid id.
std::string temporary_book_name(std::string_view stem, std::uint64_t now_ms) {
    return fmt::format(".{}.{}.{}.part", formats::sanitize_resource_id(stem), now_ms, g_temp_counter.fetch_add(1));
}

core::Book save_web_book(core::Core& core, const formats::EpubContent& book, const fs::path& folder,
                         std::string_view title, std::string_view final_url) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Failure(platform::os_error_text(ec));

    const std::string stem = book_file_stem(title);
    const fs::path temp = folder / temporary_book_name(stem, util::now_ms());
    // Registered so that start-up removes it when the process is killed while it is written.
    const util::PartialFileRegistration registration(core.folders().data / util::k_partial_registry_folder, temp);
    // The book's identifier is made from the article's address, not from the file's path, which is
    // not settled yet.
    auto written = formats::write_epub(book, core::book_id_for_path(final_url), temp);
    if (!written) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw Failure(written.error());
    }
    // From here on the book has its final name, and failures further down no longer remove it.
    auto final_path = util::unique_file_path(temp, folder, stem + ".epub");
    if (!final_path) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw Failure(final_path.error());
    }
    // A save into the default folder shows up in the library's folder list too; a folder the
    // user chose elsewhere is theirs to add.
    if (folder == app::default_library_folder()) {
        const std::string text = util::path_text(util::canonical_path(folder));
        core.with_db([&](core::Database& db) { library::scan::register_library_folder(db, text); });
    }
    // Has to come before the row in web_saved, which stores the id the import returns.
    core::Book saved = library::import_book_file(core, final_path->string());
    core.with_db([&](core::Database& db) {
        // Saving the same address again points its row at the new book instead of failing on the
        // duplicate.
        core::Statement st(db,
                           "INSERT INTO web_saved (url, book_id, saved_at) VALUES (?1, ?2, ?3)\n"
                           "             ON CONFLICT(url) DO UPDATE SET book_id = excluded.book_id, saved_at = "
                           "excluded.saved_at");
        st.bind_all(final_url, saved.id, static_cast<std::int64_t>(util::now_ms()));
        st.run();
    });
    return saved;
}

core::Book import_web_page(core::Core& core, std::string_view url, const std::optional<std::string>& series) {
    // Pictures get what is left of the time limit but a sixth, kept for the book's writing.
    const auto limit = web_save_time_limit();
    // With the limit of 60 s, pictures may arrive until 60 - 10 = 50 s. The clock starts before
    // the page is fetched, so a slow page leaves its pictures less time.
    const auto pictures_by = std::chrono::steady_clock::now() + limit - limit / 6;
    auto fetched = fetch_page(url);
    if (!fetched) throw Failure(fetched.error());
    if (fetched->book_file()) throw Failure(app::translate("web.err.isBook"));
    const auto& page = *fetched->page();
    const std::string final_url = page.url.href();

    // The command waits on the network lane; extraction and saving are pool work.
    ReadableArticle article = app::on_blocking_pool([&] { return extract_readable(page.html, page.url); });
    if (util::char_count(article.text) < k_min_article_chars) throw Failure(app::translate("web.err.noContent"));
    const PageMetadata& meta = article.meta;

    const PictureList list = picture_list(article.images, meta.image);
    // The results have to stay in the order of list.urls, as content_slots and choose_cover refer
    // to the pictures through the same list.
    KeptPictures kept = keep_pictures(fetch_pictures(list.urls, final_url, page.public_host, pictures_by));
    // Placeholders give way to the names of the kept pictures first, so the repair sees the markup
    // as it will stand in the book.
    const std::string content =
        repair_article_markup(replace_image_placeholders(article.content, list.content_slots, kept.names));
    const std::optional<std::string> cover = choose_cover(list, meta.image, kept);

    const std::string host = site_host(page.url);
    const std::string title = meta.title ? *meta.title : host;
    const std::string site = meta.site ? *meta.site : host;
    const std::string byline = article_byline(meta.author, site, meta.published);

    formats::EpubContent book;
    book.title = title;
    // Falls back from the author to the site name, and from that to the host, so the field does
    // not depend on the page's metadata.
    book.author = meta.author ? *meta.author : site;
    if (series) {
        // A series of nothing but white space counts as no series, and no number is looked up for
        // it.
        const std::string name(util::trim_ws(*series));
        if (!name.empty()) {
            book.series_index = next_series_number(core, name);
            book.series = name;
        }
    }
    book.chapters.push_back(
        {title, article_chapter(title, byline, content, app::translate("web.source"), final_url), {}});
    // Moved out only now, after choose_cover has read the kept pictures.
    book.images = std::move(kept.images);
    if (meta.lang) book.language = normalize_language(*meta.lang);
    book.cover = cover;

    core::Book saved =
        app::on_blocking_pool([&] { return save_web_book(core, book, library::download_dir(core), title, final_url); });

    // After a redirect the typed address differs from the final one, so it gets a row of its own,
    // in its parsed form, pointing at the same book.
    if (util::trim_ws(url) != final_url) {
        try {
            if (auto typed = check_web_url(url)) {
                core.with_db([&](core::Database& db) {
                    core::Statement st(db,
                                       "INSERT OR REPLACE INTO web_saved (url, book_id, saved_at) VALUES (?1, ?2, ?3)");
                    st.bind_all(typed->href(), saved.id, static_cast<std::int64_t>(util::now_ms()));
                    st.run();
                });
            }
        } catch (const std::exception&) {
            // The book is saved; only the typed address stays unmarked.
        }
    }
    // Sent after the import and the attempts to record both addresses, so listeners that read the
    // library again find the book there.
    app::emit_library_changed();
    return saved;
}

app::CommandResult web_save(core::Core& core, const app::Args& args) {
    const std::string url = args.text("url");
    const std::optional<std::string> series = args.opt_text("series");
    return core::serialize_book(import_web_page(core, url, series));
}

}  // namespace orvel::web
