// ASCII-only text helpers of the grant code: grants compare letters without a locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qev_core::access::ascii {

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 32 is the distance from 'A' to 'a' in ASCII, so only A–Z change and every other byte, including
// non-ASCII ones, passes through as is.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

inline std::string uppered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// Lengths differ means false at once; otherwise bytes are compared after ASCII lowering, so "HTTP"
// equals "http" whatever the process locale is.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into `s` without copying; an all-space or empty input yields an empty view.
inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// "example.com.." becomes "example.com"; a text of only dots becomes empty, which callers must
// reject themselves.
inline std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading "+", at most `max`.
inline std::optional<std::uint32_t> parse_port_digits(std::string_view s, std::uint32_t max) {
  // Only one leading "+" is dropped; "+" alone or an empty text then leaves nothing and fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // The bound is checked after every digit, so with max 65535 the largest value ever formed is
    // 655359, well inside uint32. "+8080" gives 8080, "80a" fails on the letter, "70000" fails on
    // its fifth digit, and "0" passes.
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace qev_core::access::ascii
