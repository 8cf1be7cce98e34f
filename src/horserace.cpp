#include "horserace.h"

#include "console.h"

#include <cerrno>

namespace {

// The streams report only that an operation failed; the reason is in errno, as the failing
// system call left it.
std::error_code lastSystemError()
{
    return {errno != 0 ? errno : EIO, std::generic_category()};
}

}  // namespace

HorseRace::HorseRace(const std::string& fileName)
{
    raceFile.open(fileName, std::ios::in);
    if (!raceFile.is_open()) {
        error = lastSystemError();
    }
}

bool HorseRace::runRace()
{
    if (!(raceFile >> state)) {
        if (raceFile.bad() && !error) {
            error = lastSystemError();
        }
        return false;
    }
    console::writeLine("Winner: ", state);
    return true;
}

std::string HorseRace::getState() const
{
    return state;
}

std::error_code HorseRace::failure() const
{
    return error;
}

bool HorseRace::isOpen() const
{
    return raceFile.is_open();
}
