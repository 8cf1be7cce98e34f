#include "racedriver.h"

#include "bettor.h"
#include "console.h"
#include "horserace.h"
#include "readback.h"
#include "shellquote.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace {

// The late bettor joins before the verdicts of the third race and leaves before those of the
// sixth, so that attaching and detaching between notifications are both exercised.
constexpr std::int64_t lateBettorJoins = 2;
constexpr std::int64_t lateBettorLeaves = 5;

// Plays the races until the results run out, or the transcript can no longer be written: reading
// on then would only let a writer that keeps the results pipe open hold the program.
void playRaces(HorseRace& race)
{
    // The race outlives this function, so every bettor is destroyed, detaching itself, while
    // the race still exists.
    Bettor zibbo{&race, "Zibbo", "RunsLikeACow"};
    Bettor kep{&race, "Kep", "Molasses"};
    Bettor trunx{&race, "Trunx", "TurtlePower"};
    std::unique_ptr<Bettor> lateBettor;

    for (std::int64_t raceIndex = 0; !console::failure() && race.runRace(); ++raceIndex) {
        if (raceIndex == lateBettorJoins) {
            lateBettor = std::make_unique<Bettor>(&race, "Wolpa", "GreasedLightning");
        }
        if (raceIndex == lateBettorLeaves) {
            lateBettor.reset();
        }
        race.notifyObservers();
    }
}

// The layer a question that could not be answered concerns, as the diagnostic names it before
// the reason: "device MAJOR:MINOR: ", "the file behind loop device MAJOR:MINOR, NAME: ", or
// nothing where it names none.
std::string layerOf(const Concern& about)
{
    if (about.empty()) {
        return "";
    }
    const std::string device = std::to_string(major(about.device)) + ":" + std::to_string(minor(about.device));
    if (about.loopFile.empty()) {
        return "device " + device + ": ";
    }
    return "the file behind loop device " + device + ", " + shellQuoted(about.loopFile) + ": ";
}

int playAndReport(std::string_view fileName, const Kernel& kernel)
{
    const bool outputOpen = console::outputOpen();
    HorseRace race{std::string{fileName}};
    const ReadBack readBack =
        race.isOpen() ? wouldReadBack(kernel, race.resultsDescriptor(), STDOUT_FILENO) : ReadBack::told(false);
    if (const std::error_code unknown = readBack.whyUnknown()) {
        const std::string name = shellQuoted(fileName);
        const std::string layer = layerOf(readBack.concern());
        const std::string reason = unknown.message();
        console::writeDiagnostic(
            {"cannot tell whether results file ", name, " is also standard output: ", layer, reason});
        return 1;
    }
    if (readBack.readsBack()) {
        const std::string name = shellQuoted(fileName);
        console::writeDiagnostic({"results file ", name, " is also standard output"});
        return 1;
    }

    playRaces(race);
    if (outputOpen) {
        console::closeOutput();
    }
    int status = 0;
    if (const std::error_code reason = race.failure()) {
        const std::string name = shellQuoted(fileName);
        console::writeDiagnostic(
            {race.isOpen() ? "cannot read" : "cannot open", " results file ", name, ": ", reason.message()});
        status = 1;
    }
    if (const std::error_code reason = console::failure()) {
        console::writeDiagnostic({"cannot write transcript: ", reason.message()});
        status = 1;
    }
    return status;
}

}  // namespace

int runRaces(std::string_view fileName, const Kernel& kernel)
{
    try {
        return playAndReport(fileName, kernel);
    } catch (const std::bad_alloc&) {
        console::writeDiagnostic({"out of memory"});
        return 1;
    }
}
