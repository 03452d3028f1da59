#include "qev-js/src/web/blob.h"

#include <cmath>

namespace qev_js::web {

std::string normalize_blob_type(std::string_view type) {
  std::string out;
  out.reserve(type.size());
  for (char ch : type) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return {};
    out += c >= 'A' && c <= 'Z' ? char(c + 32) : char(c);
  }
  return out;
}

std::optional<BlobOptions> read_blob_options(JSContext* ctx, JSValueConst options) {
  BlobOptions out;
  if (JS_IsUndefined(options) || JS_IsNull(options)) return out;
  if (!JS_IsObject(options)) {
    js_throw_type_error(ctx, "options must be an object");
    return std::nullopt;
  }
  Scoped endings(ctx, JS_GetPropertyStr(ctx, options, "endings"));
  if (endings.is_exception()) return std::nullopt;
  if (!JS_IsUndefined(endings.get())) {
    auto text = js_value_to_string(ctx, endings);
    if (!text) return std::nullopt;
    if (*text == "native") {
      out.native_endings = true;
    } else if (*text != "transparent") {
      js_throw_type_error(ctx, "invalid endings `" + *text + "`");
      return std::nullopt;
    }
  }
  Scoped modified(ctx, JS_GetPropertyStr(ctx, options, "lastModified"));
  if (modified.is_exception()) return std::nullopt;
  if (!JS_IsUndefined(modified.get())) {
    double ms = 0;
    if (JS_ToFloat64(ctx, &ms, modified) < 0) return std::nullopt;
    out.last_modified = std::trunc(ms);
  }
  Scoped type(ctx, JS_GetPropertyStr(ctx, options, "type"));
  if (type.is_exception()) return std::nullopt;
  if (!JS_IsUndefined(type.get())) {
    auto text = js_value_to_string(ctx, type);
    if (!text) return std::nullopt;
    out.type = normalize_blob_type(*text);
  }
  return out;
}

std::vector<FormDataEntry> form_data_set(std::vector<FormDataEntry>& entries, FormDataEntry entry) {
  std::vector<FormDataEntry> released;
  auto first = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == entry.name; });
  if (first == entries.end()) {
    entries.push_back(std::move(entry));
    return released;
  }
  std::swap(first->value, entry.value);
  const std::string name = entry.name;  // `first` is moved from below
  released.push_back(std::move(entry));
  std::vector<FormDataEntry> kept;
  kept.reserve(entries.size());
  bool seen = false;
  for (auto& e : entries) {
    if (e.name == name && seen) {
      released.push_back(std::move(e));
      continue;
    }
    if (e.name == name) seen = true;
    kept.push_back(std::move(e));
  }
  entries = std::move(kept);
  return released;
}

}  // namespace qev_js::web
