// A keyed list's new row, made under a scope of its own: a signal holding the item, a
// signal holding its position, and the elements the list's row function makes from them.
// The list disposes the row's scope when the key leaves.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"

namespace qev_core::reactive {

template <class Item, class Elements>
struct KeyedRow {
  Signal<Item> item;
  Signal<std::uint64_t> position;
  Elements elements;
};

template <class Item, class RowFn>
using KeyedRowOf = KeyedRow<Item, std::invoke_result_t<const RowFn&, Signal<Item>, Signal<std::uint64_t>>>;

// Runs under the row's scope: the item signal first, then the position signal, then the
// row function with both.
template <class Item, class RowFn>
KeyedRowOf<Item, RowFn> build_keyed_row(Item item, const std::uint64_t& position, const RowFn& row_fn) {
  Signal<Item> item_signal = create_signal<Item>(std::move(item));
  Signal<std::uint64_t> position_signal = create_signal<std::uint64_t>(position);
  return {item_signal, position_signal, row_fn(item_signal, position_signal)};
}

// The list's mount step for a key without a row: builds the row under a new scope and hands
// back the scope's handle with it. A failure disposes the scope and travels on.
template <class Item, class RowFn>
Scoped<KeyedRowOf<Item, RowFn>> mount_keyed_row(Item item, const std::uint64_t& position, const RowFn& row_fn) {
  return build_under_scope(
      [&item, &position, &row_fn] { return build_keyed_row<Item>(std::move(item), position, row_fn); });
}

}  // namespace qev_core::reactive
