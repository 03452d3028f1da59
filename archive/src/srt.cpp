/*
 * Turns SubRip text into timed cues. read_srt loads the bytes and passes them through lossy_utf8.
 * parse_srt strips leading byte-order marks and walks the lines: each timing line opens a
 * PendingCue, which collects cleaned text lines until a blank line. finish turns the pending cue
 * into a Cue only when it holds a line, so cues without text vanish. parse_srt_time, clean_line
 * and first_word serve that loop, and bad content is skipped rather than failing the read.
 */
#include "archive/src/srt.h"

#include "archive/src/text.h"

namespace archive {

namespace {

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The length check runs before the sum, so with the callers' limits of two or three digits the
// uint32 value cannot overflow.
std::optional<std::uint32_t> digits_value(std::string_view s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len || !all_ascii_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  return v;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Override blocks "{\...}" and tags "<x...>" / "</...>" disappear; a brace or a
// less-than sign without its closing partner stays.
std::string clean_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // An override block needs "{\" and a later "}"; without the "}" the brace is copied and
    // scanning resumes at the next character.
    if (c == '{' && i + 1 < line.size() && line[i + 1] == '\\') {
      const std::size_t close = line.find('}', i + 2);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    } else if (c == '<' && i + 1 < line.size() && (is_ascii_letter(line[i + 1]) || line[i + 1] == '/')) {
      const std::size_t close = line.find('>', i + 2);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

struct PendingCue {
  std::uint64_t start_ms = 0, end_ms = 0;
  std::vector<std::string> lines;
};

void finish(std::optional<PendingCue>& pending, std::vector<Cue>& out) {
  if (!pending) return;
  if (!pending->lines.empty()) {
    Cue cue{pending->start_ms, pending->end_ms, {}};
    for (std::size_t k = 0; k < pending->lines.size(); ++k) {
      if (k) cue.text.push_back('\n');
      cue.text += pending->lines[k];
    }
    out.push_back(std::move(cue));
  }
  pending.reset();
}

// The first white-space-separated word of s.
std::string_view first_word(std::string_view s) {
  s = trim_white_start(s);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    // next_char moves j past one character, so the loop stops at the first white space after the
    // trimmed start and the result is everything before it.
    if (is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(0, i);
}

}  // namespace

std::string_view strip_byte_order_marks(std::string_view text) {
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

std::optional<std::uint64_t> parse_srt_time(std::string_view text) {
  text = trim_white(text);
  std::string_view clock = text, fraction = "0";
  // Either "," or "." may separate the milliseconds; with neither, the fraction is "0".
  const std::size_t sep = text.find_first_of(",.");
  if (sep != std::string_view::npos) {
    clock = text.substr(0, sep);
    fraction = text.substr(sep + 1);
  }
  const std::size_t c1 = clock.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::size_t c2 = clock.find(':', c1 + 1);
  // Exactly two colons are required; hours take one to three digits, minutes and seconds exactly
  // two, each below 60.
  if (c2 == std::string_view::npos || clock.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
  const auto h = digits_value(clock.substr(0, c1), 1, 3);
  const auto m = digits_value(clock.substr(c1 + 1, c2 - c1 - 1), 2, 2);
  const auto s = digits_value(clock.substr(c2 + 1), 2, 2);
  const auto f = digits_value(fraction, 1, 3);
  if (!h || !m || !s || !f || *m >= 60 || *s >= 60) return std::nullopt;
  // The fraction is scaled by its digit count, indexed 1 to 3, so "5", "50" and "500" all mean 500
  // ms; "01:02:03,4" gives (3600+120+3)*1000 + 4*100 = 3723400.
  static constexpr std::uint64_t kScale[] = {0, 100, 10, 1};
  return (std::uint64_t{*h} * 3600 + *m * 60 + *s) * 1000 + *f * kScale[fraction.size()];
}

std::vector<Cue> parse_srt(std::string_view raw) {
  raw = strip_byte_order_marks(raw);
  std::vector<Cue> out;
  std::optional<PendingCue> pending;
  bool in_text = false, after_text = false;
  for_each_line(raw, [&](std::string_view raw_line) {
    const std::string_view line = trim_white(raw_line);
    const std::size_t arrow = line.find("-->");
    if (arrow != std::string_view::npos) {
      const auto start = parse_srt_time(line.substr(0, arrow));
      // Only the first word after the arrow is read as the end time, so trailing text on the line
      // is ignored; if either time fails, the line is handled like any other line below.
      const auto end = parse_srt_time(first_word(line.substr(arrow + 3)));
      if (start && end) {
        // Without a blank line between cues, the next cue's index number is stored as text just
        // before its timing line. after_text is true only right after a stored line, so back()
        // exists, and an all-digit last line is dropped: "Hello", "2", timing line leaves "Hello".
        if (pending && after_text && all_ascii_digits(pending->lines.back())) pending->lines.pop_back();
        finish(pending, out);
        pending = PendingCue{*start, *end, {}};
        in_text = true;
        after_text = false;
        return;
      }
    }
    if (line.empty()) {
      in_text = after_text = false;
      return;
    }
    // Lines outside a cue's text, such as index numbers after a blank line, are ignored.
    if (!in_text) {
      after_text = false;
      return;
    }
    std::string cleaned = clean_line(line);
    const std::string_view kept = trim_white(cleaned);
    // A line that was only tags adds nothing and clears after_text, so the last stored line is no
    // longer taken for the next cue's number.
    if (kept.empty()) {
      after_text = false;
      return;
    }
    pending->lines.emplace_back(kept);
    after_text = true;
  });
  finish(pending, out);
  return out;
}

winlayer::Result<std::vector<Cue>, std::string> read_srt(const std::filesystem::path& path) {
  std::string bytes, error;
  if (!read_whole_file(path, bytes, error)) return winlayer::err(std::move(error));
  return parse_srt(lossy_utf8(bytes));
}

}  // namespace archive
