/*
 * Parses URL text into a `Url` with a byte-driven state machine that follows the web's URL rules,
 * and serialises it back through `Url::href`. `parse_url` strips the input, then feeds it one byte
 * at a time, plus one end-of-input step, to the current state. A state can rewind the position so
 * the same byte is read again by the next state. Hosts go through `parse_host`, which picks IPv6,
 * IPv4, IDNA or opaque host handling. Percent-encoding sets decide which bytes are escaped in each
 * part, and `shorten_path` and the dot-segment tests shape the path segments.
 */
#include "qev-core/src/access/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "qev-core/src/access/ascii.h"

namespace qev_core::access {

namespace {

using winlayer::err;
using Bytes = std::string;

// ---- Percent-encoding ----

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Nested sets: the query set is inside the special-query and path sets, and the path set is inside
// the userinfo set. Bytes outside printable ASCII are always escaped.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

// Writes a byte as "%XX" with upper-case hex when the given set contains it, otherwise unchanged;
// buf holds the three characters and the terminator.
void encode_into(std::string& out, unsigned char c, bool (*set)(unsigned char)) {
  if (set(c)) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  } else {
    out += static_cast<char>(c);
  }
}

int hex_value(char c) {
  if (ascii::is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' is decoded only when two hex digits follow it, so "%zz" and a lone trailing "%" stay
// literal.
Bytes percent_decode(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- Hosts ----

bool is_forbidden_host_cp(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_cp(unsigned char c) {
  return is_forbidden_host_cp(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Reads one IPv4 part in the radix its prefix picks: "0x7f" is 127, "010" is 8, "10" is 10. A bare
// "0x" reads as 0, and a digit too large for the radix fails.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything past 2^32 fails the range check; saturate instead of overflowing.
    v = v > (1ull << 40) ? v : v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Always returns at least one piece; "a..b" gives "a", "", "b" and the empty string gives one
// empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be parsed as IPv4: "example.1" and "a.0x10" qualify, "a.b" does
// not. One trailing empty label, from a final dot, is ignored.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii::is_digit)) return true;
  return ipv4_number(last).has_value();
}

winlayer::Result<std::string, std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return err(std::string("invalid IPv4 address"));
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return err(std::string("invalid IPv4 address"));
  // With n parts the last part must stay below 256^(5-n).
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return err(std::string("invalid IPv4 address"));
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Reads up to eight 16-bit pieces. `compress` records the piece index where "::" stood, and an
// IPv4 tail fills two pieces. The result is written in lower-case hex inside brackets, with the
// longest zero run shortened.
winlayer::Result<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0, compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  const std::string bad = "invalid IPv6 address";
  if (at(p) == ':') {
    if (at(p + 1) != ':') return err(bad);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // A ninth piece cannot be stored.
    if (piece == 8) return err(bad);
    if (at(p) == ':') {
      if (compress != -1) return err(bad);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p, ++length;
    }
    // A dot after hex digits means those digits began an IPv4 tail, so the position rewinds to
    // reread them as decimal. The tail needs room for two pieces, so it can start at piece 6 at
    // most.
    if (at(p) == '.') {
      if (length == 0) return err(bad);
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return err(bad);
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return err(bad);
        }
        if (at(p) == -1 || !ascii::is_digit(static_cast<char>(at(p)))) return err(bad);
        while (at(p) != -1 && ascii::is_digit(static_cast<char>(at(p)))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return err(bad);
          else v4 = v4 * 10 + n;
          if (v4 > 255) return err(bad);
          ++p;
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return err(bad);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A ':' that ends the input cannot start a piece; "::" at the end was already taken by the
      // compress branch.
      if (at(p) == -1) return err(bad);
    } else if (at(p) != -1) {
      return err(bad);
    }
    a[static_cast<std::size_t>(piece++)] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end. Example: "1::2" reads a[0]=1 and a[1]=2 with
  // compress 1; one swap moves 2 into a[7], which gives 1,0,0,0,0,0,0,2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return err(bad);
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // A run that starts at piece 0 needs "::" because no earlier piece wrote a ':'. A run that
    // reaches the end, as in 1,0,…,0, gives "[1::]".
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// All-ASCII text without an "xn--" label is only lower-cased. Anything else goes through ICU's UTS
// 46 mapping with non-transitional processing and the bidi and ContextJ checks.
winlayer::Result<std::string, std::string> domain_to_ascii(const Bytes& domain) {
  bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    std::string lower = ascii::lowered(domain);
    bool punycode = lower.rfind("xn--", 0) == 0 || lower.find(".xn--") != std::string::npos;
    if (!punycode) {
      if (lower.empty()) return err(std::string("empty host"));
      return lower;
    }
  }
  UErrorCode ec = U_ZERO_ERROR;
  // Opened once on the first call that needs it; if opening fails, the null handle stays for every
  // later call.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                           UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &ec);
  if (!idna) return err(std::string("IDNA is unavailable"));
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  ec = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &ec);
  // The first call reports the needed length on overflow, so the second call gets exactly that
  // room plus one.
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    ec = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &ec);
  }
  // Hyphen placement and DNS lengths are not checked by the web's rules.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(ec) || (info.errors & ~kIgnored) != 0) return err(std::string("invalid domain"));
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return err(std::string("empty host"));
  return out;
}

// Brackets select IPv6. Non-special schemes get an opaque host: forbidden characters are rejected
// and the rest percent-encoded. Special schemes are percent-decoded, mapped to ASCII and checked
// for forbidden domain characters. When the last label is numeric, the host must then be a valid
// IPv4 address, so "example.1" fails.
winlayer::Result<std::string, std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return err(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    std::string out;
    for (unsigned char c : input) {
      if (is_forbidden_host_cp(c)) return err(std::string("invalid host character"));
      encode_into(out, c, in_c0_control_set);
    }
    return out;
  }
  auto ascii_domain = domain_to_ascii(percent_decode(input));
  if (!ascii_domain) return ascii_domain;
  for (unsigned char c : ascii_domain.value())
    if (is_forbidden_domain_cp(c)) return err(std::string("invalid domain character"));
  if (ends_in_number(ascii_domain.value())) return parse_ipv4(ascii_domain.value());
  return ascii_domain;
}

// ---- Paths ----

bool is_single_dot(std::string_view s) { return s == "." || ascii::iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.") || ascii::iequals(s, "%2e%2e");
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii::is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii::is_alpha(s[0]) && s[1] == ':';
}
// A drive letter only counts here when it is followed by the end of input or by one of '/', '\\',
// '?' or '#'.
bool starts_with_windows_drive_letter(std::string_view s, std::size_t p) {
  if (p >= s.size() || s.size() - p < 2) return false;
  if (!is_windows_drive_letter(s.substr(p, 2))) return false;
  if (s.size() - p == 2) return true;
  char c = s[p + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.segments.size() == 1 &&
      is_normalized_windows_drive_letter(url.segments[0]))
    return;
  if (!url.segments.empty()) url.segments.pop_back();
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special means one of the schemes with a default port, or "file". This choice changes how
// backslashes, hosts, paths and queries are parsed.
bool Url::special() const { return default_port(scheme).has_value() || scheme == "file"; }

std::string Url::path() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// When there is no host and the path begins with an empty segment, "/." is inserted. Without it
// the path would start with "//" and read back as an authority.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Leading and trailing bytes up to 0x20 are dropped, and tabs and line breaks are removed anywhere
// in the input.
winlayer::Result<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // The position is signed so a state can rewind to -1 before the loop's increment.
  const auto size = static_cast<long long>(input.size());
  auto at = [&](long long i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : -1;
  };
  // Reads url.scheme at call time, so a backslash is a separator only once a special scheme is
  // known.
  auto ends_part = [&](int c) {
    return c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
  };

  // Runs one step past the last byte with c = -1, so every state sees end of input. A rewind at
  // that step makes the next state see it again.
  for (long long p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (c != -1 && ascii::is_alpha(static_cast<char>(c))) {
          buffer += ascii::lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (c != -1 && (ascii::is_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii::lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // The text was not a scheme after all; p = -1 makes the next step reread the input from
          // the start in NoScheme.
          buffer.clear();
          state = State::NoScheme;
          p = -1;  // start over from the first character
        }
        break;
      case State::NoScheme:
        // A base with an opaque path only accepts input that is just a fragment; that input keeps
        // the base's path and query.
        if (!base || (base->opaque_path && c != '#'))
          return err(std::string(base ? "relative URL against a base without a path" : "relative URL without a base"));
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.segments = base->segments;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        // A later '@' becomes "%40" inside the credentials. The first ':' across all of them
        // splits username from password, so "u:p@h" gives user "u" and password "p".
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char bc : buffer) {
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, bc, in_userinfo_set);
          }
          buffer.clear();
        } else if (ends_part(c)) {
          if (at_sign_seen && buffer.empty()) return err(std::string("missing host after credentials"));
          // Rewinds over the buffered host text so the Host state reads it again. For "u:p@h/", p
          // moves back two places and the next step lands on 'h'.
          p -= static_cast<long long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // A ':' inside brackets belongs to an IPv6 literal, so "[::1]:80" splits only after ']'.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return err(std::string("missing host"));
          auto h = parse_host(buffer, !url.special());
          if (!h) return err(std::move(h).error());
          url.host = std::move(h).value();
          buffer.clear();
          state = State::Port;
        } else if (ends_part(c)) {
          --p;
          // Special schemes need a host, while others may have an empty one.
          if (url.special() && buffer.empty()) return err(std::string("missing host"));
          auto h = parse_host(buffer, !url.special());
          if (!h) return err(std::move(h).error());
          url.host = std::move(h).value();
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (c != -1 && ascii::is_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (ends_part(c)) {
          if (!buffer.empty()) {
            auto port = ascii::parse_port_digits(buffer, 65535);
            if (!port) return err(std::string("invalid port"));
            if (default_port(url.scheme) == *port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(*port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return err(std::string("invalid port"));
        }
        break;
      // The host becomes empty. With a file base and no slash, the base's host, path and query are
      // copied; a leading drive letter clears the base segments instead of shortening them.
      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.segments = base->segments;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(input, static_cast<std::size_t>(p))) shorten_path(url);
            else url.segments.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          // A path that does not begin with its own drive letter keeps the base's drive letter as
          // its first segment.
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(input, static_cast<std::size_t>(p)) &&
                !base->segments.empty() && is_normalized_windows_drive_letter(base->segments[0]))
              url.segments.push_back(base->segments[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // The host text is a drive letter such as "C:". The Path state sees the same terminator
          // with that buffer and makes it the first segment.
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return err(std::move(h).error());
            // "localhost" is stored as the empty host.
            url.host = h.value() == "localhost" ? "" : std::move(h).value();
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        // Special URLs skip one leading slash or backslash here.
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (ends_part(c)) {
          bool slash = c == '/' || (url.special() && c == '\\');
          // ".." removes a segment. A dot segment at the end, with no slash after it, adds an
          // empty one: "/a/b/.." ends as "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.segments.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.segments.emplace_back();
          } else {
            // A first drive-letter segment of a file URL is normalised, so "C|" becomes "C:".
            if (url.scheme == "file" && url.segments.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          encode_into(url.opaque, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;
      case State::Query:
        // Query bytes are collected raw and encoded once the query ends, and special schemes also
        // escape the apostrophe.
        if (c == '#' || c == -1) {
          auto set = url.special() ? in_special_query_set : in_query_set;
          for (unsigned char qc : buffer) encode_into(*url.query, qc, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != -1) encode_into(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    if (p >= size) break;
  }
  return url;
}

}  // namespace qev_core::access
