// The console's bound on a diagnostic is the compiler's to enforce: these checks fail the build.

#include "console.h"

#include <string_view>

namespace {

template <typename... Parts>
concept diagnosable = requires(Parts... parts)
{
    console::writeDiagnostic({parts...});
};

using Part = std::string_view;

static_assert(diagnosable<Part, Part, Part, Part, Part, Part>, "a diagnostic takes six parts");
static_assert(!diagnosable<Part, Part, Part, Part, Part, Part, Part>, "a seventh part must not compile");

}  // namespace
