#pragma once

#include "observer.h"

#include <string>

class HorseRace;

/// A bettor follows one race and, after every race, says whether its horse won.
///
/// It attaches itself to the race on construction and detaches on destruction, so the race
/// must outlive it.
class Bettor : public Observer {
public:
    /// raceToFollow is not owned and must not be null.
    Bettor(HorseRace* raceToFollow, std::string bettorName, std::string horseBetOn);
    Bettor(const Bettor&) = delete;
    Bettor& operator=(const Bettor&) = delete;
    ~Bettor() override;

    /// Writes "<name> wins!" or "<name> loses." for the latest race.
    void notify() override;

private:
    HorseRace* race;
    std::string name;
    std::string horse;
};
