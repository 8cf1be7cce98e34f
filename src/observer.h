#pragma once

/// Something that can be told that its subject has changed.
///
/// The notification carries no data: an observer that wants to know what changed asks its
/// concrete subject. Not copyable, and so not movable: a subject's list points at this very
/// object.
class Observer {
public:
    Observer() = default;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    /// Called once for each of its entries in a subject's list on every pass.
    ///
    /// Must not attach to or detach from that subject.
    virtual void notify() = 0;

    virtual ~Observer();
};
