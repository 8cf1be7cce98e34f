/*
 * Builds the expected transcript straight from the bytes of a results file and explains how
 * another transcript departs from it. The first job splits the input into winners and appends a
 * block of lines for each; the second strips equal lines from the front of both texts until a pair
 * differs, then formats that pair. Neither keeps state between calls.
 */
#include "transcriptmodel.h"

#include "printable.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace {

struct Bet {
    std::string_view name;
    std::string_view horse;
};

constexpr std::array<Bet, 3> fixedBettors{{{"Zibbo", "RunsLikeACow"}, {"Kep", "Molasses"}, {"Trunx", "TurtlePower"}}};
constexpr Bet lateBettor{"Wolpa", "GreasedLightning"};

bool isSeparator(char byte)
{
    // The set is spelled out, so the locale has no say; a NUL byte is not in it and counts as part
    // of a name.
    return std::string_view{" \t\n\v\f\r"}.find(byte) != std::string_view::npos;
}

// How many bytes of a line a failure message shows, and how many of them come before the byte
// where the two lines depart.
constexpr std::size_t shownBytes = 80;
// Must not exceed shownBytes, or the subtraction in firstDifference could wrap below zero.
constexpr std::size_t shownBefore = 20;

// A line as a failure message shows it: from the byte at from on, without its newline, quoted,
// escaped, and cut short if long.
std::string shown(std::string_view line, std::size_t from)
{
    // Lines arrive here with their newline, so even a blank line has one byte; an empty view means
    // that this side has run out.
    if (line.empty()) {
        return "the end of the transcript";
    }
    const bool ended = line.ends_with('\n');
    if (ended) {
        line.remove_suffix(1);
    }
    // The cut comes before the escaping, so the quoted text can be longer than shownBytes. The
    // clamp matters because substr throws when its start is past the end.
    std::string text = '"' + printable(line.substr(std::min(from, line.size()), shownBytes)) + '"';
    if (line.size() > shownBytes) {
        text += " (" + std::to_string(line.size()) + " bytes in all)";
    }
    return ended ? text : text + " with no newline";
}

void addVerdict(std::string& transcript, const Bet& bet, std::string_view winner)
{
    transcript.append(bet.name).append(bet.horse == winner ? " wins!\n" : " loses.\n");
}

}  // namespace

std::string expectedTranscript(std::string_view results)
{
    std::string transcript;
    std::size_t race = 0;
    std::size_t pos = 0;
    while (true) {
        while (pos < results.size() && isSeparator(results[pos])) {
            ++pos;
        }
        // Testing after the separators are skipped means that empty input, or trailing blanks, add
        // no race.
        if (pos == results.size()) {
            return transcript;
        }
        const std::size_t start = pos;
        while (pos < results.size() && !isSeparator(results[pos])) {
            ++pos;
        }
        const std::string_view winner = results.substr(start, pos - start);
        transcript.append("Winner: ").append(winner).append("\n");
        for (const Bet& bet : fixedBettors) {
            addVerdict(transcript, bet, winner);
        }
        // race counts from 0, so the late bettor has a line in the third, fourth and fifth races
        // only.
        if (race >= 2 && race < 5) {
            addVerdict(transcript, lateBettor, winner);
        }
        ++race;
    }
}

std::string firstDifference(std::string_view actual, std::string_view expected)
{
    const auto firstLine = [](std::string_view text) {
        // The newline stays part of the line, so a last line that merely lacks it still differs.
        const std::size_t end = text.find('\n');
        return end == std::string_view::npos ? text : text.substr(0, end + 1);
    };
    // While the texts differ at least one is not empty, so equal first lines hold at least one
    // byte and each pass shortens both.
    for (std::size_t line = 1; actual != expected; ++line) {
        const std::string_view actualLine = firstLine(actual);
        const std::string_view expectedLine = firstLine(expected);
        if (actualLine != expectedLine) {
            const auto departs = static_cast<std::size_t>(
                std::mismatch(actualLine.begin(), actualLine.end(), expectedLine.begin(), expectedLine.end()).first -
                actualLine.begin());
            // A line that departs at offset 208 is shown from offset 188, which the message calls
            // byte 189; one that departs at offset 79 is shown from its start.
            const std::size_t from = departs < shownBytes ? 0 : departs - shownBefore;
            const std::string where = from == 0 ? "" : ", from byte " + std::to_string(from + 1);
            return "line " + std::to_string(line) + where + ": expected " + shown(expectedLine, from) + ", got " +
                   shown(actualLine, from);
        }
        actual.remove_prefix(actualLine.size());
        expected.remove_prefix(expectedLine.size());
    }
    return {};
}
