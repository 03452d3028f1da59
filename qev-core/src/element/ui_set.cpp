/*
 * Builds a UI set through chained `add_*` calls that write through `Shared::write`. That
 * copy-on-write step duplicates a table only when another set still shares it. The readers return
 * each map's values in key order, which is the order the `sorted_*` methods promise.
 * `ui_set_merge` folds several sets into one that holds only their components, install hooks and
 * first theme reader, and stops at the first component type registered twice.
 */
#include "qev-core/src/element/ui_set.h"

namespace qev_core::element {

namespace {
// A `std::map` iterates in key order, so the copies come out sorted by key.
template <class Map>
auto values_of(const Map& m) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}
}  // namespace

std::optional<std::string> UiSet::effective_specifier() const {
  // The explicit specifier wins. Either one may be absent, and then the result is none.
  return specifier_ ? specifier_ : fallback_specifier_;
}

UiSet& UiSet::set_fallback_specifier(std::string name) {
  fallback_specifier_ = std::move(name);
  return *this;
}

UiSet& UiSet::add_component(ComponentRecord c) {
  // A second record with the same short name and full type name replaces the first. The same short
  // name with a different full type name is kept beside it.
  auto key = std::make_pair(c.name, c.full_type_name);
  components_.write()[std::move(key)] = std::make_shared<const ComponentRecord>(std::move(c));
  return *this;
}

UiSet& UiSet::add_module(ModuleRecord m) {
  // The name is copied before `m` is moved into the shared record.
  auto name = m.name;
  modules_.write()[std::move(name)] = std::make_shared<const ModuleRecord>(std::move(m));
  return *this;
}

UiSet& UiSet::add_class(ClassRecord c) {
  auto name = c.name;
  classes_.write()[std::move(name)] = std::make_shared<const ClassRecord>(std::move(c));
  return *this;
}

UiSet& UiSet::add_environment_names(std::vector<std::string> names) {
  // May copy the list first if another set shares it. Duplicate names are kept.
  auto& list = environment_names_.write();
  list.insert(list.end(), names.begin(), names.end());
  return *this;
}

UiSet& UiSet::add_export_names(std::vector<std::string> names) {
  auto& list = export_names_.write();
  list.insert(list.end(), names.begin(), names.end());
  return *this;
}

UiSet& UiSet::add_font_family(FontFamily family) {
  font_families_.write().push_back(std::move(family));
  return *this;
}

UiSet& UiSet::add_install_hook(InstallHook hook) {
  install_hooks_.write().push_back(std::move(hook));
  return *this;
}

UiSet& UiSet::set_theme_reader(ThemeReader reader) {
  theme_reader_ = std::move(reader);
  return *this;
}

winlayer::Result<UiSet, std::string> ui_set_merge(const std::vector<const UiSet*>& sets,
                                                  std::source_location caller) {
  UiSet merged;
  std::map<std::string, uint64_t> seen;  // full type name -> identity
  for (const UiSet* set : sets) {
    // Only the first set that has a reader supplies one. Later readers are ignored.
    if (!merged.theme_reader() && set->theme_reader()) merged.set_theme_reader(set->theme_reader());
    for (const auto& hook : set->install_hooks()) merged.add_install_hook(hook);
    for (const auto& c : set->sorted_components()) {
      // Clashes are keyed by full type name alone. If two sets register "x::Button" with identity
      // 7, the error says "registered twice"; if the identities are 7 and 9, it reports two
      // different types.
      auto [it, fresh] = seen.emplace(c->full_type_name, c->type_identity);
      if (!fresh) {
        std::string message =
            it->second == c->type_identity
                ? "component `" + c->full_type_name + "` is registered twice"
                : "two different types named `" + c->full_type_name +
                      "` are registered (were two versions of one package linked into the program?)";
        // `caller` defaults to the call site, so the message names where the merge was asked for.
        return winlayer::err(message + ", by two UI sets (merged at " + caller.file_name() + ":" +
                             std::to_string(caller.line()) + ")");
      }
      merged.add_component(*c);
    }
  }
  return merged;
}

std::optional<winlayer::Result<std::shared_ptr<const core::ThemeTokenSet>, std::string>> ui_set_read_theme(
    const UiSet& set, const std::optional<std::string>& theme) {
  // None here keeps "no reader" apart from a reader's error.
  if (!set.theme_reader()) return std::nullopt;
  return set.theme_reader()(theme);
}

void ui_set_run_install_hooks(const UiSet& set) {
  // Hooks run in list order. A null pointer or an empty function is skipped.
  for (const auto& hook : set.install_hooks())
    if (hook && *hook) (*hook)();
}

std::vector<std::shared_ptr<const ComponentRecord>> UiSet::sorted_components() const {
  return values_of(*components_);
}
std::vector<std::shared_ptr<const ModuleRecord>> UiSet::sorted_modules() const {
  return values_of(*modules_);
}
std::vector<std::shared_ptr<const ClassRecord>> UiSet::sorted_classes() const {
  return values_of(*classes_);
}

std::shared_ptr<const ModuleRecord> UiSet::module_named(const std::string& name) const {
  auto it = modules_->find(name);
  // nullptr when the set has no module of that name.
  return it == modules_->end() ? nullptr : it->second;
}

// Example: the non-flat module "net" is returned when a flat module such as "main" has a
// non-internal function named "net". A flat "net", or a name found only among internal functions,
// gives nullptr.
std::shared_ptr<const ModuleRecord> UiSet::module_by_member(const std::string& name) const {
  auto target = module_named(name);
  if (!target || target->flat) return nullptr;
  for (const auto& [n, m] : *modules_) {
    if (!m->flat) continue;
    for (const auto& f : m->functions)
      if (!f.internal && f.name == name) return target;
  }
  return nullptr;
}

}  // namespace qev_core::element
