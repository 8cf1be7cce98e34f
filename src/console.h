#pragma once

#include <initializer_list>
#include <string_view>
#include <system_error>

// The program's console: the transcript on standard output and diagnostics on standard error.
// Each line is handed to the system whole, in one write(2) or, for a long line, one writev(2)
// of its parts, as soon as it is complete, so lines keep their order and a reader on a pipe gets
// each line the moment it is written. Only a line the system takes in part is continued in
// further calls; so a line of at most PIPE_BUF bytes written to a pipe is never split by another
// writer, and a longer one may be.
namespace console {

// Writes first, then second, then a newline; a long line is written without copying it. Once a
// write has failed, lines are dropped.
void writeLine(std::string_view first, std::string_view second);

// Why standard output could not be written; empty while every line has got through.
[[nodiscard]] std::error_code failure();

// Writes "race: ", the parts and a newline to standard error, allocating nothing, so that even
// a lack of memory can be told. A diagnostic that cannot be written is lost: there is nowhere
// left to report it. At most six parts.
void writeDiagnostic(std::initializer_list<std::string_view> parts);

}  // namespace console
