// Converting comics into new CBZ files: names beside the source, the archive's entries, WebP
// re-encoding, progress events, cancelling and failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "app/errors.h"
#include "app/events.h"
#include "core/core.h"
#include "comic/convert.h"
#include "comic/convert_job.h"
#include "comic/convert_webp.h"
#include "comic/convert_zip.h"
#include "formats/comic/comic.h"
#include "formats/comic/open.h"
#include "platform/platform.h"
#include "support/catalogue.h"
#include "support/comic_fixture.h"
#include "support/commands.h"
#include "support/test_support.h"

using namespace orvel;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every `comic://convert` payload while alive.
class ConvertEvents {
public:
    // The sink collects under the mutex because events may arrive on another thread than the test
    // that waits for them. Payloads with other names are dropped before any parsing.
    ConvertEvents() {
        id_ = app::add_event_sink([this](const std::string& name, const std::string& body) {
            if (name != "comic://convert") return;
            std::lock_guard lock(mu_);
            events_.push_back(json::parse(body));
            cv_.notify_all();
        });
    }
    // The sink captures this, so it is removed here, before the members it writes to are
    // destroyed.
    ~ConvertEvents() { app::remove_event_sink(id_); }

    // The events of one job up to and including its final one.
    std::vector<json> until_final(const std::string& job_id) {
        std::unique_lock lock(mu_);
        // The time limit turns a job that never ends into a failed expectation instead of a
        // hanging test. The predicate looks through events already stored, so a job that finished
        // before this call is found at once.
        const bool ended = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return final_of(job_id) != nullptr; });
        EXPECT_TRUE(ended) << "no final event for " << job_id;
        std::vector<json> out;
        // The list is shared by all jobs of a test, so the events are filtered by job id; their
        // order of arrival is kept.
        for (const auto& e : events_)
            if (e["jobId"] == job_id) out.push_back(e);
        return out;
    }
private:
    // Any status but "progress" counts as final, which covers "done", "error" and "cancelled"
    // alike. The caller must hold mu_, and the pointer is good only until the next event is
    // appended, since that may move the vector's elements.
    const json* final_of(const std::string& job_id) const {
        for (const auto& e : events_)
            if (e["jobId"] == job_id && e["status"] != "progress") return &e;
        return nullptr;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json> events_;
    int id_ = 0;
};

// One archive entry as libzip reports it. With a Unix opsys, the upper 16 bits of attributes hold
// the file mode.
struct ZipEntryInfo {
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint32_t attributes = 0;
    std::uint8_t opsys = 0;
    time_t mtime = 0;
};

// Reads a whole archive into memory, with libzip's stricter consistency checks turned on. Both an
// unreadable file and an archive without entries give an empty result, but only the unreadable one
// records a failure here.
std::vector<ZipEntryInfo> read_zip(const fs::path& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << path << " does not open: " << err;
    std::vector<ZipEntryInfo> out;
    if (!za) return out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        ZipEntryInfo e;
        e.name = st.name;
        e.method = st.comp_method;
        e.mtime = st.mtime;
        zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &e.opsys, &e.attributes);
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        e.data.resize(st.size);
        if (f) {
            // zip_fread returns the number of bytes it read, so a short read fails here and not
            // just in a later comparison of contents.
            EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
            zip_fclose(f);
        }
        out.push_back(std::move(e));
    }
    zip_close(za);
    return out;
}

std::vector<std::string> names_of(const std::vector<ZipEntryInfo>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// A picture that lossy WebP shrinks well: a smooth gradient saved as a high-quality JPEG or PNG.
std::string gradient(int w, int h, const char* suffix, bool alpha = false) {
    VipsImage* x = nullptr;
    // Band 0 of this image holds each pixel's x coordinate, which makes a horizontal ramp once the
    // other band is dropped.
    vips_xyz(&x, w, h, nullptr);
    VipsImage* band = nullptr;
    vips_extract_band(x, &band, 0, nullptr);
    VipsImage* scaled = nullptr;
    // The factor fits the ramp into 8 bits for any width: with w = 400 the last column, x = 399,
    // comes to about 254.
    vips_linear1(band, &scaled, 255.0 / w, 0, "uchar", TRUE, nullptr);
    VipsImage* rgb = nullptr;
    // The same ramp three times gives a grey picture that is stored as RGB.
    VipsImage* bands[3] = {scaled, scaled, scaled};
    vips_bandjoin(bands, &rgb, 3, nullptr);
    VipsImage* shown = rgb;
    VipsImage* with_alpha = nullptr;
    // The ramp serves as the alpha channel too, so transparency varies across the picture and a
    // lost channel can be told from a kept one by the band count.
    if (alpha) {
        VipsImage* four[2] = {rgb, scaled};
        vips_bandjoin(four, &with_alpha, 2, nullptr);
        shown = with_alpha;
    }
    void* buf = nullptr;
    std::size_t len = 0;
    vips_image_write_to_buffer(shown, suffix, &buf, &len, nullptr);
    // The bytes are copied out before the libvips buffer is freed.
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    // Drops this function's own references; with_alpha is still null when no alpha was asked for.
    for (VipsImage* i : {x, band, scaled, rgb, with_alpha})
        if (i) g_object_unref(i);
    return out;
}

// One GIF pixel: far smaller than any WebP.
const std::string k_tiny_gif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01"
    "\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// Gives each test its own catalogue and an empty shelf folder for sources and results. The event
// collector exists before any job starts, so no event of a job can be missed.
struct ComicConvert : ::testing::Test {
    test::TestCore tc;
    ConvertEvents events;
    // Built from tc.dir, so it has to be declared after tc.
    fs::path shelf = tc.dir / "shelf";

    void SetUp() override { fs::create_directories(shelf); }

    // Only the catalogue row is made; the file at the path may be missing, which the failure test
    // uses.
    void add(const std::string& id, const fs::path& path, const std::string& format) {
        test::insert_book(*tc.core, {.id = id, .path = path.string(), .kind = "comic", .format = format});
    }
    // Starts a job through the command and blocks until its final event. The command answers with
    // the job id, the book id followed by a dash and more, and that id selects the events to
    // return.
    std::vector<json> run(const std::string& id, const std::string& mode) {
        const auto job = test::call_ok(*tc.core, "comic_convert", {{"id", id}, {"mode", mode}});
        EXPECT_TRUE(job.is_string());
        EXPECT_TRUE(job.get<std::string>().starts_with(id + "-"));
        return events.until_final(job.get<std::string>());
    }
};

}  // namespace

// Each case lays out a folder, asks for an output file and compares the chosen name. The numbering
// starts at 2 and goes on to the first free name: for a.b.cb7 both a.b.cbz and a.b (2).cbz are
// taken, which leaves a.b (3).cbz.
TEST(ComicConvertNames, OutputNamesBesideTheSource) {
    test::TempDir dir;
    struct Case {
        std::string source;
        bool folder;
        bool webp;
        std::vector<std::string> existing;
        std::string expected;
    };
    const Case cases[] = {
        {"Series 01.cbr", false, false, {}, "Series 01.cbz"},
        {"Series 01.cbr", false, false, {"Series 01.cbz"}, "Series 01 (2).cbz"},
        {"Series 01.cbz", false, true, {}, "Series 01 (WebP).cbz"},
        {"Series 01.cbz", false, true, {"Series 01 (WebP).cbz"}, "Series 01 (WebP) (2).cbz"},
        // A plain job on a CBZ meets the source's own name.
        {"Book.cbz", false, false, {}, "Book (2).cbz"},
        {"Vol.3", true, false, {}, "Vol.3.cbz"},
        {".hidden", false, false, {}, ".hidden.cbz"},
        {"a.b.cb7", false, false, {"a.b.cbz", "a.b (2).cbz"}, "a.b (3).cbz"},
        // A temporary file of another job (or one left behind) keeps its name taken.
        {"Left.cbr", false, false, {"Left.cbz.part"}, "Left (2).cbz"},
        // A folder under the name counts as taken.
        {"Dir.cbr", false, false, {"Dir.cbz/"}, "Dir (2).cbz"},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir / "case";
        // Every case needs an empty folder. The first one leaves Series 01.cbz.part behind, and in
        // the same folder that would push the second case from (2) to (3).
        fs::remove_all(folder);
        fs::create_directories(folder);
        // A folder's name has no extension to cut off, so Vol.3 stays whole in the result, while a
        // file loses its last extension.
        if (c.folder) {
            fs::create_directories(folder / c.source);
        } else {
            test::write_file(folder / c.source, "x");
        }
        for (const auto& e : c.existing) {
            // A trailing slash in the table asks for a folder instead of a file.
            if (e.ends_with('/')) fs::create_directories(folder / e);
            else test::write_file(folder / e, "x");
        }
        auto out = comic::create_output_file(folder / c.source, c.folder, c.webp);
        ASSERT_TRUE(out) << c.source << ": " << out.error();
        EXPECT_EQ(out->path, folder / c.expected) << c.source;
        EXPECT_EQ(out->part.filename().string(), c.expected + ".part");
        // The temporary file already exists on return, which is what reserves the name, and it
        // comes with an open descriptor that the caller has to close.
        EXPECT_TRUE(fs::exists(out->part));
        ::close(out->fd);
    }
    // The root has no last component to name the output after, so a fixed stem stands in. A
    // trailing slash on a folder path does not count as an empty name.
    EXPECT_EQ(comic::converted_stem("/", true), "comic");
    EXPECT_EQ(comic::converted_stem("/comics/Vol 3/", true), "Vol 3");

    auto gone = comic::create_output_file(dir / "missing" / "x.cbr", false, false);
    ASSERT_FALSE(gone);
    // The missing parent folder is reported at once with error number 2, ENOENT, instead of trying
    // further numbers.
    EXPECT_NE(gone.error().find("os error 2"), std::string::npos) << gone.error();
}

TEST(ComicConvertNames, WebpNamesAndSizes) {
    // Only a dot in the last component starts an extension: vol.2/cover gets .webp appended and
    // the folder vol.2 is left as it is.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"001.jpg", "001.webp"}, {"vol.2/001.jpg", "vol.2/001.webp"}, {"vol.2/cover", "vol.2/cover.webp"}, {"a.b.png", "a.b.webp"}})
        EXPECT_EQ(comic::webp_page_name(in), out);

    test::TempDir dir;
    fs::create_directories(dir / "Vol 3" / "extras");
    test::write_file(dir / "Vol 3" / "01.jpg", std::string(100, 'a'));
    test::write_file(dir / "Vol 3" / "notes.txt", std::string(20, 'b'));
    test::write_file(dir / "Vol 3" / "extras" / "x.png", std::string(7, 'c'));
    fs::create_symlink(dir / "Vol 3" / "01.jpg", dir / "Vol 3" / "link.jpg");
    // The sum is 100 + 20 + 7, subfolder included. Following the link would count 01.jpg twice and
    // give 227.
    EXPECT_EQ(comic::path_size(dir / "Vol 3"), 127u);
    EXPECT_EQ(comic::path_size(dir / "Vol 3" / "notes.txt"), 20u);
    EXPECT_EQ(comic::path_size(dir / "nothing"), 0u);
}

TEST(ComicConvertZip, EntriesAndZip64RecordsReadBack) {
    test::TempDir dir;
    // The second round sets the ZIP64 limit to 0, so the ZIP64 records are exercised without an
    // archive of several gigabytes.
    for (std::uint64_t limit : {comic::StoredZipWriter::k_zip64_limit, std::uint64_t{0}}) {
        const fs::path path = dir / "out.zip";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        comic::StoredZipWriter zip(fd, limit);
        const std::string big(20000, 'z');  // beyond the write buffer
        ASSERT_TRUE(zip.add("a/001.jpg", "one"));
        ASSERT_TRUE(zip.add("한국어.png", big));
        ASSERT_TRUE(zip.add("empty.gif", ""));
        // A rejected duplicate must leave the writer usable: finish still succeeds below, and the
        // archive lists just the three accepted entries.
        auto dup = zip.add("a/001.jpg", "again");
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error(), "duplicate entry name: a/001.jpg");
        ASSERT_TRUE(zip.finish());
        // Only the name beyond ASCII carries the UTF-8 flag (general purpose bit 11).
        const std::string raw = test::read_file(path);
        // The flags are a little-endian 16-bit field at offset 6 of a local file header.
        const auto flags_at = [&](std::size_t header) { return static_cast<unsigned char>(raw[header + 7]) << 8 | static_cast<unsigned char>(raw[header + 6]); };
        EXPECT_EQ(flags_at(0), 0);
        // The second header follows the first one's 30 fixed bytes, the 9 bytes of a/001.jpg and
        // the 3 bytes of its data, at offset 42. That holds only while the writer puts no extra
        // field and no data descriptor there.
        EXPECT_EQ(flags_at(30 + 9 + 3), 1 << 11);

        const auto entries = read_zip(path);
        ASSERT_EQ(names_of(entries), (std::vector<std::string>{"a/001.jpg", "한국어.png", "empty.gif"})) << limit;
        EXPECT_EQ(entries[0].data, "one");
        EXPECT_EQ(entries[1].data, big);
        EXPECT_EQ(entries[2].data, "");
        // The independent reader agrees, ZIP64 records included.
        const std::string cmd = "unzip -tqq '" + path.string() + "' >/dev/null 2>&1";
        // Without an installed unzip this check is left out and the libzip reading above has to
        // do.
        if (fs::exists("/usr/bin/unzip")) {
            EXPECT_EQ(std::system(cmd.c_str()), 0) << limit;
        }
        fs::remove(path);
    }
}

TEST_F(ComicConvert, PlainJobCopiesPagesInOrderWithFixedEntrySettings) {
    const fs::path source = shelf / "Series 01.cb7";
    // Three of the five entries are pages; the text file and the __MACOSX entry are left out. The
    // numbers in names are compared as numbers, so vol/2.jpg comes before vol/10.jpg although the
    // archive has them the other way round.
    test::write_comic_7z(source, {{"vol/10.jpg", "ten"}, {"vol/2.jpg", "two"}, {"notes.txt", "no page"},
                                  {"cover.png", "cover"}, {"__MACOSX/._2.jpg", "junk"}});
    add("cb7book", source, "cb7");
    const auto evs = run("cb7book", "zip");  // any mode but "webp" is a plain job

    ASSERT_GE(evs.size(), 2u);
    const json& last = evs.back();
    EXPECT_EQ(last["status"], "done");
    EXPECT_EQ(last["mode"], "cbz");
    // The final event carries zero counts, so the page totals have to be read from the progress
    // events.
    EXPECT_EQ(last["done"], 0);
    EXPECT_EQ(last["total"], 0);
    EXPECT_EQ(last["error"], nullptr);
    EXPECT_EQ(last["title"], "cb7book");
    EXPECT_EQ(last["bookId"], "cb7book");
    EXPECT_EQ(last["oldSize"], fs::file_size(source));
    const fs::path out = shelf / "Series 01.cbz";
    EXPECT_EQ(last["output"], out.string());
    EXPECT_EQ(last["newSize"], fs::file_size(out));
    // The last element is the final event and is left out; all before it must be progress.
    for (std::size_t i = 0; i + 1 < evs.size(); ++i) {
        EXPECT_EQ(evs[i]["status"], "progress");
        EXPECT_EQ(evs[i]["total"], 3);
        EXPECT_EQ(evs[i]["output"], nullptr);
        EXPECT_EQ(evs[i]["oldSize"], last["oldSize"]);
    }
    EXPECT_EQ(evs[0]["done"], 1);
    // Only the first and last counts are pinned down, so the job is free to skip events in between
    // but must report the last page.
    EXPECT_EQ(evs[evs.size() - 2]["done"], 3);

    const auto entries = read_zip(out);
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"cover.png", "vol/2.jpg", "vol/10.jpg"}));
    EXPECT_EQ(entries[1].data, "two");
    EXPECT_EQ(entries[2].data, "ten");
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, ZIP_CM_STORE);
        EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
        // 0100644 is a regular file that its owner may write and others may read.
        EXPECT_EQ(e.attributes >> 16, 0100644u);
        // libzip turns the zone-less ZIP time into a local time, so localtime_r gets the stored
        // fields back: year 80 counts from 1900, and month 0 is January, which makes 1 January
        // 1980.
        struct tm tm {};
        localtime_r(&e.mtime, &tm);
        EXPECT_EQ(tm.tm_year, 80);
        EXPECT_EQ(tm.tm_mon, 0);
        EXPECT_EQ(tm.tm_mday, 1);
    }
    // The converted file opens as a comic with the same pages.
    add("again", out, "cbz");
    auto comic = formats::comic::open_comic(*tc.core, "again");
    EXPECT_EQ(comic->pages, (std::vector<std::string>{"cover.png", "vol/2.jpg", "vol/10.jpg"}));
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(shelf / "Series 01.cbz.part"));
}

// Each page tests one outcome: a JPEG and a PNG that shrink, a WebP that stays byte for byte, a
// file that cannot be decoded, and a GIF that WebP would only make larger. Pages that are not
// replaced keep both bytes and name.
TEST_F(ComicConvert, WebpJobKeepsOnlySmallerPages) {
    const std::string jpeg = gradient(400, 600, ".jpg[Q=98]");
    const std::string rgba = gradient(300, 200, ".png", true);
    const std::string webp = gradient(64, 64, ".webp");
    const fs::path folder = shelf / "Vol 3";
    fs::create_directories(folder / "sub");
    test::write_file(folder / "01.jpg", jpeg);
    test::write_file(folder / "02.png", rgba);
    test::write_file(folder / "03.webp", webp);
    test::write_file(folder / "04.avif", "not a picture at all");
    test::write_file(folder / "05.gif", k_tiny_gif);
    test::write_file(folder / "sub" / "skip.jpg", jpeg);  // not a page, but part of the old size
    add("folderbook", folder, "folder");
    const auto evs = run("folderbook", "webp");

    const json& last = evs.back();
    ASSERT_EQ(last["status"], "done") << last.dump();
    EXPECT_EQ(last["mode"], "webp");
    // The old size covers the whole source folder, so the JPEG counts twice because of
    // sub/skip.jpg; 20 is the length of the text in 04.avif.
    EXPECT_EQ(last["oldSize"], 2 * jpeg.size() + rgba.size() + webp.size() + 20 + k_tiny_gif.size());
    const fs::path out = shelf / "Vol 3 (WebP).cbz";
    EXPECT_EQ(last["output"], out.string());
    const auto entries = read_zip(out);
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"01.webp", "02.webp", "03.webp", "04.avif", "05.gif"}));
    EXPECT_LT(entries[0].data.size(), jpeg.size());
    const auto p1 = test::picture_info(entries[0].data);
    // The loader shows that the bytes are WebP too; a renamed but unconverted page would pass the
    // check on names.
    EXPECT_EQ(p1.loader, "webpload_buffer");
    EXPECT_EQ(p1.width, 400);
    EXPECT_EQ(p1.bands, 3);
    const auto p2 = test::picture_info(entries[1].data);
    EXPECT_EQ(p2.loader, "webpload_buffer");
    EXPECT_EQ(p2.bands, 4);  // the alpha channel survives
    EXPECT_EQ(entries[2].data, webp);
    EXPECT_EQ(entries[3].data, "not a picture at all");
    EXPECT_EQ(entries[4].data, k_tiny_gif);
}

// Both pictures shrink as WebP and so both want the name 001.webp. The archive writer refuses the
// second, and its message becomes the error of the job.
TEST_F(ComicConvert, PagesThatCollideAsWebpEndTheJobWithoutAFile) {
    const fs::path source = shelf / "Twins.cbz";
    test::write_comic_zip(source, {{"001.jpg", gradient(300, 300, ".jpg[Q=98]")}, {"001.png", gradient(300, 300, ".png")}});
    add("twins", source, "cbz");
    const auto evs = run("twins", "webp");
    EXPECT_EQ(evs.back()["status"], "error");
    EXPECT_EQ(evs.back()["error"], "duplicate entry name: 001.webp");
    EXPECT_EQ(evs.back()["output"], nullptr);
    // The shelf holds the source alone, so neither the output nor its .part file was left behind.
    EXPECT_EQ(test::file_names(shelf), (std::vector<std::string>{"Twins.cbz"}));
}

TEST_F(ComicConvert, OnePageAndNoPages) {
    const fs::path one = shelf / "One.cbz";
    // A plain job copies pages without decoding them, so any bytes will do as a picture.
    test::write_comic_zip(one, {{"1.jpg", "x"}});
    add("one", one, "cbz");
    const auto a = run("one", "cbz");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["done"], 1);
    EXPECT_EQ(a[0]["total"], 1);
    EXPECT_EQ(a[1]["status"], "done");

    const fs::path none = shelf / "None.cbz";
    test::write_comic_zip(none, {{"readme.txt", "no pictures"}});
    add("none", none, "cbz");
    const auto b = run("none", "webp");
    // With no pages there is no progress to report, and the final event is the only one.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]["status"], "done");
    // An empty comic still yields an archive that opens; read_zip would record a failure if it did
    // not.
    EXPECT_TRUE(read_zip(shelf / "None (WebP).cbz").empty());
}

TEST_F(ComicConvert, CancelMidwayLeavesNoFile) {
    std::vector<test::ComicEntry> pages;
    // Forty pages leave plenty of work after the first, so a cancel that took effect is seen as a
    // final status other than "done".
    for (int i = 0; i < 40; ++i) pages.push_back({fmt::format("{:03}.jpg", i), std::string(1000, 'p')});
    const fs::path source = shelf / "Long.cbz";
    test::write_comic_zip(source, pages);
    add("long", source, "cbz");

    // The cancel arrives while the job is at work: from its first progress event.
    const int sink = app::add_event_sink([&](const std::string& name, const std::string& body) {
        if (name != "comic://convert") return;
        const json e = json::parse(body);
        // Testing for the first page sends the cancel once, not again with each later progress
        // event.
        if (e["status"] == "progress" && e["done"] == 1) {
            EXPECT_TRUE(comic::convert_job_running(e["jobId"].get<std::string>()));
            app::call_command(*tc.core, "comic_convert_cancel", {{"jobId", e["jobId"]}});
        }
    });
    const auto evs = run("long", "cbz");
    // The sink refers to locals of this test, so it is taken out once the job has ended.
    app::remove_event_sink(sink);
    EXPECT_EQ(evs.back()["status"], "cancelled");
    EXPECT_EQ(evs.back()["output"], nullptr);
    EXPECT_EQ(evs.back()["newSize"], 0);
    EXPECT_EQ(test::file_names(shelf), (std::vector<std::string>{"Long.cbz"}));
    // Nothing waits between the final event and this check, so a job has to stop counting as
    // running before it sends that event.
    EXPECT_FALSE(comic::convert_job_running(evs.back()["jobId"].get<std::string>()));
    // A finished job's id is no error.
    EXPECT_EQ(test::call_ok(*tc.core, "comic_convert_cancel", {{"jobId", evs.back()["jobId"]}}), nullptr);
}

TEST_F(ComicConvert, FailuresReachTheFinalEventOrTheCaller) {
    // A page that vanished after the comic was loaded ends the job; nothing is left.
    const fs::path folder = shelf / "Pics";
    fs::create_directories(folder);
    for (const char* n : {"1.jpg", "2.jpg", "3.jpg"}) test::write_file(folder / n, "pic");
    add("pics", folder, "folder");
    // Opening the comic first puts 2.jpg on its page list. If the folder were first listed after
    // the removal, the job would find two pages and nothing would fail.
    formats::comic::open_comic(*tc.core, "pics");
    fs::remove(folder / "2.jpg");
    const auto evs = run("pics", "cbz");
    EXPECT_EQ(evs.back()["status"], "error");
    EXPECT_EQ(evs.back()["error"], platform::os_error_text(ENOENT));
    EXPECT_EQ(test::file_names(shelf), (std::vector<std::string>{"Pics"}));

    // A book whose file is gone fails to open: an error event, nothing written.
    add("gone", shelf / "Gone.cbz", "cbz");
    // The command still answers with a job id here, because run expects it to succeed; a missing
    // file shows up only in the events. The cases below fail in the call itself and start no job.
    EXPECT_EQ(run("gone", "cbz").back()["status"], "error");
    EXPECT_EQ(test::file_names(shelf), (std::vector<std::string>{"Pics"}));

    test::write_file(tc.dir / "t.epub", "x");
    // No kind is given, so this entry is not catalogued as a comic.
    test::insert_book(*tc.core, {.id = "textbook", .path = (tc.dir / "t.epub").string()});
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"id", "textbook"}, {"mode", "cbz"}}, app::localize_error("not a comic")},
        {{{"id", "nobook"}, {"mode", "cbz"}}, app::localize_error("book not found")},
        {{{"id", "pics"}}, "mode"},
        {{{"id", 3}, {"mode", "cbz"}}, "id"},
    };
    for (const auto& c : cases) {
        const std::string err = test::call_err(*tc.core, "comic_convert", c.args);
        // Only a part of the message is compared; for a missing or mistyped argument, that is the
        // argument's name.
        EXPECT_NE(err.find(c.error), std::string::npos) << c.args.dump() << ": " << err;
    }
    EXPECT_NE(test::call_err(*tc.core, "comic_convert_cancel", json::object()).find("jobId"), std::string::npos);
}
