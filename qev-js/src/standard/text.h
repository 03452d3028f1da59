// Small text routines of the standard objects.
#pragma once

#include <string>
#include <string_view>

namespace qev_js::standard {

// The text without its ":" characters (a time-zone offset "+05:30" becomes "+0530").
std::string strip_colons(std::string_view text);

}  // namespace qev_js::standard
