/*
 * Reads CSS value texts. Each reader first trims Unicode white space decoded from UTF-8, then
 * checks the grammar by hand before std::from_chars converts the digits. Lengths reuse the number
 * reader after a unit suffix is stripped. Colours go through hex digits, functional rgb()/rgba()
 * or a name table, and each is packed as 0xRRGGBBAA with red in the top byte. The number, length
 * and colour readers return none rather than a partial value when any text is left over. The
 * number writers format with std::to_chars in fixed notation.
 */
#include "qev-core/src/css/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace qev_core::css {

namespace {

// This is matched against decoded code points, so a multibyte space such as U+00A0 (bytes C2 A0)
// or U+3000 is trimmed like an ASCII one.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `len` bytes at `s`, or none.
std::optional<std::uint32_t> decode(std::string_view s, size_t at, size_t len) {
  // Fails when the sequence would run past the end, so a truncated final character stops trimming
  // instead of reading out of range.
  if (at + len > s.size()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  // A single byte counts as a character only below 0x80; a stray continuation byte reaches here
  // with length 1 and is rejected.
  if (len == 1) return b(0) < 0x80 ? std::optional<std::uint32_t>(b(0)) : std::nullopt;
  // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  std::uint32_t c = b(0) & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    // Each following byte must have the form 10xxxxxx and adds six bits.
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  return c;
}

// Bytes 0x80 to 0xBF are continuations, not leads; they get length 1 so that decode rejects them
// and the front scan stops.
size_t lead_length(unsigned char b) { return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; }

// The start of the UTF-8 sequence that ends at `end`.
size_t last_start(std::string_view s, size_t end) {
  // Needs end > 0, which the back scan ensures by calling only while end > begin. Steps back over
  // at most three continuation bytes: for "a\xC2\xA0" with end 3 it moves from index 2 to 1 and
  // returns 1, so the two-byte U+00A0 is decoded.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Lower-cases byte by byte, so keyword, function and colour-name matching ignores ASCII case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The front and the back are scanned separately, and each scan stops at the first sequence that is
// not a well-formed space, so inner spaces are kept; an all-space text gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t len = lead_length(static_cast<unsigned char>(text[begin]));
    auto c = decode(text, begin, len);
    if (!c || !is_unicode_space(*c)) break;
    begin += len;
  }
  // The back scan stops at begin, so a space already taken from the front is never decoded twice.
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
  // The sign is removed by hand because std::from_chars accepts a leading minus but not a plus;
  // negation comes at the end, so "-0" gives negative zero.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A second sign, as in "+-1" or "--1", is rejected here.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::string l = lower(text);
  // The words are compared after lowering, so "INF", "Infinity" and "NaN" all match; a sign
  // applies to infinity but is dropped for NaN.
  if (l == "inf" || l == "infinity") return negative ? -INFINITY : INFINITY;
  if (l == "nan") return NAN;
  // Digits with an optional fraction and exponent; a lone "." is no number.
  size_t i = 0, digits = 0;
  while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i, ++digits;
  if (i < l.size() && l[i] == '.') {
    ++i;
    while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "5.", ".5" and "5" pass, while "."
  // and "e3" do not.
  if (digits == 0) return std::nullopt;
  if (i < l.size() && l[i] == 'e') {
    size_t j = i + 1;
    if (j < l.size() && (l[j] == '+' || l[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < l.size() && std::isdigit(static_cast<unsigned char>(l[j]))) ++j, ++exp_digits;
    // An exponent marker needs digits, so "1e" and "1e+" are rejected rather than read as 1.
    if (exp_digits == 0) return std::nullopt;
    i = j;
  }
  // Anything after the number, such as "1px" or "1 2", fails here.
  if (i != l.size()) return std::nullopt;
  float v = 0;
  // The general format accepts both plain and exponent forms, which the grammar check above has
  // already limited to.
  auto r = std::from_chars(l.data(), l.data() + l.size(), v, std::chars_format::general);
  // For example "1e-50" gives 0 and "1e50" gives infinity; the sign is applied afterwards, so
  // "-1e50" gives negative infinity.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    v = (l.find("e-") != std::string::npos) ? 0.0f : INFINITY;
  } else if (r.ec != std::errc() || r.ptr != l.data() + l.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// The unit is stripped from the trimmed text and the number reader trims again, so "2 px" reads as
// 2. Units match in lower case only, so "2PX" fails.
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
  // Infinity and NaN are refused, so "infpx" gives none even though the number reader accepts
  // "inf".
  if (!n || !std::isfinite(*n)) return std::nullopt;
  // scale records which unit was seen: "2rem" gives 32, and "12pt" gives 12 * 4 / 3 = 16.
  if (scale == 16) return *n * 16;
  if (scale != 1) return *n * 4 / 3;
  return *n;
}

namespace {

struct NamedColor {
  const char* name;
  std::uint32_t rgba;
};

// Searched with a linear scan for an exact match on the lowered text; entries use the same
// 0xRRGGBBAA packing as every other colour result here.
constexpr NamedColor kNamedColors[] = {
    {"transparent", 0x00000000},
    {"aliceblue", 0xF0F8FFFF},
    {"antiquewhite", 0xFAEBD7FF},
    {"aqua", 0x00FFFFFF},
    {"aquamarine", 0x7FFFD4FF},
    {"azure", 0xF0FFFFFF},
    {"beige", 0xF5F5DCFF},
    {"bisque", 0xFFE4C4FF},
    {"black", 0x000000FF},
    {"blanchedalmond", 0xFFEBCDFF},
    {"blue", 0x0000FFFF},
    {"blueviolet", 0x8A2BE2FF},
    {"brown", 0xA52A2AFF},
    {"burlywood", 0xDEB887FF},
    {"cadetblue", 0x5F9EA0FF},
    {"chartreuse", 0x7FFF00FF},
    {"chocolate", 0xD2691EFF},
    {"coral", 0xFF7F50FF},
    {"cornflowerblue", 0x6495EDFF},
    {"cornsilk", 0xFFF8DCFF},
    {"crimson", 0xDC143CFF},
    {"cyan", 0x00FFFFFF},
    {"darkblue", 0x00008BFF},
    {"darkcyan", 0x008B8BFF},
    {"darkgoldenrod", 0xB8860BFF},
    {"darkgray", 0xA9A9A9FF},
    {"darkgreen", 0x006400FF},
    {"darkgrey", 0xA9A9A9FF},
    {"darkkhaki", 0xBDB76BFF},
    {"darkmagenta", 0x8B008BFF},
    {"darkolivegreen", 0x556B2FFF},
    {"darkorange", 0xFF8C00FF},
    {"darkorchid", 0x9932CCFF},
    {"darkred", 0x8B0000FF},
    {"darksalmon", 0xE9967AFF},
    {"darkseagreen", 0x8FBC8FFF},
    {"darkslateblue", 0x483D8BFF},
    {"darkslategray", 0x2F4F4FFF},
    {"darkslategrey", 0x2F4F4FFF},
    {"darkturquoise", 0x00CED1FF},
    {"darkviolet", 0x9400D3FF},
    {"deeppink", 0xFF1493FF},
    {"deepskyblue", 0x00BFFFFF},
    {"dimgray", 0x696969FF},
    {"dimgrey", 0x696969FF},
    {"dodgerblue", 0x1E90FFFF},
    {"firebrick", 0xB22222FF},
    {"floralwhite", 0xFFFAF0FF},
    {"forestgreen", 0x228B22FF},
    {"fuchsia", 0xFF00FFFF},
    {"gainsboro", 0xDCDCDCFF},
    {"ghostwhite", 0xF8F8FFFF},
    {"gold", 0xFFD700FF},
    {"goldenrod", 0xDAA520FF},
    {"gray", 0x808080FF},
    {"green", 0x008000FF},
    {"greenyellow", 0xADFF2FFF},
    {"grey", 0x808080FF},
    {"honeydew", 0xF0FFF0FF},
    {"hotpink", 0xFF69B4FF},
    {"indianred", 0xCD5C5CFF},
    {"indigo", 0x4B0082FF},
    {"ivory", 0xFFFFF0FF},
    {"khaki", 0xF0E68CFF},
    {"lavender", 0xE6E6FAFF},
    {"lavenderblush", 0xFFF0F5FF},
    {"lawngreen", 0x7CFC00FF},
    {"lemonchiffon", 0xFFFACDFF},
    {"lightblue", 0xADD8E6FF},
    {"lightcoral", 0xF08080FF},
    {"lightcyan", 0xE0FFFFFF},
    {"lightgoldenrodyellow", 0xFAFAD2FF},
    {"lightgray", 0xD3D3D3FF},
    {"lightgreen", 0x90EE90FF},
    {"lightgrey", 0xD3D3D3FF},
    {"lightpink", 0xFFB6C1FF},
    {"lightsalmon", 0xFFA07AFF},
    {"lightseagreen", 0x20B2AAFF},
    {"lightskyblue", 0x87CEFAFF},
    {"lightslategray", 0x778899FF},
    {"lightslategrey", 0x778899FF},
    {"lightsteelblue", 0xB0C4DEFF},
    {"lightyellow", 0xFFFFE0FF},
    {"lime", 0x00FF00FF},
    {"limegreen", 0x32CD32FF},
    {"linen", 0xFAF0E6FF},
    {"magenta", 0xFF00FFFF},
    {"maroon", 0x800000FF},
    {"mediumaquamarine", 0x66CDAAFF},
    {"mediumblue", 0x0000CDFF},
    {"mediumorchid", 0xBA55D3FF},
    {"mediumpurple", 0x9370DBFF},
    {"mediumseagreen", 0x3CB371FF},
    {"mediumslateblue", 0x7B68EEFF},
    {"mediumspringgreen", 0x00FA9AFF},
    {"mediumturquoise", 0x48D1CCFF},
    {"mediumvioletred", 0xC71585FF},
    {"midnightblue", 0x191970FF},
    {"mintcream", 0xF5FFFAFF},
    {"mistyrose", 0xFFE4E1FF},
    {"moccasin", 0xFFE4B5FF},
    {"navajowhite", 0xFFDEADFF},
    {"navy", 0x000080FF},
    {"oldlace", 0xFDF5E6FF},
    {"olive", 0x808000FF},
    {"olivedrab", 0x6B8E23FF},
    {"orange", 0xFFA500FF},
    {"orangered", 0xFF4500FF},
    {"orchid", 0xDA70D6FF},
    {"palegoldenrod", 0xEEE8AAFF},
    {"palegreen", 0x98FB98FF},
    {"paleturquoise", 0xAFEEEEFF},
    {"palevioletred", 0xDB7093FF},
    {"papayawhip", 0xFFEFD5FF},
    {"peachpuff", 0xFFDAB9FF},
    {"peru", 0xCD853FFF},
    {"pink", 0xFFC0CBFF},
    {"plum", 0xDDA0DDFF},
    {"powderblue", 0xB0E0E6FF},
    {"purple", 0x800080FF},
    {"rebeccapurple", 0x663399FF},
    {"red", 0xFF0000FF},
    {"rosybrown", 0xBC8F8FFF},
    {"royalblue", 0x4169E1FF},
    {"saddlebrown", 0x8B4513FF},
    {"salmon", 0xFA8072FF},
    {"sandybrown", 0xF4A460FF},
    {"seagreen", 0x2E8B57FF},
    {"seashell", 0xFFF5EEFF},
    {"sienna", 0xA0522DFF},
    {"silver", 0xC0C0C0FF},
    {"skyblue", 0x87CEEBFF},
    {"slateblue", 0x6A5ACDFF},
    {"slategray", 0x708090FF},
    {"slategrey", 0x708090FF},
    {"snow", 0xFFFAFAFF},
    {"springgreen", 0x00FF7FFF},
    {"steelblue", 0x4682B4FF},
    {"tan", 0xD2B48CFF},
    {"teal", 0x008080FF},
    {"thistle", 0xD8BFD8FF},
    {"tomato", 0xFF6347FF},
    {"turquoise", 0x40E0D0FF},
    {"violet", 0xEE82EEFF},
    {"wheat", 0xF5DEB3FF},
    {"white", 0xFFFFFFFF},
    {"whitesmoke", 0xF5F5F5FF},
    {"yellow", 0xFFFF00FF},
    {"yellowgreen", 0x9ACD32FF},
};

// Accepts digits and either case of a to f; -1 marks anything else, including signs and spaces.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes the digits after '#'. Three or four digits are short form, with each digit doubled: "f80"
// gives channels 0xFF, 0x88 and 0x00. With three or six digits alpha stays 255.
std::optional<std::uint32_t> hex_color(std::string_view h) {
  if (h.size() != 3 && h.size() != 4 && h.size() != 6 && h.size() != 8) return std::nullopt;
  std::uint32_t channels[4] = {0, 0, 0, 255};
  bool shortform = h.size() <= 4;
  size_t count = shortform ? h.size() : h.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    // The long form reads digit pairs at 2i and 2i+1; the short form reads digit i twice.
    int a = hex_digit(h[shortform ? i : 2 * i]);
    int b = shortform ? a : hex_digit(h[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    channels[i] = static_cast<std::uint32_t>(a * 16 + b);
  }
  return channels[0] << 24 | channels[1] << 16 | channels[2] << 8 | channels[3];
}

// Clamps before rounding: NaN and values at or below zero give 0, values of 255 or more give 255,
// and 127.5 rounds half away from zero to 128.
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
  // NaN is refused here, even though channel would map it to 0.
  if (!n || std::isnan(*n)) return std::nullopt;
  float v = *n;
  if (alpha) return channel((percent ? v / 100 : v) * 255);
  return channel(percent ? v * 255 / 100 : v);
}

std::optional<std::uint32_t> functional_color(std::string_view args) {
  std::vector<std::string_view> parts;
  // Any comma switches to the comma form, where every comma splits: an empty part fails when it is
  // read, and extra parts fail the count check below.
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
    // Only the first '/' splits; the alpha text may carry surrounding spaces because
    // functional_channel trims it.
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
      // A slash alpha needs exactly three colour parts, so "1 2 / 0.5" is refused.
      if (parts.size() != 3) return std::nullopt;
      parts.push_back(alpha);
    }
  }
  // Three parts mean an opaque colour and a fourth is alpha, whichever of the two function names
  // was used.
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  std::uint32_t out = 0;
  for (size_t i = 0; i < 3; ++i) {
    auto c = functional_channel(parts[i], false);
    if (!c) return std::nullopt;
    // Red goes to bits 24 to 31, green to 16 to 23 and blue to 8 to 15; alpha fills the low byte.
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

// The '#' form is tested before lowering because hex_digit accepts either case. Function and
// colour names are matched lower-cased, so "RGB(0 0 0)" and "Red" are both read.
std::optional<std::uint32_t> parse_color_str(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.starts_with("#")) return hex_color(text.substr(1));
  std::string l = lower(text);
  for (const char* fn : {"rgba(", "rgb("}) {
    std::string_view f(fn);
    // The closing parenthesis must be the last character after trimming, and the text between the
    // parentheses is passed on without it.
    if (l.starts_with(f) && l.ends_with(")")) return functional_color(std::string_view(l).substr(f.size(), l.size() - f.size() - 1));
  }
  for (const auto& c : kNamedColors)
    if (l == c.name) return c.rgba;
  return std::nullopt;
}

std::string css_number_text(double v) {
  // Zero, including negative zero, returns "0" directly, so no minus sign is written.
  if (v == 0) return "0";
  char buf[400];
  // The 400-byte buffer fits the longest fixed form of a double: the smallest subnormals need more
  // than 320 digits after the point.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string css_number_text(float v) {
  // A float has to reach this overload; widening it to double first would change the shortest
  // text.
  if (v == 0) return "0";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace qev_core::css
