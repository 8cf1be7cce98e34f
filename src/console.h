#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <system_error>

/// The program's console: the transcript on standard output, diagnostics on standard error.
///
/// Each line is handed to the system as soon as it is complete, in one call where the system
/// takes it whole. A write taken in part is continued, one interrupted is tried again, and one
/// finding a non-blocking pipe, socket or terminal full is tried again once it has room; told to
/// try again by anything else, the write has failed.
namespace console {

/// Writes first, then second, then a newline. Once a write has failed, drops every line.
void writeLine(std::string_view first, std::string_view second);

/// Why standard output could not be written; empty while every line has got through.
[[nodiscard]] std::error_code failure();

/// Forgets a failure, as a new transcript begins: for a process that plays more than one run,
/// as the tests do.
void clearFailure();

/// Whether standard output is open: ask before opening anything.
///
/// A file opened while it is closed takes its descriptor.
[[nodiscard]] bool outputOpen();

/// Closes standard output once the transcript is done, counting an error there as a failed write.
///
/// Some file systems report an error only on closing. Only for an output that outputOpen()
/// found open, or another file would be closed in its place.
void closeOutput();

/// A diagnostic takes at most six parts: a call with more does not compile.
///
/// Those left out are empty.
inline constexpr std::size_t mostDiagnosticParts = 6;
using DiagnosticParts = std::array<std::string_view, mostDiagnosticParts>;

/// Writes "race: ", the parts and a newline to standard error.
///
/// It allocates nothing, so that even a lack of memory can be told. A diagnostic that cannot
/// be written is lost.
void writeDiagnostic(const DiagnosticParts& parts);

}  // namespace console
