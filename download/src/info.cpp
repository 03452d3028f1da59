/*
 * Checks pasted YouTube links, pulls 11-character video ids from links, and reads the JSON that
 * yt-dlp prints for "-J". lookup_video_info ties these together: it checks the link, runs yt-dlp,
 * collects stdout line by line, parses it with a SAX reader that keeps only a fixed set of
 * top-level members and reports errors with line and column, and refuses streams that are upcoming
 * or live. name_key and match_channel_folder compare channel names loosely to pick an existing
 * folder.
 */
#include "download/src/info.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "download/src/text.h"

namespace download {

namespace {

std::string invalid_link_message() {
  return "Paste a YouTube video link, like " + std::string(kWatchPrefix) + "...";
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_eleven_char_id(std::string_view s) {
  return s.size() == 11 && std::all_of(s.begin(), s.end(), is_id_char);
}

// The rest of a link after "https://" or "http://" (lower case exactly).
std::optional<std::string_view> after_scheme(std::string_view link) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (link.substr(0, scheme.size()) == scheme) return link.substr(scheme.size());
  }
  return std::nullopt;
}

}  // namespace

// The host runs up to the first "/", "?" or "#" and is lowercased before the comparison. The link
// returned is the trimmed input, not lowercased. Any white space inside the link refuses it.
DownloadResult<std::string> check_video_link(std::string_view pasted) {
  std::string_view link = trim_white(pasted);
  auto refuse = [] { return winlayer::err(InvalidLink{invalid_link_message()}); };
  if (contains_white(link)) return refuse();
  auto rest = after_scheme(link);
  if (!rest) return refuse();
  // find_first_of gives npos when the link is only a host, and min turns that into the whole rest.
  std::size_t host_end = std::min(rest->find_first_of("/?#"), rest->size());
  std::string host = to_lower(rest->substr(0, host_end));
  const std::string main(kMainDomain);
  const std::array<std::string, 5> hosts{std::string(kShortLinkHost), main, "m." + main, "www." + main,
                                         "music." + main};
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return refuse();
  // At least two characters must follow the host, counted by char_count. A lone "/" (one
  // character) is refused, while "/x" passes.
  if (char_count(rest->substr(host_end)) < 2) return refuse();
  return std::string(link);
}

// Any "#" fragment is dropped first. The host is lowercased, but the path and query keep their
// case, so the id's case is kept.
std::optional<std::string> video_id_from_link(std::string_view link) {
  link = trim_white(link);
  while (link.substr(0, 3) == "\xEF\xBB\xBF") link.remove_prefix(3);
  if (link.empty()) return std::nullopt;
  auto rest = after_scheme(link);
  if (!rest) return std::nullopt;
  std::string_view r = rest->substr(0, rest->find('#'));
  std::size_t slash = r.find('/');
  std::string host = to_lower(r.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? std::string_view() : r.substr(slash + 1);
  std::size_t q = path.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : path.substr(q + 1);
  path = path.substr(0, q);
  std::size_t seg_end = path.find('/');
  std::string_view first = path.substr(0, seg_end);

  std::string_view candidate;
  if (host == kShortLinkHost) {
    candidate = first;
  } else {
    // Here any host ending in kMainDomain is accepted, which is wider than the five hosts
    // check_video_link allows.
    if (host.size() < kMainDomain.size() || !host.ends_with(kMainDomain)) return std::nullopt;
    // Query pairs are scanned in order, and the first "v=" pair decides. It must be exactly 13
    // bytes ("v=" plus 11). A bad first "v=" fails the whole link, even if a good one follows.
    // Example: "t=5&v=abcdefghijk" yields "abcdefghijk".
    if (first == "watch") {
      bool found = false;
      while (!found) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, 2) == "v=") {
          if (pair.size() != 13) return std::nullopt;
          candidate = pair.substr(2);
          found = true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
      if (!found) return std::nullopt;
    } else if (first == "live" || first == "embed" || first == "shorts") {
      if (seg_end == std::string_view::npos) return std::nullopt;
      std::string_view second = path.substr(seg_end + 1);
      candidate = second.substr(0, second.find('/'));
    } else {
      return std::nullopt;
    }
  }
  if (!is_eleven_char_id(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::string canonical_watch_address(std::string_view id) { return std::string(kWatchPrefix) + std::string(id); }

// Reading yt-dlp's JSON document ------------------------------------------------------

namespace {

using nlohmann::json;

// The enumerator order must match kMemberNames, because each Member indexes that array, seen_ and
// Raw::text. MemberCount is the count, 11.
enum Member { Id, Title, Description, ChannelM, Uploader, UploaderId, ChannelId, Duration, Subtitles,
              AutomaticCaptions, LiveStatus, MemberCount };
constexpr std::array<std::string_view, MemberCount> kMemberNames{
    "id", "title", "description", "channel", "uploader", "uploader_id", "channel_id", "duration",
    "subtitles", "automatic_captions", "live_status"};

// text holds the string members only. The Duration, Subtitles and AutomaticCaptions slots stay
// empty, because string() refuses strings for them. The two sets hold language codes, sorted and
// without repeats.
struct Raw {
  std::array<std::optional<std::string>, MemberCount> text;
  std::optional<double> duration;
  std::set<std::string> subtitles, automatic_captions;
};

// Walks the character stream so that errors can say where they are.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  // furthest is shared through a pointer, so every copy the parser makes of the iterator pushes
  // the same high-water mark. fail() reads that mark to say where an error is.
  const char* p;
  const char** furthest;
  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    if (p > *furthest) *furthest = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  // Only p is compared; furthest plays no part in equality.
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// depth_ is 0 outside the document, 1 inside the top object, and 2 or more in nested values.
// member_ is the Member of the current top-level key, or -1 for an unknown key. Values under
// unknown keys are accepted at any depth and dropped. Returning false from any handler makes
// sax_parse stop and return false.
class RawReader : public nlohmann::json_sax<json> {
 public:
  RawReader(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  Raw raw;
  std::string error;

  // A null member counts as absent.
  bool null() override { return depth_ != 0 || fail("invalid type: null, expected a JSON object"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  // Every number becomes a double, so an integer above 2^53 may lose precision.
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool binary(binary_t&) override { return scalar("binary data"); }
  // A top-level string (depth 0) fails in scalar(). Strings nested deeper, such as those inside
  // subtitle entries, are accepted and ignored. Strings under unknown keys are skipped.
  bool string(string_t& s) override {
    if (depth_ != 1) return scalar("a string");
    if (member_ < 0) return true;
    if (member_ == Duration || member_ == Subtitles || member_ == AutomaticCaptions) {
      return fail("invalid type: string, expected " + expected());
    }
    raw.text[member_] = std::move(s);
    return true;
  }
  // The top object itself is always allowed. An object is valid as a known member's value only for
  // the two subtitle members.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && member_ >= 0 && member_ != Subtitles && member_ != AutomaticCaptions) {
      return fail("invalid type: object, expected " + expected());
    }
    ++depth_;
    return true;
  }
  // Each key at depth 1 resets member_, so the nested values of the previous member cannot leak
  // into the next. Repeating a known key fails, while unknown keys may repeat. At depth 2 under a
  // subtitle member, the keys are the language codes themselves.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = -1;
      for (int m = 0; m < MemberCount; ++m) {
        if (kMemberNames[m] == k) member_ = m;
      }
      if (member_ >= 0) {
        if (seen_[member_]) return fail("duplicate field `" + k + "`");
        seen_[member_] = true;
      }
    } else if (depth_ == 2 && (member_ == Subtitles || member_ == AutomaticCaptions)) {
      (member_ == Subtitles ? raw.subtitles : raw.automatic_captions).insert(k);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // A top-level array fails. Under a known member an array fails too, since no known member takes
  // one.
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("invalid type: sequence, expected a JSON object");
    if (depth_ == 1 && member_ >= 0) return fail("invalid type: sequence, expected " + expected());
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Keeps the part of the library's message after its first "] ", so the bracketed exception tag
  // is not shown. Returning false stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    auto close = what.find("] ");
    error = close == std::string::npos ? what : what.substr(close + 2);
    return false;
  }

 private:
  // A scalar fails at the top level or as a known member's value. In every other place it is
  // accepted and ignored.
  bool scalar(const char* kind) {
    if (depth_ == 0) return fail(std::string("invalid type: ") + kind + ", expected a JSON object");
    if (depth_ == 1 && member_ >= 0) return fail(std::string("invalid type: ") + kind + ", expected " + expected());
    return true;
  }
  // Only a number directly under "duration" is kept. A number for any other known member fails as
  // the wrong type.
  bool number(double v) {
    if (depth_ == 1 && member_ == Duration) {
      raw.duration = v;
      return true;
    }
    return scalar("a number");
  }
  std::string expected() const {
    switch (member_) {
      case Duration: return "a number";
      case Subtitles:
      case AutomaticCaptions: return "an object of language codes";
      default: return "a string";
    }
  }
  bool fail(std::string message) {
    std::size_t pos = static_cast<std::size_t>(*furthest_ - text_.data());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  std::string_view text_;
  const char** furthest_;
  int depth_ = 0;
  int member_ = -1;
  std::array<bool, MemberCount> seen_{};
};

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An absent, infinite, NaN or negative duration gives no value. 12.5 rounds to 13. Anything at or
// above 2^64 is capped at the maximum, because casting such a double to uint64_t is undefined.
std::optional<std::uint64_t> whole_seconds(std::optional<double> d) {
  if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
  double r = std::round(*d);  // halves away from zero
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

// The SAX reader fills reader.raw as the parse runs. When parsing fails with no message set,
// "unreadable JSON" is used. The id check here has no length rule, unlike the link check, but
// refuses an empty id or one starting with "-".
DownloadResult<VideoInfo> video_info_from_raw(std::string_view bytes) {
  const char* furthest = bytes.data();
  RawReader reader(bytes, &furthest);
  CountingIterator first{bytes.data(), &furthest}, last{bytes.data() + bytes.size(), &furthest};
  bool ok = json::sax_parse(first, last, &reader);
  if (!ok) {
    return winlayer::err(UnreadableInfo{reader.error.empty() ? std::string("unreadable JSON") : reader.error});
  }
  Raw& raw = reader.raw;
  auto text = [&](Member m) { return raw.text[m].value_or(std::string()); };

  VideoInfo info;
  info.id = text(Id);
  bool good_id = !info.id.empty() && info.id.front() != '-' &&
                 std::all_of(info.id.begin(), info.id.end(), is_id_char);
  if (!good_id) return winlayer::err(UnreadableInfo{"bad video id " + quoted_text(info.id)});
  // A missing or blank title falls back to the id.
  info.title = raw.text[Title] && !trim_white(*raw.text[Title]).empty() ? *raw.text[Title] : info.id;
  info.description = text(Description);
  info.channel = text(ChannelM);
  info.uploader = text(Uploader);
  info.uploader_id = text(UploaderId);
  info.channel_id = text(ChannelId);
  info.live_status = text(LiveStatus);
  info.duration = whole_seconds(raw.duration);
  info.subtitles.assign(raw.subtitles.begin(), raw.subtitles.end());
  info.automatic_captions.assign(raw.automatic_captions.begin(), raw.automatic_captions.end());
  return info;
}

// Each stdout line is joined with "\n", so the buffer rebuilds yt-dlp's output for the JSON
// parser.
void collect_output_line(std::string& buffer, std::string_view line) {
  buffer += line;
  buffer += '\n';
}

// "--" ends option parsing before the checked link. never_set is the stop flag passed to
// ytdlp_command; nothing here sets it, so this lookup is not stopped through it. Upcoming and live
// streams are refused only after their info was read.
DownloadResult<VideoInfo> lookup_video_info(const Ytdlp& ytdlp, std::string_view pasted) {
  auto link = check_video_link(pasted);
  if (!link.ok()) return winlayer::err(std::move(link).error());
  std::string buffer;
  std::atomic<bool> never_set{false};
  auto run = ytdlp_command(ytdlp, {"-J", "--", *link}, never_set,
                           [&](std::string_view line) { collect_output_line(buffer, line); });
  if (!run.ok()) return winlayer::err(std::move(run).error());
  auto info = video_info_from_raw(buffer);
  if (!info.ok()) return info;
  if (info->live_status == "is_upcoming") return winlayer::err(FixedMessage{"This stream has not started yet."});
  if (info->live_status == "is_live") {
    return winlayer::err(FixedMessage{"This stream is live now. Archive it after it ends."});
  }
  return info;
}

// Keeps only alphanumeric characters and lowercases each one on its own. Example: "The
// Channel-Name!" gives "thechannelname".
std::string name_key(std::string_view name) {
  std::string key;
  std::string one;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = next_char(name, pos);
    if (!is_alphanumeric(c)) continue;
    one.clear();
    append_utf8(one, c);
    key += to_lower(one);
  }
  return key;
}

// Fields are tried in the order channel, uploader, uploader_id, and for each field the folders are
// scanned in order. The first match returns the folder's index into names. A field whose key is
// empty is skipped, so a blank field never matches a folder whose name has no letters or digits.
std::optional<std::size_t> match_channel_folder(const std::vector<std::string>& names, const VideoInfo& info) {
  for (const std::string* field : {&info.channel, &info.uploader, &info.uploader_id}) {
    std::string key = name_key(*field);
    if (key.empty()) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (name_key(names[i]) == key) return i;
    }
  }
  return std::nullopt;
}

}  // namespace download
