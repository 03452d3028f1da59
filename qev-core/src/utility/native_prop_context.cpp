/*
 * Builds the prop context for a native element kind: the warnings list starts empty and the
 * accepted-prop mask is looked up by kind in a compile-time table.
 */
#include "qev-core/src/utility/native_prop_context.h"

namespace qev_core::utility {

namespace {

// Sets bit b for each listed b; each listed b must be 0 to 31. For example, bits({0, 3, 4}) = 1 +
// 8 + 16 = 25.
constexpr std::uint32_t bits(std::initializer_list<int> set) {
  std::uint32_t m = 0;
  for (int b : set) m |= 1u << b;
  return m;
}

// Indexed by kind from 0 to 21, and every entry includes bit 0. Kind 3, for instance, gets 25.
constexpr std::uint32_t kMasks[kNativeElementKinds] = {
    bits({0, 13}),         bits({0, 1}),          bits({0, 2}),          bits({0, 3, 4}),
    bits({0, 3, 5}),       bits({0}),             bits({0, 6}),          bits({0}),
    bits({0, 7}),          bits({0, 8}),          bits({0}),             bits({0, 11}),
    bits({0}),             bits({0, 9}),          bits({0, 10}),         bits({0}),
    bits({0}),             bits({0, 13, 14}),     bits({0, 13, 14, 15}), bits({0, 13, 14, 16}),
    bits({0, 14, 15}),     bits({0, 14, 16}),
};

}  // namespace

NativePropContext native_prop_context_for_kind(std::uint8_t kind) {
  // A kind of 22 or more gets 0 rather than reading past the table, and 0 means every prop is
  // taken.
  return NativePropContext{{}, kind < kNativeElementKinds ? kMasks[kind] : 0};
}

}  // namespace qev_core::utility
