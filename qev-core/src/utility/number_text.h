// A number as scripts write it: "NaN", "Infinity", "-Infinity", "0" for either zero, else
// the shortest decimal form that reads back as the same number.
#pragma once

#include <string>

namespace qev_core::utility {

std::string shortest_number_text(double v);

}  // namespace qev_core::utility
