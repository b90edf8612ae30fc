/*
 * Tests the application's command layer: how argument bodies are parsed and refused, how commands
 * are dispatched, answered and logged, and what the locale, opacity, logging, launch-file and
 * diagnostics commands do. Most tests create a new core, send a command through call_command and
 * compare the reply or the full error text; log_during captures what was logged meanwhile. Shell
 * hooks are shared outside the core, so tests that replace them hold a HooksScope, which puts the
 * old ones back. The start-up test passes in fake steps that report their order through globals in
 * this file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_commands.h"
#include "app/args.h"
#include "app/diagnostics.h"
#include "app/dispatcher.h"
#include "app/i18n.h"
#include "app/log.h"
#include "app/setup.h"
#include "app/shell_hooks.h"
#include "library/scan/scan.h"
#include "support/catalogue.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using namespace orvel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test::log_during;

// Copies the shell hooks when created and writes the copy back when destroyed, also when an ASSERT
// ends the test early. Tests install lambdas that capture their own locals by reference, so a hook
// left behind would refer to variables that no longer exist.
struct HooksScope {
    app::ShellHooks saved = app::shell_hooks();
    ~HooksScope() {
        app::update_shell_hooks([&](app::ShellHooks& h) { h = saved; });
    }
};

}  // namespace

TEST(Dispatcher, ArgumentErrorsNameKeyAndCommandAndAreNeitherLoggedNorTranslated) {
    test::TestCore tc;
    test::LocaleScope ls;
    app::set_current_locale("en");
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // The error has a fixed prefix naming key and command, then the reason. An array payload
    // counts as an object without the key, while a bytes payload gets a reason of its own.
    const Case cases[] = {
        {"set_app_locale", json::object(),
         "invalid args `locale` for command `set_app_locale`: command set_app_locale missing required key locale"},
        {"set_app_locale", {{"locale", 5}},
         "invalid args `locale` for command `set_app_locale`: invalid type: integer `5`, expected a string"},
        {"set_app_locale", {{"locale", nullptr}},
         "invalid args `locale` for command `set_app_locale`: invalid type: null, expected a string"},
        {"set_app_locale", json::array({"en"}),
         "invalid args `locale` for command `set_app_locale`: command set_app_locale missing required key locale"},
        {"diagnostics", {{"lines", -1}},
         "invalid args `lines` for command `diagnostics`: invalid value: integer `-1`, expected u64"},
        {"diagnostics", {{"lines", 1.5}},
         "invalid args `lines` for command `diagnostics`: invalid type: floating point `1.5`, expected u64"},
        {"log_frontend", {{"level", "info"}},
         "invalid args `message` for command `log_frontend`: command log_frontend missing required key message"},
        {"set_app_locale", json::binary({1, 2, 3}),
         "invalid args `locale` for command `set_app_locale`: command set_app_locale expected a value for key locale but "
         "the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        std::string logged = log_during([&] {
            auto r = app::call_command(*tc.core, c.command, c.args);
            // ASSERT returns only from this lambda, so a failing case skips its error check, where
            // there would be no error to read, and the loop goes on.
            ASSERT_FALSE(r) << c.command << " " << c.args.dump();
            EXPECT_EQ(r.error(), c.error);
        });
        EXPECT_EQ(logged, "") << c.error;
    }
    // None of the refused calls changed the locale.
    EXPECT_EQ(app::current_locale(), "en");
}

TEST(Dispatcher, BodiesWithDuplicateKeysFailAsArgumentErrors) {
    struct Case {
        const char* body;
        std::string error;
    };
    // The argument named is the top-level key, and the field is the one that repeats. In the
    // second body these differ: `opts` holds two `dialogue` keys.
    const Case cases[] = {
        {R"({"locale":"en","locale":"fr"})",
         "invalid args `locale` for command `set_app_locale`: duplicate field `locale`"},
        {R"({"opts":{"dialogue":true,"dialogue":false},"x":1})",
         "invalid args `opts` for command `set_app_locale`: duplicate field `dialogue`"},
        {R"({"texts":[{"a":1,"a":2}]})", "invalid args `texts` for command `set_app_locale`: duplicate field `a`"},
    };
    for (const auto& c : cases) {
        try {
            app::parse_command_args("set_app_locale", c.body);
            ADD_FAILURE() << c.body;
        } catch (const app::ArgError& e) {
            // The expected text is a std::string, so this compares contents and not pointers.
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // An empty body counts as no arguments. The next line shows that the same key may appear in
    // two sibling objects; only a repeat within one object is a duplicate.
    EXPECT_EQ(app::parse_command_args("x", ""), json::object());
    EXPECT_EQ(app::parse_command_args("x", R"({"a":{"b":1},"c":{"b":2}})")["c"]["b"], 2);
    EXPECT_THROW(app::parse_command_args("x", "{"), Failure);
    // The content type decides how the body is read: octet-stream stays binary without being
    // parsed, and a charset after application/json doesn't stop it from being read as JSON.
    EXPECT_TRUE(app::parse_call_body("x", "application/octet-stream", "\x01\x02").is_binary());
    EXPECT_EQ(app::parse_call_body("x", "application/json; charset=utf-8", R"({"a":1})")["a"], 1);
}

namespace {

// `{"value":` followed by `levels` nested arrays (or objects) and their ends.
std::string nested_value(int levels, bool objects) {
    // Two levels give {"value":[[1]]} for arrays and {"value":{"k":{"k":1}}} for objects. Loops
    // build the text, so the helper itself copes with 100000 levels.
    std::string open = objects ? R"({"k":)" : "[", close = objects ? "}" : "]";
    std::string s = R"({"value":)";
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s + "}";
}

}  // namespace

TEST(Dispatcher, ArgumentsNestedTooDeepAreRefusedBeforeAnyHandler) {
    // The whole body is one level; the value under "value" adds the rest.
    const std::string too_deep = "invalid args `value` for command `set_settings`: nesting deeper than 256 levels";
    struct Case {
        int levels;
        bool objects;
        bool accepted;
    };
    // The outer object takes one of the 256 levels, so 255 below it is the last accepted depth and
    // 256 the first refused. Arrays and objects count alike. At 100000 levels, a parser that
    // recursed once per level could run out of stack before it reported anything.
    for (const Case& c : {Case{1, false, true}, Case{100, true, true}, Case{255, false, true}, Case{255, true, true},
                          Case{256, false, false}, Case{256, true, false}, Case{1000, false, false},
                          Case{100000, false, false}, Case{100000, true, false}}) {
        const std::string body = nested_value(c.levels, c.objects);
        if (c.accepted) {
            EXPECT_NO_THROW(app::parse_command_args("set_settings", body)) << c.levels;
            continue;
        }
        try {
            app::parse_command_args("set_settings", body);
            ADD_FAILURE() << c.levels;
        } catch (const app::ArgError& e) {
            EXPECT_EQ(e.what(), too_deep) << c.levels;
        }
        // The strict parser throws on the same text. The bounded one doesn't: it sets the flag and
        // still returns an object, so its caller has to look at the flag.
        EXPECT_THROW(app::parse_json_strict(body), Failure) << c.levels;
        bool deep = false;
        auto lenient = app::parse_json_bounded(body, &deep);
        EXPECT_TRUE(deep) << c.levels;
        EXPECT_TRUE(lenient.is_object()) << c.levels;
    }
    // A top level that is not an object has no key to name.
    try {
        // 300 nested arrays also pass the limit, but with no top-level key the message leaves out
        // the argument name.
        app::parse_command_args("x", std::string(300, '[') + std::string(300, ']'));
        ADD_FAILURE();
    } catch (const app::ArgError& e) {
        EXPECT_STREQ(e.what(), "invalid args for command `x`: nesting deeper than 256 levels");
    }
    // A settings document that deep never reaches the database.
    test::TestCore tc;
    // 200 levels are within the limit, so the body parses and set_settings accepts it.
    auto r = app::call_command(*tc.core, "set_settings", app::parse_command_args("set_settings", nested_value(200, false)));
    EXPECT_TRUE(r) << r.error();
}

TEST(Args, RecordsMayArriveAsPositionalArrays) {
    // The order matters: element 0 of a positional array becomes field, element 1 op and element 2
    // value.
    constexpr std::string_view fields[] = {"field", "op", "value"};
    // nlohmann::json turns a braced list into an object only if each element is a pair starting
    // with a string. So obj becomes an object, while arr, short and long become arrays.
    json args = {{"obj", {{"field", "title"}, {"op", "contains"}, {"value", "x"}}},
                 {"arr", {"title", "contains", "x"}},
                 {"short", {"title"}},
                 {"long", {"a", "b", "c", "d"}},
                 {"text", "rule"}};
    app::Args a("lib_collection_create", args);
    EXPECT_EQ(a.record("obj", "SmartRule", fields), args["obj"]);
    EXPECT_EQ(a.record("arr", "SmartRule", fields), args["obj"]);
    // With no minimum given, a short array fills the leading fields and leaves the rest out. The
    // extra parentheses stop the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ(a.record("short", "SmartRule", fields), (json{{"field", "title"}}));
    EXPECT_FALSE(a.opt_record("missing", "SmartRule", fields));
    struct Case {
        const char* key;
        std::size_t min;
        std::string error;
    };
    // Too many elements are refused even with a minimum of 0. The one-element array that was
    // accepted above fails once 3 are required, and the message gives the actual length.
    const Case cases[] = {
        {"long", 0, "invalid args `long` for command `lib_collection_create`: invalid length 4, expected struct SmartRule with 3 elements"},
        {"short", 3, "invalid args `short` for command `lib_collection_create`: invalid length 1, expected struct SmartRule with 3 elements"},
        {"text", 0, "invalid args `text` for command `lib_collection_create`: invalid type: string \"rule\", expected struct SmartRule"},
    };
    for (const auto& c : cases) {
        try {
            a.record(c.key, "SmartRule", fields, c.min);
            ADD_FAILURE() << c.key;
        } catch (const app::ArgError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(Dispatcher, HandlerFailuresAreLoggedOnceUntranslatedAndAnsweredTranslated) {
    test::TestCore tc;
    HooksScope hs;
    test::LocaleScope ls;
    app::set_current_locale("en");
    // Without this hook the opacity command has no window to act on and fails inside its handler,
    // after its arguments were accepted. That is the kind of failure that gets logged, unlike the
    // argument errors above.
    app::update_shell_hooks([](app::ShellHooks& h) { h.set_window_opacity = nullptr; });
    std::string logged = log_during([&] {
        auto r = app::call_command(*tc.core, "set_window_opacity", {{"opacity", 0.5}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "this call did not come from a window");
    });
    // In English the reply and the log line carry the same text.
    EXPECT_NE(logged.find("WARN  command failed: this call did not come from a window\n"), std::string::npos) << logged;
}

TEST(Dispatcher, MainThreadCommandsReplyBeforeDispatchReturns) {
    test::TestCore tc;
    test::LocaleScope ls;
    bool replied = false;
    std::thread::id where;
    // The callback writes to locals by reference, which works because the reply arrives before
    // dispatch returns. The thread id recorded there proves that it ran on the calling thread.
    bool handled = app::dispatch(*tc.core, "set_app_locale", {{"locale", "de"}}, [&](const app::CommandResult& r) {
        replied = true;
        where = std::this_thread::get_id();
        EXPECT_TRUE(r && r->is_null());
    });
    EXPECT_TRUE(handled);
    EXPECT_TRUE(replied);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(app::current_locale(), "de");
    // A name that is not a command is not handled.
    for (const char* name : {"comic_panels", "Set_app_locale", "feed_fetches", "diagnostics "}) {
        std::string reply;
        EXPECT_FALSE(app::dispatch(*tc.core, name, json::object(), [&](const app::CommandResult& r) { reply = r.error(); }));
        EXPECT_EQ(reply, std::string("Command ") + name + " not found");
    }
}

TEST(Locale, SetAppLocaleStoresTheTextAsGivenAndRefreshesTheTray) {
    test::TestCore tc;
    HooksScope hs;
    test::LocaleScope ls;
    int refreshed = 0;
    app::update_shell_hooks([&](app::ShellHooks& h) { h.refresh_tray_menu = [&] { ++refreshed; }; });
    // The text is stored unchecked, even when empty or in an unusual form. French has to come
    // last, because the translation below uses whatever locale the loop leaves set.
    for (const char* l : {"zh_TW", "", "EN", "fr"}) {
        ASSERT_TRUE(app::call_command(*tc.core, "set_app_locale", {{"locale", l}}));
        EXPECT_EQ(app::current_locale(), l);
    }
    // One refresh for each of the four calls.
    EXPECT_EQ(refreshed, 4);
    EXPECT_EQ(app::translate("tray.quit"), "Quitter");
}

TEST(WindowOpacity, ClampsAndRoundsToTheWindowAlpha) {
    // The opacity is clamped to 0.3 to 1, multiplied by 255 and rounded: 0.3 gives 76.5 and so 77,
    // 0.998 gives 254.49 and so 254, 0.999 gives 254.745 and so 255. Anything below 0.3, negatives
    // included, also ends at 77.
    const std::pair<double, int> cases[] = {{0, 77},   {0.1, 77},   {0.3, 77},  {0.5, 128}, {0.998, 254},
                                            {0.999, 255}, {1, 255}, {2, 255},   {-5, 77}};
    for (auto [opacity, alpha] : cases) EXPECT_EQ(app::opacity_alpha(opacity), alpha) << opacity;

    test::TestCore tc;
    HooksScope hs;
    std::vector<int> seen;
    app::update_shell_hooks([&](app::ShellHooks& h) { h.set_window_opacity = [&](std::uint8_t a) { seen.push_back(a); }; });
    ASSERT_TRUE(app::call_command(*tc.core, "set_window_opacity", {{"opacity", 0.5}}));
    // The integer 1 is accepted as a number. The string on the next line is refused before the
    // hook runs, so only two values are recorded.
    ASSERT_TRUE(app::call_command(*tc.core, "set_window_opacity", {{"opacity", 1}}));
    EXPECT_FALSE(app::call_command(*tc.core, "set_window_opacity", {{"opacity", "0.5"}}));
    EXPECT_EQ(seen, (std::vector<int>{128, 255}));
}

TEST(LogFrontend, ChoosesTheLevelAndCutsLongMessagesByCharacters) {
    test::TestCore tc;
    struct Case {
        const char* level;
        const char* written;
    };
    // Only the exact words warn and error choose those levels; other text, including warning and
    // Error, is logged as info.
    const Case cases[] = {{"warn", "WARN "}, {"error", "ERROR"}, {"info", "INFO "},
                          {"warning", "INFO "}, {"Error", "INFO "}, {"", "INFO "}};
    for (const auto& c : cases) {
        std::string logged = log_during([&] {
            ASSERT_TRUE(app::call_command(*tc.core, "log_frontend", {{"level", c.level}, {"message", "hello\nworld"}}));
        });
        // The second line of a message is indented by four spaces in the log.
        EXPECT_NE(logged.find(std::string(c.written) + " [ui] hello\n    world\n"), std::string::npos) << logged;
    }
    // The limit counts Unicode characters, not bytes. The Korean letter takes three bytes in
    // UTF-8, so 8000 of them stay whole at 24000 bytes, and an emoji of four bytes counts as one.
    EXPECT_EQ(app::first_scalars(std::string(9000, 'a'), 8000).size(), 8000u);
    std::string korean;
    for (int i = 0; i < 8000; ++i) korean += "한";
    EXPECT_EQ(app::first_scalars(korean, 8000).size(), 24000u);
    EXPECT_EQ(app::first_scalars(korean + "글", 8000), korean);
    EXPECT_EQ(app::first_scalars("a😀b", 2), "a😀");
    std::string logged = log_during([&] {
        ASSERT_TRUE(app::call_command(*tc.core, "log_frontend", {{"level", "info"}, {"message", std::string(9000, 'x')}}));
    });
    // The two searches together fix the cut: 8000 letters followed by a line end are there, a run
    // of 8001 is not.
    EXPECT_NE(logged.find("[ui] " + std::string(8000, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(logged.find(std::string(8001, 'x')), std::string::npos);
}

TEST(LaunchFiles, AreHandedOutOnce) {
    test::TestCore tc;
    tc.core->set_launch_files({"/a/b.epub", "/c"});
    auto first = app::call_command(*tc.core, "take_launch_files", json::object());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (nlohmann::ordered_json{"/a/b.epub", "/c"}));
    // Taking the files empties the list, so a second call gets an empty array and not an error. An
    // argument the command doesn't know is ignored.
    auto second = app::call_command(*tc.core, "take_launch_files", {{"ignored", 1}});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, nlohmann::ordered_json::array());
}

TEST(Diagnostics, ReportsEverySourceWithItsReplacementValue) {
    test::TestCore tc;
    test::LocaleScope ls;
    app::set_current_locale("vi");
    fs::path log = tc.core->folders().data / "logs" / "orvel.log";
    std::string text;
    // Windows line ends, so the checks below also show that the carriage return is stripped from
    // each line.
    for (int i = 1; i <= 50; ++i) text += "line " + std::to_string(i) + "\r\n";
    test::write_file(log, text);
    // Without the books table the count can't be made. The report must still succeed and give -1,
    // which keeps a failed count apart from an empty library's 0.
    tc.core->with_db([](core::Database& db) { db.exec("DROP TABLE IF EXISTS books"); });

    // Leaving lines out and passing null both mean the default of 200, so all 50 lines of the file
    // come back.
    for (json args : {json::object(), json{{"lines", nullptr}}}) {
        auto r = app::call_command(*tc.core, "diagnostics", args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(test::keys_of(*r), (std::vector<std::string>{"appVersion", "os", "webview", "locale", "books",
                                                               "folders", "dataDir", "portable", "logTail"}));
        // A literal, so this line has to change together with the application's version.
        EXPECT_EQ((*r)["appVersion"], "1.3.6");
        EXPECT_FALSE((*r)["os"].get<std::string>().empty());
        EXPECT_EQ((*r)["webview"], "?");
        EXPECT_EQ((*r)["locale"], "vi");
        EXPECT_EQ((*r)["books"], -1);
        EXPECT_EQ((*r)["folders"], 0);
        EXPECT_EQ((*r)["dataDir"], tc.core->folders().data.string());
        EXPECT_EQ((*r)["portable"], false);
        // ASSERT, because the lines below index into the array and must not run if it is shorter.
        ASSERT_EQ((*r)["logTail"].size(), 50u);
        EXPECT_EQ((*r)["logTail"][0], "line 1");
        EXPECT_EQ((*r)["logTail"][49], "line 50");
    }
    // The tail is the last lines in file order, oldest first. Asking for 0 gives an empty array,
    // not the default.
    auto few = app::call_command(*tc.core, "diagnostics", {{"lines", 3}});
    EXPECT_EQ((*few)["logTail"], (nlohmann::ordered_json{"line 48", "line 49", "line 50"}));
    EXPECT_EQ((*app::call_command(*tc.core, "diagnostics", {{"lines", 0}}))["logTail"], nlohmann::ordered_json::array());
}

TEST(Diagnostics, CountsTheLibrarysVisibleBooksAndItsFolders) {
    test::TestCore tc;
    for (const char* id : {"a", "b", "hidden", "trashed", "secret"})
        test::insert_book(*tc.core, {.id = id, .path = std::string("/l/") + id});
    // Leaves a and b as the only books counted: hidden, deleted and secret ones each drop out, so
    // five rows give 2.
    test::exec(*tc.core, "UPDATE books SET hidden = 1 WHERE id = 'hidden'; UPDATE books SET deleted_at = 5 WHERE id = 'trashed';"
                         "UPDATE books SET secret = 1 WHERE id = 'secret'");
    tc.core->with_db([](core::Database& db) {
        library::scan::register_library_folder(db, "/l");
        library::scan::register_library_folder(db, "/m");
    });
    auto r = app::call_command(*tc.core, "diagnostics", {{"lines", 0}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["books"], 2);
    EXPECT_EQ((*r)["folders"], 2);
}

TEST(Diagnostics, LogTailLimitsAndStopsAtTheFirstBrokenLine) {
    // No value means 200, and larger requests are capped at 2000, but 0 is kept as a real request
    // for no lines.
    EXPECT_EQ(app::diagnostics_line_limit(std::nullopt), 200u);
    EXPECT_EQ(app::diagnostics_line_limit(5000), 2000u);
    EXPECT_EQ(app::diagnostics_line_limit(0), 0u);
    test::TempDir dir;
    EXPECT_TRUE(app::log_tail(dir / "missing.log", 200).empty());
    std::string text;
    for (int i = 0; i < 2500; ++i) text += "l" + std::to_string(i) + "\n";
    test::write_file(dir / "big.log", text);
    auto tail = app::log_tail(dir / "big.log", 2000);
    ASSERT_EQ(tail.size(), 2000u);
    // The file holds l0 to l2499, so the last 2000 lines begin at l500.
    EXPECT_EQ(tail.front(), "l500");
    // The bytes ff and fe can't occur in UTF-8. Reading ends at that line, so the valid line after
    // it is missing too, while the lines before it are kept.
    test::write_file(dir / "broken.log", "ok 1\nok 2\nbad \xff\xfe\nafter\n");
    EXPECT_EQ(app::log_tail(dir / "broken.log", 200), (std::vector<std::string>{"ok 1", "ok 2"}));
    test::write_file(dir / "korean.log", "한국어\n\xed\xa0\x80\n");  // a surrogate is not UTF-8
    EXPECT_EQ(app::log_tail(dir / "korean.log", 200), (std::vector<std::string>{"한국어"}));
}

namespace {

// Each fake step takes the next number from this counter, so the recorded numbers show the order
// in which they ran. It isn't reset between the two runs of the setup test.
std::atomic<int> g_step{0};
// 0 means that the step has not run. The scan's flag starts at -1, so a scan that never ran
// differs from one that found leftovers (0) or a clean folder (1).
std::atomic<int> g_watcher_at{0}, g_close_at{0}, g_scan_saw_clean{-1};
// Points at a promise owned by the running test, which has to set it before the scan can start.
std::promise<void>* g_scan_done = nullptr;
fs::path g_tts;

void fake_watcher(const std::shared_ptr<core::Core>&) { g_watcher_at = ++g_step; }
void fake_close_handler() { g_close_at = ++g_step; }
// Looks for the leftover folder at the moment the scan runs, which a check after setup could not
// tell. The promise is set last, so the flag is already written when the waiting test wakes up. A
// promise can be set only once, so each run with this fake needs a new one.
void fake_scan(const std::shared_ptr<core::Core>&) {
    g_scan_saw_clean = fs::exists(g_tts / "runtime.tmp") ? 0 : 1;
    g_scan_done->set_value();
}

}  // namespace

TEST(Setup, StepsRunInOrderAndTheSpeechFolderIsCleaned) {
    test::TestCore tc;
    HooksScope hs;
    // Set before the steps run, because the fake scan reads it.
    g_tts = tc.core->folders().data / "tts";
    // The leftovers are folders ending in .tmp, at the top and under voices, and a file ending in
    // .part. The others test the limits of that match: .PART in capitals, .tmp in the middle of a
    // name, and ordinary models must all survive.
    test::write_file(g_tts / "runtime.tmp" / "sub" / "lib.so", "x");
    test::write_file(g_tts / "voice.onnx.part", "x");
    test::write_file(g_tts / "voice.onnx.PART", "x");
    test::write_file(g_tts / "keep.onnx", "x");
    test::write_file(g_tts / "voices" / "a.tmp" / "model.onnx", "x");
    test::write_file(g_tts / "voices" / "b.tmp.old" / "model.onnx", "x");
    test::write_file(g_tts / "voices" / "c" / "model.onnx", "x");

    std::promise<void> done;
    g_scan_done = &done;
    app::update_shell_hooks([](app::ShellHooks& h) { h.main_window_exists = [] { return false; }; });
    // The null entry leaves out the trash step, so setup has to accept hooks that aren't set.
    app::SetupHooks hooks{.start_folder_watcher = fake_watcher,
                          .purge_old_trash = nullptr,
                          .register_close_handler = fake_close_handler,
                          .startup_scan = fake_scan};
    app::run_setup_steps(tc.core, hooks);
    // Waits for the scan's signal before anything is checked, with a limit so that a scan that
    // never runs fails the test instead of hanging it.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(g_watcher_at, 1);
    EXPECT_EQ(g_close_at, 0);  // no main window: no close handler
    // The leftovers were already gone when the scan began, so cleaning comes before scanning.
    EXPECT_EQ(g_scan_saw_clean, 1);

    EXPECT_FALSE(fs::exists(g_tts / "runtime.tmp"));
    EXPECT_FALSE(fs::exists(g_tts / "voice.onnx.part"));
    EXPECT_TRUE(fs::exists(g_tts / "voice.onnx.PART"));
    EXPECT_TRUE(fs::exists(g_tts / "keep.onnx"));
    EXPECT_FALSE(fs::exists(g_tts / "voices" / "a.tmp"));
    EXPECT_TRUE(fs::exists(g_tts / "voices" / "b.tmp.old"));
    EXPECT_TRUE(fs::exists(g_tts / "voices" / "c"));

    // With a main window the close handler is registered; a missing speech folder is fine.
    test::TestCore fresh;
    app::update_shell_hooks([](app::ShellHooks& h) { h.main_window_exists = [] { return true; }; });
    // Only the close handler is passed, so the fake scan doesn't run again and the promise that
    // has already been used isn't touched.
    app::run_setup_steps(fresh.core, app::SetupHooks{.register_close_handler = fake_close_handler});
    // The counter carries on from the watcher's 1 in the first run, so the close handler gets 2.
    EXPECT_EQ(g_close_at, 2);
}
