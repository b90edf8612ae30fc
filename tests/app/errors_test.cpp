/*
 * Checks how internal error texts become sentences for the user. localize_error looks a text up in
 * an ordered table whose rows match by whole text, prefix, last cause or contained part, then
 * translates the row's key into the current locale. Operating-system errors join in through a
 * number that os_error_text appends and the table searches for. A text that no row matches comes
 * back unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "app/errors.h"
#include "app/i18n.h"
#include "platform/platform.h"
#include "support/test_support.h"

using namespace orvel;

TEST(ErrorTable, EachKindOfRowMatchesInOrder) {
    // The replies below are the English texts, so the locale is fixed for the whole test.
    test::LocaleScope en("en");
    struct Case {
        std::string message;
        std::string reply;
    };
    // Replies are compared whole, so they also show what happens to the detail. The trimming
    // covers Unicode spaces: U+3000 and U+00A0 around "/x" both go. A prefix row without a place
    // for the detail drops the rest, as with "at all" after "not a comic book". A cause must
    // follow ": " and end the text, so a path ending in "drm protected" or a trailing space falls
    // through to the "convert:" row.
    const Case cases[] = {
        // exact: byte for byte, case-sensitive, no trimming
        {"book not found", "Can’t find the book in your library"},
        {"Book not found", "Book not found"},
        {"chapter out of range ", "chapter out of range "},
        {"not an EPUB (no OPF)", "The EPUB file is damaged or not formatted correctly"},
        // prefix: the rest, trimmed of white space, is the detail
        {"file not found: /books/a.epub  \t", "Can’t find the file. It may have been moved or deleted: /books/a.epub"},
        {"folder not found: \u3000/x\u00a0", "Can’t find the folder: /x"},
        {"not a comic book at all", "This isn’t a comic file"},
        {"rar: bad header", "Can’t open the archive. It may be damaged or password-protected (bad header)"},
        {"7z: wrong password", "Can’t open the archive. It may be damaged or password-protected (wrong password)"},
        {"convert: no body in chapter 3",
         "Couldn’t convert this file to a readable format. It may be damaged or use an unsupported structure"},
        // the first matching row decides: row 6 before the os-error rows
        {"file not found: /a (os error 2)", "Can’t find the file. It may have been moved or deleted: /a (os error 2)"},
        // cause: the whole text or the last cause after ": ", ahead of the wrapper's own row
        {"drm protected", "This file is DRM-protected. Orvel Reader doesn’t remove DRM"},
        {"convert: /books/a: b.azw: drm protected", "This file is DRM-protected. Orvel Reader doesn’t remove DRM"},
        {"convert: /books/drm protected",
         "Couldn’t convert this file to a readable format. It may be damaged or use an unsupported structure"},
        {"convert: /books/a.azw: drm protected ",
         "Couldn’t convert this file to a readable format. It may be damaged or use an unsupported structure"},
        // contains: anywhere in the text
        {"cannot open /x: The system cannot find the file specified. (os error 2)", "Can’t find the file or folder"},
        {"write failed (os error 32) while saving", "Another program is using the file. Close it and try again"},
        {"(os error 112)", "Not enough disk space"},
        {"(os error 5)", "Access denied. Try choosing a different folder"},
        {"error sending request for url (https://x/)", "Check your internet connection"},
        {"operation timed out", "The response is taking too long. Please try again in a moment"},
        // nothing matches
        {"something else", "something else"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(app::localize_error(c.message), c.reply) << c.message;
}

TEST(ErrorTable, FollowsTheLocaleAndItsFallbacks) {
    {
        test::LocaleScope fr("fr");
        EXPECT_EQ(app::localize_error("cancelled"), app::translate_in("fr", "err.cancelled"));
        // Without this check, a French catalogue that lacked the key would pass, since both sides
        // would fall back to the same English text.
        EXPECT_NE(app::localize_error("cancelled"), "Cancelled");
    }
    {
        test::LocaleScope unknown("xx");
        // A locale without a catalogue gets English, not the raw message.
        EXPECT_EQ(app::localize_error("cancelled"), "Cancelled");
    }
    test::LocaleScope ko("ko");
    EXPECT_EQ(app::localize_error("folder not found: /x"), "폴더를 찾을 수 없습니다: /x");
}

TEST(ErrorTable, HasFortySevenRowsWhoseKeysAreInTheCatalogue) {
    auto rows = app::error_table();
    // Adding or removing a row means changing this number and the test's name.
    ASSERT_EQ(rows.size(), 47u);
    for (const auto& r : rows) {
        EXPECT_TRUE(r.key.starts_with("err.")) << r.key;
        // A lookup that finds nothing returns the key itself, so a different result proves that
        // the key exists.
        EXPECT_NE(app::translate_in("en", r.key), r.key) << r.key;
        bool has_detail = app::translate_in("en", r.key).find("{detail}") != std::string::npos;
        if (has_detail) {
            // Only a prefix match leaves a rest to put in place of {detail}; in another kind of
            // row the placeholder would have nothing to show. The reverse is allowed: a prefix row
            // may do without it.
            EXPECT_EQ(r.match, app::ErrorMatch::Prefix) << r.key;
        }
    }
}

TEST(OsErrors, TextsCarryTheNumbersTheTableExpects) {
    // `err` is the errno value of this system and `code` the number that must appear in the text.
    // They can differ: EACCES and EPERM are separate errors here but both print 5.
    struct Case {
        int err;
        int code;
        std::string reply;
    };
    const Case cases[] = {
        {ENOENT, 2, "Can’t find the file or folder"},
        {ENOTDIR, 3, "Can’t find the file or folder"},
        {EACCES, 5, "Access denied. Try choosing a different folder"},
        {EPERM, 5, "Access denied. Try choosing a different folder"},
        {ETXTBSY, 32, "Another program is using the file. Close it and try again"},
        {ENOSPC, 112, "Not enough disk space"},
    };
    test::LocaleScope en("en");
    for (const auto& c : cases) {
        // Built from strerror in the expectation as well, so the check does not depend on the C
        // library's wording.
        std::string text = platform::os_error_text(c.err);
        // The system's own words (for the log), numbered as the table expects (for the user).
        EXPECT_EQ(text, std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.code) + ")");
        // The words in front show that the number is found inside a longer message, which is how a
        // caller would add the path.
        EXPECT_EQ(app::localize_error("open /x: " + text), c.reply) << text;
        // The overload for error_code must agree with the one for plain numbers.
        EXPECT_EQ(platform::os_error_text(std::error_code(c.err, std::generic_category())), text);
    }
    // Errors without a counterpart match no row.
    std::string other = platform::os_error_text(EPROTO);
    EXPECT_EQ(app::localize_error(other), other);
}
