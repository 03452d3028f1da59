// Node names: each node lists indices into the tree's name table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qev_core::core {

// True when one of the node's names equals `text`; an index outside the table is fatal.
bool core_names_contain(const std::vector<std::uint32_t>& names, const std::vector<std::string>& table,
                        std::string_view text);

}  // namespace qev_core::core
