/*
 * Follows a command from its name and JSON arguments to its reply. call_command returns the result
 * directly, while dispatch hands it to a callback that may run on another thread. Args reads typed
 * values and throws an error naming key and command. Answers travel as JSON values, with
 * ready-made text and raw bytes held in binary values that helper functions tell apart. The last
 * test needs a server that accepts connections and stays silent, to show that slow network
 * commands do not block the others.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "support/silent_server.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(Dispatcher, NamesMatchExactly) {
    test::TestCore tc;
    // Near misses of a real name: other case, trailing space, one letter short, one too many, and
    // empty. The empty name leaves two spaces in the expected message.
    for (const char* name : {"Get_settings", "get_settings ", "get_setting", "get_settingsx", ""}) {
        auto r = app::call_command(*tc.core, name, json::object());
        // error() may be read only when there is no value, so a command that was found has to end
        // the test here.
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
    }
}

TEST(Dispatcher, PoolCommandsReplyOnceLater) {
    test::TestCore tc;
    std::promise<app::CommandResult> p;
    // A promise takes one value, so a second reply would make set_value throw. The get() below has
    // no time limit: a reply that never comes would hang the test.
    bool handled = app::dispatch(*tc.core, "get_settings", json::object(), [&](const app::CommandResult& r) { p.set_value(r); });
    EXPECT_TRUE(handled);
    auto r = p.get_future().get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json::object());
}

TEST(Args, FailuresNameTheKeyAndTheCommand) {
    // `list` becomes an array, not an object, because its elements are not key-value pairs. `big`
    // and `low` lie outside the 32-bit range of -2147483648 to 2147483647 but fit in 64 bits.
    json args = {{"s", "x"},     {"neg", -1},         {"frac", 1.5},          {"one", 1},
                 {"nul", nullptr}, {"list", {"a", 2}}, {"big", 3000000000LL}, {"low", -3000000000LL}};
    app::Args a("get_chapter", args);
    struct Case {
        std::function<void()> read;
        std::string text;
    };
    // "Invalid type" is for the wrong kind of value, "invalid value" for the right kind out of
    // range: as u64, 1.5 gives the first and -1 the second. In `list` the first element passes and
    // the message quotes the second.
    const Case cases[] = {
        {[&] { a.text("id"); }, "invalid args `id` for command `get_chapter`: command get_chapter missing required key id"},
        {[&] { a.u64("neg"); }, "invalid args `neg` for command `get_chapter`: invalid value: integer `-1`, expected u64"},
        {[&] { a.u64("frac"); }, "invalid args `frac` for command `get_chapter`: invalid type: floating point `1.5`, expected u64"},
        {[&] { a.boolean("one"); }, "invalid args `one` for command `get_chapter`: invalid type: integer `1`, expected a boolean"},
        {[&] { a.text("nul"); }, "invalid args `nul` for command `get_chapter`: invalid type: null, expected a string"},
        {[&] { a.texts("list"); }, "invalid args `list` for command `get_chapter`: invalid type: integer `2`, expected a string"},
        {[&] { a.i32("big"); }, "invalid args `big` for command `get_chapter`: invalid value: integer `3000000000`, expected i32"},
        {[&] { a.i32("low"); }, "invalid args `low` for command `get_chapter`: invalid value: integer `-3000000000`, expected i32"},
        {[&] { a.i32("frac"); }, "invalid args `frac` for command `get_chapter`: invalid type: floating point `1.5`, expected i32"},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            // Reached only when the read returned instead of throwing. It records the failure and
            // the loop goes on.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const app::ArgError& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    // The optional readers treat null and a missing key alike, whereas the plain text reader above
    // refuses the same null.
    EXPECT_FALSE(a.opt_text("nul"));
    EXPECT_FALSE(a.opt_u64("absent"));
    EXPECT_EQ(a.i64("neg"), -1);
    EXPECT_EQ(a.i32("neg"), -1);
    EXPECT_EQ(a.opt_i32("nul"), std::nullopt);
    // An integer is accepted where a floating-point number is wanted, though the same 1 is not
    // accepted as a boolean.
    EXPECT_DOUBLE_EQ(a.number("one"), 1.0);
}

TEST(Args, StrictParsingRefusesDuplicateKeysAndTrailingText) {
    // A key may recur in separate objects; only a repeat within one object is refused.
    EXPECT_EQ(app::parse_json_strict(R"({"a":{"b":1},"c":[{"b":2}]})")["c"][0]["b"], 2);
    EXPECT_THROW(app::parse_json_strict(R"({"a":1,"a":2})"), Failure);
    // The repeat is refused even though both values are equal.
    EXPECT_THROW(app::parse_json_strict(R"({"a":{"b":1,"b":1}})"), Failure);
    EXPECT_THROW(app::parse_json_strict(R"({"a":1} x)"), Failure);
}

TEST(SettingsCommands, DocumentIsReplacedWholeAndBrokenTextReadsAsEmpty) {
    test::TestCore tc;
    // All calls share one core, so each read sees what the previous write stored.
    auto call = [&](const char* name, const json& args) { return app::call_command(*tc.core, name, args); };
    EXPECT_EQ(*call("get_settings", json::object()), json::object());
    ASSERT_TRUE(call("set_settings", {{"value", {{"theme", "dark"}}}}));
    EXPECT_EQ(*call("get_settings", json::object()), (json{{"theme", "dark"}}));
    // The new document does not mention `theme`, and the next read must not show it: nothing is
    // merged.
    ASSERT_TRUE(call("set_settings", {{"value", {{"lang", "ko"}}}}));
    EXPECT_EQ(*call("get_settings", json::object()), (json{{"lang", "ko"}}));
    ASSERT_TRUE(call("set_settings", {{"value", json::array({1, 2})}}));
    EXPECT_EQ(*call("get_settings", json::object()), json::array({1, 2}));
    // Leaving out `value` is an error, not a request to clear the settings.
    EXPECT_FALSE(call("set_settings", json::object()));
    // Breaks the stored row directly in the database, which the command offers no way to do. The
    // read after it must still succeed with an empty object.
    tc.core->with_db([](core::Database& db) { db.exec("UPDATE settings SET value = 'not json' WHERE key = 'ui'"); });
    EXPECT_EQ(*call("get_settings", json::object()), json::object());
}

TEST(Dispatcher, AnswerTextSendsWrittenTextAsItIsAndDumpsTrees) {
    // In a raw string the escape stays as six characters. Parsing and dumping the text again would
    // turn it into the letter itself, so equality shows that it was passed on untouched.
    const std::string written = R"([{"title":"A \u00e9"},1])";
    auto answer = app::json_text_answer(std::vector<std::uint8_t>(written.begin(), written.end()));
    std::string dumped;
    // The view points into `answer` or into `dumped`, depending on the kind of answer, so both
    // must outlive it.
    const std::string_view view = app::answer_text_view(answer, dumped);
    EXPECT_EQ(view, written);
    // The answer's own bytes, not a copy of them.
    EXPECT_EQ(static_cast<const void*>(view.data()), static_cast<const void*>(answer.get_binary().data()));
    EXPECT_TRUE(dumped.empty());
    EXPECT_EQ(app::answer_text(answer), written);

    // An ordered tree keeps `b` ahead of `a`. The byte FF is not valid UTF-8 and comes out as the
    // replacement character EF BF BD, where a strict dump would throw.
    nlohmann::ordered_json tree = {{"b", 1}, {"a", "x\xff"}};
    EXPECT_EQ(app::answer_text_view(tree, dumped), "{\"b\":1,\"a\":\"x\xef\xbf\xbd\"}");
    EXPECT_EQ(dumped, "{\"b\":1,\"a\":\"x\xef\xbf\xbd\"}");
    EXPECT_EQ(app::answer_text(tree), dumped);
}

TEST(Dispatcher, RawByteAnswersKeepTheirBytesAndMediaType) {
    for (const char* type : {"audio/wav", "audio/mpeg", "application/octet-stream"}) {
        // Size 0 matters: an empty body must still be recognised as raw bytes with its media type.
        for (std::size_t size : {0u, 3u}) {
            // 0x7b is the character `{`, so the content looks like the start of JSON and only the
            // marking of the answer can tell them apart.
            const std::vector<std::uint8_t> bytes(size, 0x7b);
            const auto answer = app::raw_bytes_answer(bytes, type);
            const auto raw = app::raw_bytes_of(answer);
            ASSERT_TRUE(raw) << type;
            EXPECT_EQ(raw->media_type, type);
            EXPECT_EQ(std::vector<std::uint8_t>(raw->bytes.begin(), raw->bytes.end()), bytes);
        }
    }
    // Other media types are refused when the answer is built.
    EXPECT_THROW(app::raw_bytes_answer({}, "text/html"), std::invalid_argument);
    // Written JSON text and plain trees are not raw bytes, even when they start like them.
    EXPECT_FALSE(app::raw_bytes_of(app::json_text_answer({'{', '}'})));
    EXPECT_FALSE(app::raw_bytes_of(nlohmann::ordered_json::binary({1, 2})));
    EXPECT_FALSE(app::raw_bytes_of(nlohmann::ordered_json("audio/wav")));
}


// Commands that wait on web servers hold no thread of the blocking pool: with more of them
// waiting on a silent server than the pool has threads, a pool command still answers.
TEST(Dispatcher, NetworkWaitsLeaveThePoolFree) {
    // By convention `*` exempts every host from proxies, so a proxy configured on the machine does
    // not stand between the commands and the silent server.
    test::ScopedEnv no_proxy("no_proxy", "*"), no_proxy_upper("NO_PROXY", "*");
    test::TestCore tc;
    test::SilentServer silent;
    ASSERT_TRUE(silent.listening());
    // `mu` guards `count`, the number of commands that have replied.
    struct Answers {
        std::mutex mu;
        std::condition_variable cv;
        int count = 0;
    };
    // Each callback holds its own share, so a late reply still has valid memory after a failed
    // ASSERT has left the test.
    auto answers = std::make_shared<Answers>();
    const char* commands[] = {"fetch_text", "web_preview", "web_save"};
    constexpr int k_each = 12;  // 36 waits: more than the pool's threads on any machine
    for (int i = 0; i < k_each; ++i)
        for (const char* name : commands)
            app::dispatch(*tc.core, name, {{"url", silent.url("/" + std::to_string(i))}}, [answers](app::CommandResult) {
                std::lock_guard lock(answers->mu);
                ++answers->count;
                answers->cv.notify_all();
            });
    // Only as many calls connect at once as the network lane has threads. With 16 threads, 16 of
    // the 36 would connect and 20 would queue.
    const std::size_t waiting = std::min<std::size_t>(3 * k_each, app::network_lane().max_threads());
    // Polls for up to 30 seconds (3000 times 10 ms). The check below decides whether enough calls
    // connected.
    for (int i = 0; i < 3000 && silent.connections() < waiting; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(silent.connections(), waiting);

    std::promise<app::CommandResult> settings;
    app::dispatch(*tc.core, "get_settings", json::object(), [&](app::CommandResult r) { settings.set_value(std::move(r)); });
    // Well inside the clients' 20 s time-out, which is what a held pool would wait for.
    auto got = settings.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(got.get());
    {
        // Zero replies show that the network calls were still waiting when get_settings answered,
        // so it did not merely get a thread one of them had given up.
        std::lock_guard lock(answers->mu);
        EXPECT_EQ(answers->count, 0);
    }

    // The queued calls connect once the first ones fail; each fails in turn.
    std::unique_lock lock(answers->mu);
    // Each round ends the open connections and waits up to 50 ms for replies, so queued calls get
    // their turn. The lock is dropped around hang_up so that failing calls can count themselves
    // meanwhile, and is held again for the wait and for reading `count`.
    for (int round = 0; round < 200 && answers->count < 3 * k_each; ++round) {
        lock.unlock();
        silent.hang_up();
        lock.lock();
        answers->cv.wait_for(lock, 50ms, [&] { return answers->count == 3 * k_each; });
    }
    EXPECT_EQ(answers->count, 3 * k_each);
}
