// The theme token set: colours (a light and a dark variant), numbers and strings by token
// name. The tree resolves its classes against it and scripts read it; the theme source
// resolves a set by its name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qev-core/src/css/color.h"

namespace qev_core::core {

struct ColorPair {
  css::HslaColor light{}, dark{};
};

struct ThemeTokenSet {
  std::unordered_map<std::string, ColorPair> colors;
  std::unordered_map<std::string, float> numbers;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> strings;
};
using SharedThemeTokenSet = std::shared_ptr<const ThemeTokenSet>;

// Same keys and equal values: colours and numbers as floats (NaN never equals), strings by
// content.
bool theme_token_sets_equal(const ThemeTokenSet& a, const ThemeTokenSet& b);
inline bool operator==(const ThemeTokenSet& a, const ThemeTokenSet& b) { return theme_token_sets_equal(a, b); }

// The base's maps with every entry of `over` put over the entry of the same name.
ThemeTokenSet theme_tokens_extend(const ThemeTokenSet& base, const ThemeTokenSet& over);

struct ThemeToken {
  enum Kind { NotFound = -1, Color = 0, Number = 1, String = 2 } kind = NotFound;
  const ColorPair* color = nullptr;
  float number = 0;
  const std::string* text = nullptr;
};
// Colours first, then numbers, then strings.
ThemeToken theme_token_lookup(const ThemeTokenSet& set, std::string_view name);

// The host's theme callback and an optional base set the callback's result goes over.
struct ThemeSource {
  std::function<std::optional<ThemeTokenSet>(const std::string& name)> callback;
  std::optional<ThemeTokenSet> base;
};
// None without a callback or when it knows no such theme.
std::optional<ThemeTokenSet> theme_source_resolve(const ThemeSource& source, const std::string& name);

}  // namespace qev_core::core
