/*
 * Compares, layers and looks up theme token sets. It also resolves a named set through the host
 * callback, laid over the source's optional base. The extend and resolve functions return new sets
 * and leave their inputs unchanged.
 */
#include "qev-core/src/core/theme_tokens.h"

namespace qev_core::core {

namespace {

template <class Map, class Eq>
bool maps_equal(const Map& a, const Map& b, Eq eq) {
  // The sizes must match, and every key of `a` must be found in `b` with an equal value. Together
  // these prove the two maps hold the same keys.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || !eq(value, it->second)) return false;
  }
  return true;
}

template <class Map>
void put_over(Map& base, const Map& over) {
  // `insert_or_assign` lets the entry from `over` win, while keys found only in `base` stay.
  for (const auto& [key, value] : over) base.insert_or_assign(key, value);
}

}  // namespace

bool theme_token_sets_equal(const ThemeTokenSet& a, const ThemeTokenSet& b) {
  return maps_equal(a.colors, b.colors,
                    [](const ColorPair& x, const ColorPair& y) {
                      // Both the light and the dark variant must compare equal under the colour
                      // module's own equality.
                      return css::rgba_color_equals(x.light, y.light) && css::rgba_color_equals(x.dark, y.dark);
                    }) &&
         maps_equal(a.numbers, b.numbers, [](float x, float y) { return x == y; }) &&
         maps_equal(a.strings, b.strings, [](const auto& x, const auto& y) {
           // Two strings match when they share a pointer or have equal text. A null never equals a
           // non-null string.
           return x == y || (x && y && *x == *y);
         });
}

ThemeTokenSet theme_tokens_extend(const ThemeTokenSet& base, const ThemeTokenSet& over) {
  ThemeTokenSet out = base;
  put_over(out.colors, over.colors);
  put_over(out.numbers, over.numbers);
  put_over(out.strings, over.strings);
  return out;
}

ThemeToken theme_token_lookup(const ThemeTokenSet& set, std::string_view name) {
  std::string key(name);
  ThemeToken t;
  if (auto it = set.colors.find(key); it != set.colors.end()) {
    t.kind = ThemeToken::Color;
    // The pointer points into the set's own map, so it stays valid only while that set lives and
    // its colour map is not rehashed.
    t.color = &it->second;
  } else if (auto n = set.numbers.find(key); n != set.numbers.end()) {
    t.kind = ThemeToken::Number;
    t.number = n->second;
  } else if (auto s = set.strings.find(key); s != set.strings.end() && s->second) {
    t.kind = ThemeToken::String;
    t.text = s->second.get();
  }
  return t;
}

std::optional<ThemeTokenSet> theme_source_resolve(const ThemeSource& source, const std::string& name) {
  if (!source.callback) return std::nullopt;
  auto found = source.callback(name);
  // Without a base the callback's result is returned unchanged. With a base {a:1, b:2} and a found
  // set {b:3}, the result is {a:1, b:3}.
  if (!found || !source.base) return found;
  return theme_tokens_extend(*source.base, *found);
}

}  // namespace qev_core::core
