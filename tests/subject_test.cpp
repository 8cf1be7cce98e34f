#include "observer.h"
#include "subject.h"

#include <gtest/gtest.h>

#include <memory>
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

class SubjectTest : public testing::Test {
protected:
    std::vector<std::string> notified() { return std::exchange(log, {}); }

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
    subject.notifyObservers();
    subject.attach(&a);
    subject.detach(&a);
    subject.notifyObservers();

    EXPECT_TRUE(notified().empty());
}

TEST_F(SubjectTest, DestroyingASubjectCallsNothingOnItsObservers)
{
    auto doomed = std::make_unique<TestSubject>();
    doomed->attach(&a);
    doomed->attach(&b);

    doomed.reset();

    EXPECT_TRUE(notified().empty());
}

}  // namespace
