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
#include <source_location>
#include <string>
#include <vector>

#include "winlayer/src/result.h"

namespace qev_core::core {
struct ThemeTokenSet;
}

namespace qev_core::element {

// A native function member. Arguments and result travel as JSON values; an error text
// is thrown into the calling script as a TypeError with that message.
using NativeFunction = std::function<winlayer::Result<nlohmann::json, std::string>(
    const std::vector<nlohmann::json>& args)>;

struct HostMethodRecord;

struct ModuleFunction {
  std::string name;
  uint32_t arity = 0;
  bool internal = false;  // not exported on its own by a flat module
  NativeFunction call;
  // A method of a native class, called through its record (with its Promise for an
  // asynchronous one); such a function has no `call`.
  std::shared_ptr<const HostMethodRecord> host_method{};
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
  std::string type_name{};  // the native type registered under the name, when one is
};

// What a component does with one of its props.
enum class PropSpecKind : uint8_t {
  Value = 0,     // sent to the native component as it changes
  Render = 1,    // a function from an item to an element, called when the component asks
  Element = 2,   // an element placed in the slot named like the prop
  Children = 3,  // the component takes `children`
  List = 4,      // the component shows a list built from the list props
};

// Checks and shapes a value prop for the native component; the error text names the fault.
using PropConverter = std::function<winlayer::Result<nlohmann::json, std::string>(const nlohmann::json&)>;

struct PropSpec {
  std::string name;
  PropSpecKind kind = PropSpecKind::Value;
  PropConverter convert{};  // none: the value is sent as it is
};

struct EventSpec {
  std::string name;  // its handler prop is "on" and the name with its first letter in upper case
};

struct MethodSpec {
  std::string name;
  uint32_t params = 0;
  bool has_result = false;  // the call's answer settles a Promise
};

// A native component type as scripts reach it: its name and the tables that shape its
// elements (props, events, methods).
struct ComponentRecord {
  std::string name;            // the short name scripts use
  std::string full_type_name;  // the native type's path; orders components of equal name
  uint64_t type_identity = 0;  // equal for two registrations of one native type
  std::vector<PropSpec> props{};
  std::vector<EventSpec> events{};
  std::vector<MethodSpec> methods{};
  bool defer_children = false;  // children wait until the native component asks for them
};

// One face of a font family: its data, or the name of an app asset (`names_asset` 1).
struct FontFace {
  std::shared_ptr<const std::vector<uint8_t>> data;
  std::string asset_name;
  uint8_t names_asset = 0;
};

struct FontFamily {
  std::string name;
  std::vector<FontFace> faces;
};

// Given an optional theme name (none: the built-in default), a theme or an error text.
using ThemeReader = std::function<winlayer::Result<std::shared_ptr<const core::ThemeTokenSet>, std::string>(
    const std::optional<std::string>& theme)>;
// Run when the set is installed into an engine.
using InstallHook = std::shared_ptr<const std::function<void()>>;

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
  UiSet& add_font_family(FontFamily family);
  UiSet& add_install_hook(InstallHook hook);
  UiSet& set_theme_reader(ThemeReader reader);

  // Sorted by name in byte order (components of equal name by full type name).
  std::vector<std::shared_ptr<const ComponentRecord>> sorted_components() const;
  std::vector<std::shared_ptr<const ModuleRecord>> sorted_modules() const;
  std::vector<std::shared_ptr<const ClassRecord>> sorted_classes() const;
  const std::vector<std::string>& environment_names() const { return *environment_names_; }
  const std::vector<std::string>& export_names() const { return *export_names_; }
  const std::vector<FontFamily>& font_families() const { return *font_families_; }
  const std::vector<InstallHook>& install_hooks() const { return *install_hooks_; }
  const ThemeReader& theme_reader() const { return theme_reader_; }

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
  Shared<std::vector<FontFamily>> font_families_;
  Shared<std::vector<InstallHook>> install_hooks_;
  ThemeReader theme_reader_;
  std::optional<std::string> fallback_specifier_;
  std::optional<std::string> specifier_;
};

// One engine-level set holding every component of the listed sets, in list order: the
// first theme reader wins and the install hooks are appended. A component type that two
// sets register is refused with its message and the caller's location.
winlayer::Result<UiSet, std::string> ui_set_merge(
    const std::vector<const UiSet*>& sets, std::source_location caller = std::source_location::current());

// Calls the theme reader; none when the set has no reader.
std::optional<winlayer::Result<std::shared_ptr<const core::ThemeTokenSet>, std::string>> ui_set_read_theme(
    const UiSet& set, const std::optional<std::string>& theme);
void ui_set_run_install_hooks(const UiSet& set);

}  // namespace qev_core::element
