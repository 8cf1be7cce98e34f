#pragma once

#include "resultsfile.h"
#include "subject.h"

#include <string>
#include <system_error>

/// The race is the subject: each race's winner is the next word of the results file.
///
/// runRace announces a winner but notifies nobody; the caller notifies the observers
/// afterwards, and they ask getState for the winner.
class HorseRace : public Subject {
public:
    /// Opens the results file for reading only.
    ///
    /// A file that cannot be opened yields no races, and failure() says why.
    explicit HorseRace(const std::string& fileName);

    /// Reads the next winner and writes the winner line.
    ///
    /// Returns false, writing nothing, once the results have run out or failed. Throws
    /// std::bad_alloc if the winner does not fit.
    bool runRace();

    /// A copy of the latest winner: empty before the first race, never a word cut short.
    [[nodiscard]] std::string getState() const;

    /// Why the results ended early; empty if they have not, or were read to their end.
    [[nodiscard]] std::error_code failure() const;

    /// False if the results file could not be opened at all.
    [[nodiscard]] bool isOpen() const;

    /// The results file's descriptor, for asking what it is open on; -1 if it is not open.
    ///
    /// The race keeps it, and closes it when it goes away.
    [[nodiscard]] int resultsDescriptor() const;

private:
    ResultsFile raceFile;
    std::string state;
};
