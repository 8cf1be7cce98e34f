/*
 * At each notification, asks the race for its latest winner and compares it whole, case included,
 * with the horse bet on.
 */
#include "bettor.h"

#include "console.h"
#include "horserace.h"

#include <utility>

Bettor::Bettor(HorseRace* raceToFollow, std::string bettorName, std::string horseBetOn)
    : race{raceToFollow}, name{std::move(bettorName)}, horse{std::move(horseBetOn)}
{
    race->attach(this);
}

void Bettor::notify()
{
    const bool won = race->getState() == horse;
    console::writeLine(name, won ? " wins!" : " loses.");
}

Bettor::~Bettor()
{
    race->detach(this);
}
