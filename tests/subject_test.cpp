/*
 * Pins down how a subject keeps and notifies its list of observers: order, repeated entries,
 * detaching, and what happens when an observer throws or changes the list in the middle of a pass.
 * The recording observers of the fixture append their labels to one shared log, and a test
 * compares that log with the sequence it expects. Observers with other behaviour are made inside
 * the tests that need them.
 */
#include "observer.h"
#include "subject.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Observers and subjects are referred to by address from the lists, so neither may be copied
// or moved; a subject exists only as a derived class.
static_assert(std::is_abstract_v<Subject>);
static_assert(!std::is_copy_constructible_v<Subject> && !std::is_copy_assignable_v<Subject>);
static_assert(!std::is_move_constructible_v<Subject> && !std::is_move_assignable_v<Subject>);
static_assert(!std::is_copy_constructible_v<Observer> && !std::is_copy_assignable_v<Observer>);
static_assert(!std::is_move_constructible_v<Observer> && !std::is_move_assignable_v<Observer>);
static_assert(std::has_virtual_destructor_v<Observer> && std::has_virtual_destructor_v<Subject>);

class TestSubject : public Subject {};

// Writes its label into a shared log on every notification.
class RecordingObserver : public Observer {
public:
    RecordingObserver(std::string name, std::vector<std::string>& sharedLog) : label{std::move(name)}, log{sharedLog} {}
    void notify() override { log.push_back(label); }

private:
    std::string label;
    std::vector<std::string>& log;
};

// Runs out of memory while it is notified, as a bettor copying a huge winner may.
class ThrowingObserver : public Observer {
public:
    void notify() override { throw std::bad_alloc{}; }
};

class SubjectTest : public testing::Test {
protected:
    // Hands over the log and leaves it empty, so a second call in the same test sees just the
    // notifications made since the first.
    std::vector<std::string> notified() { return std::exchange(log, {}); }

    // Declared before the observers, which keep a reference to it. The subject comes last and so
    // is destroyed first, while the observers it lists still exist.
    std::vector<std::string> log;
    RecordingObserver a{"A", log};
    RecordingObserver b{"B", log};
    RecordingObserver c{"C", log};
    RecordingObserver d{"D", log};
    TestSubject subject;
};

using Log = std::vector<std::string>;

TEST_F(SubjectTest, NotifiesObserversInAttachOrderOnEveryPass)
{
    subject.attach(&a);
    subject.attach(&b);
    subject.attach(&c);

    subject.notifyObservers();
    subject.notifyObservers();

    EXPECT_EQ(notified(), (Log{"A", "B", "C", "A", "B", "C"}));
}

TEST_F(SubjectTest, NotifiesAnObserverAttachedTwiceAtEachOfItsPlaces)
{
    subject.attach(&a);
    subject.attach(&b);
    subject.attach(&a);

    subject.notifyObservers();

    EXPECT_EQ(notified(), (Log{"A", "B", "A"}));
}

TEST_F(SubjectTest, OneDetachRemovesEveryEntryOfAnObserver)
{
    subject.attach(&a);
    subject.attach(&b);
    subject.attach(&a);
    subject.attach(&a);

    subject.detach(&a);
    subject.notifyObservers();

    EXPECT_EQ(notified(), (Log{"B"}));
}

TEST_F(SubjectTest, DetachKeepsTheOthersInOrderAndLaterAttachesGoLast)
{
    subject.attach(&a);
    subject.attach(&b);
    subject.attach(&c);

    subject.detach(&b);
    subject.notifyObservers();
    EXPECT_EQ(notified(), (Log{"A", "C"}));

    subject.attach(&d);
    subject.notifyObservers();
    // The log was emptied by the check above, so this is the second pass alone: D follows C and
    // does not take the place B left.
    EXPECT_EQ(notified(), (Log{"A", "C", "D"}));
}

TEST_F(SubjectTest, DetachingAnObserverThatIsNotAttachedChangesNothing)
{
    subject.attach(&a);
    subject.attach(&b);

    subject.detach(&c);
    subject.notifyObservers();

    EXPECT_EQ(notified(), (Log{"A", "B"}));
}

TEST_F(SubjectTest, NotifiesNobodyOnceEveryObserverHasDetached)
{
    // A pass over a list that was never filled, before the one over a list emptied again by
    // detach.
    subject.notifyObservers();
    subject.attach(&a);
    subject.detach(&a);
    subject.notifyObservers();

    EXPECT_TRUE(notified().empty());
}

// Changes its subject's list from inside a notification, as no observer may.
class MeddlingObserver : public Observer {
public:
    // With attaches true a notification attaches this observer once more; with false it detaches
    // it.
    MeddlingObserver(Subject& watched, bool attaches) : subject{watched}, attachesItself{attaches} {}
    void notify() override
    {
        if (attachesItself) {
            subject.attach(this);
        } else {
            subject.detach(this);
        }
    }

private:
    Subject& subject;
    bool attachesItself;
};

#ifdef NDEBUG
// The check costs a release build nothing: a subject is its list and the pointer to its
// virtual functions.
static_assert(sizeof(TestSubject) == sizeof(std::vector<Observer*>) + sizeof(void*));
#endif

TEST_F(SubjectTest, StopsADebugBuildAtAnObserverThatAttachesOrDetachesDuringAPass)
{
#ifdef NDEBUG
    // GTEST_SKIP returns from the test, so the death checks below do not run in a release build.
    GTEST_SKIP() << "a release build does not check";
#endif
    MeddlingObserver attacher{subject, true};
    MeddlingObserver detacher{subject, false};
    subject.attach(&a);

    subject.attach(&attacher);
    // EXPECT_DEATH runs its statement in a child process, so the pass that dies there leaves this
    // process's subject as it was.
    EXPECT_DEATH(subject.notifyObservers(), "attached to its subject during notifyObservers");
    // The attacher is still listed here and has to go first: notified ahead of the detacher, it
    // would end the next pass with the wrong message.
    subject.detach(&attacher);

    subject.attach(&detacher);
    EXPECT_DEATH(subject.notifyObservers(), "detached from its subject during notifyObservers");
}

TEST_F(SubjectTest, LetsObserversAttachAndDetachAgainOnceAPassHasEndedInAnException)
{
    ThrowingObserver thrower;
    subject.attach(&thrower);
    EXPECT_THROW(subject.notifyObservers(), std::bad_alloc);

    // The exception left the pass before its end. In a debug build this detach would stop the
    // process if the subject still took itself to be inside a pass.
    subject.detach(&thrower);
    subject.attach(&a);
    subject.notifyObservers();

    EXPECT_EQ(notified(), (Log{"A"}));
}

TEST_F(SubjectTest, DestroyingASubjectCallsNothingOnItsObservers)
{
    auto doomed = std::make_unique<TestSubject>();
    doomed->attach(&a);
    doomed->attach(&b);

    // The observers outlive the subject here, so a call made on them by its destructor would show
    // in the log.
    doomed.reset();

    EXPECT_TRUE(notified().empty());
}

}  // namespace
