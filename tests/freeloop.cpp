/*
 * Puts a question to free loop devices again and again, as long as a bad answer can be laid to
 * another user who took the device, and words the first failure that cannot.
 */
#include "freeloop.h"

#include "answerprinting.h"

#include <gtest/gtest.h>

#include <variant>

std::string whyNotTheBottom(const std::function<std::vector<FreeLoopAnswer>()>& ask, int tries)
{
    for (int attempt = 0; attempt < tries; ++attempt) {
        bool takenMeanwhile = false;
        for (const FreeLoopAnswer& asked : ask()) {
            if (const Beneath* told = asked.answer.value();
                told != nullptr && std::holds_alternative<beneath::Bottom>(*told)) {
                continue;
            }
            if (!asked.attachedMeanwhile) {
                return "a loop device with nothing attached answered " + testing::PrintToString(asked.answer);
            }
            takenMeanwhile = true;
            break;
        }
        // A try that gave no answers passes too, so ask must report for itself that it found no
        // device.
        if (!takenMeanwhile) {
            return "";
        }
    }
    return "every free loop device found was attached by another before it could be asked, " + std::to_string(tries) +
           " times";
}
