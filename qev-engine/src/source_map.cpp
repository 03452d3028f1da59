/*
 * Reads version 3 source maps into per-line segment lists and maps stack positions back to the
 * original sources. `parse_source_map` checks the JSON, puts `sourceRoot` in front of each source
 * and decodes the base64 VLQ `mappings` text. It keeps running totals of the source, line, column
 * and name fields across segments. `original_position` looks up a segment by one-based line and
 * column. `Symbolicator` scans text for its file keys, parses each map only when it is first
 * needed, and rewrites the positions that follow a key.
 */
#include "qev-engine/src/source_map.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qev_engine {

namespace {

// Standard base64 alphabet; any other character, `=` included, gives -1.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One VLQ number starting at `pos`; none on a bad digit, a cut-off number or one too large.
std::optional<std::int64_t> read_vlq(std::string_view text, std::size_t& pos) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    if (pos >= text.size()) return std::nullopt;
    int digit = base64_digit(text[pos++]);
    // Shifts 0 to 30 are allowed, so a number has at most seven digits and the value stays below
    // 2^35.
    if (digit < 0 || shift > 31) return std::nullopt;
    // The low five bits are payload; bit 0x20 means another digit follows.
    value |= std::uint64_t(digit & 0x1F) << shift;
    shift += 5;
    if (!(digit & 0x20)) break;
  }
  // The lowest decoded bit is the sign. "C" (2) gives +1, "D" (3) gives -1, and "gB" gives 1<<5 =
  // 32, which is +16.
  auto magnitude = static_cast<std::int64_t>(value >> 1);
  return (value & 1) ? -magnitude : magnitude;
}

// Running totals must be non-negative and fit 32 bits to be stored in a segment.
bool fits(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max(); }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Digits at `pos` as a number that fits 32 bits; `pos` moves past them.
std::optional<std::uint32_t> read_number(const std::string& text, std::size_t& pos, bool zero_ok) {
  std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + std::uint64_t(text[pos] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      // On overflow `pos` goes back to `start`, so the caller sees nothing consumed.
      pos = start;
      return std::nullopt;
    }
    ++pos;
  }
  // With `zero_ok` false a "0" is rejected, because line numbers are one-based.
  if (pos == start || (value == 0 && !zero_ok)) {
    pos = start;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<ParsedSourceMap> parse_source_map(std::string_view json) {
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the object check.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() != 3) return std::nullopt;
  auto sources = doc.find("sources");
  auto mappings = doc.find("mappings");
  if (sources == doc.end() || !sources->is_array() || mappings == doc.end() || !mappings->is_string())
    return std::nullopt;
  std::string root;
  if (auto r = doc.find("sourceRoot"); r != doc.end() && r->is_string()) {
    root = r->get<std::string>();
    // A slash is added when missing, so root "src" and source "a.ts" become "src/a.ts".
    if (!root.empty() && root.back() != '/') root += '/';
  }
  ParsedSourceMap map;
  // A source entry that is not a string becomes the root alone, so source indices stay aligned
  // with the array.
  for (const auto& s : *sources) map.sources.push_back(root + (s.is_string() ? s.get<std::string>() : std::string()));

  const std::string& text = mappings->get_ref<const std::string&>();
  std::int64_t source = 0, line = 0, column = 0, name = 0;
  map.lines.emplace_back();
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == ';') {
      map.lines.emplace_back();
      ++pos;
      continue;
    }
    if (c == ',') {
      ++pos;
      continue;
    }
    std::int64_t fields[5] = {};
    int count = 0;
    // The column delta is relative to the previous segment on the same line and starts from 0 on a
    // new line.
    std::int64_t generated = map.lines.back().empty() ? 0 : map.lines.back().back().generated_column;
    while (pos < text.size() && text[pos] != ',' && text[pos] != ';') {
      if (count == 5) return std::nullopt;
      auto v = read_vlq(text, pos);
      if (!v) return std::nullopt;
      fields[count++] = *v;
    }
    // Only 1, 4 or 5 fields form a segment; 2 or 3 fields reject the whole map.
    if (count != 1 && count != 4 && count != 5) return std::nullopt;
    // Columns restart on each generated line; the other fields run on across lines.
    generated += fields[0];
    if (!fits(generated)) return std::nullopt;
    if (count == 1) {
      // A segment without a source ends the mapped text before it; it is kept as a gap.
      map.lines.back().push_back(
          SourceMapSegment{static_cast<std::uint32_t>(generated), std::numeric_limits<std::uint32_t>::max(), 0, 0});
      continue;
    }
    source += fields[1];
    line += fields[2];
    column += fields[3];
    // The name total is kept so later deltas stay correct, but it is not stored.
    if (count == 5) name += fields[4];
    // The source index must name an existing entry in `sources`.
    if (!fits(source) || !fits(line) || !fits(column) || static_cast<std::size_t>(source) >= map.sources.size())
      return std::nullopt;
    map.lines.back().push_back(SourceMapSegment{static_cast<std::uint32_t>(generated),
                                                static_cast<std::uint32_t>(source), static_cast<std::uint32_t>(line),
                                                static_cast<std::uint32_t>(column)});
  }
  // Negative deltas can leave segments out of order. Sorting lets the lookup stop at the first
  // larger column, and the stable sort keeps equal columns in their written order.
  for (auto& segments : map.lines)
    std::stable_sort(segments.begin(), segments.end(),
                     [](const SourceMapSegment& a, const SourceMapSegment& b) {
                       return a.generated_column < b.generated_column;
                     });
  return map;
}

std::optional<OriginalPosition> original_position(const ParsedSourceMap& map, std::uint32_t line,
                                                  std::optional<std::uint32_t> column) {
  // Lines are one-based; 0 or a line past the end gives none.
  if (line == 0 || line > map.lines.size()) return std::nullopt;
  const auto& segments = map.lines[line - 1];
  const SourceMapSegment* found = nullptr;
  // Without a column, the first segment with a real source is used, so gap segments are skipped.
  if (!column) {
    for (const auto& s : segments)
      if (s.source < map.sources.size()) {
        found = &s;
        break;
      }
  } else {
    // A column of 0 is treated like 1.
    std::uint32_t col = *column == 0 ? 0 : *column - 1;
    // Picks the last segment at or before the column. With segments at 0 and 10, column 11 (col
    // 10) finds the second and column 10 (col 9) finds the first.
    for (const auto& s : segments) {
      if (s.generated_column > col) break;
      found = &s;
    }
    // A gap that covers the column gives none rather than an earlier mapping.
    if (found && found->source >= map.sources.size()) found = nullptr;
  }
  if (!found) return std::nullopt;
  return OriginalPosition{map.sources[found->source], found->line + 1, found->column + 1};
}

const ParsedSourceMap* Symbolicator::map_for(std::size_t entry) const {
  auto& e = entries_[entry];
  // A failed parse is remembered as an empty result and is not tried again.
  if (!e.parsed) {
    e.parsed = true;
    if (e.map) e.result = parse_source_map(*e.map);
  }
  return e.result ? &*e.result : nullptr;
}

std::string Symbolicator::symbolicate(const std::string& text) const {
  if (entries_.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool rewritten = false;
    // Keys match only at the start of a name, so "xa.js:" does not match the key "a.js:".
    if (i == 0 || !name_char(text[i - 1])) {
      // Walking from the last entry makes a later `add` of the same file win.
      for (std::size_t k = entries_.size(); k-- > 0 && !rewritten;) {
        const std::string& key = entries_[k].key;
        // The key without its ":", then the ":"; a copy that a hot update swapped in runs
        // as "name#N".
        std::size_t name_size = key.size() - 1;
        if (text.compare(i, name_size, key, 0, name_size) != 0) continue;
        std::size_t pos = i + name_size;
        // "#" counts only with at least one digit; otherwise `pos` stays on "#" and the ':' check
        // fails.
        if (pos < text.size() && text[pos] == '#') {
          std::size_t at = pos + 1;
          while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
          if (at > pos + 1) pos = at;
        }
        if (pos >= text.size() || text[pos] != ':') continue;
        ++pos;
        const ParsedSourceMap* map = map_for(k);
        // A file whose map is missing or unusable falls through to earlier entries with the same
        // key.
        if (!map) continue;
        auto line = read_number(text, pos, false);
        // With no valid line number the scan stops and the character is copied as it is.
        if (!line) break;
        std::optional<std::uint32_t> column;
        // The ':' is taken only when digits follow. Otherwise it stays in the text and is copied.
        if (pos + 1 < text.size() && text[pos] == ':') {
          std::size_t at = pos + 1;
          if (auto c = read_number(text, at, true)) {
            column = c;
            pos = at;
          }
        }
        auto original = original_position(*map, *line, column);
        if (!original) break;
        out += column ? fmt::format("{}:{}:{}", original->source, original->line, original->column)
                      : fmt::format("{}:{}", original->source, original->line);
        // Scanning resumes after the position, so a "#N" suffix is dropped from the output.
        i = pos;
        rewritten = true;
      }
    }
    // No rewrite here: one character is copied and the scan moves on by one.
    if (!rewritten) out += text[i++];
  }
  return out;
}

}  // namespace qev_engine
