#include "racedriver.h"

#include <string>

int main(int argc, char* argv[])
{
    // Further arguments are ignored.
    const std::string fileName = argc > 1 ? argv[1] : "race.txt";
    return runRaces(fileName);
}
