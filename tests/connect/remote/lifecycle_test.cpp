// The phone remote's server life: the slot, tokens, listeners, the QR code and the address.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <zbar.h>

#include "connect/remote/qr_svg.h"
#include "connect/remote/remote_state.h"
#include "remote_fixture.h"
#include "support/commands.h"
#include "util/random.h"

namespace orvel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Listening TCP sockets this process holds.
int own_listeners() {
    // The tables under /proc/self/net list the sockets of the whole network namespace. The inodes
    // behind this process's own descriptors are collected first, to pick out its own sockets.
    std::set<std::string> inodes;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor may be gone by the time its link is read. With an error code that gives an
        // empty target, which is skipped, instead of an exception.
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec).string();
        // A link reads like socket:[12345]. The prefix is 8 characters and the bracket one more,
        // so 14 - 9 = 5 characters are the inode.
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    int n = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of the table holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // The state is the fourth field and the inode the tenth. The fields between them are
            // read only to reach it.
            fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            // 0A is the kernel's code for a socket in the listening state.
            if (state == "0A" && inodes.contains(inode)) ++n;
        }
    }
    return n;
}

// Gives each test a core of its own and ends the servers afterwards. The server slot is not part
// of the core, so a server left running would be found by the next test.
class RemoteLifecycle : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the servers end while tc still exists.
    void TearDown() override { connect::remote::shutdown_remote_servers(); }
    TestCore tc;
};

TEST_F(RemoteLifecycle, InfoAndStopBeforeAnyStartAnswerNull) {
    EXPECT_TRUE(call_ok(*tc.core, "remote_info").is_null());
    EXPECT_TRUE(call_ok(*tc.core, "remote_stop").is_null());
    EXPECT_TRUE(call_ok(*tc.core, "remote_info").is_null());
}

TEST_F(RemoteLifecycle, SecondStartAnswersTheRunningServerAndOpensNoListener) {
    // The process may hold other listeners already, so the test counts the change and not the
    // total.
    const int before = own_listeners();
    const auto first = call_ok(*tc.core, "remote_start");
    EXPECT_EQ(own_listeners(), before + 1);
    const auto second = call_ok(*tc.core, "remote_start");
    EXPECT_EQ(own_listeners(), before + 1);
    // The texts are equal only if the address, port, token and picture are all the same, so the
    // second call cannot have made a new token.
    EXPECT_EQ(first.dump(), second.dump());
    EXPECT_EQ(call_ok(*tc.core, "remote_info").dump(), first.dump());
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"url", "ip", "port", "qrSvg"}));
    ASSERT_TRUE(first["port"].is_number_unsigned());
    const std::string ip = first["ip"];
    const std::string url = first["url"];
    // The dots of the address are escaped because a bare dot in a pattern matches any character.
    // The token is 16 bytes, written as 32 hex digits.
    EXPECT_TRUE(std::regex_match(url, std::regex("http://" + std::regex_replace(ip, std::regex("\\."), "\\.") + ":" +
                                                 std::to_string(first["port"].get<int>()) + "/\\?t=[0-9a-f]{32}")))
        << url;
}

TEST_F(RemoteLifecycle, EveryStartAfterAStopHasANewToken) {
    std::set<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
        const std::string url = call_ok(*tc.core, "remote_start")["url"];
        // The token starts 3 characters after the place where "?t=" is found and runs to the end
        // of the URL.
        tokens.insert(url.substr(url.find("?t=") + 3));
        EXPECT_TRUE(call_ok(*tc.core, "remote_stop").is_null());
        EXPECT_TRUE(call_ok(*tc.core, "remote_info").is_null());
    }
    // A set drops duplicates, so a token used twice would leave fewer than three.
    EXPECT_EQ(tokens.size(), 3u);
}

TEST_F(RemoteLifecycle, FailedRandomLeavesNoSlotAndNoListener) {
    const int before = own_listeners();
    {
        // The failing source is in force only inside this block. The start after the block depends
        // on the usual source being back.
        util::ScopedRandomSource failing([](std::span<unsigned char>) -> std::expected<void, std::string> {
            return std::unexpected(std::string("unexpected situation"));
        });
        EXPECT_EQ(call_err(*tc.core, "remote_start"), "random: unexpected situation");
    }
    // A failed start must not leave a half-made server behind, or the next start would answer with
    // it.
    EXPECT_TRUE(call_ok(*tc.core, "remote_info").is_null());
    EXPECT_EQ(own_listeners(), before);
    // The next start works.
    EXPECT_FALSE(call_ok(*tc.core, "remote_start").is_null());
}

TEST_F(RemoteLifecycle, TokenBytesAreWrittenAsLowerHexInOrder) {
    util::ScopedRandomSource fixed([](std::span<unsigned char> out) -> std::expected<void, std::string> {
        // The first byte is below 0x10, so its leading zero must be written. The others count up
        // from 0xf1 to 0xff, which shows a wrong order at once.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i == 0 ? 0x0a : 0xf0 + i);
        return {};
    });
    const std::string url = call_ok(*tc.core, "remote_start")["url"];
    EXPECT_EQ(url.substr(url.find("?t=") + 3), "0af1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST_F(RemoteLifecycle, AfterStopRequestsAreAnswered503) {
    auto s = start_remote(*tc.core);
    RawConnection kept(s.port);
    // One request goes through before the stop, so that the connection is known to be open and
    // served when the server stops.
    ASSERT_TRUE(kept.send_all(get_request("/api/state?t=" + s.token)));
    EXPECT_EQ(read_answer(kept).status, 200);
    // A stop leaves the listener in place for now: connections are still accepted, but requests
    // get an empty 503. Only the shutdown further down closes the port.
    connect::remote::stop_remote_server();
    // The phone's kept connection learns of the stop; so does one made before the server ends.
    ASSERT_TRUE(kept.send_all(get_request("/api/state?t=" + s.token)));
    const Answer on_kept = read_answer(kept);
    EXPECT_EQ(on_kept.status, 503);
    EXPECT_EQ(on_kept.body, "");
    // A body the stopped server will not read ends the connection.
    RawConnection with_body(s.port);
    // The header announces 100 bytes of body and none are sent. If the connection stayed open
    // after the 503, the next request on it would be taken for that body.
    ASSERT_TRUE(with_body.send_all("PUT /api/upload?name=a.epub&t=" + s.token +
                                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    const Answer refused = read_answer(with_body);
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(takes_another_request(with_body, get_request("/api/state?t=" + s.token)));
    connect::remote::shutdown_remote_servers();
    // After the shutdown the port has no listener any more, so not even the connection can be
    // made.
    EXPECT_FALSE(RawConnection(s.port).connected());
}

TEST_F(RemoteLifecycle, ReadingStateSurvivesStopAndStart) {
    // The state is set while no server runs, then has to outlast a start, a stop and a second
    // start, so it cannot live in the server.
    call_ok(*tc.core, "remote_update_state",
            {{"state", {{"bookId", "b1"}, {"title", "T"}, {"label", "p. 3"}, {"progress", 0.25}, {"tts", "playing"}}}});
    auto s = start_remote(*tc.core);
    connect::remote::stop_remote_server();
    // The second start brings a new token and may bring another port, so s has to be replaced
    // before the next request.
    s = start_remote(*tc.core);
    const Answer a = http_exchange(s.port, get_request("/api/state?t=" + s.token));
    EXPECT_EQ(a.body, R"({"bookId":"b1","title":"T","label":"p. 3","progress":0.25,"tts":"playing"})");
}

TEST(RemoteState, UpdateArgumentsTable) {
    TestCore tc;
    // The label is left out and the title is null, and both are stored as null. The integer 1 is
    // stored as the number 1.0.
    const json good = {{"bookId", "a"}, {"title", nullptr}, {"progress", 1}, {"tts", "idle"}};
    struct Case {
        const char* what;
        json state;
        bool ok;
        std::string stored;  // the state JSON after the call
    };
    // The refused cases expect this text again, so they have to come after the first case and
    // before the accepted ones that change the state.
    const std::string after_good = R"({"bookId":"a","title":null,"label":null,"progress":1.0,"tts":"idle"})";
    // An array is accepted too and is read in the order bookId, title, label, progress, tts. Four
    // elements fail because tts is then absent, and it has no default.
    const std::vector<Case> cases = {
        {"object, integer progress", good, true, after_good},
        {"without tts", {{"progress", 0.5}}, false, after_good},
        {"without progress", {{"tts", "idle"}}, false, after_good},
        {"progress as text", {{"progress", "1"}, {"tts", "idle"}}, false, after_good},
        {"tts as number", {{"progress", 1}, {"tts", 3}}, false, after_good},
        {"title as number", {{"progress", 1}, {"tts", "x"}, {"title", 2}}, false, after_good},
        {"four-element array", json::array({nullptr, nullptr, nullptr, 0.5}), false, after_good},
        {"extra member", {{"progress", 0.5}, {"tts", "paused"}, {"other", true}}, true,
         R"({"bookId":null,"title":null,"label":null,"progress":0.5,"tts":"paused"})"},
        {"five-element array", json::array({"b", "Title", "L", 0.75, "loading"}), true,
         R"({"bookId":"b","title":"Title","label":"L","progress":0.75,"tts":"loading"})"},
    };
    for (const auto& c : cases) {
        auto r = call(*tc.core, "remote_update_state", {{"state", c.state}});
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) {
            // The error has to name both the argument and the command, whatever was wrong inside
            // the value.
            EXPECT_NE(r.error().find("`state`"), std::string::npos) << c.what << ": " << r.error();
            EXPECT_NE(r.error().find("remote_update_state"), std::string::npos) << c.what;
        }
        // Checked after refused calls as well: a bad update must leave the earlier state whole and
        // not store the members it read before the error.
        EXPECT_EQ(connect::remote::remote_state_json(connect::remote::remote_state_snapshot()), c.stored) << c.what;
    }
    EXPECT_EQ(connect::remote::remote_state_json({}), R"({"bookId":null,"title":null,"label":null,"progress":0.0,"tts":""})");
    connect::remote::RemoteState odd;
    // JSON has no way to write NaN, so the progress comes out as null and the text stays valid.
    odd.progress = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(connect::remote::remote_state_json(odd).find(R"("progress":null)"), std::string::npos);
}

// ---- QR code ----

// Draws the dark squares of an SVG written by qr_svg_document into a grey image.
std::vector<unsigned char> rasterize(const std::string& svg, int& side) {
    std::smatch m;
    // The first width in the text belongs to the svg element itself, so it gives the side of the
    // whole picture and not that of a square.
    EXPECT_TRUE(std::regex_search(svg, m, std::regex("width=\"(\\d+)\"")));
    side = std::stoi(m[1]);
    // The image starts out white, which also stands for the background rectangle, so only the path
    // has to be drawn.
    std::vector<unsigned char> img(static_cast<std::size_t>(side) * side, 255);
    // A square is written as a move to its corner, a relative width and height, and then absolute
    // steps back to the starting x and y.
    const std::regex square("M(\\d+) (\\d+)h(\\d+)v(\\d+)H(\\d+)V(\\d+)");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
        const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]), h = std::stoi((*it)[4]);
        // The closing steps must lead back to the starting corner, or the shape would not be the
        // square that is painted below.
        EXPECT_EQ((*it)[5], (*it)[1]);
        EXPECT_EQ((*it)[6], (*it)[2]);
        // Paints the square row by row with 17, the grey value of the colour #111111.
        for (int yy = y; yy < y + h; ++yy)
            for (int xx = x; xx < x + w; ++xx) img[static_cast<std::size_t>(yy) * side + xx] = 17;
    }
    return img;
}

// Gives the text of the first code found in a grey image of side * side bytes, or an empty string
// when nothing is found. An empty string differs from the URLs in the tests, so a failed scan
// shows up as a mismatch.
std::string zbar_decode(const std::vector<unsigned char>& img, int side) {
    zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
    // ZBAR_NONE names no single kind of code, so the setting applies to all of them.
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_t* image = zbar::zbar_image_create();
    // Y800 means one grey byte per pixel, which is the layout rasterize produces.
    zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image, side, side);
    // No cleanup handler is given, so the bytes stay with the caller and img has to live until the
    // image is destroyed.
    zbar::zbar_image_set_data(image, img.data(), img.size(), nullptr);
    std::string text;
    if (zbar::zbar_scan_image(scanner, image) > 0)
        if (const zbar::zbar_symbol_t* sym = zbar::zbar_image_first_symbol(image)) text = zbar::zbar_symbol_get_data(sym);
    // The symbol's text belongs to the image, so it has been copied into the string before this
    // line.
    zbar::zbar_image_destroy(image);
    zbar::zbar_image_scanner_destroy(scanner);
    return text;
}

TEST(RemoteQr, ZbarReadsTheStartedUrlBack) {
    TestCore tc;
    auto info = connect::remote::start_remote_server(*tc.core);
    ASSERT_TRUE(info.has_value());
    int side = 0;
    const auto img = rasterize(info->qr_svg, side);
    EXPECT_EQ(zbar_decode(img, side), info->url);
    // This test has no fixture to end the server, so it does so itself while tc is still alive.
    connect::remote::shutdown_remote_servers();
    // These addresses need no server, because qr_svg works from the text alone. They are 59 and 54
    // characters long.
    for (const std::string url : {"http://10.250.0.2:65535/?t=0123456789abcdef0123456789abcdef",
                                  "http://127.0.0.1:1/?t=ffffffffffffffffffffffffffffffff"}) {
        auto svg = connect::remote::qr_svg(url);
        ASSERT_TRUE(svg.has_value());
        EXPECT_EQ(zbar_decode(rasterize(*svg, side), side), url);
    }
}

// Pins the exact SVG text for four code sizes. n is the number of modules along a side, s the size
// of one module and side the whole picture, with a margin of 4 modules all round: (21 + 8) * 8 =
// 232 and (33 + 8) * 6 = 246.
TEST(RemoteQr, DocumentSidesAndModulePlacement) {
    struct Case {
        int n;
        int side;
        int s;
    };
    for (const Case c : {Case{21, 232, 8}, Case{25, 264, 8}, Case{33, 246, 6}, Case{37, 270, 6}}) {
        const std::size_t count = static_cast<std::size_t>(c.n) * c.n;
        // A std::vector<bool> packs its bits and cannot be viewed as a span of bool, so a plain
        // array is used. The trailing parentheses set it to false.
        std::unique_ptr<bool[]> dark(new bool[count]());
        // Opposite corners are enough to show the offset, the step and the direction of both axes.
        dark[0] = true;                                          // top left
        dark[static_cast<std::size_t>(c.n) * c.n - 1] = true;  // bottom right
        const std::string svg = connect::remote::qr_svg_document(c.n, std::span<const bool>(dark.get(), count));
        const std::string side = std::to_string(c.side);
        const int q = 4 * c.s;
        // For n = 21 and s = 8 this is 24 * 8 = 192. The square ends at 200, which leaves the
        // margin of 32 up to 232.
        const int last = (c.n - 1 + 4) * c.s;
        EXPECT_EQ(svg, "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
                           side + "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side +
                           "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side +
                           "\" fill=\"#ffffff\"/><path fill=\"#111111\" d=\"M" + std::to_string(q) + " " + std::to_string(q) +
                           "h" + std::to_string(c.s) + "v" + std::to_string(c.s) + "H" + std::to_string(q) + "V" +
                           std::to_string(q) + "M" + std::to_string(last) + " " + std::to_string(last) + "h" +
                           std::to_string(c.s) + "v" + std::to_string(c.s) + "H" + std::to_string(last) + "V" +
                           std::to_string(last) + "\"/></svg>")
            << c.n;
    }
}

// ---- LAN address ----

// Runs the address lookup in a network namespace of its own after the setup commands; exits
// 0 when it gives `want`, 77 when the namespace cannot be made.
int lan_address_in_namespace(const std::vector<std::string>& setup, const std::string& want) {
    // The work is done in a child process because a change of namespace cannot simply be taken
    // back. The test process keeps its own network.
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it runs no exit handlers and does not write out buffered
    // output copied from the parent. Its codes are 0 for the wanted address, 1 for another one, 3
    // for a failed setup command and 77 for no namespace.
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        // The shells started here inherit the new namespace, so the ip commands change nothing on
        // the machine itself.
        for (const auto& cmd : setup)
            if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) ::_exit(3);
        ::_exit(connect::remote::lan_address("203.0.113.7") == want ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which matches none of the codes
    // above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RemoteLanAddress, ChoosesTheRoutesLocalAddress) {
    struct Case {
        const char* what;
        std::vector<std::string> setup;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"only lo, down", {}, "127.0.0.1"},
        {"only lo, up", {"ip link set lo up"}, "127.0.0.1"},
        {"default route over loopback", {"ip link set lo up", "ip route add default dev lo"}, "127.0.0.1"},
        {"10.250.0.2 with a default route",
         {"ip link set lo up", "ip addr add 10.250.0.2/24 dev lo", "ip route add default dev lo src 10.250.0.2"},
         "10.250.0.2"},
    };
    for (const auto& c : cases) {
        const int code = lan_address_in_namespace(c.setup, c.want);
        // The skip also leaves the test function, so the remaining cases are not tried.
        if (code == 77) GTEST_SKIP() << "no network namespace can be made here (unshare refused)";
        EXPECT_EQ(code, 0) << c.what;
    }
    // An address that is not one gives the fallback rather than failing.
    EXPECT_EQ(connect::remote::lan_address("not an address"), "127.0.0.1");
}

}  // namespace
}  // namespace orvel::test
