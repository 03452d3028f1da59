// Whole-file reads for test expectations: a missing or unreadable file reads as "".
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace winlayer::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace winlayer::testing
