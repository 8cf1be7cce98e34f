#pragma once

#include <string>
#include <string_view>

// Shows arbitrary bytes, such as a file name, as one bash word that gives back exactly those
// bytes. Printable ASCII and well-formed UTF-8 stand between single quotes; a single quote, a
// control byte, a C1 control, a Unicode format character or line or paragraph separator, and
// any byte outside well-formed UTF-8 are escaped outside them, so that nothing in the result
// can steer a terminal, reorder or hide the text around it, or break a line.
std::string shellQuoted(std::string_view bytes);
