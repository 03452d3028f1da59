// A UI set: one named native module (components, modules of native functions, native
// classes and served names) that native code registers and scripts import by its name.
// Tables are shared between copies and copied on the first write to a shared one, so a
// finished set clones cheaply and a clone never sees later changes of its source.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winlayer/src/result.h"

namespace qev_core::element {

// A native function member. Arguments and result travel as JSON values; an error text
// is thrown into the calling script as a TypeError with that message.
using NativeFunction = std::function<winlayer::Result<nlohmann::json, std::string>(
    const std::vector<nlohmann::json>& args)>;

struct ModuleFunction {
  std::string name;
  uint32_t arity = 0;
  bool internal = false;  // not exported on its own by a flat module
  NativeFunction call;
};

struct ModuleValue {
  std::string name;
  nlohmann::json value;
};

struct ModuleRecord {
  std::string name;
  bool flat = false;        // members exported one by one
  bool is_default = false;  // also exported as "default"
  std::vector<ModuleFunction> functions;
  std::vector<ModuleValue> values;
};

struct ComponentRecord {
  std::string name;            // the short name scripts use
  std::string full_type_name;  // the native type's path; orders components of equal name
};

struct ClassRecord {
  std::string name;
  bool not_exported = false;
};

class UiSet {
 public:
  UiSet() = default;
  explicit UiSet(std::string specifier) : specifier_(std::move(specifier)) {}

  // The name under which scripts find the set: the specifier, else the fallback one.
  std::optional<std::string> effective_specifier() const;
  const std::optional<std::string>& specifier() const { return specifier_; }
  UiSet& set_fallback_specifier(std::string name);

  UiSet& add_component(ComponentRecord c);
  UiSet& add_module(ModuleRecord m);
  UiSet& add_class(ClassRecord c);
  // The two lists of served names: environment names, then extra export names.
  UiSet& add_environment_names(std::vector<std::string> names);
  UiSet& add_export_names(std::vector<std::string> names);

  // Sorted by name in byte order (components of equal name by full type name).
  std::vector<std::shared_ptr<const ComponentRecord>> sorted_components() const;
  std::vector<std::shared_ptr<const ModuleRecord>> sorted_modules() const;
  std::vector<std::shared_ptr<const ClassRecord>> sorted_classes() const;
  const std::vector<std::string>& environment_names() const { return *environment_names_; }
  const std::vector<std::string>& export_names() const { return *export_names_; }

  // The set's non-flat module `name`, only when a flat module of the set has a
  // non-internal function member of that name (the module is reached through it).
  std::shared_ptr<const ModuleRecord> module_by_member(const std::string& name) const;
  std::shared_ptr<const ModuleRecord> module_named(const std::string& name) const;

 private:
  template <class T>
  struct Shared {
    std::shared_ptr<T> p = std::make_shared<T>();
    const T& operator*() const { return *p; }
    const T* operator->() const { return p.get(); }
    T& write() {
      if (p.use_count() > 1) p = std::make_shared<T>(*p);
      return *p;
    }
  };

  // Keyed by (short name, full type name) so iteration is the export order.
  Shared<std::map<std::pair<std::string, std::string>, std::shared_ptr<const ComponentRecord>>>
      components_;
  Shared<std::map<std::string, std::shared_ptr<const ModuleRecord>>> modules_;
  Shared<std::map<std::string, std::shared_ptr<const ClassRecord>>> classes_;
  Shared<std::vector<std::string>> environment_names_;
  Shared<std::vector<std::string>> export_names_;
  std::optional<std::string> fallback_specifier_;
  std::optional<std::string> specifier_;
};

}  // namespace qev_core::element
