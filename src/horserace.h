#pragma once

#include "subject.h"

#include <fstream>
#include <string>
#include <system_error>

// The race is the subject: each race's winner is the next whitespace-separated word of the
// results file. runRace announces a winner but notifies nobody; the caller notifies the
// observers afterwards, and they ask getState for the winner.
class HorseRace : public Subject {
public:
    // Opens the results file for reading; it is never created or written. A file that cannot
    // be opened yields no races, and failure() says why.
    explicit HorseRace(const std::string& fileName);

    // Reads the next winner and writes the winner line. Returns false, writing nothing, once
    // the results have run out or can no longer be read.
    bool runRace();

    // The winner of the latest race; empty before the first.
    [[nodiscard]] std::string getState() const;

    // Why the results ended early: empty while the file has not failed, including when it
    // was read to its end.
    [[nodiscard]] std::error_code failure() const;

    // False if the results file could not be opened at all.
    [[nodiscard]] bool isOpen() const;

private:
    std::ifstream raceFile;
    std::string state;
    std::error_code error;
};
