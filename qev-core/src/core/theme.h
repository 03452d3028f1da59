// Theme variables and the resolved utility classes that read them. A theme is an immutable
// shared record; class sets carry the dependency bits that decide what a theme change
// re-resolves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qev-core/src/core/theme_tokens.h"

namespace qev_core::core {

// A theme-wide variable: the strings map holds them.
std::optional<std::string> theme_tokens_get_var(const ThemeTokenSet& tokens, const std::string& name);

inline constexpr std::uint16_t kDependsOnThemeValues = 0x0100;
inline constexpr std::uint16_t kDependsOnEverything = 0xFFFF;

// The rules resolved from class strings, with the environment and theme parts they read.
struct ClassSet {
  std::vector<std::string> rules;
  std::uint16_t dependency_bits = 0;
};
using SharedClassSet = std::shared_ptr<const ClassSet>;

// The rules of `a` followed by those of `b`, with both sets of bits.
ClassSet class_set_merge(const ClassSet& a, const ClassSet& b);

// Class strings resolved against the theme given last.
class ClassCache {
 public:
  // None when the theme equals the current one; otherwise the mask of dependency bits the
  // change affects (0x0100 when only values changed, else 0xFFFF), with the affected
  // strings forgotten.
  std::optional<std::uint16_t> set_theme(const SharedThemeTokenSet& theme);
  // The shared set of a class string; `fresh` tells that it was parsed now.
  SharedClassSet resolve(const std::string& classes, bool* fresh = nullptr);
  std::size_t cached() const { return sets_.size(); }

 private:
  SharedThemeTokenSet theme_;
  std::unordered_map<std::string, SharedClassSet> sets_;
};

}  // namespace qev_core::core
