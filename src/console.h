#pragma once

#include <string_view>
#include <system_error>

// Standard output, a whole line at a time. Each line goes out in one write as soon as it is
// complete, so lines keep their order and a reader on a pipe sees every line at once.
namespace console {

// Writes first, then second, then a newline. Once a write has failed, lines are dropped.
void writeLine(std::string_view first, std::string_view second);

// Why standard output could not be written; empty while every line has got through.
[[nodiscard]] std::error_code failure();

}  // namespace console
