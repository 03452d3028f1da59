// The record that the native element prop decoder reads and fills for one prop: the
// warnings it leaves and the mask of the kind-specific props that the element kind takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qev_core::utility {

struct NativePropContext {
  std::vector<std::string> warnings;
  std::uint32_t accepted_props = 0;  // 0: every prop is taken
};

inline constexpr std::uint8_t kNativeElementKinds = 22;

// Kinds outside 0..21 take every prop (mask 0).
NativePropContext native_prop_context_for_kind(std::uint8_t kind);

}  // namespace qev_core::utility
