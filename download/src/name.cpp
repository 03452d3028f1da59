#include "download/src/name.h"

#include <algorithm>
#include <limits>
#include <set>

#include "archive/src/names.h"
#include "download/src/text.h"

namespace download {

namespace {

bool is_decoration(char32_t c) {
  switch (c) {
    case U'$': case U'+': case U'=': case U'^': case U'`': case U'~':
    case 0xA2: case 0xA3: case 0xA5: case 0xA6: case 0xA7: case 0xA9: case 0xAC:
    case 0xAE: case 0xB0: case 0xB1: case 0xD7: case 0xF7: case 0xFEFF:
      return true;
    default:
      break;
  }
  struct Range {
    char32_t first, last;
  };
  static constexpr Range ranges[] = {
      {0x0300, 0x036F}, {0x200B, 0x200F}, {0x2060, 0x206F}, {0x20A0, 0x20FF}, {0x2100, 0x214F},
      {0x2190, 0x2BFF}, {0x3297, 0x3299}, {0xFE00, 0xFE0F}, {0xE0000, 0xE007F}, {0x1F000, 0x1FAFF},
  };
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Tabs and line breaks are white space and become single spaces with the rest of it.
bool is_forbidden(char32_t c) {
  if (c < 0x20) return !is_white_space(c);
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

void trim_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_char(text, pos);
  return std::string(text.substr(0, pos));
}

void drop_last_char(std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n - 1]) & 0xC0) == 0x80) --n;
  s.resize(n > 0 ? n - 1 : 0);
}

// A leading "." would make the files hidden, and hidden files are left out of every scan.
std::string without_leading_dots(std::string name) {
  std::size_t dots = name.find_first_not_of('.');
  if (dots == 0) return name;
  return dots == std::string::npos ? std::string() : std::string(trim_white(std::string_view(name).substr(dots)));
}

std::string name_part(std::string_view text) { return without_leading_dots(clean_name_text(text)); }

// A name ending in what reads as a language tag ("Talk.en") would give the ".srt" and
// ".txt" files another title than the ".mp4", and the scan would show them as another
// video. Such a dot becomes a fullwidth one. True when the name was changed.
bool keep_files_together(const std::string& prefix, std::string& name) {
  auto video = archive::classify_archive_name(prefix + name + ".mp4");
  auto subtitle = archive::classify_archive_name(prefix + name + ".srt");
  if (!video || !subtitle || video->base_name == subtitle->base_name) return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  name.replace(dot, 1, "\xEF\xBC\x8E");  // U+FF0E
  return true;
}

}  // namespace

std::string clean_name_text(std::string_view text) {
  std::string input = lossy_utf8(text);
  std::string_view rest = input;
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t next = start;
    char32_t c = next_char(rest, next);
    if (!is_white_space(c) && !is_decoration(c)) break;
    start = next;
  }
  rest.remove_prefix(start);

  std::string kept;
  for (std::size_t pos = 0; pos < rest.size();) {
    std::size_t at = pos;
    char32_t c = next_char(rest, pos);
    if (is_forbidden(c)) continue;
    if (c == U'%') {
      append_utf8(kept, 0xFF05);
    } else {
      kept.append(rest.substr(at, pos - at));
    }
  }

  std::string joined = collapse_white(kept);
  trim_dots_and_spaces(joined);
  return joined;
}

std::optional<std::uint64_t> leading_number(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits == name.size()) return std::nullopt;
  std::string valid = lossy_utf8(name.substr(digits));
  std::size_t pos = 0;
  if (!is_white_space(next_char(valid, pos))) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < digits; ++i) {
    auto d = static_cast<std::uint64_t>(name[i] - '0');
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string make_file_stem(std::string_view folder, const std::vector<std::string>& file_names,
                           std::string_view title, std::string_view id) {
  std::set<std::uint64_t> numbers;
  for (const auto& name : file_names) {
    if (auto n = leading_number(name)) numbers.insert(*n);
  }
  std::string prefix;
  if (numbers.size() >= 2) {
    std::uint64_t largest = *numbers.rbegin();
    // A folder already at the largest number keeps it rather than wrapping to 0.
    std::uint64_t next = largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
    prefix = next < 10 ? "0" + std::to_string(next) : std::to_string(next);
    prefix += ' ';
  }

  std::string name = name_part(title);
  if (name.empty()) name = name_part(id);

  std::size_t used = folder.size() + prefix.size() + 6;
  std::size_t budget = used >= 250 ? 20 : std::max<std::size_t>(250 - used, 20);
  name = first_chars(name, budget);
  trim_dots_and_spaces(name);

  for (;;) {
    while (prefix.size() + name.size() + 4 > 240 && char_count(name) > 20) {
      drop_last_char(name);
      trim_dots_and_spaces(name);
    }
    if (!keep_files_together(prefix, name)) break;
  }
  return prefix + name;
}

}  // namespace download
