// The mobile tab bar's props as scripts set them: "items", "hidden" and "selectedIndex".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev-core/src/element/prop.h"

namespace qev_core::mobile {

// One tab of the bar: the title it shows and an optional icon.
struct TabBarItem {
  std::string title;
  // Optional, so an absent icon and an empty icon string are different values under the defaulted
  // equality below.
  std::optional<std::string> icon;
  // Memberwise comparison. Through it, TabBarItems (a vector) compares with == element by element,
  // in order.
  bool operator==(const TabBarItem&) const = default;
};
using TabBarItems = std::vector<TabBarItem>;

// The names under which scripts set the tab bar's props.
inline constexpr std::string_view kTabBarItems = "items";
inline constexpr std::string_view kTabBarHidden = "hidden";
inline constexpr std::string_view kTabBarSelectedIndex = "selectedIndex";

// Parsers for a bool prop, a 32-bit unsigned prop and an item-list prop. Their defaults are false,
// 0 and an empty list.
winlayer::Result<bool, std::string> prop_from_value_bool(element::Prop& p, std::optional<element::Value> value,
                                                         std::string_view name);
winlayer::Result<bool, std::string> prop_from_value_u32(element::Prop& p, std::optional<element::Value> value,
                                                        std::string_view name);
winlayer::Result<bool, std::string> prop_from_value_items(element::Prop& p, std::optional<element::Value> value,
                                                          std::string_view name);

}  // namespace qev_core::mobile
