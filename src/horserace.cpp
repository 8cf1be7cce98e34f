/*
 * Turns each word of the results file into an announced winner, kept in state for the observers.
 */
#include "horserace.h"

#include "console.h"

HorseRace::HorseRace(const std::string& fileName) : raceFile{fileName} {}

bool HorseRace::runRace()
{
    // state is set before the line is written, so getState already agrees with it.
    if (!raceFile.nextWord(state)) {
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
    return raceFile.failure();
}

bool HorseRace::isOpen() const
{
    return raceFile.isOpen();
}

int HorseRace::resultsDescriptor() const
{
    return raceFile.descriptor();
}
