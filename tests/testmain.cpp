// The main of every test program: the guard on each test, then the tests; or, given
// --sweep-killed-tests, what tests of this build killed before their end left, undone, and no
// tests; or, given --needs-sysfs, whether the machine has the sysfs every test needs.

#include "needs.h"
#include "testguard.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const std::string noSysfs = whyNoSysfs();
    if (argc == 2 && std::string_view{argv[1]} == "--needs-sysfs") {
        if (!noSysfs.empty()) {
            std::cout << noSysfs << "\n";
        }
        return noSysfs.empty() ? 0 : 1;
    }
    if (argc == 2 && std::string_view{argv[1]} == "--sweep-killed-tests") {
        return sweepKilledTests() ? 0 : 1;
    }
    // ctest takes gtest's mark of a skipped test for a skip, with the reason after it.
    if (!noSysfs.empty() && !GTEST_FLAG_GET(list_tests)) {
        std::cout << "[  SKIPPED ] every test: " << noSysfs << "\n";
        return 0;
    }
    guardEveryTest();
    return RUN_ALL_TESTS();
}
