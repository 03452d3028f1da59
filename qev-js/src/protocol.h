// The value protocol toward native elements: a command's wire name and script payload
// become one `NativeCommand` that the engine hands to the native element.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <string>

#include <nlohmann/json.hpp>

namespace qev_js {

// A command as the native element receives it: its wire name and the fields read from the
// payload (numbers keep their integer or floating form).
struct NativeCommand {
  std::string name;
  nlohmann::json fields = nlohmann::json::object();
  bool operator==(const NativeCommand&) const = default;
};

struct ProtocolOutcome {
  enum Kind { Command, NoCommand, Error, Exception } kind = NoCommand;
  NativeCommand command;
  std::string error;  // Error: the reason
};

// Takes over `payload`.
ProtocolOutcome protocol_native_command(JSContext* ctx, const std::string& wire_name, JSValue payload);

}  // namespace qev_js
