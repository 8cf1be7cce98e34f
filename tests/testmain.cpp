// The main of every test program: the guard on each test, then the tests; or, given
// --sweep-killed-tests, what tests of this build killed before their end left, undone, and no
// tests.

#include "testguard.h"

#include <gtest/gtest.h>

#include <string_view>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc == 2 && std::string_view{argv[1]} == "--sweep-killed-tests") {
        return sweepKilledTests() ? 0 : 1;
    }
    guardEveryTest();
    return RUN_ALL_TESTS();
}
