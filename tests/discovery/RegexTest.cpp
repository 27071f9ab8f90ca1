#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "discovery/VexRegex.h"

namespace {

using namespace std::string_literals;

struct TSearchCase {
    const char* Pattern;
    bool Caseless;
    std::string Subject;
    bool Found;
    std::vector<std::string> Groups; // checked when found
};

TEST(Regex, SearchAndGroups) {
    const TSearchCase cases[] = {
        // Leftmost match, not the longest one, and not anchored unless asked.
        {"b+", true, "abbcbbb", true, {"bb"}},
        {"^b", true, "abc", false, {}},
        // Groups numbered by opening parenthesis; one that took no part is empty.
        {"((a)|(b))(c)?", true, "b", true, {"b", "b", "", "b", ""}},
        {"(x)?(y)", true, "y", true, {"y", "", "y"}},
        // Trailing groups beyond the last one that matched are still present and empty.
        {"(a)(b)?(c)?", true, "a", true, {"a", "a", "", ""}},
        {"(TTY|USB)\\s*:", true, "usb :", true, {"usb :", "usb"}},
        {"(TTY|USB)\\s*:", false, "usb :", false, {}},
        {"[A-F]{2}", false, "abCD", true, {"CD"}},
        // Subjects are counted bytes: NUL and bytes that are not UTF-8 are ordinary characters.
        {"b(.)c", true, "a\0b\0c"s, true, {"b\0c"s, "\0"s}},
        {"\\xff+", false, "\xfe\xff\xff", true, {"\xff\xff"}},
        {"^$", true, "", true, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Pattern) + " on " + c.Subject);
        const TVexRegex re(c.Pattern, c.Caseless);
        ASSERT_TRUE(re.Valid());
        std::vector<std::string> groups{"stale"};
        EXPECT_EQ(re.Search(c.Subject, &groups), c.Found);
        EXPECT_EQ(re.Search(c.Subject), c.Found);
        if (c.Found) {
            EXPECT_EQ(groups, c.Groups);
        }
    }
}

TEST(Regex, InvalidPatternNeverMatches) {
    // The last one would turn on UTF checking, under which binary subjects fail to match.
    for (const char* pattern : {"(", "[a-", "a{2,1}", "(?<", "\\", "(*UTF)a"}) {
        SCOPED_TRACE(pattern);
        const TVexRegex re(pattern);
        EXPECT_FALSE(re.Valid());
        std::vector<std::string> groups;
        EXPECT_FALSE(re.Search("a(b[a-", &groups));
        EXPECT_FALSE(re.Search(""));
    }
}

TEST(Regex, BacktrackingLimitCountsAsNoMatch) {
    struct TCase {
        const char* Pattern;
        std::string Subject;
    };
    // Each would take far longer than any test run without limits.
    const TCase cases[] = {
        {"^(a+)+$", std::string(40, 'a') + "!"},
        {"^(a|aa)+$", std::string(90, 'a') + "!"},
        {"^(\\w+\\.?)+$", std::string(60, 'a') + "!"},
        {"^(a+)+$", std::string(200000, 'a') + "!"}, // deep rather than wide
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Pattern);
        const TVexRegex re(c.Pattern);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> groups;
        EXPECT_FALSE(re.Search(c.Subject, &groups));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // The limits leave ordinary long subjects alone.
    const TVexRegex re("^a+(b)$");
    std::vector<std::string> groups;
    EXPECT_TRUE(re.Search(std::string(500000, 'a') + "b", &groups));
    EXPECT_EQ(groups.at(1), "b");
}

TEST(Regex, OneExpressionServesSeveralThreads) {
    const TVexRegex re("^(Q[MN])([0-9]{6})$");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&re, &wrong, t] {
            const std::string id = (t % 2 ? "QN" : "QM") + std::to_string(100000 + t);
            for (int i = 0; i < 500; ++i) {
                std::vector<std::string> groups;
                if (!re.Search(id, &groups) || groups.at(2) != id.substr(2) || re.Search(id + "x"))
                    ++wrong[t];
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
