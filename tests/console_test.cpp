// The console's bound on a diagnostic is the compiler's to enforce: the static checks fail the
// build.

#include "console.h"

#include "outputcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unistd.h>

namespace {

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

}  // namespace
