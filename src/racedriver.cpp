#include "racedriver.h"

#include "bettor.h"
#include "console.h"
#include "horserace.h"
#include "shellquote.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

// The late bettor joins before the verdicts of the third race and leaves before those of the
// sixth, so that attaching and detaching between notifications are both exercised.
constexpr std::int64_t lateBettorJoins = 2;
constexpr std::int64_t lateBettorLeaves = 5;

// The system's description of an error. std::error_code::message would build a string, which
// may be just what memory no longer allows.
std::string_view reasonFor(std::error_code reason)
{
    return std::strerror(reason.value());
}

// How the races ended.
struct Ending {
    // Why the results were not read to their end.
    std::error_code readFailure{};
    // The race, counted from 1, whose winner line is out but whose verdicts could not all be
    // given for lack of memory; 0 if there is none.
    std::int64_t unfinishedRace = 0;
};

Ending playRaces(HorseRace& race)
{
    // Declared after the race so that they are destroyed before it, each detaching itself.
    Bettor zibbo{&race, "Zibbo", "RunsLikeACow"};
    Bettor kep{&race, "Kep", "Molasses"};
    Bettor trunx{&race, "Trunx", "TurtlePower"};
    std::unique_ptr<Bettor> lateBettor;

    std::int64_t raceIndex = 0;
    bool winnerAnnounced = false;
    try {
        // Once the transcript cannot be written there is no point in reading further.
        for (; !console::failure() && race.runRace(); ++raceIndex) {
            winnerAnnounced = true;
            if (raceIndex == lateBettorJoins) {
                lateBettor = std::make_unique<Bettor>(&race, "Wolpa", "GreasedLightning");
            }
            if (raceIndex == lateBettorLeaves) {
                lateBettor.reset();
            }
            race.notifyObservers();
            winnerAnnounced = false;
        }
    } catch (const std::bad_alloc&) {
        if (winnerAnnounced) {
            return {.unfinishedRace = raceIndex + 1};
        }
        // The next word did not fit.
        return {.readFailure = std::make_error_code(std::errc::not_enough_memory)};
    }
    return {.readFailure = race.failure()};
}

void reportFileFailure(std::string_view fileName, bool opened, std::error_code reason)
{
    const std::string name = shellQuoted(fileName);
    console::writeDiagnostic({opened ? "cannot read" : "cannot open", " results file ", name, ": ", reasonFor(reason)});
}

int playAndReport(std::string_view fileName)
{
    HorseRace race{std::string{fileName}};
    if (race.wouldReadBack(STDOUT_FILENO)) {
        const std::string name = shellQuoted(fileName);
        console::writeDiagnostic({"results file ", name, " is also standard output"});
        return 1;
    }

    const Ending ending = playRaces(race);
    int status = 0;
    if (ending.unfinishedRace != 0) {
        std::array<char, std::numeric_limits<std::int64_t>::digits10 + 2> number{};
        const auto digits =
            std::to_chars(number.data(), std::next(number.data(), number.size()), ending.unfinishedRace);
        console::writeDiagnostic({"cannot finish race ", std::string_view{number.data(), digits.ptr}, ": ",
                                  reasonFor(std::make_error_code(std::errc::not_enough_memory))});
        status = 1;
    } else if (ending.readFailure) {
        reportFileFailure(fileName, race.isOpen(), ending.readFailure);
        status = 1;
    }
    if (const std::error_code reason = console::failure()) {
        console::writeDiagnostic({"cannot write transcript: ", reasonFor(reason)});
        status = 1;
    }
    return status;
}

}  // namespace

int runRaces(std::string_view fileName)
{
    try {
        return playAndReport(fileName);
    } catch (const std::bad_alloc&) {
        // Not even the diagnostic could be built.
        console::writeDiagnostic({"out of memory"});
        return 1;
    }
}
