// Native component elements from scripts: the body of the script function of every native
// component type, which turns a props object into a component node with its slots, list,
// children, method handle, event plumbing, props effect and ref.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "qev-core/src/element/ui_set.h"

namespace qev_js::components {

using qev_core::element::ComponentRecord;
using qev_core::element::EventSpec;
using qev_core::element::MethodSpec;
using qev_core::element::PropSpec;
using qev_core::element::PropSpecKind;

// The list props a list-typed prop is built from, in order.
const std::vector<const char*>& list_prop_names();
// The props every component node follows besides its own.
const std::vector<const char*>& common_element_props();

// Adds a type to the VM's component list and gives the script function that makes its
// elements.
JSValue component_function(JSContext* ctx, std::shared_ptr<const ComponentRecord> type);
// The element of the type at `index` for `props`; the node, or JS_EXCEPTION.
JSValue native_component_element(JSContext* ctx, uint32_t index, JSValueConst props);

}  // namespace qev_js::components
