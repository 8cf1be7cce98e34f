#include "racedriver.h"

#include <cstddef>
#include <span>
#include <string>

int main(int argc, char* argv[])
{
    const std::span args{argv, static_cast<std::size_t>(argc)};
    // Further arguments are ignored.
    const std::string fileName = args.size() > 1 ? args[1] : "race.txt";
    return runRaces(fileName);
}
