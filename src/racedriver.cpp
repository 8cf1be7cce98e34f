#include "racedriver.h"

#include "bettor.h"
#include "console.h"
#include "horserace.h"
#include "shellquote.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <system_error>

namespace {

// The late bettor joins before the verdicts of the third race and leaves before those of the
// sixth, so that attaching and detaching between notifications are both exercised.
constexpr std::int64_t lateBettorJoins = 2;
constexpr std::int64_t lateBettorLeaves = 5;

}  // namespace

int runRaces(const std::string& fileName)
{
    HorseRace race{fileName};
    // Declared after the race so that they are destroyed before it, each detaching itself.
    Bettor zibbo{&race, "Zibbo", "RunsLikeACow"};
    Bettor kep{&race, "Kep", "Molasses"};
    Bettor trunx{&race, "Trunx", "TurtlePower"};
    std::unique_ptr<Bettor> lateBettor;

    // A word too long for memory ends the races as a read error would, whether the stream or
    // a copy of the winner runs out.
    std::error_code readFailure;
    try {
        // Once the transcript cannot be written there is no point in reading further.
        for (std::int64_t raceIndex = 0; !console::failure() && race.runRace(); ++raceIndex) {
            if (raceIndex == lateBettorJoins) {
                lateBettor = std::make_unique<Bettor>(&race, "Wolpa", "GreasedLightning");
            }
            if (raceIndex == lateBettorLeaves) {
                lateBettor.reset();
            }
            race.notifyObservers();
        }
        readFailure = race.failure();
    } catch (const std::bad_alloc&) {
        readFailure = std::make_error_code(std::errc::not_enough_memory);
    }

    int status = 0;
    if (readFailure) {
        console::writeDiagnostic(std::string{"cannot "} + (race.isOpen() ? "read" : "open") + " results file " +
                                 shellQuoted(fileName) + ": " + readFailure.message());
        status = 1;
    }
    if (const std::error_code reason = console::failure()) {
        console::writeDiagnostic("cannot write transcript: " + reason.message());
        status = 1;
    }
    return status;
}
