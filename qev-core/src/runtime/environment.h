// The platform's environment record as the runtime services hand it to components and
// scripts; the engine replaces only the members it owns and passes the rest on.
#pragma once

#include <cstdint>
#include <string>

namespace qev_core::runtime {

struct Environment {
  float insets[4] = {};  // safe-area insets: top, right, bottom, left
  float more_insets[4] = {};
  std::string locale = "en-US";
  float window_size[2] = {};
  float text_scale = 1.0f;
  float dpi_scale = 1.0f;
  std::uint8_t kind = 0;
  bool dark = false;
  bool right_to_left = false;
  bool reduced_motion = false;
  bool screen_reader = false;
};

}  // namespace qev_core::runtime
