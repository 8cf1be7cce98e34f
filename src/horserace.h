#pragma once

#include "resultsfile.h"
#include "subject.h"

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
    // the results have run out or can no longer be read. Throws std::bad_alloc if the next
    // winner does not fit in memory.
    bool runRace();

    // A copy of the winner of the latest race: empty before the first, and never a word that
    // a read failure cut short.
    [[nodiscard]] std::string getState() const;

    // Why the results ended early: empty while the file has not failed, including when it
    // was read to its end.
    [[nodiscard]] std::error_code failure() const;

    // False if the results file could not be opened at all.
    [[nodiscard]] bool isOpen() const;

    // True if a transcript written to descriptor would be read back as results.
    [[nodiscard]] bool wouldReadBack(int descriptor) const;

private:
    ResultsFile raceFile;
    std::string state;
};
