#include "qev-core/src/css/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace qev_core::css {

namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `len` bytes at `s`, or none.
std::optional<std::uint32_t> decode(std::string_view s, size_t at, size_t len) {
  if (at + len > s.size()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  if (len == 1) return b(0) < 0x80 ? std::optional<std::uint32_t>(b(0)) : std::nullopt;
  std::uint32_t c = b(0) & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  return c;
}

size_t lead_length(unsigned char b) { return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; }

// The start of the UTF-8 sequence that ends at `end`.
size_t last_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t len = lead_length(static_cast<unsigned char>(text[begin]));
    auto c = decode(text, begin, len);
    if (!c || !is_unicode_space(*c)) break;
    begin += len;
  }
  while (end > begin) {
    size_t start = last_start(text, end);
    auto c = decode(text, start, end - start);
    if (!c || !is_unicode_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<float> css_float_from_text(std::string_view text) {
  text = trim_unicode_whitespace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::string l = lower(text);
  if (l == "inf" || l == "infinity") return negative ? -INFINITY : INFINITY;
  if (l == "nan") return NAN;
  // Digits with an optional fraction and exponent; a lone "." is no number.
  size_t i = 0, digits = 0;
  while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i, ++digits;
  if (i < l.size() && l[i] == '.') {
    ++i;
    while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < l.size() && l[i] == 'e') {
    size_t j = i + 1;
    if (j < l.size() && (l[j] == '+' || l[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < l.size() && std::isdigit(static_cast<unsigned char>(l[j]))) ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    i = j;
  }
  if (i != l.size()) return std::nullopt;
  float v = 0;
  auto r = std::from_chars(l.data(), l.data() + l.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    v = (l.find("e-") != std::string::npos) ? 0.0f : INFINITY;
  } else if (r.ec != std::errc() || r.ptr != l.data() + l.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<float> css_length_from_text(std::string_view text) {
  text = trim_unicode_whitespace(text);
  float scale = 1;
  if (text.ends_with("px")) {
    text.remove_suffix(2);
  } else if (text.ends_with("pt")) {
    text.remove_suffix(2);
    scale = 4.0f / 3.0f;
  } else if (text.ends_with("rem")) {
    text.remove_suffix(3);
    scale = 16;
  }
  auto n = css_float_from_text(text);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  if (scale == 16) return *n * 16;
  if (scale != 1) return *n * 4 / 3;
  return *n;
}

namespace {

struct NamedColor {
  const char* name;
  std::uint32_t rgba;
};

constexpr NamedColor kNamedColors[] = {
    {"transparent", 0x00000000}, {"black", 0x000000FF}, {"silver", 0xC0C0C0FF}, {"gray", 0x808080FF},
    {"grey", 0x808080FF},        {"white", 0xFFFFFFFF}, {"maroon", 0x800000FF}, {"red", 0xFF0000FF},
    {"purple", 0x800080FF},      {"fuchsia", 0xFF00FFFF}, {"magenta", 0xFF00FFFF}, {"green", 0x008000FF},
    {"lime", 0x00FF00FF},        {"olive", 0x808000FF}, {"yellow", 0xFFFF00FF}, {"navy", 0x000080FF},
    {"blue", 0x0000FFFF},        {"teal", 0x008080FF},  {"aqua", 0x00FFFFFF},   {"cyan", 0x00FFFFFF},
    {"orange", 0xFFA500FF},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::uint32_t> hex_color(std::string_view h) {
  if (h.size() != 3 && h.size() != 4 && h.size() != 6 && h.size() != 8) return std::nullopt;
  std::uint32_t channels[4] = {0, 0, 0, 255};
  bool shortform = h.size() <= 4;
  size_t count = shortform ? h.size() : h.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    int a = hex_digit(h[shortform ? i : 2 * i]);
    int b = shortform ? a : hex_digit(h[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    channels[i] = static_cast<std::uint32_t>(a * 16 + b);
  }
  return channels[0] << 24 | channels[1] << 16 | channels[2] << 8 | channels[3];
}

std::uint32_t channel(float v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint32_t>(std::lround(v));
}

// One channel of rgb(): a number 0..255 or a percentage of 255; alpha: 0..1 or a percentage.
std::optional<std::uint32_t> functional_channel(std::string_view token, bool alpha) {
  token = trim_unicode_whitespace(token);
  bool percent = token.ends_with("%");
  if (percent) token.remove_suffix(1);
  auto n = css_float_from_text(token);
  if (!n || std::isnan(*n)) return std::nullopt;
  float v = *n;
  if (alpha) return channel((percent ? v / 100 : v) * 255);
  return channel(percent ? v * 255 / 100 : v);
}

std::optional<std::uint32_t> functional_color(std::string_view args) {
  std::vector<std::string_view> parts;
  bool commas = args.find(',') != std::string_view::npos;
  if (commas) {
    size_t start = 0;
    for (size_t i = 0; i <= args.size(); ++i)
      if (i == args.size() || args[i] == ',') {
        parts.push_back(args.substr(start, i - start));
        start = i + 1;
      }
  } else {
    // rgb(r g b) or rgb(r g b / a).
    std::string_view rest = args;
    std::string_view alpha;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      alpha = rest.substr(slash + 1);
      rest = rest.substr(0, slash);
    }
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      size_t start = i;
      while (i < rest.size() && rest[i] != ' ') ++i;
      if (i > start) parts.push_back(rest.substr(start, i - start));
    }
    if (!alpha.empty()) {
      if (parts.size() != 3) return std::nullopt;
      parts.push_back(alpha);
    }
  }
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  std::uint32_t out = 0;
  for (size_t i = 0; i < 3; ++i) {
    auto c = functional_channel(parts[i], false);
    if (!c) return std::nullopt;
    out |= *c << (24 - 8 * i);
  }
  std::uint32_t a = 255;
  if (parts.size() == 4) {
    auto c = functional_channel(parts[3], true);
    if (!c) return std::nullopt;
    a = *c;
  }
  return out | a;
}

}  // namespace

std::optional<std::uint32_t> parse_color_str(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.starts_with("#")) return hex_color(text.substr(1));
  std::string l = lower(text);
  for (const char* fn : {"rgba(", "rgb("}) {
    std::string_view f(fn);
    if (l.starts_with(f) && l.ends_with(")")) return functional_color(std::string_view(l).substr(f.size(), l.size() - f.size() - 1));
  }
  for (const auto& c : kNamedColors)
    if (l == c.name) return c.rgba;
  return std::nullopt;
}

std::string css_number_text(double v) {
  if (v == 0) return "0";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string css_number_text(float v) {
  if (v == 0) return "0";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace qev_core::css
