/*
 * Turns script-supplied values into the tab bar's typed props. Each function passes the prop, the
 * value and the prop's name to element::prop_from_value, together with the element type it expects
 * and a factory for that type's default: false, zero, or an empty item list. The Result from that
 * call is returned unchanged.
 */
#include "qev-core/src/mobile/tab_bar.h"

namespace qev_core::mobile {

winlayer::Result<bool, std::string> prop_from_value_bool(element::Prop& p, std::optional<element::Value> value,
                                                         std::string_view name) {
  return element::prop_from_value<bool>(p, std::move(value), name, [] { return false; });
}

winlayer::Result<bool, std::string> prop_from_value_u32(element::Prop& p, std::optional<element::Value> value,
                                                        std::string_view name) {
  return element::prop_from_value<std::uint32_t>(p, std::move(value), name, [] { return std::uint32_t{0}; });
}

winlayer::Result<bool, std::string> prop_from_value_items(element::Prop& p, std::optional<element::Value> value,
                                                          std::string_view name) {
  return element::prop_from_value<TabBarItems>(p, std::move(value), name, [] { return TabBarItems{}; });
}

}  // namespace qev_core::mobile
