/*
 * Implements the Blob, File and FormData classes of a QuickJS context on native WebRecord objects.
 * Constructors read options and parts into bytes and wrap them in a record. new_web_object then
 * gives that record to the new object, and the class finalizer deletes it. Members reach the
 * record through Borrow, which checks its kind, with File accepted wherever a Blob is; argument
 * conversions run before a borrow starts. Blobs and their slices share one immutable byte vector
 * and differ only in [start, end). install_blob_classes registers the three classes and their
 * prototypes, with File's prototype inheriting Blob's.
 */
#include "qev-js/src/web/blob.h"

#include <algorithm>
#include <cmath>

#include "qev-core/src/time.h"
#include "qev-js/src/web/encoding.h"
#include "qev-js/src/web/native_record.h"

namespace qev_js::web {

std::string normalize_blob_type(std::string_view type) {
  std::string out;
  out.reserve(type.size());
  for (char ch : type) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return {};
    // Adding 32 maps 'A'..'Z' onto 'a'..'z', so "Text/HTML" becomes "text/html"; a byte such as a
    // tab has already made the result empty.
    out += c >= 'A' && c <= 'Z' ? char(c + 32) : char(c);
  }
  return out;
}

std::optional<BlobOptions> read_blob_options(JSContext* ctx, JSValueConst options) {
  BlobOptions out;
  // Undefined and null mean all defaults: transparent endings, an empty type and no lastModified.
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
    // Only these two words are accepted, compared after string conversion; anything else throws a
    // TypeError that names it.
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
    // Fractions are truncated toward zero, so 1.9 gives 1 and -1.9 gives -1.
    out.last_modified = std::trunc(ms);
  }
  Scoped type(ctx, JS_GetPropertyStr(ctx, options, "type"));
  if (type.is_exception()) return std::nullopt;
  if (!JS_IsUndefined(type.get())) {
    auto text = js_value_to_string(ctx, type);
    if (!text) return std::nullopt;
    // A type with a byte outside the printable range becomes empty rather than throwing.
    out.type = normalize_blob_type(*text);
  }
  return out;
}

// Worked case: entries [a:1, b:2, a:3] and entry a:9. The swap leaves the first a holding 9 and
// `entry` holding 1. The loop then keeps a:9 and b:2 and moves a:3 out, so the entries become
// [a:9, b:2] and the released list is [a:1, a:3].
std::vector<FormDataEntry> form_data_set(std::vector<FormDataEntry>& entries, FormDataEntry entry) {
  std::vector<FormDataEntry> released;
  auto first = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == entry.name; });
  if (first == entries.end()) {
    entries.push_back(std::move(entry));
    return released;
  }
  // Swapping keeps the first entry's position and name, while `entry` carries the old value out
  // for release.
  std::swap(first->value, entry.value);
  const std::string name = entry.name;  // `first` is moved from below
  released.push_back(std::move(entry));
  std::vector<FormDataEntry> kept;
  kept.reserve(entries.size());
  bool seen = false;
  for (auto& e : entries) {
    // The first entry of the name is kept and every later one is released; entries of other names
    // keep their order.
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

namespace qev_js::web {

namespace {

// These values index class_ids, so their order must match the names registered in
// install_blob_classes.
enum class WebKind : uint8_t { Blob, File, FormData };

// One engine class per kind, so that each has its class prototype.
JSClassID class_ids[3] = {0, 0, 0};

// One record type serves all three kinds: blob for Blob and File, file_name and last_modified only
// for File, and entries only for FormData. kind is set by new_web_object.
struct WebRecord {
  WebKind kind = WebKind::Blob;
  bool borrowed = false;
  BlobData blob;
  std::string file_name;
  double last_modified = 0;
  std::vector<FormDataEntry> entries;
};

// Only objects of the three registered classes yield a record; any other value gives null.
WebRecord* record_of(JSValueConst v) {
  JSClassID id = JS_QevGetClassID(v);
  for (JSClassID c : class_ids)
    if (c != 0 && id == c) return static_cast<WebRecord*>(JS_GetOpaque(v, c));
  return nullptr;
}

// The object owns its record, so the finalizer deletes it when the object is collected.
void web_finalizer(JSRuntime*, JSValue v) { delete record_of(v); }

// A record is a Blob when it is a Blob or a File.
auto accepts(WebKind want) {
  // File records pass a Blob check because a File is a Blob; a plain Blob never passes a File
  // check.
  return [want](const WebRecord& r) { return r.kind == want || (want == WebKind::Blob && r.kind == WebKind::File); };
}

// A Borrow that tests false means the record is missing, of the wrong kind or could not be
// borrowed; callers then return JS_EXCEPTION.
struct Borrow : NativeBorrow<WebRecord> {
  Borrow(JSContext* ctx, JSValueConst self, const char* name, WebKind want)
      : NativeBorrow<WebRecord>(ctx, record_of(self), name, accepts(want)) {}
};

// Owns `record` from this call on: the record is deleted if the object cannot be made, and
// otherwise attached as the object's opaque data.
JSValue new_web_object(JSContext* ctx, JSValueConst new_target, WebKind kind, WebRecord* record) {
  JSClassID id = class_ids[int(kind)];
  JSValue obj;
  // Natively made objects use the class prototype; a constructor call takes new_target.prototype,
  // so subclasses get their own prototype.
  if (JS_IsUndefined(new_target)) {
    obj = JS_NewObjectClass(ctx, int(id));
  } else {
    JSValue proto = JS_GetPropertyStr(ctx, new_target, "prototype");
    obj = JS_IsException(proto) ? proto : JS_NewObjectProtoClass(ctx, proto, id);
    JS_FreeValue(ctx, proto);
  }
  if (JS_IsException(obj)) {
    delete record;
    return obj;
  }
  record->kind = kind;
  JS_SetOpaque(obj, record);
  return obj;
}

void append_text(std::vector<uint8_t>& out, const std::string& text, bool native_endings) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // With native endings, a lone CR, a lone LF and a CR LF pair each become CR LF; without them
    // the text is copied byte for byte.
    if (native_endings && (c == '\n' || c == '\r')) {
      // Skips the LF of a CR LF pair so that the pair yields one line break, not two.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back('\r');
      out.push_back('\n');
      continue;
    }
    out.push_back(static_cast<uint8_t>(c));
  }
}

// The bytes of the parts array (strings, buffer sources, Blobs); false with an exception.
bool read_blob_parts(JSContext* ctx, JSValueConst parts, bool native_endings, std::vector<uint8_t>& out) {
  // Absent parts give empty content without error.
  if (JS_IsUndefined(parts)) return true;
  // Primitives count as non-arrays; a negative JS_IsArray result means an exception is already
  // pending.
  int is_array = JS_IsObject(parts) ? JS_IsArray(ctx, parts) : 0;
  if (is_array < 0) return false;
  if (!is_array) {
    js_throw_type_error(ctx, "the parts must be an array");
    return false;
  }
  Scoped len_v(ctx, JS_GetPropertyStr(ctx, parts, "length"));
  uint32_t n = 0;
  if (len_v.is_exception() || JS_ToUint32(ctx, &n, len_v) < 0) return false;
  // Each part is tried as a Blob or File first, then as a buffer source, and anything else is
  // converted to text; only text gets native endings.
  for (uint32_t i = 0; i < n; ++i) {
    Scoped part(ctx, JS_GetPropertyUint32(ctx, parts, i));
    if (part.is_exception()) return false;
    auto found = blob_from_value(ctx, part);
    if (found.failed) return false;
    if (found.blob) {
      const auto& b = *found.blob;
      // Only the part's [start, end) range is copied, not its whole shared source.
      out.insert(out.end(), b.bytes->begin() + b.start, b.bytes->begin() + b.end);
      continue;
    }
    if (auto bytes = buffer_source_bytes(ctx, part)) {
      out.insert(out.end(), bytes->begin(), bytes->end());
      continue;
    }
    auto text = js_value_to_string(ctx, part);
    if (!text) return false;
    append_text(out, *text, native_endings);
  }
  return true;
}

JSValue blob_ctor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  // Options are read before the parts, so their getters run first; either step stops at the first
  // exception.
  auto options = read_blob_options(ctx, argc > 1 ? argv[1] : JS_UNDEFINED);
  if (!options) return JS_EXCEPTION;
  std::vector<uint8_t> bytes;
  if (!read_blob_parts(ctx, argc > 0 ? argv[0] : JS_UNDEFINED, options->native_endings, bytes)) return JS_EXCEPTION;
  auto* r = new WebRecord;
  r->blob = BlobData{options->type, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), 0, 0};
  // The new content spans the whole vector: start is 0 and end is set to its size.
  r->blob.end = r->blob.bytes->size();
  return new_web_object(ctx, new_target, WebKind::Blob, r);
}

JSValue file_ctor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  // Both arguments are checked for presence before any option or part is read.
  if (argc < 2) return js_throw_type_error(ctx, "File: the bits and a name are required");
  auto options = read_blob_options(ctx, argc > 2 ? argv[2] : JS_UNDEFINED);
  if (!options) return JS_EXCEPTION;
  std::vector<uint8_t> bytes;
  if (!read_blob_parts(ctx, argv[0], options->native_endings, bytes)) return JS_EXCEPTION;
  // The name is converted after the parts, so a throwing part stops construction before the name's
  // toString runs.
  auto name = js_value_to_string(ctx, argv[1]);
  if (!name) return JS_EXCEPTION;
  auto* r = new WebRecord;
  r->blob = BlobData{options->type, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), 0, 0};
  r->blob.end = r->blob.bytes->size();
  r->file_name = std::move(*name);
  // Without lastModified, the current time in milliseconds, truncated, is used.
  r->last_modified = options->last_modified.value_or(std::trunc(qev_core::date_now_ms()));
  return new_web_object(ctx, new_target, WebKind::File, r);
}

// magic: 0 size, 1 type, 2 name, 3 lastModified
JSValue blob_getter(JSContext* ctx, JSValueConst self, int magic) {
  // name and lastModified borrow as File, so those getters fail the borrow on a plain Blob.
  Borrow r(ctx, self, magic >= 2 ? "File" : "Blob", magic >= 2 ? WebKind::File : WebKind::Blob);
  if (!r) return JS_EXCEPTION;
  switch (magic) {
    case 0:
      // The uint64_t byte count is returned as a float.
      return JS_NewFloat64(ctx, double(r->blob.size()));
    case 1:
      return JS_NewStringLen(ctx, r->blob.type.data(), r->blob.type.size());
    case 2:
      return JS_NewStringLen(ctx, r->file_name.data(), r->file_name.size());
    default:
      return JS_NewFloat64(ctx, r->last_modified);
  }
}

JSValue blob_text(JSContext* ctx, JSValueConst self, int, JSValueConst*) {
  std::string text;
  {
    // The bytes are decoded to text while the record is borrowed; the borrow ends before the
    // promise is built and settled.
    Borrow r(ctx, self, "Blob", WebKind::Blob);
    if (!r) return JS_EXCEPTION;
    TextDecoderState utf8;
    const auto& b = r->blob;
    text = *text_decoder_decode(utf8, b.bytes->data() + b.start, b.size(), false);
  }
  JSValue funcs[2];
  // funcs receives the resolve and reject functions; both are freed below after one of them is
  // called.
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  JSValue s = JS_NewStringLen(ctx, text.data(), text.size());
  bool made = !JS_IsException(s);
  // If making the string failed, the pending exception is taken and the promise is rejected with
  // it instead of throwing.
  if (!made) s = JS_GetException(ctx);
  JSValue r = JS_Call(ctx, funcs[made ? 0 : 1], JS_UNDEFINED, 1, &s);
  JS_FreeValue(ctx, r);
  JS_FreeValue(ctx, s);
  JS_FreeValue(ctx, funcs[0]);
  JS_FreeValue(ctx, funcs[1]);
  return promise;
}

// Relative positions as slice takes them: negative from the end, clamped to the size.
uint64_t slice_position(double d, uint64_t size) {
  // Worked cases with size 10: NaN gives 0, -3 gives 7, -15 gives 0, 4.7 gives 4 and 20 gives 10.
  if (std::isnan(d)) return 0;
  if (d < 0) return d + double(size) <= 0 ? 0 : uint64_t(double(size) + d);
  return d >= double(size) ? size : uint64_t(d);
}

JSValue blob_slice(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv) {
  double start = 0, end = 0;
  // An undefined end counts as absent, which means the end of the blob.
  bool has_end = argc > 1 && !JS_IsUndefined(argv[1]);
  // All arguments are converted before the record is borrowed, since conversions can run script
  // code.
  if (argc > 0 && !JS_IsUndefined(argv[0]) && JS_ToFloat64(ctx, &start, argv[0]) < 0) return JS_EXCEPTION;
  if (has_end && JS_ToFloat64(ctx, &end, argv[1]) < 0) return JS_EXCEPTION;
  std::optional<std::string> type;
  if (argc > 2 && !JS_IsUndefined(argv[2])) {
    type = js_value_to_string(ctx, argv[2]);
    if (!type) return JS_EXCEPTION;
  }
  // Allocated before the borrow, so it is deleted on a failed borrow.
  auto* out = new WebRecord;
  {
    Borrow r(ctx, self, "Blob", WebKind::Blob);
    if (!r) {
      delete out;
      return JS_EXCEPTION;
    }
    uint64_t size = r->blob.size();
    uint64_t s = slice_position(start, size), e = has_end ? slice_position(end, size) : size;
    // Positions are offsets into the parent's range, and the byte source is shared, not copied.
    // max(s, e) turns a reversed range into an empty one. For example, a parent [2, 12) with
    // slice(3, -2) gives s 3, e 8 and the range [5, 10).
    out->blob = BlobData{type ? normalize_blob_type(*type) : std::string(), r->blob.bytes, r->blob.start + s,
                         r->blob.start + std::max(s, e)};
  }
  // The slice is a plain Blob with the class prototype, even when it comes from a File or a
  // subclass.
  return new_web_object(ctx, JS_UNDEFINED, WebKind::Blob, out);
}

JSValue form_data_ctor(JSContext* ctx, JSValueConst new_target, int, JSValueConst*) {
  // Arguments are ignored; a new FormData starts with no entries.
  return new_web_object(ctx, new_target, WebKind::FormData, new WebRecord);
}

bool is_blob_object(JSValueConst v) {
  auto* r = record_of(v);
  // Blob and File records count; FormData records and non-record values do not.
  return r && r->kind != WebKind::FormData;
}

// The entry value of `value`: its text, or the Blob or File (a File named `filename` when
// one is given); none with an exception pending.
std::optional<std::variant<std::string, Value>> form_data_entry_value(JSContext* ctx, JSValueConst value,
                                                                      JSValueConst filename) {
  // Non-Blob values, objects included, are stored as their string conversion.
  if (!is_blob_object(value)) {
    auto text = js_value_to_string(ctx, value);
    if (!text) return std::nullopt;
    return std::variant<std::string, Value>(std::move(*text));
  }
  // Without a filename, the same object is kept by a new reference.
  if (JS_IsUndefined(filename)) return std::variant<std::string, Value>(Value::dup(ctx, value));
  auto name = js_value_to_string(ctx, filename);
  if (!name) return std::nullopt;
  auto found = blob_from_value(ctx, value);
  if (found.failed || !found.blob) return std::nullopt;
  // With a filename, a new File is made over the same bytes and type and dated now, even when the
  // value is already a File.
  JSValue file = file_object_new(ctx, std::move(*found.blob), std::move(*name), std::trunc(qev_core::date_now_ms()));
  if (JS_IsException(file)) return std::nullopt;
  return std::variant<std::string, Value>(Value(ctx, file));
}

// magic 0 append, 1 set
JSValue form_data_add(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic) {
  // These checks run before any conversion: the argument count, then whether a filename comes with
  // a Blob or File value.
  if (argc < 2) return js_throw_type_error(ctx, "a name and a value are required");
  JSValueConst filename = argc > 2 ? argv[2] : JS_UNDEFINED;
  if (!JS_IsUndefined(filename) && !is_blob_object(argv[1])) return js_throw_type_error(ctx, "a filename needs a Blob value");
  auto name = js_value_to_string(ctx, argv[0]);
  if (!name) return JS_EXCEPTION;
  auto value = form_data_entry_value(ctx, argv[1], filename);
  if (!value) return JS_EXCEPTION;
  std::vector<FormDataEntry> released;
  {
    Borrow r(ctx, self, "FormData", WebKind::FormData);
    if (!r) return JS_EXCEPTION;
    FormDataEntry entry{std::move(*name), std::move(*value)};
    // append keeps duplicate names, while set goes through form_data_set and leaves a single
    // entry.
    if (magic == 0)
      r->entries.push_back(std::move(entry));
    else
      released = form_data_set(r->entries, std::move(entry));
  }
  return JS_UNDEFINED;  // `released` goes after the borrow ended
}

// magic 0 get, 1 has
JSValue form_data_lookup(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic) {
  // The name is converted before the borrow; the first entry with that name then decides the
  // answer.
  auto name = js_value_to_string(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!name) return JS_EXCEPTION;
  Borrow r(ctx, self, "FormData", WebKind::FormData);
  if (!r) return JS_EXCEPTION;
  for (const auto& e : r->entries) {
    if (e.name != *name) continue;
    if (magic == 1) return JS_TRUE;
    if (auto* text = std::get_if<std::string>(&e.value)) return JS_NewStringLen(ctx, text->data(), text->size());
    // A Blob or File entry hands back the stored object itself, by a new reference.
    return std::get<Value>(e.value).dup_value();
  }
  // No match gives false for has and null for get.
  return magic == 1 ? JS_FALSE : JS_NULL;
}

JSValue form_data_keys(JSContext* ctx, JSValueConst self, int, JSValueConst*) {
  std::vector<std::string> names;
  {
    Borrow r(ctx, self, "FormData", WebKind::FormData);
    if (!r) return JS_EXCEPTION;
    // Names are copied, duplicates included, while borrowed; the array is built after the borrow
    // ends.
    for (const auto& e : r->entries) names.push_back(e.name);
  }
  // The iterator runs over a snapshot: later changes do not reach it.
  Scoped list(ctx, JS_NewArray(ctx));
  if (list.is_exception()) return JS_EXCEPTION;
  // The engine takes the new string even when setting fails, so the early return leaves no
  // reference behind.
  for (uint32_t i = 0; i < names.size(); ++i)
    if (JS_SetPropertyUint32(ctx, list, i, JS_NewStringLen(ctx, names[i].data(), names[i].size())) < 0)
      return JS_EXCEPTION;
  Scoped values(ctx, JS_GetPropertyStr(ctx, list, "values"));
  if (values.is_exception()) return JS_EXCEPTION;
  // Calls the array's values method with the array as this, which returns its iterator.
  return JS_Call(ctx, values, list, 0, nullptr);
}

bool define_getter(JSContext* ctx, JSValueConst proto, const char* name, int magic) {
  JSCFunctionType fn;
  // The union lets the magic getter be passed where the generic function pointer type is expected.
  fn.getter_magic = blob_getter;
  JSValue getter = JS_NewCFunction2(ctx, fn.generic, name, 0, JS_CFUNC_getter_magic, magic);
  if (JS_IsException(getter)) return false;
  JSAtom atom = JS_NewAtom(ctx, name);
  // Getters are configurable but not enumerable, with no setter; the define call consumes the
  // getter reference.
  int rc = JS_DefinePropertyGetSet(ctx, proto, atom, getter, JS_UNDEFINED, JS_PROP_CONFIGURABLE);
  JS_FreeAtom(ctx, atom);
  return rc >= 0;
}

bool define_method(JSContext* ctx, JSValueConst proto, const char* name, JSCFunction* fn, int arity) {
  return js_define_named_property(ctx, proto, name, JS_NewCFunction(ctx, fn, name, arity), false);
}

bool define_magic_method(JSContext* ctx, JSValueConst proto, const char* name, JSCFunctionMagic* fn, int arity,
                         int magic) {
  return js_define_named_property(ctx, proto, name,
                                  JS_NewCFunctionMagic(ctx, fn, name, arity, JS_CFUNC_generic_magic, magic), false);
}

// The constructor and prototype of one class, the prototype kept for objects made natively.
bool install_class(JSContext* ctx, JSValueConst global, WebKind kind, const char* name, JSCFunction* ctor_fn,
                   int arity, JSValueConst parent_proto, JSValue& proto_out) {
  // File's prototype inherits Blob's; Blob and FormData start from a plain object.
  JSValue proto = JS_IsUndefined(parent_proto) ? JS_NewObject(ctx) : JS_NewObjectProto(ctx, parent_proto);
  if (JS_IsException(proto)) return false;
  JSValue ctor = JS_NewCFunction2(ctx, ctor_fn, name, arity, JS_CFUNC_constructor, 0);
  if (JS_IsException(ctor)) {
    JS_FreeValue(ctx, proto);
    return false;
  }
  // Links ctor.prototype and proto.constructor to each other.
  JS_SetConstructor(ctx, ctor, proto);
  // The class keeps its own reference so that natively made objects get this prototype; the other
  // reference goes to the caller through proto_out.
  JS_SetClassProto(ctx, class_ids[int(kind)], JS_DupValue(ctx, proto));
  proto_out = proto;
  return js_define_named_property(ctx, global, name, ctor, false);
}

}  // namespace

// Non-blob values return empty with failed false and no exception; only a failed borrow sets
// failed.
BlobLookup blob_from_value(JSContext* ctx, JSValueConst v) {
  if (!is_blob_object(v)) return {};
  Borrow r(ctx, v, "Blob", WebKind::Blob);
  if (!r) return {std::nullopt, true};
  // The copy shares the byte source through the shared pointer.
  return {r->blob, false};
}

JSValue file_object_new(JSContext* ctx, BlobData data, std::string name, double last_modified) {
  auto* r = new WebRecord;
  r->blob = std::move(data);
  r->file_name = std::move(name);
  r->last_modified = last_modified;
  // The object gets the class prototype because new_target is undefined.
  return new_web_object(ctx, JS_UNDEFINED, WebKind::File, r);
}

bool install_blob_classes(JSContext* ctx) {
  // The names follow WebKind order, because class_ids is indexed by it.
  static const char* kNames[] = {"Blob", "File", "FormData"};
  JSRuntime* rt = JS_GetRuntime(ctx);
  for (int k = 0; k < 3; ++k) {
    // Class ids are allocated once and kept in class_ids; each runtime registers a class once, so
    // a repeated install on one runtime skips registration.
    if (class_ids[k] == 0) JS_NewClassID(&class_ids[k]);
    if (JS_IsRegisteredClass(rt, class_ids[k])) continue;
    JSClassDef def{kNames[k], web_finalizer, nullptr, nullptr, nullptr};
    if (JS_NewClass(rt, class_ids[k], &def) < 0) return false;
  }
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  JSValue blob_proto = JS_UNDEFINED, file_proto = JS_UNDEFINED, form_proto = JS_UNDEFINED;
  // Blob is installed first because File's prototype is made from blob_p.
  if (!install_class(ctx, global, WebKind::Blob, "Blob", blob_ctor, 0, JS_UNDEFINED, blob_proto)) return false;
  Scoped blob_p(ctx, blob_proto);
  if (!define_getter(ctx, blob_p, "size", 0) || !define_getter(ctx, blob_p, "type", 1) ||
      !define_method(ctx, blob_p, "text", blob_text, 0) || !define_method(ctx, blob_p, "slice", blob_slice, 0))
    return false;
  if (!install_class(ctx, global, WebKind::File, "File", file_ctor, 2, blob_p, file_proto)) return false;
  Scoped file_p(ctx, file_proto);
  if (!define_getter(ctx, file_p, "name", 2) || !define_getter(ctx, file_p, "lastModified", 3)) return false;
  if (!install_class(ctx, global, WebKind::FormData, "FormData", form_data_ctor, 0, JS_UNDEFINED, form_proto))
    return false;
  Scoped form_p(ctx, form_proto);
  return define_magic_method(ctx, form_p, "append", form_data_add, 2, 0) &&
         define_magic_method(ctx, form_p, "set", form_data_add, 2, 1) &&
         define_magic_method(ctx, form_p, "get", form_data_lookup, 1, 0) &&
         define_magic_method(ctx, form_p, "has", form_data_lookup, 1, 1) &&
         define_method(ctx, form_p, "keys", form_data_keys, 0);
}

}  // namespace qev_js::web
