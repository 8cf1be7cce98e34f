/*
 * Checks which verdict lines bettors write after a race, and in what order. Each test opens a race
 * whose results file names one winner per word, constructs bettors with the race's address, then
 * calls nextVerdicts once per word. The bettors are locals of the test body, so they go before the
 * fixture's race does.
 */
#include "bettor.h"

#include "horserace.h"
#include "outputcapture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace {

static_assert(!std::is_copy_constructible_v<Bettor> && !std::is_move_constructible_v<Bettor>);

// A race over a results file of the given words, with its announcements kept out of the
// verdicts under test.
class BettorTest : public testing::Test {
protected:
    void openRace(const std::string& results) { race.emplace(dir.write("results.txt", results).string()); }

    // Runs the next race and returns the verdicts its attached bettors write.
    std::string nextVerdicts()
    {
        bool ran = false;
        (void)outputOf([&] { ran = race->runRace(); });
        // Does not stop the test, so the observers are still notified after a failure here.
        EXPECT_TRUE(ran) << "the results ran out";
        return outputOf([&] { race->notifyObservers(); });
    }

    // Declared before the race, so it is destroyed after it.
    TempDir dir;
    std::optional<HorseRace> race;
};

TEST_F(BettorTest, WinsOnlyWhenTheWinnerIsExactlyItsHorse)
{
    // After the exact name come a different case, a prefix, a longer word and all capitals.
    openRace("Molasses molasses Molasse MolassesX MOLASSES");
    const Bettor kep{&*race, "Kep", "Molasses"};

    EXPECT_EQ(nextVerdicts(), "Kep wins!\n");
    EXPECT_EQ(nextVerdicts(), "Kep loses.\n");
    EXPECT_EQ(nextVerdicts(), "Kep loses.\n");
    EXPECT_EQ(nextVerdicts(), "Kep loses.\n");
    EXPECT_EQ(nextVerdicts(), "Kep loses.\n");
}

TEST_F(BettorTest, TwoBettorsOnTheSameHorseBothWin)
{
    openRace("Molasses");
    const Bettor kep{&*race, "Kep", "Molasses"};
    const Bettor trunx{&*race, "Trunx", "Molasses"};

    EXPECT_EQ(nextVerdicts(), "Kep wins!\nTrunx wins!\n");
}

TEST_F(BettorTest, JoinsTheRaceAtTheEndOfTheListAndLeavesItWhenDestroyed)
{
    openRace("Molasses TurtlePower Thunder");
    const Bettor kep{&*race, "Kep", "Molasses"};
    auto wolpa = std::make_unique<Bettor>(&*race, "Wolpa", "Thunder");
    const Bettor trunx{&*race, "Trunx", "TurtlePower"};
    EXPECT_EQ(nextVerdicts(), "Kep wins!\nWolpa loses.\nTrunx loses.\n");

    // Wolpa stands between the other two, so this removes from the middle of the list.
    wolpa.reset();
    EXPECT_EQ(nextVerdicts(), "Kep loses.\nTrunx wins!\n");

    const Bettor zibbo{&*race, "Zibbo", "Thunder"};
    EXPECT_EQ(nextVerdicts(), "Kep loses.\nTrunx loses.\nZibbo wins!\n");
}

}  // namespace
