// The console's bound on a diagnostic is the compiler's to enforce: the static checks fail the
// build.

#include "console.h"

#include "outputcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Turns the question whether this many parts fit writeDiagnostic into a bool, so that a call that
// must not compile can be asserted on without breaking the build.
template <typename... Parts>
concept diagnosable = requires(Parts... parts)
{
    console::writeDiagnostic({parts...});
};

using Part = std::string_view;

static_assert(diagnosable<Part, Part, Part, Part, Part, Part>, "a diagnostic takes six parts");
static_assert(!diagnosable<Part, Part, Part, Part, Part, Part, Part>, "a seventh part must not compile");

TEST(ConsoleDiagnostic, WritesAllSixPartsInOrderOnOneLine)
{
    std::string written;
    {
        OutputCapture errors{STDERR_FILENO};
        console::writeDiagnostic({"one ", "two ", "three ", "four ", "five ", "six"});
        written = errors.take();
    }

    EXPECT_EQ(written, "race: one two three four five six\n");
}

TEST(ConsoleFailure, DropsEveryLineUntilItIsCleared)
{
    std::string written;
    std::error_code failed;
    {
        OutputCapture capture;
        ::close(STDOUT_FILENO);
        // Descriptor 1 has just been closed, so this write is the one that fails, with EBADF.
        console::writeLine("Winner: ", "Molasses");
        (void)capture.take();
        console::writeLine("Winner: ", "Thunder");
        // Read before clearFailure, which would leave no error to compare below.
        failed = console::failure();
        console::clearFailure();
        console::writeLine("Winner: ", "Molasses");
        written = capture.take();
    }

    EXPECT_EQ(failed, std::errc::bad_file_descriptor);
    EXPECT_FALSE(console::failure());
    EXPECT_EQ(written, "Winner: Molasses\n")
        << "the line after the failure was not dropped, or the one after clearing was";
}

// A test that makes the console fail leaves the next one a console that writes.
class FreshConsole : public testing::EmptyTestEventListener {
    // Runs before each test's body, so a failure kept by one test cannot make the next one's lines
    // vanish.
    void OnTestStart(const testing::TestInfo& /*test*/) override { console::clearFailure(); }
};

// The bool only gives the lambda a reason to run: initialising it registers the listener before
// main starts the tests. The listener list owns the object from then on, so nothing here deletes
// it.
const bool freshConsoles = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshConsole);
    return true;
}();

}  // namespace
