#include "qev-core/src/core/theme.h"

#include <sstream>

namespace qev_core::core {

ThemeTokens theme_tokens_extend(const ThemeTokens& base, const ThemeTokens& override_) {
  ThemeTokens out = base;
  for (int i = 0; i < 3; ++i)
    for (const auto& [k, v] : override_.parts[i]) out.parts[i][k] = v;
  return out;
}

std::optional<std::string> theme_tokens_get_var(const ThemeTokens& tokens, const std::string& name) {
  auto it = tokens.parts[2].find(name);
  if (it == tokens.parts[2].end()) return std::nullopt;
  return it->second;
}

ClassSet class_set_merge(const ClassSet& a, const ClassSet& b) {
  ClassSet out = a;
  out.rules.insert(out.rules.end(), b.rules.begin(), b.rules.end());
  out.dependency_bits = static_cast<std::uint16_t>(a.dependency_bits | b.dependency_bits);
  return out;
}

namespace {
bool same_names(const ThemeTokens& old_theme, const ThemeTokens& new_theme) {
  for (int i = 0; i < 3; ++i) {
    if (old_theme.parts[i].size() != new_theme.parts[i].size()) return false;
    for (const auto& [k, v] : old_theme.parts[i])
      if (!new_theme.parts[i].count(k)) return false;
  }
  return true;
}
}  // namespace

std::optional<std::uint16_t> ClassCache::set_theme(const SharedTokens& theme) {
  if (theme_ && theme && *theme_ == *theme) return std::nullopt;
  if (!theme_ && !theme) return std::nullopt;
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
    if (w.rfind("var-", 0) == 0) set.dependency_bits |= kDependsOnThemeValues;
    set.rules.push_back(std::move(w));
  }
  auto shared = std::make_shared<const ClassSet>(std::move(set));
  sets_.emplace(classes, shared);
  if (fresh) *fresh = true;
  return shared;
}

}  // namespace qev_core::core
