#include "qev-core/src/element/ui_set.h"

namespace qev_core::element {

namespace {
template <class Map>
auto values_of(const Map& m) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}
}  // namespace

std::optional<std::string> UiSet::effective_specifier() const {
  return specifier_ ? specifier_ : fallback_specifier_;
}

UiSet& UiSet::set_fallback_specifier(std::string name) {
  fallback_specifier_ = std::move(name);
  return *this;
}

UiSet& UiSet::add_component(ComponentRecord c) {
  auto key = std::make_pair(c.name, c.full_type_name);
  components_.write()[std::move(key)] = std::make_shared<const ComponentRecord>(std::move(c));
  return *this;
}

UiSet& UiSet::add_module(ModuleRecord m) {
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
  auto& list = environment_names_.write();
  list.insert(list.end(), names.begin(), names.end());
  return *this;
}

UiSet& UiSet::add_export_names(std::vector<std::string> names) {
  auto& list = export_names_.write();
  list.insert(list.end(), names.begin(), names.end());
  return *this;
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
  return it == modules_->end() ? nullptr : it->second;
}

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
