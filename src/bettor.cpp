#include "bettor.h"

#include "horserace.h"

#include <iostream>
#include <utility>

Bettor::Bettor(HorseRace* raceToFollow, std::string bettorName, std::string horseBetOn)
    : race{raceToFollow}, name{std::move(bettorName)}, horse{std::move(horseBetOn)}
{
    race->attach(this);
}

void Bettor::notify()
{
    const char* verdict = race->getState() == horse ? " wins!" : " loses.";
    std::cout << name << verdict << '\n' << std::flush;
}

Bettor::~Bettor()
{
    race->detach(this);
}
