// The store of the bundle's source maps by file name, through which script stack texts are
// rewritten before they are logged or shown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qev_engine {

// One mapped position of a generated line: from its column on, the text came from
// `source` at (`line`, `column`), all zero-based.
struct SourceMapSegment {
  std::uint32_t generated_column = 0;
  std::uint32_t source = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A parsed source map (version 3): the source names, with the source root applied, and
// the segments of each generated line in column order.
struct ParsedSourceMap {
  std::vector<std::string> sources;
  std::vector<std::vector<SourceMapSegment>> lines;
};

// Reads a source map; none when it is not a usable one (the text is then left unmapped).
std::optional<ParsedSourceMap> parse_source_map(std::string_view json);

struct OriginalPosition {
  std::string source;
  std::uint32_t line = 0;    // one-based
  std::uint32_t column = 0;  // one-based
};
// The original position of a one-based generated line and column; without a column the
// first mapped segment of the line.
std::optional<OriginalPosition> original_position(const ParsedSourceMap& map, std::uint32_t line,
                                                  std::optional<std::uint32_t> column);

class Symbolicator {
 public:
  // Keyed by the file name followed by ":", as it occurs in stack texts. A later map of the
  // same file wins, so a hot update's map replaces the bundle's for its module.
  void add(const std::string& file, std::shared_ptr<const std::string> map) {
    entries_.push_back(Entry{file + ":", std::move(map), false, std::nullopt});
  }
  std::size_t size() const { return entries_.size(); }
  // Positions "file:line" and "file:line:column" of files with a map are rewritten to the
  // original source's position; every other part of the text comes back as it is.
  std::string symbolicate(const std::string& text) const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> map;
    bool parsed = false;  // the map is read on first use
    std::optional<ParsedSourceMap> result;
  };
  const ParsedSourceMap* map_for(std::size_t entry) const;
  mutable std::vector<Entry> entries_;
};

}  // namespace qev_engine
