#include "transcriptmodel.h"

#include <array>
#include <cstddef>

namespace {

struct Bet {
    std::string_view name;
    std::string_view horse;
};

constexpr std::array<Bet, 3> fixedBettors{{{"Zibbo", "RunsLikeACow"}, {"Kep", "Molasses"}, {"Trunx", "TurtlePower"}}};
constexpr Bet lateBettor{"Wolpa", "GreasedLightning"};

bool isSeparator(char byte)
{
    return std::string_view{" \t\n\v\f\r"}.find(byte) != std::string_view::npos;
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
        if (race >= 2 && race < 5) {
            addVerdict(transcript, lateBettor, winner);
        }
        ++race;
    }
}
