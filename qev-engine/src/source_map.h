// The store of the bundle's source maps by file name, through which script stack texts are
// rewritten before they are logged or shown.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qev_engine {

class Symbolicator {
 public:
  // Keyed by the file name followed by ":", as it occurs in stack texts.
  void add(const std::string& file, std::shared_ptr<const std::string> map) {
    entries_.emplace_back(file + ":", std::move(map));
  }
  std::size_t size() const { return entries_.size(); }
  // Positions of files with a map are rewritten by the map reader once it exists; every
  // other text comes back as it is.
  std::string symbolicate(const std::string& text) const { return text; }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> entries_;
};

}  // namespace qev_engine
