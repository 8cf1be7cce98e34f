/*
 * Builds the escaped text in one pass, byte by byte, with no state kept between calls.
 */
#include "printable.h"

std::string printable(std::string_view bytes)
{
    constexpr std::string_view hexDigits = "0123456789abcdef";
    constexpr unsigned nibbleBits = 4;
    constexpr unsigned nibbleMask = 0xF;
    std::string shown;
    for (const char byte : bytes) {
        // Unsigned because a negative char would shift to an index outside hexDigits; 0xE9 splits
        // into 14 and 9, giving \xe9.
        const auto value = static_cast<unsigned char>(byte);
        if (byte == '\\' || byte == '"') {
            shown.append(1, '\\').append(1, byte);
        } else if (value >= 0x20 && value < 0x7F) {
            shown += byte;
        } else {
            shown.append("\\x").append(1, hexDigits[value >> nibbleBits]).append(1, hexDigits[value & nibbleMask]);
        }
    }
    return shown;
}
