// The element builder record as far as components use it so far: its content and its
// style entry list, with the style bindings that write into that list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev-core/src/element/prop.h"
#include "qev-core/src/reactive/value.h"

namespace qev_core::element {

// Text that lives as long as the program: borrowed, never released.
struct StaticText {
  std::string_view text;
  bool operator==(const StaticText&) const = default;
};
using ElementContent = std::variant<std::monostate, StaticText>;

inline constexpr std::uint16_t kStyleEntryNamed = 3;
inline constexpr std::uint16_t kStyleEntryValue = 115;

struct StyleEntry {
  std::uint16_t kind = 0;
  std::shared_ptr<const std::string> name;  // the key part of a named entry
  std::uint64_t word = 0;
  reactive::Value value;
  bool same_key(const StyleEntry& o) const;
};

struct ElementBuilder {
  ElementContent content;
  std::vector<StyleEntry> styles;
};

ElementBuilder element_builder_new_with_content(ElementContent content);
ElementBuilder element_builder_new_with_static_text(std::string_view text);

// Replaces the entry with an equal key, else appends.
void style_list_upsert(std::vector<StyleEntry>& list, StyleEntry entry);

// A style binding: its reader makes the value from the call's argument; a named binding
// writes a named entry with its extra word.
struct StyleBinding {
  std::shared_ptr<const std::function<reactive::Value(const reactive::Value&)>> reader;
  std::shared_ptr<const std::string> name;
  std::uint64_t word = 0;
};
void style_binding_apply(const StyleBinding& binding, std::vector<StyleEntry>& list, const reactive::Value& arg);
// The one-shot form: the binding's references are released afterwards.
void style_binding_apply_once(StyleBinding binding, std::vector<StyleEntry>& list, const reactive::Value& arg);

// A component's default view of a one-byte prop: the prop is read untracked (a prop whose
// component is gone stops the program) and the builder holds the fixed empty content.
template <class T>
ElementBuilder component_props_default_with_signal_value(const Prop& prop) {
  static_assert(sizeof(T) == 1, "a one-byte prop");
  (void)prop_get<T>(prop, false);
  return element_builder_new_with_content(std::monostate{});
}

}  // namespace qev_core::element
