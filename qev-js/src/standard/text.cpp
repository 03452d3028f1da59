/*
 * Copies a text with every colon removed, keeping the other characters in order.
 */
#include "qev-js/src/standard/text.h"

namespace qev_js::standard {

std::string strip_colons(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ':') out.push_back(c);
  return out;
}

}  // namespace qev_js::standard
