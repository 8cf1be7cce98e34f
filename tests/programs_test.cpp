// The check that skips a test whose outside programs are missing, held to finding each one.

#include "programs.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr Program present{"present", "presence"};
constexpr Program elsewhere{"elsewhere", "second-package"};
constexpr Program notExecutable{"plain", "plain-package"};
constexpr Program aDirectory{"folder", "folder-package"};
constexpr Program absent{"absent", "absence"};

struct LookupCase : tables::Described {
    std::vector<Program> needed;
    // Where they are looked for, with ONE and TWO the two directories of the fixture.
    std::string searchPath;
    std::string why;
};

class ProgramLookup : public testing::TestWithParam<LookupCase> {};

// ONE holds present, an executable, and plain, a file that is not, and folder, a directory;
// TWO holds elsewhere, an executable.
TEST_P(ProgramLookup, NamesEveryMissingProgramWithItsPackage)
{
    const LookupCase& c = GetParam();
    const TempDir dir;
    std::filesystem::create_directories(dir.path() / "one" / "folder");
    std::filesystem::create_directory(dir.path() / "two");
    using std::filesystem::perms;
    std::filesystem::permissions(dir.write("one/present", "#!/bin/sh\n"), perms::owner_all);
    std::filesystem::permissions(dir.write("one/plain", "#!/bin/sh\n"), perms::owner_read | perms::owner_write);
    std::filesystem::permissions(dir.write("two/elsewhere", "#!/bin/sh\n"), perms::owner_all);
    std::string searchPath = c.searchPath;
    for (const auto& [name, directory] : {std::pair{"ONE", "one"}, std::pair{"TWO", "two"}}) {
        for (std::size_t at; (at = searchPath.find(name)) != std::string::npos;) {
            searchPath.replace(at, 3, (dir.path() / directory).string());
        }
    }

    EXPECT_EQ(whyNotInstalled(c.needed, searchPath), c.why);
}

INSTANTIATE_TEST_SUITE_P(
    InADirectoryOfTheTests, ProgramLookup,
    testing::Values(
        LookupCase{{"one program, found"}, {present}, "ONE", ""}, LookupCase{{"nothing needed"}, {}, "ONE", ""},
        LookupCase{{"one program, missing"}, {absent}, "ONE", "not installed: absent (Debian's absence)"},
        // A shell's `command -v A B` succeeds where any one of them is found.
        LookupCase{{"one found and one missing"}, {present, absent}, "ONE", "not installed: absent (Debian's absence)"},
        LookupCase{{"one missing and one found"}, {absent, present}, "ONE", "not installed: absent (Debian's absence)"},
        LookupCase{{"two missing"},
                   {absent, elsewhere},
                   "ONE",
                   "not installed: absent (Debian's absence), elsewhere (Debian's second-package)"},
        LookupCase{{"each found in its own directory"}, {present, elsewhere}, "ONE:TWO", ""},
        LookupCase{{"found in a later directory after a missing one"}, {elsewhere}, "/nonexistent:TWO", ""},
        LookupCase{
            {"a file that is not executable"}, {notExecutable}, "ONE", "not installed: plain (Debian's plain-package)"},
        LookupCase{{"a directory of the name"}, {aDirectory}, "ONE", "not installed: folder (Debian's folder-package)"},
        LookupCase{{"an empty search path"}, {present}, "", "not installed: present (Debian's presence)"}));

}  // namespace
