/*
 * Encodes the catalogue cache and the subtitle index as compact JSON and decodes them back. Writer
 * appends fields in a fixed order and only flags non-UTF-8 paths, which encode_top turns into an
 * error after the body is written. Reader is a recursive-descent parser over a string_view, with
 * one sticky error, a byte position for messages and a nesting limit. Its object and array helpers
 * are nested by the read_* functions to mirror the writers, and decode_top reads the version and
 * body keys and rejects trailing text.
 */
#include "archive/src/json_files.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "archive/src/text.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";
// Each object or array entered counts one level, so the 128th nested level fails.
constexpr int kMaxDepth = 128;

// ---- writing ---------------------------------------------------------------------------

class Writer {
 public:
  std::string out;
  bool bad_path = false;

  void raw(std::string_view s) { out.append(s); }
  // Every key except an object's first is preceded by a comma, so callers mark the first key.
  void key(std::string_view k, bool first = false) {
    if (!first) out.push_back(',');
    append_json_string(out, k);
    out.push_back(':');
  }
  void str(std::string_view s) { append_json_string(out, s); }
  void u64(std::uint64_t v) {
    char buf[24];
    // 24 bytes hold any 20-digit uint64 value, so the conversion cannot run out of room.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
  }
  void path(const fs::path& p) {
    // A path that is not UTF-8 is still written byte for byte so the text keeps its shape; only
    // the flag records it.
    if (!is_valid_utf8(p.native())) bad_path = true;
    str(p.native());
  }
  void opt_path(const std::optional<fs::path>& p) {
    if (p) path(*p);
    else raw("null");
  }
  void opt_u64(const std::optional<std::uint64_t>& v) {
    if (v) u64(*v);
    else raw("null");
  }
  template <class T, class F>
  void array(const std::vector<T>& items, F&& each) {
    out.push_back('[');
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out.push_back(',');
      each(items[k]);
    }
    out.push_back(']');
  }
};

void write_video(Writer& w, const Video& v) {
  w.raw("{");
  w.key("stem", true), w.str(v.stem);
  // order is widened to 64 bits for writing, and the reader narrows it back with a 32-bit range
  // check.
  w.key("order"), w.opt_u64(v.order ? std::optional<std::uint64_t>(*v.order) : std::nullopt);
  w.key("title"), w.str(v.title);
  w.key("mp4"), w.opt_path(v.mp4);
  w.key("txt"), w.opt_path(v.txt);
  w.key("srt"), w.opt_path(v.srt);
  w.key("added"), w.opt_u64(v.added);
  w.raw("}");
}

void write_videos(Writer& w, const std::vector<Video>& videos) {
  w.array(videos, [&](const Video& v) { write_video(w, v); });
}

// Keys follow the order of the reader's key tables, though the reader accepts any order.
void write_library(Writer& w, const Library& lib) {
  w.raw("{");
  w.key("root", true), w.path(lib.root);
  w.key("categories");
  w.array(lib.categories, [&](const Category& cat) {
    w.raw("{");
    w.key("name", true), w.str(cat.name);
    w.key("channels");
    w.array(cat.channels, [&](const Channel& ch) {
      w.raw("{");
      w.key("name", true), w.str(ch.name);
      w.key("videos"), write_videos(w, ch.videos);
      w.key("playlists");
      w.array(ch.playlists, [&](const Playlist& p) {
        w.raw("{");
        w.key("name", true), w.str(p.name);
        w.key("videos"), write_videos(w, p.videos);
        w.raw("}");
      });
      w.raw("}");
    });
    w.raw("}");
  });
  w.key("warnings");
  w.array(lib.warnings, [&](const std::string& s) { w.str(s); });
  w.raw("}");
}

void write_index(Writer& w, const SubtitleIndex& index) {
  w.raw("{");
  w.key("root", true), w.path(index.root);
  w.key("docs");
  w.array(index.docs, [&](const Doc& d) {
    w.raw("{");
    w.key("srt", true), w.path(d.srt);
    w.key("passages");
    w.array(d.passages, [&](const Passage& p) {
      w.raw("{");
      w.key("start_ms", true), w.u64(p.start_ms);
      w.key("text"), w.str(p.text);
      w.raw("}");
    });
    w.raw("}");
  });
  w.raw("}");
}

template <class F>
winlayer::Result<std::string, JsonError> encode_top(std::string_view body_key, std::uint32_t version,
                                                    std::size_t reserve, F&& body) {
  Writer w;
  w.out.reserve(reserve);
  w.raw("{");
  w.key("version", true), w.u64(version);
  w.key(body_key);
  body(w);
  w.raw("}");
  // The whole text is discarded when any path was flagged, so the caller gets the error instead.
  if (w.bad_path) return winlayer::err(JsonError{std::string(kBadPath)});
  return std::move(w.out);
}

// ---- reading ---------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool failed() const { return !error_.empty(); }
  // The offset is pos_ at the moment error() is called, after the failing step.
  std::string error() const { return error_ + " at byte " + std::to_string(pos_); }

  // Only the first failure is kept, so outer callers that fail in turn do not overwrite the inner
  // message. It always returns false, so callers can write return fail(...).
  bool fail(std::string_view why) {
    if (error_.empty()) error_ = std::string(why);
    return false;
  }

  // Skips only the four JSON whitespace characters.
  void ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() {
    ws();
    return pos_ == s_.size();
  }
  // Returns NUL at the end of input, which matches no expected character, so take and the kind
  // checks fail there.
  char peek() {
    ws();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  bool take(char c) {
    if (peek() != c) return fail(std::string("expected '") + c + "'");
    ++pos_;
    return true;
  }
  bool literal(std::string_view word) {
    ws();
    // substr clamps at the end, so a truncated literal compares unequal instead of reading past
    // the input.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }
  bool null_next() { return peek() == 'n'; }

  // Copies runs of plain bytes in one append each. A run stops at a quote, a backslash, or a byte
  // below 0x20, which JSON forbids raw in strings.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20) {
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return fail("control character in string");
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate");
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  // A non-negative integer without fraction or exponent, at most `max`.
  bool uint(std::uint64_t max, std::uint64_t& out) {
    ws();
    const std::size_t start = pos_;
    // The minus is refused up front so a negative number gets its own message.
    if (pos_ < s_.size() && s_[pos_] == '-') return fail("negative number");
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const std::string_view digits = s_.substr(start, pos_ - start);
    if (digits.empty()) return fail("expected a number");
    // 0 is accepted, 007 is not.
    if (digits.size() > 1 && digits[0] == '0') return fail("leading zero");
    // Rejecting a fraction or exponent keeps 5.0 or 1e3 from parsing as their integer prefix.
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      return fail("number is not an integer");
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars reports overflow beyond 64 bits. A value above max fails the same way, for
    // example 4294967296 for a 32-bit field.
    if (ec != std::errc() || end != digits.data() + digits.size() || out > max) return fail("number out of range");
    return true;
  }

  // Skips one well-formed value of any kind.
  bool skip() {
    const char c = peek();
    if (c == '"') {
      std::string tmp;
      return string(tmp);
    }
    // Containers are skipped recursively, bounded by the same depth counter as typed reads; an
    // empty one closes at once.
    if (c == '{' || c == '[') {
      if (!enter()) return false;
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      if (peek() == close) {
        ++pos_;
        --depth_;
        return true;
      }
      for (;;) {
        if (c == '{') {
          std::string k;
          // Object members need a string key and a colon; array elements go straight to the value.
          if (!string(k) || !take(':')) return false;
        }
        if (!skip()) return false;
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (!take(close)) return false;
        --depth_;
        return true;
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    // Anything else must be a number; skip_number fails when no digit follows.
    return skip_number();
  }

  bool enter() {
    // The level is counted before the check and is not undone on failure.
    if (++depth_ >= kMaxDepth) return fail("nested too deeply");
    return true;
  }

  // An object with the given keys; `read(k)` reads the value of key k. Keys may come in
  // any order, unknown keys are skipped, a repeated known key and a missing required key
  // reject the object.
  template <std::size_t N, class F>
  bool object(const std::array<std::string_view, N>& keys, std::uint32_t required, F&& read) {
    // Each known key owns one bit of seen and required, so a table may hold at most 32 keys; the
    // largest here has 7.
    if (peek() != '{') return fail("expected an object");
    if (!enter()) return false;
    ++pos_;
    std::uint32_t seen = 0;
    std::string k;
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        if (!string(k) || !take(':')) return false;
        // idx stays N for an unknown key, whose value is skipped whatever its kind.
        std::size_t idx = N;
        for (std::size_t j = 0; j < N; ++j) {
          if (keys[j] == k) {
            idx = j;
            break;
          }
        }
        if (idx == N) {
          if (!skip()) return false;
        } else {
          // For example, a second "stem" in one video object fails even when both values are
          // equal.
          if (seen & (1u << idx)) return fail("duplicate key");
          seen |= 1u << idx;
          if (!read(idx)) return false;
        }
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (!take('}')) return false;
        break;
      }
    }
    --depth_;
    // The closing brace is already consumed, so a missing key is reported at the byte after it.
    if ((seen & required) != required) return fail("missing key");
    return true;
  }

  template <class T, class F>
  bool array(std::vector<T>& out, F&& read_one) {
    if (peek() != '[') return fail("expected an array");
    if (!enter()) return false;
    ++pos_;
    // Cleared first, so whatever the default object held is replaced, not appended to.
    out.clear();
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      // Each element is default-constructed in place and then filled. On failure the partial
      // element stays in out, but the decode fails as a whole.
      out.emplace_back();
      if (!read_one(out.back())) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (!take(']')) return false;
      --depth_;
      return true;
    }
  }

  bool text(std::string& out) {
    if (peek() != '"') return fail("expected a string");
    return string(out);
  }
  bool path(fs::path& out) {
    std::string s;
    if (!text(s)) return false;
    // The path takes the decoded bytes as they stand, with no normalisation.
    out = fs::path(std::move(s));
    return true;
  }
  bool opt_path(std::optional<fs::path>& out) {
    // Only a leading 'n' selects null; literal then demands the whole word.
    if (null_next()) {
      out.reset();
      return literal("null");
    }
    out.emplace();
    return path(*out);
  }
  template <class T>
  bool opt_uint(std::optional<T>& out) {
    if (null_next()) {
      out.reset();
      return literal("null");
    }
    std::uint64_t v;
    // The range comes from the target type, so 4294967295 is the largest order accepted.
    if (!uint(std::numeric_limits<T>::max(), v)) return false;
    out = static_cast<T>(v);
    return true;
  }

 private:
  bool hex4(std::uint32_t& out) {
    // Needs four bytes left, each a hex digit in either case.
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9') out |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') out |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') out |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail("invalid \\u escape");
    }
    return true;
  }
  // Follows JSON number grammar: an optional minus, then an integer without a leading zero, then
  // an optional fraction and exponent, each with at least one digit.
  bool skip_number() {
    ws();
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - d;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const std::size_t int_start = pos_;
    const std::size_t n = digits();
    if (n == 0) return fail("invalid value");
    if (n > 1 && s_[int_start] == '0') return fail("leading zero");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    // Always true when reached, since at least one digit was consumed.
    return pos_ > start;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

// A key's place in its table is both the case number the read callbacks switch on and its bit in
// required, so reordering a table shifts both.
constexpr std::array<std::string_view, 7> kVideoKeys{"stem", "order", "title", "mp4", "txt", "srt", "added"};
constexpr std::array<std::string_view, 3> kChannelKeys{"name", "videos", "playlists"};
constexpr std::array<std::string_view, 2> kPlaylistKeys{"name", "videos"};
constexpr std::array<std::string_view, 2> kCategoryKeys{"name", "channels"};
constexpr std::array<std::string_view, 3> kLibraryKeys{"root", "categories", "warnings"};
constexpr std::array<std::string_view, 2> kIndexKeys{"root", "docs"};
constexpr std::array<std::string_view, 2> kDocKeys{"srt", "passages"};
constexpr std::array<std::string_view, 2> kPassageKeys{"start_ms", "text"};

bool read_video(Reader& r, Video& v) {
  // The mask sets bits 0 and 2, so only stem and title are required. A missing optional key leaves
  // its field at the default-constructed empty value.
  return r.object(kVideoKeys, 0b0000101, [&](std::size_t k) {
    switch (k) {
      case 0: return r.text(v.stem);
      case 1: return r.opt_uint(v.order);
      case 2: return r.text(v.title);
      case 3: return r.opt_path(v.mp4);
      case 4: return r.opt_path(v.txt);
      case 5: return r.opt_path(v.srt);
      default: return r.opt_uint(v.added);
    }
  });
}

bool read_videos(Reader& r, std::vector<Video>& out) {
  return r.array(out, [&](Video& v) { return read_video(r, v); });
}

bool read_library(Reader& r, Library& lib) {
  // All three library keys are required; key 1, categories, falls through to the last return.
  return r.object(kLibraryKeys, 0b111, [&](std::size_t k) {
    if (k == 0) return r.path(lib.root);
    if (k == 2) return r.array(lib.warnings, [&](std::string& s) { return r.text(s); });
    return r.array(lib.categories, [&](Category& cat) {
      return r.object(kCategoryKeys, 0b11, [&](std::size_t ck) {
        if (ck == 0) return r.text(cat.name);
        return r.array(cat.channels, [&](Channel& ch) {
          return r.object(kChannelKeys, 0b111, [&](std::size_t hk) {
            if (hk == 0) return r.text(ch.name);
            if (hk == 1) return read_videos(r, ch.videos);
            return r.array(ch.playlists, [&](Playlist& p) {
              return r.object(kPlaylistKeys, 0b11, [&](std::size_t pk) {
                // Any key other than 0 here is videos, since only two keys are known.
                return pk == 0 ? r.text(p.name) : read_videos(r, p.videos);
              });
            });
          });
        });
      });
    });
  });
}

bool read_index(Reader& r, SubtitleIndex& index) {
  return r.object(kIndexKeys, 0b11, [&](std::size_t k) {
    if (k == 0) return r.path(index.root);
    return r.array(index.docs, [&](Doc& d) {
      return r.object(kDocKeys, 0b11, [&](std::size_t dk) {
        if (dk == 0) return r.path(d.srt);
        return r.array(d.passages, [&](Passage& p) {
          return r.object(kPassageKeys, 0b11, [&](std::size_t pk) {
            if (pk == 1) return r.text(p.text);
            // start_ms takes the full 64-bit range, unlike order.
            return r.uint(std::numeric_limits<std::uint64_t>::max(), p.start_ms);
          });
        });
      });
    });
  });
}

template <class File, class F>
winlayer::Result<File, JsonError> decode_top(std::string_view bytes, std::string_view body_key, F&& body) {
  // UTF-8 is checked once on the whole input, so string bytes can be copied without checking them
  // again.
  if (!is_valid_utf8(bytes)) return winlayer::err(JsonError{"invalid UTF-8"});
  Reader r(bytes);
  File file;
  const std::array<std::string_view, 2> keys{"version", body_key};
  const bool ok = r.object(keys, 0b11, [&](std::size_t k) {
    if (k == 1) return body(r, file);
    std::uint64_t v;
    // The version is only range-checked; decode_top does not compare it with kCacheVersion or
    // kIndexVersion.
    if (!r.uint(std::numeric_limits<std::uint32_t>::max(), v)) return false;
    file.version = static_cast<std::uint32_t>(v);
    return true;
  });
  // Whitespace after the closing brace is allowed; anything else fails.
  if (ok && !r.at_end()) r.fail("trailing characters");
  if (!ok || r.failed()) return winlayer::err(JsonError{r.error()});
  return file;
}

}  // namespace

// Leaves every byte unchanged except the quote, the backslash and bytes below 0x20, so non-ASCII
// UTF-8 passes straight through. Unescaped runs are copied in one append each.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

winlayer::Result<std::string, JsonError> encode_cache_file(const Library& library) {
  return encode_top("library", kCacheVersion, 4096, [&](Writer& w) { write_library(w, library); });
}

winlayer::Result<std::string, JsonError> encode_index_file(const SubtitleIndex& index) {
  // The estimate adds 32 bytes of keys and punctuation to each path and passage text, and only
  // sets the reserved capacity.
  std::size_t size = 64;
  for (const auto& d : index.docs) {
    size += d.srt.native().size() + 32;
    for (const auto& p : d.passages) size += p.text.size() + 32;
  }
  return encode_top("index", kIndexVersion, size, [&](Writer& w) { write_index(w, index); });
}

winlayer::Result<CacheFile, JsonError> decode_cache_file(std::string_view bytes) {
  return decode_top<CacheFile>(bytes, "library", [](Reader& r, CacheFile& f) { return read_library(r, f.library); });
}

winlayer::Result<IndexFile, JsonError> decode_index_file(std::string_view bytes) {
  return decode_top<IndexFile>(bytes, "index", [](Reader& r, IndexFile& f) { return read_index(r, f.index); });
}

}  // namespace archive
