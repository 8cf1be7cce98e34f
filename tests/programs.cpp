#include "programs.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether directory holds an executable regular file of that name; an empty directory in a
// search path is the working directory.
bool isInstalledIn(std::string_view directory, std::string_view name)
{
    const std::string path = (directory.empty() ? std::string{"."} : std::string{directory}) + "/" + std::string{name};
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isInstalled(std::string_view searchPath, std::string_view name)
{
    for (;;) {
        const std::size_t colon = searchPath.find(':');
        if (isInstalledIn(searchPath.substr(0, colon), name)) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        searchPath.remove_prefix(colon + 1);
    }
}

}  // namespace

std::string whyNotInstalled(const std::vector<Program>& needed, std::string_view searchPath)
{
    std::string why;
    for (const Program& program : needed) {
        if (!isInstalled(searchPath, program.name)) {
            why += why.empty() ? "not installed: " : ", ";
            why.append(program.name).append(" (Debian's ").append(program.package).append(")");
        }
    }
    return why;
}

std::string whyNotInstalled(const std::vector<Program>& needed)
{
    // Where PATH is unset, the C library's own default stands in.
    const char* const path = std::getenv("PATH");
    return whyNotInstalled(needed, path != nullptr ? path : "/bin:/usr/bin");
}
