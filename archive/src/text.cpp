/*
 * Hand-written UTF-8 decoding and encoding underlie the text rules: next_char is the decoder that
 * validation, lossy conversion, trimming and collapsing step through, each handling ASCII bytes
 * directly first. White space is a fixed code point list, while alphanumeric tests and
 * lower-casing go to ICU. Files are read whole with POSIX calls.
 */
#include "archive/src/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "winlayer/src/os_error.h"

namespace archive {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Requires i < s.size(). The lo/hi bounds apply to the first continuation byte only and reject
// overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4); leads C0, C1, F5 to FF
// and stray continuation bytes yield U+FFFD for one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // A sequence cut off by the end consumes all remaining bytes: a trailing E2 82 gives one
    // U+FFFD.
    if (j >= s.size()) {
      i = j;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const bool ok = k == 0 ? (b >= lo && b <= hi) : is_cont(b);
    // The offending byte is not consumed, so it starts the next decode: E0 80 gives two U+FFFD,
    // one per byte.
    if (!ok) {
      i = j;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // A four-byte lead failing at its third byte also consumes three bytes, so the byte comparison
    // is what tells a real U+FFFD apart.
    if (next_char(bytes, i) == kReplacement) {
      // A real U+FFFD in the input is three bytes EF BF BD.
      if (i - start != 3 || bytes.substr(start, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied unchanged; otherwise each non-ASCII sequence is decoded and re-encoded,
  // so each invalid piece becomes EF BF BD.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    append_utf8(out, next_char(bytes, i));
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(static_cast<unsigned char>(c));
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(uc);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

namespace {

bool is_ascii_white(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::string_view trim_white_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!is_ascii_white(b)) break;
      ++i;
      continue;
    }
    std::size_t j = i;
    // Decodes into a scratch index so `i` moves only past white space; an invalid sequence decodes
    // as U+FFFD and stops the trim.
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_white(std::string_view s) {
  s = trim_white_start(s);
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_white(b)) break;
      --end;
      continue;
    }
    // Step back to the start of the last character and decode it.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    std::size_t j = start;
    const char32_t c = next_char(s, j);
    // If decoding from the found start does not end exactly at `end`, the tail is malformed and
    // trimming stops. For "a" C2 A0, start is 1, the no-break space decodes, and end becomes 1.
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string collapse_white(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  bool pending_blank = false;
  while (i < s.size()) {
    const std::size_t start = i;
    const auto b = static_cast<unsigned char>(s[i]);
    bool white;
    if (b < 0x80) {
      ++i;
      white = is_ascii_white(b);
    } else {
      white = is_white_space(next_char(s, i));
    }
    if (white) {
      // The flag is set only once output exists, which drops leading white space, and a flag left
      // at the end is never written, so "  a \t b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    // Non-white characters are copied as their original bytes, so invalid sequences pass through
    // unreplaced.
    if (i - start == 1) out.push_back(static_cast<char>(b));
    else out.append(s.substr(start, i - start));
  }
  return out;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // Root locale with default options; on an ICU failure the input comes back unchanged.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    // Counts bytes that are not continuation bytes; C3 A9 counts once.
    if (!is_cont(static_cast<unsigned char>(ch))) ++n;
  }
  return n;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string file_name_text(const std::filesystem::path& p) {
  return lossy_utf8(p.filename().native());
}

bool read_whole_file(const std::filesystem::path& p, std::string& out, std::string& error) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = winlayer::last_os_error_text();
    return false;
  }
  // `out` is cleared only once the file is open, so an open failure leaves it as it was, while a
  // later read failure leaves partial content.
  out.clear();
  struct stat st {};
  // Opening a directory read-only can succeed, so it is rejected here; if fstat fails, `st` stays
  // zeroed and only the size hint is lost.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    error = winlayer::os_error_text(EISDIR);
    ::close(fd);
    return false;
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = winlayer::last_os_error_text();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace archive
