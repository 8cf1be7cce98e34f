#pragma once

#include <vector>

class Observer;

/// Keeps an ordered list of observers and tells each of them, in attach order, when asked.
///
/// The list does not own them: an observer must detach itself before it is destroyed. Not
/// copyable, and so not movable: a copy would hold pointers that no observer ever detaches.
class Subject {
public:
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    /// Pure, so that only derived subjects exist.
    ///
    /// Releases the list and calls nothing on the observers still in it.
    virtual ~Subject() = 0;

    /// Appends the observer at the end of the list, even if it is already there.
    void attach(Observer* observer);

    /// Removes every entry for this observer and keeps the others in order.
    ///
    /// An observer that is not attached changes nothing.
    void detach(Observer* observer);

    /// Calls notify() on every entry, first to last.
    ///
    /// No observer may attach or detach during the pass: a debug build stops at the first that
    /// does.
    void notifyObservers();

protected:
    Subject() = default;

private:
    std::vector<Observer*> observers;
#ifndef NDEBUG
    bool notifying = false;
#endif
};
