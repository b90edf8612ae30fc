/*
 * Checks how the JSON of an `audio_export` call becomes a request, which faults are refused and in
 * what words, and how jobs get their ids and cancel flags. Requests go straight to
 * deserialize_export_request() or through the command of a TestCore. The job table is reached
 * through export_jobs() without a core, so these tests share it: two expect it to be empty, and
 * the one that adds jobs has to remove them again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "speech/export_job.h"
#include "speech/export_request.h"
#include "support/commands.h"
#include "support/test_support.h"
#include "util/paths.h"

namespace orvel::speech {
namespace {

using json = nlohmann::json;

// Leaves out voiceByLang, titles, pronunciations, pauseScale and dialogueSid, which have defaults,
// so a case can add one of those or spoil one of these.
json minimal_request() {
    return {{"bookId", "b1"}, {"from", 0}, {"to", 1}, {"dir", "/tmp/out"}, {"voice", "piper-en-hfc"},
            {"sid", 0},       {"speed", 1.25}, {"format", "mp3"}};
}

// Works on its own copy, so calls can be nested and the shared base request stays as it was.
json with(json req, const std::string& key, json value) {
    req[key] = std::move(value);
    return req;
}

json without(json req, const std::string& key) {
    req.erase(key);
    return req;
}

TEST(ExportRequestReader, ObjectAndArrayForms) {
    auto full = minimal_request();
    // The inner values may take either form too: "ko" has named keys, while "ja" is read by
    // position and stops after the voice, so its sid falls back to 0.
    full["voiceByLang"] = {{"ko", {{"voice", "mimic3-ko-kss"}, {"sid", 2}}}, {"ja", json::array({"supertonic3"})}};
    full["titles"] = {"One", ""};
    // In the array form the third place is regex and the fourth enabled. json::array is spelled
    // out because nlohmann turns a brace list of pairs that start with a string into an object.
    full["pronunciations"] = json::array({{{"from", "Dr."}, {"to", "Doctor"}}, json::array({"a", "b", true, false})});
    full["pauseScale"] = 1.5;
    full["dialogueSid"] = 3;
    full["unknownKey"] = "ignored";
    auto r = deserialize_export_request(full);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->book_id, "b1");
    EXPECT_EQ(r->to, 1u);
    EXPECT_FLOAT_EQ(r->speed, 1.25f);
    ASSERT_EQ(r->voice_by_lang.size(), 2u);
    EXPECT_EQ(r->voice_by_lang.at("ko").voice, "mimic3-ko-kss");
    EXPECT_EQ(r->voice_by_lang.at("ko").sid, 2);
    EXPECT_EQ(r->voice_by_lang.at("ja").sid, 0);
    EXPECT_EQ(r->titles, (std::vector<std::string>{"One", ""}));
    ASSERT_EQ(r->pronunciations.size(), 2u);
    EXPECT_TRUE(r->pronunciations[1].regex);
    EXPECT_FALSE(r->pronunciations[1].enabled);
    EXPECT_FLOAT_EQ(r->pause_scale, 1.5f);
    EXPECT_EQ(r->dialogue_sid, 3);

    // Nine values reach "format"; the tail takes the defaults.
    auto a = deserialize_export_request(json::array({"b1", 2, 4, "/d", "v", 1, 3.0, json::object(), "wav"}));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->from, 2u);
    EXPECT_EQ(a->format, "wav");
    EXPECT_FLOAT_EQ(a->speed, 3.0f);
    EXPECT_TRUE(a->voice_by_lang.empty() && a->titles.empty() && a->pronunciations.empty());
    EXPECT_FLOAT_EQ(a->pause_scale, 1.0f);
    EXPECT_FALSE(a->dialogue_sid);

    // For dialogueSid null counts as not given, whereas pauseScale and voiceByLang refuse it in
    // the next test.
    auto n = deserialize_export_request(with(minimal_request(), "dialogueSid", nullptr));
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->dialogue_sid);
}

TEST(ExportRequestReader, BadRequestsFailTheCall) {
    test::TestCore tc;
    const std::string head = "invalid args `req` for command `audio_export`: ";
    struct Case {
        json args;
        std::string error;
    };
    const json base = minimal_request();
    // A value of the wrong kind is an "invalid type", a whole number out of range an "invalid
    // value": 2147483648 is one above the largest i32, -2147483649 one below the smallest. The
    // array of seven ends at speed; voiceByLang has a default, so format is the first field
    // reported missing.
    const Case cases[] = {
        {json::object(), "command audio_export missing required key req"},
        {{{"req", "x"}}, "invalid type: string \"x\", expected struct ExportRequest"},
        {{{"req", with(base, "from", 1.5)}}, "invalid type: floating point `1.5`, expected u64"},
        {{{"req", with(base, "to", -1)}}, "invalid value: integer `-1`, expected u64"},
        {{{"req", with(base, "sid", 2147483648LL)}}, "invalid value: integer `2147483648`, expected i32"},
        {{{"req", with(base, "dialogueSid", -2147483649LL)}}, "invalid value: integer `-2147483649`, expected i32"},
        {{{"req", with(base, "dialogueSid", 0.5)}}, "invalid type: floating point `0.5`, expected i32"},
        {{{"req", with(base, "speed", "fast")}}, "invalid type: string \"fast\", expected f32"},
        {{{"req", with(base, "pauseScale", nullptr)}}, "invalid type: null, expected f32"},
        {{{"req", without(base, "format")}}, "missing field `format`"},
        {{{"req", without(base, "bookId")}}, "missing field `bookId`"},
        {{{"req", with(base, "voiceByLang", nullptr)}}, "invalid type: null, expected a map"},
        {{{"req", with(base, "voiceByLang", {{"ko", {{"sid", 1}}}})}}, "missing field `voice`"},
        {{{"req", with(base, "titles", {1})}}, "invalid type: integer `1`, expected a string"},
        {{{"req", with(base, "pronunciations", json::array({{{"from", "a"}}}))}}, "missing field `to`"},
        {{{"req", json::array({"b", 0, 1, "/d", "v", 0, 1.0, json::object(), "mp3", json::array(), json::array(),
                               1.0, nullptr, "extra"})}},
         "invalid length 14, expected struct ExportRequest with 13 elements"},
        {{{"req", json::array({"b", 0, 1, "/d", "v", 0, 1.0})}}, "missing field `format`"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::call_err(*tc.core, "audio_export", c.args), head + c.error) << c.args;
    EXPECT_TRUE(export_jobs().ids().empty());

    // A key given twice fails where the call's text is read.
    try {
        // Raw text is needed here, since a json object cannot hold the same key twice.
        app::parse_command_args("audio_export", R"({"req":{"bookId":"a","from":0,"bookId":"b"}})");
        ADD_FAILURE() << "a duplicate key was accepted";
    } catch (const app::ArgError& e) {
        EXPECT_EQ(std::string(e.what()), head + "duplicate field `bookId`");
    }
}

// These requests can be read, so their errors come without the "invalid args" head. The second
// case has both faults, a range from 3 to 2 and an unknown format, and shows that the range is
// checked first. Format names are case-sensitive, hence the refusal of "MP3".
TEST(ExportRequestReader, RefusalsBeforeAnyJob) {
    test::TestCore tc;
    // Pins the language, because the range message is compared as English text.
    test::LocaleScope en("en");
    struct Case {
        json req;
        std::string error;
    };
    const Case cases[] = {
        {with(with(minimal_request(), "from", 3), "to", 2), "The range is empty"},
        {with(with(with(minimal_request(), "from", 3), "to", 2), "format", "ogg"), "The range is empty"},
        {with(minimal_request(), "format", "MP3"), "format"},
        {with(minimal_request(), "format", "ogg"), "format"},
    };
    test::EventCounter events{std::string(k_export_event)};
    for (const auto& c : cases) EXPECT_EQ(test::call_err(*tc.core, "audio_export", {{"req", c.req}}), c.error) << c.req;
    EXPECT_TRUE(export_jobs().ids().empty());
    EXPECT_EQ(events.count(), 0);
}

TEST(ExportJobTable, JobsOfOneMillisecondGetTheirOwnIdsAndFlags) {
    const std::uint64_t now = util::now_ms();
    auto a = std::make_shared<std::atomic<bool>>(false), b = std::make_shared<std::atomic<bool>>(false);
    // The declarators run in order, so ida is given out first. With the same now, an ida of x1000
    // makes idb x1001. ida may itself lie above now if earlier ids have run ahead of the clock.
    const std::string ida = add_export_job(now, a), idb = add_export_job(now, b);
    ASSERT_TRUE(ida.starts_with("x") && idb.starts_with("x"));
    EXPECT_GE(std::stoull(ida.substr(1)), now);
    EXPECT_EQ(std::stoull(idb.substr(1)), std::stoull(ida.substr(1)) + 1);
    EXPECT_TRUE(export_jobs().contains(ida) && export_jobs().contains(idb));

    test::TestCore tc;
    EXPECT_EQ(test::call_ok(*tc.core, "audio_cancel_export", {{"jobId", idb}}), nullptr);
    EXPECT_FALSE(a->load());
    EXPECT_TRUE(b->load());
    EXPECT_EQ(test::call_ok(*tc.core, "audio_cancel_export", {{"jobId", "x1"}}), nullptr);  // no such job
    EXPECT_FALSE(a->load());
    EXPECT_EQ(test::call_err(*tc.core, "audio_cancel_export"),
              "invalid args `jobId` for command `audio_cancel_export`: command audio_cancel_export missing required "
              "key jobId");
    export_jobs().remove(ida, a);
    export_jobs().remove(idb, b);
    // Later ids keep climbing past those given out.
    auto c = std::make_shared<std::atomic<bool>>(false);
    // Passing the old now again, with both earlier jobs removed, shows that a freed id is not
    // handed out a second time.
    const std::string idc = add_export_job(now, c);
    EXPECT_EQ(std::stoull(idc.substr(1)), std::stoull(idb.substr(1)) + 1);
    export_jobs().remove(idc, c);
}

}  // namespace
}  // namespace orvel::speech
