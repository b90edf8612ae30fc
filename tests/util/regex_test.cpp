/*
 * Checks the regular expression wrapper: Unicode matching, compile errors, replacement templates,
 * groups, splitting and use from several threads. Offsets count bytes from the start of the
 * subject. A pattern can be built in two ways: compile returns an error as a value, while the
 * constructor throws.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/regex.h"

using namespace orvel::util;

TEST(Regex, UnicodeClassesAndFlags) {
    Regex word(R"(\w+)");
    auto all = word.find_all("héllo 세계_1 ٣");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].str(), "héllo");
    EXPECT_EQ(all[1].str(), "세계_1");
    EXPECT_EQ(all[2].str(), "٣");
    EXPECT_TRUE(Regex(R"(^\s+$)").is_match("\u3000\u00A0\t"));
    EXPECT_TRUE(Regex(R"(\bcat\b)").is_match("a cat."));
    EXPECT_FALSE(Regex(R"(\bcat\b)").is_match("concatenate"));
    EXPECT_TRUE(Regex("(?is)<HEAD>.*</head>").is_match("<head>\nx</HEAD>"));
    EXPECT_TRUE(Regex("abc", {.case_insensitive = true}).is_match("xABCx"));
    // Invalid UTF-8 in the subject does not fail the match.
    EXPECT_TRUE(Regex("b").is_match("a\xFF" "b"));
}

TEST(Regex, CompileErrorsAreValues) {
    auto r = Regex::compile("(unclosed");
    ASSERT_FALSE(r.has_value());
    // The pattern is 9 characters long, so the missing parenthesis is noticed at its end.
    EXPECT_NE(r.error().find("offset 9"), std::string::npos) << r.error();
    EXPECT_THROW(Regex("[z-a]"), std::logic_error);
}

TEST(Regex, ReplacementTemplates) {
    Regex re(R"((?<first>\w+) (?<second>\w+))");
    struct Case { const char* rep; const char* out; };
    // A name after the dollar sign runs as far as it can, so "$1a" asks for a group called 1a and
    // gives nothing, while "${1}a" gives group 1 and an a. Unknown groups become empty, and a
    // dollar sign that starts no valid reference stays as text.
    for (auto [rep, out] : {Case{"$2 $1", "world hello!"}, Case{"${2}x${1}", "worldxhello!"},
                            Case{"${second}-${first}", "world-hello!"}, Case{"$$1", "$1!"},
                            Case{"$second$first", "worldhello!"}, Case{"$9", "!"}, Case{"$1a", "!"},
                            Case{"${1}a", "helloa!"}, Case{"$", "$!"}, Case{"${", "${!"}, Case{"a$ b", "a$ b!"},
                            Case{"${nope}", "!"}, Case{"$0", "hello world!"}}) {
        EXPECT_EQ(re.replace_all("hello world!", rep), out) << rep;
    }
    EXPECT_EQ(Regex("a").replace_all("banana", "o"), "bonono");
    EXPECT_EQ(Regex("a").replace_first("banana", "o"), "bonana");
    EXPECT_EQ(Regex("x").replace_all("banana", "o"), "banana");
    // Empty matches: one at each character boundary, none right after a match.
    EXPECT_EQ(Regex("x*").replace_all("abc", "-"), "-a-b-c-");
    // An empty match before b gives the first dash and "aa" the second. The empty match right
    // after "aa" is skipped, and the one after c gives the last.
    EXPECT_EQ(Regex("a*").replace_all("baac", "-"), "-b-c-");
    EXPECT_EQ(Regex("").replace_all("가나", "|"), "|가|나|");
    EXPECT_EQ(Regex(R"((\d+))").replace_all_with("a1b22", [](const RegexMatch& m) { return "<" + std::string(*m.group(1)) + ">"; }),
              "a<1>b<22>");
}

TEST(Regex, GroupsSplitAndOffsets) {
    Regex re(R"((a)|(b))");
    auto m = re.find("xb", 0);
    ASSERT_TRUE(m);
    // A group in the branch not taken has no value, which differs from having matched empty text.
    EXPECT_FALSE(m->group(1).has_value());
    EXPECT_EQ(*m->group(2), "b");
    EXPECT_EQ(m->start(), 1u);
    EXPECT_EQ(m->end(), 2u);
    // A start beyond the end of the subject finds nothing and is not an error.
    EXPECT_FALSE(re.find("ab", 3));
    EXPECT_EQ(re.find("ab", 1)->start(), 1u);
    auto parts = Regex(R"(\s*,\s*)").split("a , b,c");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2], "c");
    EXPECT_EQ(Regex(regex_escape("a.b*(c)")).find_all("a.b*(c) axb").size(), 1u);
}

TEST(Regex, CatastrophicPatternStopsAtTheLimit) {
    // The final "!" rules out a match, but 40 letters can be split among the repeats in 2^39 ways.
    // The limit ends the search, and the caller sees no match instead of an exception.
    Regex evil("(a+)+$", {.match_limit = 100000});
    EXPECT_FALSE(evil.is_match(std::string(40, 'a') + "!"));
}

TEST(Regex, SharedAcrossThreads) {
    // One compiled object serves the four threads, so match state kept inside it would mix their
    // results. The total is 4 times 500.
    static const Regex re(R"((\d+)-(\d+))");
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (re.replace_all("1-2 3-4", "$2-$1") == "2-1 4-3") ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 2000);
}
