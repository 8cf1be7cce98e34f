#include "subject.h"

#include "observer.h"

Subject::~Subject() = default;

void Subject::attach(Observer* observer)
{
    observers.push_back(observer);
}

void Subject::detach(Observer* observer)
{
    std::erase(observers, observer);
}

void Subject::notifyObservers()
{
    for (Observer* observer : observers) {
        observer->notify();
    }
}
