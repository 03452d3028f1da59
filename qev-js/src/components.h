// Native component elements from scripts: the body of the script function of every native
// component type, which turns a props object into a component node with its slots, list,
// children, method handle, event plumbing, props effect and ref.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "winlayer/src/result.h"

namespace qev_js::components {

enum class PropSpecKind : uint8_t { Value = 0, Render = 1, Element = 2, Children = 3, List = 4 };

struct PropSpec {
  std::string name;
  PropSpecKind kind = PropSpecKind::Value;
  // Checks and shapes a value prop for the native component; none sends the value as is.
  std::function<winlayer::Result<nlohmann::json, std::string>(const nlohmann::json&)> convert;
};

struct EventSpec {
  std::string name;  // the handler prop is "on" and the name with its first letter in upper case
};

struct MethodSpec {
  std::string name;
  uint32_t params = 0;
  bool has_result = false;
};

struct ComponentType {
  std::string short_name;
  std::vector<PropSpec> props;
  std::vector<EventSpec> events;
  std::vector<MethodSpec> methods;
  bool defer_children = false;
};

inline constexpr uint8_t kEventNativeEvent = 47;

// The list props a list-typed prop is built from, in order.
const std::vector<const char*>& list_prop_names();
// The props every component node follows besides its own.
const std::vector<const char*>& common_element_props();

// Adds a type to the VM's list and gives the script function that makes its elements.
JSValue component_function(JSContext* ctx, std::shared_ptr<const ComponentType> type);
// The element of the type at `index` for `props`; the node, or JS_EXCEPTION.
JSValue native_component_element(JSContext* ctx, uint32_t index, JSValueConst props);

}  // namespace qev_js::components
