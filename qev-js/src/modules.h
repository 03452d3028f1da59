// The framework's native module table, the export lists of every importable name (table
// modules, "qev:hot" and the UI sets), their values, and the module resolver and loader.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev-core/src/element/ui_set.h"
#include "qev-js/src/state.h"

namespace qev_js {

struct NativeExport;
using ExportBuilder = JSValue (*)(JSContext* ctx, const char* name, const NativeExport& e);

struct NativeExport {
  const char* name;
  enum Kind { Function, Value } kind;
  uint32_t arity;
  JSCFunction* function = nullptr;  // none: not built in this program yet
  ExportBuilder builder = nullptr;  // none: the value is undefined
};

struct NativeModuleRecord {
  const char* name;
  std::vector<NativeExport> exports;
  std::vector<const char*> re_exports;
  const char* parent = nullptr;
};

// The 18 rows, in order.
const std::vector<NativeModuleRecord>& native_module_table();
const NativeModuleRecord* table_module(std::string_view name);

namespace element = qev_core::element;

struct ExportItem {
  struct Table {
    const NativeExport* e;
  };
  struct Origin {
    const NativeExport* e;
    std::string module;
  };
  struct Component {
    std::shared_ptr<const element::ComponentRecord> component;
    std::shared_ptr<const element::ModuleRecord> same_name;
  };
  struct Module {
    std::shared_ptr<const element::ModuleRecord> module;
  };
  struct FunctionMember {
    std::shared_ptr<const element::ModuleRecord> flat;
    std::string member;
    std::shared_ptr<const element::ModuleRecord> named_like;
  };
  struct ValueMember {
    std::shared_ptr<const element::ModuleRecord> flat;
    std::string member;
  };
  struct DefaultModule {
    std::shared_ptr<const element::ModuleRecord> module;
  };
  struct Class {
    std::shared_ptr<const element::ClassRecord> cls;
  };
  struct Served {};

  std::string name;
  std::variant<Table, Origin, Component, Module, FunctionMember, ValueMember, DefaultModule, Class,
               Served>
      source;
};

// The ordered export list of a specifier; none when nothing answers to it.
std::optional<std::vector<ExportItem>> export_items_for(const ModuleTable& table,
                                                        const std::string& specifier);
void ui_set_export_items(const element::UiSet& set, std::vector<ExportItem>& out);
// Later items of a name already seen are dropped.
void drop_duplicate_names(std::vector<ExportItem>& items);
// The first "default" item whose module is flat.
std::shared_ptr<const element::ModuleRecord> default_flat_module(const std::vector<ExportItem>& items);

// The script value of one item, or JS_EXCEPTION.
JSValue export_item_value(JSContext* ctx, ModuleTable& table, const std::string& specifier,
                          const std::shared_ptr<const element::ModuleRecord>& default_module,
                          const ExportItem& item);
JSValue native_export_value(JSContext* ctx, const char* name, const NativeExport& e);
JSValue module_object_for(JSContext* ctx, ModuleTable& table, const std::string& specifier,
                          const std::shared_ptr<const element::ModuleRecord>& module);
// The object of the module that is flat and default in the UI sets of the specifier.
std::optional<JSValue> default_module_object(JSContext* ctx, ModuleTable& table,
                                             const std::string& specifier);

// The native function of one function member of a module.
JSValue module_member_function(JSContext* ctx, const std::shared_ptr<const element::ModuleRecord>& module,
                               size_t index);

// The lazy standard globals (`process` and the crypto group), made real on first touch.
bool install_lazy_globals(JSContext* ctx);

// The full name of `specifier` imported from the module `base`.
std::string resolve_module_name(const std::string& base, const std::string& specifier);
// Installs the resolver and loader on the runtime.
void install_module_loader(JSRuntime* rt);
// The canonical standard module name, or none.
std::optional<std::string> module_name_standard(std::string_view specifier);

}  // namespace qev_js
