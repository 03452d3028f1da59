/*
 * Compares a node's names with `text` in listed order and stops at the first match, so indices
 * after a match are never checked. Each index is checked against the table before it is read, and
 * one out of range goes to winlayer::fatal with the index and the table size.
 */
#include "qev-core/src/core/names.h"

#include <fmt/format.h>

#include "winlayer/src/fatal.h"

namespace qev_core::core {

bool core_names_contain(const std::vector<std::uint32_t>& names, const std::vector<std::string>& table,
                        std::string_view text) {
  for (std::uint32_t i : names) {
    if (i >= table.size())
      winlayer::fatal(fmt::format("index out of range: the index is {} but the name table holds {} names", i,
                                  table.size()));
    if (table[i] == text) return true;
  }
  return false;
}

}  // namespace qev_core::core
