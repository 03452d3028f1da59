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

namespace qev_core::core {

// Three maps from variable name to value; the third holds the theme-wide variables.
struct ThemeTokens {
  std::map<std::string, std::string> parts[3];
  bool operator==(const ThemeTokens& o) const {
    return parts[0] == o.parts[0] && parts[1] == o.parts[1] && parts[2] == o.parts[2];
  }
};
using SharedTokens = std::shared_ptr<const ThemeTokens>;

// The base's maps with every override entry of the same part put over them.
ThemeTokens theme_tokens_extend(const ThemeTokens& base, const ThemeTokens& override_);
std::optional<std::string> theme_tokens_get_var(const ThemeTokens& tokens, const std::string& name);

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
  std::optional<std::uint16_t> set_theme(const SharedTokens& theme);
  // The shared set of a class string; `fresh` tells that it was parsed now.
  SharedClassSet resolve(const std::string& classes, bool* fresh = nullptr);
  std::size_t cached() const { return sets_.size(); }

 private:
  SharedTokens theme_;
  std::unordered_map<std::string, SharedClassSet> sets_;
};

}  // namespace qev_core::core
