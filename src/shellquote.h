#pragma once

#include <string>
#include <string_view>

/// Shows arbitrary bytes, such as a file name, as one bash word that gives them back exactly.
///
/// Printable ASCII and well-formed UTF-8 stand between single quotes; a quote, a control
/// character, a Unicode format character or separator and any byte outside UTF-8 are escaped,
/// so that nothing in the result can steer a terminal, hide or reorder text, or break a line.
std::string shellQuoted(std::string_view bytes);
