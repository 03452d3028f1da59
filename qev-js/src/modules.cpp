/*
 * Resolves import specifiers for a script VM to native modules and bundle chunks and builds their
 * exports. The hooks set by install_module_loader normalize a specifier against its importer, pass
 * it through the hot-update table, and load it as a standard module, a native module or a chunk's
 * source. Native exports come from a static table of rows, some re-exported by a parent row, and
 * from UI sets whose components, modules, classes and served names become ExportItem entries.
 * export_items_for lists the items, the loader declares their names, and native_module_init later
 * makes each value through export_item_value, caching module objects and re-exported values in the
 * ModuleTable.
 */
#include "qev-js/src/modules.h"

#include <cstring>
#include <mutex>
#include <set>

#include "qev-js/src/canvas.h"
#include "qev-js/src/components.h"
#include "qev-js/src/dom/node.h"
#include "qev-js/src/env.h"
#include "qev-js/src/platform_modules.h"
#include "qev-js/src/reactive/scope.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/src/resource.h"
#include "qev-js/src/standard/globals.h"
#include "qev-js/src/standard/modules.h"
#include "qev-js/src/theme.h"
#include "qev-js/src/value.h"
#include "qev-js/src/value_host.h"

namespace qev_js {

namespace {

using F = NativeExport;
// Shorthands for the two export kinds used in the table rows.
constexpr auto Fn = NativeExport::Function;
constexpr auto Val = NativeExport::Value;

// The built-in element constructors, one per exported name.
JSValue element_export(JSContext* ctx, const char* name, const NativeExport&) {
  // The export's name alone picks the element constructor; the table entry is not consulted.
  return dom::element_constructor_value(ctx, name);
}

// Each row gives a specifier, its exports (name, kind, length, then a function or a value
// builder), the rows it re-exports, and optionally a parent row; a row with a parent is not served
// under its own specifier and is reached through its parent's re-exports. A function entry without
// a body becomes a function that throws when called, and a value entry without a builder becomes
// undefined (see native_export_value).
std::vector<NativeModuleRecord> build_table() {
  return {
      {"qev",
       {{"token", Fn, 1, js_token}, {"signal", Fn, 2, reactive::js_signal}, {"computed", Fn, 2, reactive::js_computed},
        {"effect", Fn, 1, reactive::js_effect}, {"batch", Fn, 1, reactive::js_batch},
        {"untracked", Fn, 1, reactive::js_untracked}, {"cleanup", Fn, 1, reactive::js_cleanup},
        {"resource", Fn, 3, js_resource}, {"context", Fn, 1, dom::js_context},
        {"mount", Fn, 2, reactive::js_mount}, {"split", Fn, 2}, {"ErrorBoundary", Fn, 1, dom::js_error_boundary},
        {"View", Val, 0, nullptr, element_export}, {"Text", Val, 0, nullptr, element_export},
        {"Scroll", Val, 0, nullptr, element_export}, {"Overlay", Val, 0, nullptr, element_export},
        {"Shader", Val, 0, nullptr, element_export}, {"ShaderEffect", Val, 0, nullptr, element_export},
        {"ShaderTransition", Val, 0, nullptr, element_export}, {"ScreenEffect", Val, 0, nullptr, element_export},
        {"ScreenTransition", Val, 0, nullptr, element_export}},
       {"qev/image", "qev/list", "qev/canvas", "qev/webview", "qev/video", "qev/device",
        "qev/accessibility", "qev/native", "qev/gesture", "qev/animated", "qev/host", "qev/keymap"}},
      {"qev:rt",
       {{"element", Fn, 1}, {"text", Fn, 1}, {"append", Fn, 2}, {"insert", Fn, 3}, {"prop", Fn, 3},
        {"bindProp", Fn, 3}, {"spread", Fn, 2}, {"component", Fn, 2}, {"cond", Fn, 3},
        {"each", Fn, 3, dom::js_each}, {"merge", Fn, 2}, {"list", Fn, 1}, {"setup", Fn, 4, js_rt_setup}, {"font", Fn, 2},
        {"metaUrl", Fn, 1}, {"ref", Fn, 3}},
       {}},
      {"qev/device",
       {{"windowSize", Val, 0, nullptr, env_accessor_export}, {"colorScheme", Val, 0, nullptr, env_accessor_export},
        {"setColorScheme", Fn, 1, js_set_color_scheme}, {"fontScale", Val, 0, nullptr, env_accessor_export},
        {"pixelRatio", Val, 0, nullptr, env_accessor_export}, {"locale", Val, 0, nullptr, env_accessor_export},
        {"lifecycle", Val, 0, nullptr, env_accessor_export}, {"platform", Val, 0, nullptr, platform_export}},
       {},
       "qev"},
      {"qev/accessibility",
       {{"reduceMotion", Val, 0, nullptr, env_accessor_export},
        {"screenReaderEnabled", Val, 0, nullptr, env_accessor_export}},
       {},
       "qev"},
      {"qev/android", {{"BackHandler", Val, 0, nullptr, back_handler_value}}, {}, "qev/mobile"},
      {"qev/ios", {{"InputAccessoryView", Val, 0, nullptr, element_export}}, {}, "qev/mobile"},
      {"qev/desktop", {{"isAvailable", Val, 0}, {"titleBar", Val, 0, nullptr, env_accessor_export}, {"Menu", Val, 0}}, {}},
      {"qev/mobile", {{"isAvailable", Val, 0}}, {"qev/ios", "qev/android"}},
      {"qev/webview", {{"WebView", Val, 0, nullptr, element_export}}, {}, "qev"},
      {"qev/video", {{"Video", Val, 0, nullptr, element_export}}, {}, "qev"},
      {"qev/native", {{"nativeComponent", Fn, 2}, {"nativeModule", Fn, 1, native_module_fn}}, {}, "qev"},
      {"qev/gesture", {{"PanResponder", Val, 0}}, {}, "qev"},
      {"qev/animated",
       {{"AnimatedNode", Val, 0}, {"AnimatedValue", Val, 0}, {"createAnimatedValue", Fn, 1},
        {"createMotion", Fn, 1}, {"motions", Val, 0}, {"Animated", Val, 0}, {"Easing", Val, 0},
        {"LayoutAnimation", Val, 0}},
       {},
       "qev"},
      {"qev/canvas",
       {{"Canvas", Fn, 1}, {"Path2D", Val, 0, nullptr, canvas_class_export},
        {"CanvasRenderingContext2D", Val, 0, nullptr, canvas_class_export},
        {"CanvasGradient", Val, 0, nullptr, canvas_class_export}},
       {},
       "qev"},
      {"qev/list", {{"List", Fn, 1}}, {}, "qev"},
      {"qev/image", {{"Image", Val, 0, nullptr, element_export}}, {}, "qev"},
      {"qev/host", {{"host", Val, 0, nullptr, host_value}}, {}, "qev"},
      {"qev/keymap", {{"keymap", Val, 0}}, {}, "qev"},
  };
}

// The only export of "qev:hot", answered before the table is searched.
const NativeExport hot_export{"hot", Val, 0};

// ---- native functions of UI-set modules ----------------------------------------------

// A function member called from scripts: its module record stays alive with the value.
struct MemberRef {
  // Shared ownership keeps the module record alive as long as the holder object exists; index
  // picks the function within it.
  std::shared_ptr<const element::ModuleRecord> module;
  size_t index;
};

// Zero until the first ensure_member_class; after that every runtime uses the same id.
JSClassID member_class_id = 0;

void member_finalizer(JSRuntime*, JSValue v) {
  // Runs when the holder is freed, which happens once the function carrying it as data is gone.
  delete static_cast<MemberRef*>(JS_GetOpaque(v, member_class_id));
}

bool ensure_member_class(JSContext* ctx) {
  // One id per process; engine threads may make their first VMs at the same time.
  static std::once_flag once;
  std::call_once(once, [] { JS_NewClassID(&member_class_id); });
  JSRuntime* rt = JS_GetRuntime(ctx);
  // The id is per process but classes are registered per runtime, so each new runtime registers it
  // once.
  if (JS_IsRegisteredClass(rt, member_class_id)) return true;
  JSClassDef def{"NativeMember", member_finalizer, nullptr, nullptr, nullptr};
  return JS_NewClass(rt, member_class_id, &def) == 0;
}

JSValue call_member(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int,
                    JSValue* data) {
  // data[0] is the holder made in module_member_function.
  auto* ref = static_cast<MemberRef*>(JS_GetOpaque(data[0], member_class_id));
  if (!ref) return js_throw_internal_error(ctx, "native function record missing");
  const auto& fn = ref->module->functions[ref->index];
  // A native class method: values through the engine host, Promises for pending calls.
  if (fn.host_method) return call_host_method(ctx, *fn.host_method, argc, argv);
  // Otherwise each argument is converted to JSON first; one that json_from_js cannot convert ends
  // the call with its pending exception.
  std::vector<nlohmann::json> args;
  args.reserve(argc);
  for (int i = 0; i < argc; ++i) {
    auto j = json_from_js(ctx, argv[i]);
    if (!j) return JS_EXCEPTION;
    args.push_back(std::move(*j));
  }
  if (!fn.call) return js_throw_internal_error(ctx, fn.name + ": no native body");
  auto result = fn.call(args);
  // A failure reported by the native body reaches the script as a TypeError carrying its message.
  if (!result) return js_throw_type_error(ctx, result.error());
  return json_to_js(ctx, result.value());
}

bool set_function_name(JSContext* ctx, JSValueConst fn, const std::string& name) {
  // Only configurable, so the name is neither writable nor enumerable.
  return JS_DefinePropertyValueStr(ctx, fn, "name", JS_NewStringLen(ctx, name.data(), name.size()),
                                   JS_PROP_CONFIGURABLE) >= 0;
}

}  // namespace

JSValue module_member_function(JSContext* ctx, const std::shared_ptr<const element::ModuleRecord>& module,
                        size_t index) {
  if (!ensure_member_class(ctx)) return JS_EXCEPTION;
  // The holder carries the MemberRef; the function keeps its own reference to it as data, so the
  // local one is freed right after.
  JSValue holder = JS_NewObjectClass(ctx, static_cast<int>(member_class_id));
  if (JS_IsException(holder)) return holder;
  JS_SetOpaque(holder, new MemberRef{module, index});
  const auto& f = module->functions[index];
  // The function's length is the recorded arity.
  JSValue fn = JS_NewCFunctionData(ctx, call_member, static_cast<int>(f.arity), 0, 1, &holder);
  JS_FreeValue(ctx, holder);
  if (JS_IsException(fn)) return fn;
  if (!set_function_name(ctx, fn, f.name)) {
    JS_FreeValue(ctx, fn);
    return JS_EXCEPTION;
  }
  return fn;
}

namespace {

// Defines a module's functions (and values) as properties of `obj`.
bool attach_module_members(JSContext* ctx, JSValueConst obj, const std::shared_ptr<const element::ModuleRecord>& m) {
  // Functions first, then values converted from their JSON; the first failure stops and leaves obj
  // partly filled.
  for (size_t i = 0; i < m->functions.size(); ++i) {
    JSValue fn = module_member_function(ctx, m, i);
    if (JS_IsException(fn)) return false;
    if (!js_define_named_property(ctx, obj, m->functions[i].name.c_str(), fn)) return false;
  }
  for (const auto& v : m->values) {
    JSValue val = json_to_js(ctx, v.value);
    if (JS_IsException(val)) return false;
    if (!js_define_named_property(ctx, obj, v.name.c_str(), val)) return false;
  }
  return true;
}

// Stand-ins for what later parts of the host build: a call says so clearly.
JSValue unbuilt_function(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  // data[0] holds the export's name; a value that cannot be read as a string shows as "?".
  auto name = js_value_to_string(ctx, data[0]).value_or("?");
  return js_throw_internal_error(ctx, "qev: `" + name + "` is not available yet");
}

// Any call of the result throws an InternalError naming the export; the function's length is 1 and
// its name property is the export name.
JSValue named_stub(JSContext* ctx, const std::string& name) {
  JSValue n = JS_NewStringLen(ctx, name.data(), name.size());
  if (JS_IsException(n)) return n;
  JSValue fn = JS_NewCFunctionData(ctx, unbuilt_function, 1, 0, 1, &n);
  JS_FreeValue(ctx, n);
  if (!JS_IsException(fn) && !set_function_name(ctx, fn, name)) {
    JS_FreeValue(ctx, fn);
    return JS_EXCEPTION;
  }
  return fn;
}

JSValue component_value(JSContext* ctx, const ExportItem::Component& c) {
  JSValue fn = components::component_function(ctx, c.component);
  if (JS_IsException(fn)) return fn;
  // When the set also has a module of the component's name, that module's members become
  // properties of the component function, so Foo.method works.
  if (c.same_name && !attach_module_members(ctx, fn, c.same_name)) {
    JS_FreeValue(ctx, fn);
    return JS_EXCEPTION;
  }
  return fn;
}

JSValue served_value(JSContext* ctx, ModuleTable& table, const std::string& specifier,
                     const std::shared_ptr<const element::ModuleRecord>& default_module,
                     const std::string& name) {
  // With a flat default module, served names are read from its module object, which
  // module_object_for filled with them, so the named import and the default's property are one
  // value; otherwise a value is made afresh.
  if (default_module && default_module->flat) {
    Scoped obj(ctx, module_object_for(ctx, table, specifier, default_module));
    if (obj.is_exception()) return JS_EXCEPTION;
    return JS_GetPropertyStr(ctx, obj, name.c_str());
  }
  return native_export_by_name(ctx, name);
}

JSValue property_of_module(JSContext* ctx, ModuleTable& table, const std::string& specifier,
                           const std::shared_ptr<const element::ModuleRecord>& m, const std::string& name) {
  // Reads through the cached module object so the member matches the one on the default export.
  Scoped obj(ctx, module_object_for(ctx, table, specifier, m));
  if (obj.is_exception()) return JS_EXCEPTION;
  return JS_GetPropertyStr(ctx, obj, name.c_str());
}

bool append_table_module(const NativeModuleRecord& row, std::vector<ExportItem>& out) {
  for (const auto& e : row.exports) out.push_back({e.name, ExportItem::Table{&e}});
  // Re-exported rows contribute their exports tagged with the row they come from; an unknown name
  // is skipped. The result is always true, so a matched row counts even when it adds nothing.
  for (const char* re : row.re_exports) {
    const NativeModuleRecord* r = table_module(re);
    if (!r) continue;
    for (const auto& e : r->exports) out.push_back({e.name, ExportItem::Origin{&e, r->name}});
  }
  return true;
}

// ---- module loading --------------------------------------------------------------------

int native_module_init(JSContext* ctx, JSModuleDef* m) {
  // QuickJS calls this when the module is instantiated: the items are listed again from the
  // module's name and must match the names native_module_loader declared.
  JSAtom atom = JS_GetModuleName(ctx, m);
  const char* cname = JS_AtomToCString(ctx, atom);
  JS_FreeAtom(ctx, atom);
  if (!cname) return -1;
  std::string name(cname);
  JS_FreeCString(ctx, cname);
  VmState* st = vm_state(ctx);
  if (!st) return -1;
  auto items = export_items_for(st->modules, name);
  if (!items) return -1;
  // The flat default module, if any, lets served names come from its object.
  auto def = default_flat_module(*items);
  for (const auto& item : *items) {
    JSValue v = export_item_value(ctx, st->modules, name, def, item);
    if (JS_IsException(v)) return -1;
    // JS_SetModuleExport takes the value; any failure reports -1 and fails the import.
    if (JS_SetModuleExport(ctx, m, item.name.c_str(), v) < 0) return -1;
  }
  return 0;
}

JSModuleDef* native_module_loader(JSContext* ctx, const std::string& name) {
  VmState* st = vm_state(ctx);
  if (!st) {
    JS_ThrowInternalError(ctx, "native module table is not installed");
    return nullptr;
  }
  // A name that is not valid UTF-8 matches neither the table nor a chunk and ends in the
  // ReferenceError below.
  bool utf8 = utf8_valid(name);
  if (utf8) {
    if (auto items = export_items_for(st->modules, name)) {
      // Only the export names are declared here; their values are made later in
      // native_module_init.
      JSModuleDef* m = JS_NewCModule(ctx, name.c_str(), native_module_init);
      if (!m) return nullptr;
      for (const auto& item : *items)
        if (JS_AddModuleExport(ctx, m, item.name.c_str()) < 0) return nullptr;
      return m;
    }
    auto& sources = st->modules.chunks.sources;
    auto it = sources.find(name);
    if (it != sources.end()) {
      // Removed before compiling: a chunk becomes a module once per VM.
      std::string source = std::move(it->second);
      sources.erase(it);
      // Known before its imports resolve, so that they are recorded as its own.
      hot_module_loaded(ctx, name, source);
      JSValue r = JS_Eval(ctx, source.c_str(), source.size(), name.c_str(),
                          JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
      if (JS_IsException(r)) return nullptr;
      // Source that compiles to something other than a module is rejected with a TypeError.
      if (JS_VALUE_GET_TAG(r) == JS_TAG_MODULE) {
        // The state is fetched again after compiling before it is used.
        st = vm_state(ctx);
        if (st) st->modules.chunks.loaded.insert(name);
        auto* m = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(r));
        JS_FreeValue(ctx, r);
        return m;
      }
      JS_FreeValue(ctx, r);
      JS_ThrowTypeError(ctx, "chunk '%s' is not a module", name.c_str());
      return nullptr;
    }
  }
  JS_ThrowReferenceError(ctx,
                         "could not load module '%s' (only registered native modules and bundle "
                         "chunks can be imported at run time)",
                         name.c_str());
  return nullptr;
}

JSModuleDef* load_module(JSContext* ctx, const char* module_name, void*) {
  std::string name(module_name);
  VmState* st = vm_state(ctx);
  // A standard name such as "path" is used only when no table row or UI set serves it, so those
  // take precedence over the standard modules.
  if (!(st && export_items_for(st->modules, name))) {
    if (auto standard = module_name_standard(name)) return standard::standard_module_load(ctx, *standard);
  }
  return native_module_loader(ctx, name);
}

char* normalize_module(JSContext* ctx, const char* base, const char* name, void*) {
  // A null base (a top-level import) counts as empty. The resolved name then passes through
  // hot_import_name, which records the import and may turn it into a live copy's name; the copy is
  // made with the context's allocator for QuickJS to own.
  return js_strdup(ctx, hot_import_name(ctx, base ? base : "", resolve_module_name(base ? base : "", name)).c_str());
}

}  // namespace

bool install_lazy_globals(JSContext* ctx) { return standard::install_lazy_placeholders(ctx); }

const std::vector<NativeModuleRecord>& native_module_table() {
  // Built once on first use; C++ makes the static's initialisation thread-safe.
  static const std::vector<NativeModuleRecord> table = build_table();
  return table;
}

const NativeModuleRecord* table_module(std::string_view name) {
  // Linear search by exact name; null when no row has it.
  for (const auto& row : native_module_table())
    if (name == row.name) return &row;
  return nullptr;
}

// Keeps the first item of each name and the order, so a table export such as "signal" wins over a
// UI set's later "signal".
void drop_duplicate_names(std::vector<ExportItem>& items) {
  std::set<std::string> seen;
  std::vector<ExportItem> kept;
  kept.reserve(items.size());
  for (auto& item : items)
    if (seen.insert(item.name).second) kept.push_back(std::move(item));
  items = std::move(kept);
}

void ui_set_export_items(const element::UiSet& set, std::vector<ExportItem>& out) {
  auto components = set.sorted_components();
  auto modules = set.sorted_modules();
  std::set<std::string> component_names;
  // Components come first, each paired with the module of its name, which the loop below then
  // skips.
  for (const auto& c : components) {
    component_names.insert(c->name);
    out.push_back({c->name, ExportItem::Component{c, set.module_named(c->name)}});
  }
  for (const auto& m : modules) {
    if (component_names.count(m->name)) continue;
    // A non-flat module is exported as one object, unless module_by_member reports a module for
    // its name; the same lookup attaches a module's members to the like-named flat function in
    // FunctionMember and in module_object_for.
    if (!m->flat) {
      if (set.module_by_member(m->name)) continue;
      out.push_back({m->name, ExportItem::Module{m}});
    } else {
      // Each public function of a flat module becomes its own export, paired with the module
      // module_by_member gives for its name; values are exported too and read later from the
      // module object.
      for (const auto& f : m->functions) {
        if (f.internal) continue;
        out.push_back({f.name, ExportItem::FunctionMember{m, f.name, set.module_by_member(f.name)}});
      }
      for (const auto& v : m->values) out.push_back({v.name, ExportItem::ValueMember{m, v.name}});
    }
    // A default module is additionally exported as "default".
    if (m->is_default) out.push_back({"default", ExportItem::DefaultModule{m}});
  }
  for (const auto& c : set.sorted_classes())
    if (!c->not_exported) out.push_back({c->name, ExportItem::Class{c}});
  // Served names get their values only at init time, through served_value.
  for (const auto& n : set.environment_names()) out.push_back({n, ExportItem::Served{}});
  for (const auto& n : set.export_names()) out.push_back({n, ExportItem::Served{}});
}

std::optional<std::vector<ExportItem>> export_items_for(const ModuleTable& table,
                                                        const std::string& specifier) {
  std::vector<ExportItem> items;
  // "qev:hot" is answered alone, without table rows or UI sets.
  if (specifier == "qev:hot") {
    items.push_back({"hot", ExportItem::Table{&hot_export}});
    return items;
  }
  bool matched = false;
  // A row with a parent is not matched under its own name here.
  if (const NativeModuleRecord* row = table_module(specifier); row && !row->parent) {
    matched = append_table_module(*row, items);
  }
  // Several UI sets may share a specifier; their items follow the table's in set order.
  for (const auto& set : table.ui_sets) {
    if (set.effective_specifier() != specifier) continue;
    matched = true;
    ui_set_export_items(set, items);
  }
  // nullopt means the specifier is not native, which lets the loader try bundle chunks.
  if (!matched) return std::nullopt;
  drop_duplicate_names(items);
  return items;
}

std::shared_ptr<const element::ModuleRecord> default_flat_module(const std::vector<ExportItem>& items) {
  // After dedup at most one "default" item is left; a non-flat default module gives null.
  for (const auto& item : items)
    if (item.name == "default")
      if (auto* d = std::get_if<ExportItem::DefaultModule>(&item.source); d && d->module->flat)
        return d->module;
  return nullptr;
}

JSValue native_export_value(JSContext* ctx, const char* name, const NativeExport& e) {
  // A value export comes from its builder, or is undefined without one.
  if (e.kind == NativeExport::Value) return e.builder ? e.builder(ctx, name, e) : JS_UNDEFINED;
  if (!e.function) return named_stub(ctx, name);
  // A function export with a body becomes a plain C function of the recorded length.
  return JS_NewCFunction2(ctx, e.function, name, static_cast<int>(e.arity), JS_CFUNC_generic, 0);
}

JSValue module_object_for(JSContext* ctx, ModuleTable& table, const std::string& specifier,
                          const std::shared_ptr<const element::ModuleRecord>& module) {
  // Cached per specifier and module name so every export reading through the object sees the same
  // one; a hit returns a new reference.
  auto key = std::make_pair(specifier, module->name);
  if (auto it = table.module_objects.find(key); it != table.module_objects.end())
    return it->second.dup_value();
  Scoped obj(ctx, JS_NewObject(ctx));
  if (obj.is_exception() || !attach_module_members(ctx, obj, module)) return JS_EXCEPTION;
  // For a flat module, each non-internal function gets the members of the module that the first
  // matching set pairs with its name, as FunctionMember does for named exports.
  if (module->flat) {
    for (const auto& f : module->functions) {
      if (f.internal) continue;
      for (const auto& set : table.ui_sets) {
        if (set.effective_specifier() != specifier) continue;
        auto named = set.module_by_member(f.name);
        if (!named) continue;
        Scoped fn(ctx, JS_GetPropertyStr(ctx, obj, f.name.c_str()));
        if (fn.is_exception() || !attach_module_members(ctx, fn, named)) return JS_EXCEPTION;
        break;
      }
    }
  }
  // A default module also carries every served name of each matching set, which served_value later
  // reads back.
  if (module->is_default) {
    for (const auto& set : table.ui_sets) {
      if (set.effective_specifier() != specifier) continue;
      for (const auto* list : {&set.environment_names(), &set.export_names()})
        for (const auto& served : *list) {
          JSValue v = native_export_by_name(ctx, served);
          if (JS_IsException(v) || !js_define_named_property(ctx, obj, served.c_str(), v)) return JS_EXCEPTION;
        }
    }
  }
  // The cache keeps its own reference and the caller gets the local one; on any failure above
  // nothing is cached and Scoped frees the half-built object.
  table.module_objects[key] = Value::dup(ctx, obj.get());
  return obj.release();
}

std::optional<JSValue> default_module_object(JSContext* ctx, ModuleTable& table,
                                             const std::string& specifier) {
  // The first flat default module in set order wins; nullopt when no matching set has one.
  for (const auto& set : table.ui_sets) {
    if (set.effective_specifier() != specifier) continue;
    for (const auto& m : set.sorted_modules())
      if (m->flat && m->is_default) return module_object_for(ctx, table, specifier, m);
  }
  return std::nullopt;
}

JSValue export_item_value(JSContext* ctx, ModuleTable& table, const std::string& specifier,
                          const std::shared_ptr<const element::ModuleRecord>& default_module,
                          const ExportItem& item) {
  struct Visitor {
    JSContext* ctx;
    ModuleTable& table;
    const std::string& specifier;
    const std::shared_ptr<const element::ModuleRecord>& def;
    const std::string& name;

    // Own table exports are made anew on each request.
    JSValue operator()(const ExportItem::Table& t) { return native_export_value(ctx, name.c_str(), *t.e); }
    JSValue operator()(const ExportItem::Origin& o) {
      // Re-exported table values are cached per origin row and name, so repeated requests get the
      // same object.
      auto key = std::make_pair(o.module, name);
      if (auto it = table.table_exports.find(key); it != table.table_exports.end())
        return it->second.dup_value();
      JSValue v = native_export_value(ctx, name.c_str(), *o.e);
      if (JS_IsException(v)) return v;
      table.table_exports[key] = Value::dup(ctx, v);
      return v;
    }
    JSValue operator()(const ExportItem::Component& c) { return component_value(ctx, c); }
    JSValue operator()(const ExportItem::Module& m) { return module_object_for(ctx, table, specifier, m.module); }
    JSValue operator()(const ExportItem::DefaultModule& m) {
      return module_object_for(ctx, table, specifier, m.module);
    }
    JSValue operator()(const ExportItem::FunctionMember& f) {
      // For the default module the function is read from its module object, so the named import
      // and default.member are one function.
      if (f.flat->is_default) return property_of_module(ctx, table, specifier, f.flat, f.member);
      size_t index = 0;
      while (index < f.flat->functions.size() && f.flat->functions[index].name != f.member) ++index;
      JSValue fn = module_member_function(ctx, f.flat, index);
      // Only a member with a like-named module gets that module's members attached.
      if (JS_IsException(fn) || !f.named_like) return fn;
      if (!attach_module_members(ctx, fn, f.named_like)) {
        JS_FreeValue(ctx, fn);
        return JS_EXCEPTION;
      }
      return fn;
    }
    JSValue operator()(const ExportItem::ValueMember& v) {
      return property_of_module(ctx, table, specifier, v.flat, v.member);
    }
    // A class export becomes a function that throws when called, named after the class.
    JSValue operator()(const ExportItem::Class& c) { return named_stub(ctx, c.cls->name); }
    JSValue operator()(const ExportItem::Served&) { return served_value(ctx, table, specifier, def, name); }
  };
  return std::visit(Visitor{ctx, table, specifier, default_module, item.name}, item.source);
}

std::string resolve_module_name(const std::string& base, const std::string& specifier) {
  // Only specifiers starting with '.' are treated as relative; the others are returned unchanged.
  if (specifier.empty() || specifier[0] != '.') return specifier;
  std::optional<std::string> dir;
  // The directory is the base up to its last '/'; a base without one has no directory.
  if (auto slash = base.rfind('/'); slash != std::string::npos) dir = base.substr(0, slash);
  std::string rest = specifier;
  // Leading "./" segments are dropped and each "../" removes one directory segment, stopping at a
  // bare "..", at a directory "." or "..", or when no directory is left. E.g. base
  // "app/ui/main.js" with "../lib/x.js" gives "app/lib/x.js"; base "a/m.js" with "../../x" gives
  // "../x", the second ".." kept.
  for (;;) {
    if (rest.size() < 2) break;
    if (rest.compare(0, 2, "./") == 0) {
      rest.erase(0, 2);
      continue;
    }
    if (rest == "..") break;
    if (rest.compare(0, 3, "../") == 0) {
      if (!dir || dir->empty()) break;
      auto slash = dir->rfind('/');
      std::string last = slash == std::string::npos ? *dir : dir->substr(slash + 1);
      if (last == "." || last == "..") break;
      rest.erase(0, 3);
      if (slash == std::string::npos) dir.reset();
      else dir->resize(slash);
      continue;
    }
    break;
  }
  if (dir && !dir->empty()) return *dir + "/" + rest;
  return rest;
}

// Sets normalize_module and load_module for every context of rt.
void install_module_loader(JSRuntime* rt) { JS_SetModuleLoaderFunc(rt, normalize_module, load_module, nullptr); }

std::optional<std::string> module_name_standard(std::string_view specifier) {
  // Exact names only: "fs/promises" matches, while "fs" or "node:fs" does not.
  static const char* names[] = {"os",     "net",     "url",     "path",      "zlib",       "buffer",
                                "crypto", "console", "process", "websocket", "fs/promises"};
  for (const char* n : names)
    if (specifier == n) return std::string(n);
  return std::nullopt;
}

}  // namespace qev_js
