/*
 * Moves descriptors of /dev/null from owner to owner and asks the system, by number, which are
 * still open while an owner lives and after it is gone.
 */
#include "descriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <utility>

namespace {

bool isOpen(int descriptor)
{
    return ::fcntl(descriptor, F_GETFD) >= 0;
}

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(Descriptor, MovedLeavesOneOwnerWhichClosesIt)
{
    // Declared outside the block, so that the number can still be asked about once both owners are
    // gone.
    int number = -1;
    {
        Descriptor first{openNull()};
        number = first.get();
        const Descriptor second{std::move(first)};

        EXPECT_EQ(second.get(), number);
        EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move): what a move leaves is the point.
        EXPECT_TRUE(isOpen(number));
    }

    EXPECT_FALSE(isOpen(number));
}

TEST(Descriptor, MovedOntoAnotherClosesWhatThatOneOwned)
{
    Descriptor kept{openNull()};
    Descriptor replaced{openNull()};
    const int keptNumber = kept.get();
    // Noted before the move, after which no owner can tell this number.
    const int replacedNumber = replaced.get();

    replaced = std::move(kept);

    EXPECT_EQ(replaced.get(), keptNumber);
    EXPECT_FALSE(isOpen(replacedNumber));
    EXPECT_TRUE(isOpen(keptNumber));
}

}  // namespace
