// The row table of a list node: which node shows which row, and the rows that the list
// keeps bound while they are outside its render window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qev_core::core {

struct ListRow {
  std::optional<std::uint32_t> row;  // the row number the cell shows
  std::optional<float> sizes[2];
  std::uint32_t cell = 0xFFFFFFFF;  // slot of the node placed in the row, all ones = none
};

struct ListRecord {
  std::vector<ListRow> rows;
  std::vector<std::uint32_t> kept_rows;  // ascending, no duplicates
  bool changed = false;
};

// Stores the rows sorted and without duplicates; an equal set changes nothing.
void list_set_kept_rows(ListRecord& list, std::vector<std::uint32_t> rows);

}  // namespace qev_core::core
