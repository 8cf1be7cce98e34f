#pragma once

#include <concepts>
#include <ostream>
#include <string_view>

namespace tables {

// The first part of every row of a table of cases: gtest names a failing row by its
// description rather than by its bytes.
struct Described {
    std::string_view description;
};

template <std::derived_from<Described> Row>
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.description;
}

}  // namespace tables
