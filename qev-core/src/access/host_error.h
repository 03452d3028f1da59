// The one error value of host services: a script error class, a message and named fields
// in the order they were added. The script boundary turns it into the thrown value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qev_core::access {

// The script class; also the kind of a detailed error.
enum class HostErrorKind : std::uint8_t { TypeError = 0, RangeError = 1, Error = 2 };

struct HostErrorField {
  const char* name;  // always a literal: "code", "permission", "resource", ...
  nlohmann::json value;
};

struct HostErrorDetail {
  std::string message;
  std::vector<HostErrorField> fields;
  HostErrorKind kind;
};

class HostError {
 public:
  // The variant order is the tag: TypeError, RangeError, Error, Detailed.
  enum class Tag : std::uint8_t { TypeError = 0, RangeError = 1, Error = 2, Detailed = 3 };

  static HostError type_error(std::string message);
  static HostError range_error(std::string message);
  static HostError error(std::string message);

  Tag tag() const { return static_cast<Tag>(v_.index()); }
  HostErrorKind kind() const;
  const std::string& message() const;
  std::span<const HostErrorField> fields() const;
  const nlohmann::json* field(std::string_view name) const;

 private:
  template <HostErrorKind K>
  struct Plain {
    std::string message;
  };
  using Variant = std::variant<Plain<HostErrorKind::TypeError>, Plain<HostErrorKind::RangeError>,
                               Plain<HostErrorKind::Error>, std::unique_ptr<HostErrorDetail>>;
  explicit HostError(Variant v) : v_(std::move(v)) {}
  friend HostError add_field(HostError e, const char* name, nlohmann::json value);
  Variant v_;
};

// Each adds a field, replacing an earlier one of the same name (the new one stands last).
HostError host_error_with_field(HostError e, const char* name, std::string_view value);
HostError host_error_with_string_field(HostError e, const char* name, std::string value);
HostError host_error_with_number_field(HostError e, const char* name, std::uint16_t value);

// An `Error` with code "ERR_ACCESS_DENIED", then permission and resource.
HostError access_denied_error(std::string message, std::string_view permission,
                              std::string_view resource);
HostError access_denied_error_from_str(std::string_view message, std::string_view permission,
                                       std::string_view resource);
// An `Error` with code "ERR_QEV_HOST_ERROR".
HostError host_error_from_message(std::string_view message);

}  // namespace qev_core::access
