/*
 * Sorts the kept rows and removes duplicates, and marks the list changed only when the result
 * differs from the stored set.
 */
#include "qev-core/src/core/list.h"

#include <algorithm>

namespace qev_core::core {

void list_set_kept_rows(ListRecord& list, std::vector<std::uint32_t> rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows == list.kept_rows) return;
  list.kept_rows = std::move(rows);
  list.changed = true;
}

}  // namespace qev_core::core
