// The check that skips a test whose outside programs are missing, held to finding each one.

#include "childprocess.h"
#include "programs.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
    if (const std::string why = dir.whyNoPrograms(); !why.empty()) {
        GTEST_SKIP() << why;
    }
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

// An empty entry of a search path is the working directory, as a shell takes it.
TEST(ProgramLookupOfTheWorkingDirectory, TakesAnEmptyEntryForIt)
{
    const TempDir dir;
    if (const std::string why = dir.whyNoPrograms(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::filesystem::permissions(dir.write("present", "#!/bin/sh\n"), std::filesystem::perms::owner_all);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());

    const std::string found = whyNotInstalled({present}, "/nonexistent::/nonexistent");
    const std::string missing = whyNotInstalled({present}, "/nonexistent");

    std::filesystem::current_path(before);
    EXPECT_EQ(found, "");
    EXPECT_EQ(missing, "not installed: present (Debian's presence)");
}

// Where PATH is unset, the C library's own default stands in, which holds a shell.
TEST(ProgramLookupWithoutPath, LooksWhereTheCLibraryLooks)
{
    const char* const given = std::getenv("PATH");
    const std::string path = given != nullptr ? given : "";
    ::unsetenv("PATH");

    const std::string why = whyNotInstalled({Program{"sh", "dash"}});

    if (given != nullptr) {
        ::setenv("PATH", path.c_str(), 1);
    }
    EXPECT_EQ(why, "");
}

// Every program a test runs is named as its package installs it: where the package is installed,
// so is the program, and the package that installed it is the one the table names. A misnamed
// program would otherwise be missing everywhere, and every row that runs it skip.
TEST(ProgramTable, NamesEachProgramAsThePackageItNamesInstallsIt)
{
    if (const std::string why = whyNotInstalled({Program{"dpkg-query", "dpkg"}}); !why.empty()) {
        GTEST_SKIP() << why << ", which tells what each package installs";
    }
    std::size_t installed = 0;
    for (const Program& program : programs::all) {
        const std::string name{program.name};
        const std::string package{program.package};
        if (whyNotInstalled({program}).empty()) {
            const Outcome owner = runProgram(
                "/bin/sh",
                {.args = {"-c", R"(dpkg-query -S "/bin/$0" "/sbin/$0" "/usr/bin/$0" "/usr/sbin/$0" 2>/dev/null)",
                          name}});
            EXPECT_NE(owner.out.find(package + ": "), std::string::npos) << name << " is installed by " << owner.out;
        }
        // Whatever PATH finds, as where a package's programs are hidden from it.
        const Outcome listed = runProgram(
            "/bin/sh", {.args = {"-c", R"(dpkg-query -L "$1" 2>/dev/null | grep -qE "/s?bin/$0\$")", name, package}});
        if (listed.exitStatus == 0) {
            ++installed;
            continue;
        }
        const Outcome status =
            runProgram("/bin/sh", {.args = {"-c", R"(dpkg-query -W -f '${Status}' "$0" 2>/dev/null)", package}});
        EXPECT_NE(status.out, "install ok installed") << package << " is installed, without " << name;
    }
    EXPECT_GT(installed, 0U) << "none of the packages of the programs the tests run is installed";
}

}  // namespace
