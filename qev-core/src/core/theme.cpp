/*
 * Reads theme variables and keeps `ClassCache`, which holds class strings parsed into shared
 * `ClassSet`s keyed by the whole string. `set_theme` compares the new theme with the last one,
 * evicts the cached sets the change affects and returns the mask. Callers use that mask to pick
 * which nodes and components re-resolve. Each `var-` class marks its set as depending on theme
 * values.
 */
#include "qev-core/src/core/theme.h"

#include <sstream>

namespace qev_core::core {

std::optional<std::string> theme_tokens_get_var(const ThemeTokenSet& tokens, const std::string& name) {
  auto it = tokens.strings.find(name);
  // A name mapped to a null string counts as absent.
  if (it == tokens.strings.end() || !it->second) return std::nullopt;
  return *it->second;
}

ClassSet class_set_merge(const ClassSet& a, const ClassSet& b) {
  ClassSet out = a;
  out.rules.insert(out.rules.end(), b.rules.begin(), b.rules.end());
  // The bits are a union, so 0x0100 merged with 0 gives 0x0100 and no dependency is lost.
  out.dependency_bits = static_cast<std::uint16_t>(a.dependency_bits | b.dependency_bits);
  return out;
}

namespace {
template <class Map>
bool same_keys(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& entry : a)
    if (!b.count(entry.first)) return false;
  return true;
}

bool same_names(const ThemeTokenSet& old_theme, const ThemeTokenSet& new_theme) {
  return same_keys(old_theme.colors, new_theme.colors) && same_keys(old_theme.numbers, new_theme.numbers) &&
         same_keys(old_theme.strings, new_theme.strings);
}
}  // namespace

std::optional<std::uint16_t> ClassCache::set_theme(const SharedThemeTokenSet& theme) {
  // A new theme equal in content to the current one changes nothing, and `theme_` keeps its old
  // pointer.
  if (theme_ && theme && *theme_ == *theme) return std::nullopt;
  if (!theme_ && !theme) return std::nullopt;
  // For example, an old and a new theme that both have colours {a} and differ only in a's value
  // give 0x0100. An added key, or a null on either side, gives 0xFFFF, which evicts every cached
  // set.
  std::uint16_t mask = (theme_ && theme && same_names(*theme_, *theme)) ? kDependsOnThemeValues
                                                                        : kDependsOnEverything;
  theme_ = theme;
  std::erase_if(sets_, [&](const auto& e) {
    return mask == kDependsOnEverything || (e.second->dependency_bits & mask) != 0;
  });
  return mask;
}

SharedClassSet ClassCache::resolve(const std::string& classes, bool* fresh) {
  if (auto it = sets_.find(classes); it != sets_.end()) {
    if (fresh) *fresh = false;
    return it->second;
  }
  // The utility-class resolver fills in the rules; until then each class is one rule and a
  // class naming a theme variable ("var-…") reads the theme's values.
  ClassSet set;
  std::istringstream words(classes);
  for (std::string w; words >> w;) {
    // `rfind` from position 0 only tests the prefix, so "var-x" matches and "x-var-y" does not.
    if (w.rfind("var-", 0) == 0) set.dependency_bits |= kDependsOnThemeValues;
    set.rules.push_back(std::move(w));
  }
  auto shared = std::make_shared<const ClassSet>(std::move(set));
  // Sets are stored whether or not they read the theme, and only `set_theme` evicts them.
  sets_.emplace(classes, shared);
  if (fresh) *fresh = true;
  return shared;
}

}  // namespace qev_core::core
