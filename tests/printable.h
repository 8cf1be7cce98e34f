#pragma once

#include <string>
#include <string_view>

// The bytes as a failure message may show them on any terminal: printable ASCII as it is, a
// backslash and a double quote after a backslash, and every other byte as \xHH.
std::string printable(std::string_view bytes);
