#include "racedriver.h"
#include "systemkernel.h"

#include <cstddef>
#include <span>
#include <string_view>

int main(int argc, char* argv[])
{
    const std::span args{argv, static_cast<std::size_t>(argc)};
    // Further arguments are ignored. The name is not copied here, where a lack of memory could
    // not be reported.
    const std::string_view fileName = args.size() > 1 ? args[1] : "race.txt";
    return runRaces(fileName, systemKernel());
}
