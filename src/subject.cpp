/*
 * Walks a vector of raw observer pointers in place, with a debug-only flag raised for the walk so
 * that attach and detach can assert the list is not changing under it.
 */
#include "subject.h"

#include "observer.h"

#include <cassert>

namespace {

#ifndef NDEBUG
// Marks a subject's list as being walked for as long as it lives, however the pass ends.
class PassInProgress {
public:
    explicit PassInProgress(bool& flag) : notifying{flag} { flag = true; }
    PassInProgress(const PassInProgress&) = delete;
    PassInProgress& operator=(const PassInProgress&) = delete;
    // Also runs when notify() throws, so later attach calls do not assert.
    ~PassInProgress() { notifying = false; }

private:
    bool& notifying;
};
#endif

}  // namespace

// Though pure, it needs a body, since derived destructors call it.
Subject::~Subject() = default;

void Subject::attach(Observer* observer)
{
    assert(!notifying && "an observer attached to its subject during notifyObservers");
    observers.push_back(observer);
}

void Subject::detach(Observer* observer)
{
    assert(!notifying && "an observer detached from its subject during notifyObservers");
    std::erase(observers, observer);
}

void Subject::notifyObservers()
{
#ifndef NDEBUG
    const PassInProgress pass{notifying};
#endif
    // The loop holds iterators, which a push_back or erase could invalidate.
    for (Observer* observer : observers) {
        observer->notify();
    }
}
