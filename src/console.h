#pragma once

#include <string_view>
#include <system_error>

// The program's console: the transcript on standard output and diagnostics on standard error.
// Each line goes out in one write as soon as it is complete, so lines keep their order, a reader
// on a pipe sees every line at once, and a line is never split by another writer.
namespace console {

// Writes first, then second, then a newline. Once a write has failed, lines are dropped.
void writeLine(std::string_view first, std::string_view second);

// Why standard output could not be written; empty while every line has got through.
[[nodiscard]] std::error_code failure();

// Writes "race: ", the message and a newline to standard error. A diagnostic that cannot be
// written is lost: there is nowhere left to report it.
void writeDiagnostic(std::string_view message);

}  // namespace console
