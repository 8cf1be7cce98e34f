#include "freeloop.h"

#include "answerprinting.h"

#include <gtest/gtest.h>

std::string whyNotTheBottom(const std::function<std::vector<FreeLoopAnswer>()>& ask, int tries)
{
    const Answer<Beneath> bottom = Beneath{beneath::Bottom{}};
    for (int attempt = 0; attempt < tries; ++attempt) {
        bool takenMeanwhile = false;
        for (const FreeLoopAnswer& asked : ask()) {
            if (asked.answer == bottom) {
                continue;
            }
            if (!asked.attachedMeanwhile) {
                return "a loop device with nothing attached answered " + testing::PrintToString(asked.answer);
            }
            takenMeanwhile = true;
            break;
        }
        if (!takenMeanwhile) {
            return "";
        }
    }
    return "every free loop device found was attached by another before it could be asked, " + std::to_string(tries) +
           " times";
}
