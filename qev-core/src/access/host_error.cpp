/*
 * Builds HostError, held as a variant: three cheap alternatives carry only a message and stand for
 * TypeError, RangeError and Error by their index, and a fourth owns a heap HostErrorDetail with
 * message, kind and fields. The reading methods treat both shapes alike, giving plain errors an
 * empty field list. add_field is the one path into the detailed shape: it carries over message and
 * kind, replaces a field of the same name and appends the new one, and every field helper and
 * access-denied builder goes through it.
 */
#include "qev-core/src/access/host_error.h"

#include <algorithm>
#include <cstring>

namespace qev_core::access {

HostError HostError::type_error(std::string m) {
  return HostError(Variant(std::in_place_index<0>, Plain<HostErrorKind::TypeError>{std::move(m)}));
}
HostError HostError::range_error(std::string m) {
  return HostError(Variant(std::in_place_index<1>, Plain<HostErrorKind::RangeError>{std::move(m)}));
}
HostError HostError::error(std::string m) {
  return HostError(Variant(std::in_place_index<2>, Plain<HostErrorKind::Error>{std::move(m)}));
}

// For the three plain alternatives the variant index equals the HostErrorKind value (0, 1, 2); the
// detailed one keeps the kind it was built from.
HostErrorKind HostError::kind() const {
  if (auto* d = std::get_if<3>(&v_)) return (*d)->kind;
  return static_cast<HostErrorKind>(v_.index());
}

const std::string& HostError::message() const {
  return std::visit(
      [](const auto& p) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::unique_ptr<HostErrorDetail>>)
          return p->message;
        else
          return p.message;
      },
      v_);
}

std::span<const HostErrorField> HostError::fields() const {
  if (auto* d = std::get_if<3>(&v_)) return (*d)->fields;
  return {};
}

// Finds the first field with that name; add_field removes duplicates, so there is at most one.
const nlohmann::json* HostError::field(std::string_view name) const {
  for (const auto& f : fields())
    if (name == f.name) return &f.value;
  return nullptr;
}

// Names are compared by content with strcmp, not by pointer. Adding "code", then "permission",
// then "code" again leaves permission first and the new code last.
HostError add_field(HostError e, const char* name, nlohmann::json value) {
  std::unique_ptr<HostErrorDetail> detail;
  if (auto* d = std::get_if<3>(&e.v_)) {
    detail = std::move(*d);
  } else {
    detail = std::make_unique<HostErrorDetail>(
        HostErrorDetail{std::string(e.message()), {}, e.kind()});
  }
  auto& fs = detail->fields;
  fs.erase(std::remove_if(fs.begin(), fs.end(),
                          [&](const HostErrorField& f) { return std::strcmp(f.name, name) == 0; }),
           fs.end());
  fs.push_back(HostErrorField{name, std::move(value)});
  // The result is always the detailed alternative, even when this is its only field.
  return HostError(HostError::Variant(std::in_place_index<3>, std::move(detail)));
}

HostError host_error_with_field(HostError e, const char* name, std::string_view value) {
  return add_field(std::move(e), name, nlohmann::json(std::string(value)));
}

HostError host_error_with_string_field(HostError e, const char* name, std::string value) {
  return add_field(std::move(e), name, nlohmann::json(std::move(value)));
}

HostError host_error_with_number_field(HostError e, const char* name, std::uint16_t value) {
  // The port is widened to an unsigned 64-bit JSON number.
  return add_field(std::move(e), name, nlohmann::json(static_cast<std::uint64_t>(value)));
}

HostError access_denied_error(std::string message, std::string_view permission,
                              std::string_view resource) {
  HostError e = HostError::error(std::move(message));
  // Fields are added in the order code, permission, resource, and fields() reports them in that
  // order.
  e = host_error_with_field(std::move(e), "code", "ERR_ACCESS_DENIED");
  e = host_error_with_field(std::move(e), "permission", permission);
  return host_error_with_field(std::move(e), "resource", resource);
}

HostError access_denied_error_from_str(std::string_view message, std::string_view permission,
                                       std::string_view resource) {
  return access_denied_error(std::string(message), permission, resource);
}

HostError host_error_from_message(std::string_view message) {
  return host_error_with_field(HostError::error(std::string(message)), "code", "ERR_QEV_HOST_ERROR");
}

}  // namespace qev_core::access
