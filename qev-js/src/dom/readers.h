// Small property readers of the script DOM: name lists of component descriptions and the
// pending [value, index] pairs that one step leaves on an object for the next.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qev_js::dom {

// The texts of the array in `obj[name]`; elements that cannot become text are skipped
// (nothing stays pending). Empty when `obj` is no object or the property no array.
std::vector<std::string> string_array_prop(JSContext* ctx, JSValueConst obj, const char* name);

// The pair in `obj[name]`, which is deleted: element 0 (a new reference) and element 1 as
// an index clamped to 0..4294967295 (NaN: 0). None when the property holds no object; a
// read that throws also gives none, with its exception pending.
struct PendingPair {
  JSValue value;
  uint32_t index;
};
std::optional<PendingPair> take_pending_pair(JSContext* ctx, JSValueConst obj, const char* name);

}  // namespace qev_js::dom
