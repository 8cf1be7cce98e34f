// The main of every test program: the guard on each test, then the tests; or, given
// --sweep-killed-tests[=GROUP], what tests killed before their end left, undone, and no tests.

#include "testguard.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view sweep = "--sweep-killed-tests";
    if (argc == 2 && std::string_view{argv[1]}.starts_with(sweep)) {
        const std::string_view given = std::string_view{argv[1]}.substr(sweep.size());
        pid_t group = ::getpgrp();
        if (given.starts_with('=') &&
            std::from_chars(given.data() + 1, given.data() + given.size(), group).ec != std::errc{}) {
            return 2;
        }
        return sweepKilledTests(group) ? 0 : 1;
    }
    guardEveryTest();
    return RUN_ALL_TESTS();
}
