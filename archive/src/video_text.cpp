#include "archive/src/video_text.h"

#include "archive/src/srt.h"
#include "archive/src/text.h"

namespace archive {

namespace {

constexpr std::string_view kSeparators = "-\xE2\x80\x93\xE2\x80\x94:|";

bool is_separator(std::string_view ch) {
  return kSeparators.find(ch) != std::string_view::npos;
}

bool starts_with_link(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

bool is_blank(std::string_view line) { return trim_white(line).empty(); }

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_line(text, [&](std::string_view l) { out.push_back(l); });
  return out;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out.push_back('\n');
    out.append(lines[k]);
  }
  return out;
}

}  // namespace

std::string_view trim_title_separators(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    const char32_t c = next_char(text, j);
    // The kReplacement test matters: a lone continuation byte decodes as U+FFFD, yet its single
    // byte occurs inside the dash sequences, so find alone would call it a separator.
    if (!is_white_space(c) && !(c != kReplacement && is_separator(text.substr(i, j - i)))) break;
    i = j;
  }
  return text.substr(i);
}

// Accepts m:ss or h:mm:ss with a first part of one or two digits, so "1:02:03" gives 3723000 and
// "90:00" gives 5400000; "5", "1:2" and "1::00" fail.
std::optional<std::uint64_t> parse_chapter_time(std::string_view word) {
  std::uint64_t total = 0;
  std::size_t parts = 0, pos = 0;
  for (;;) {
    const std::size_t colon = word.find(':', pos);
    const std::string_view part = word.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return std::nullopt;
    if (parts == 0) {
      if (part.size() > 2) return std::nullopt;
      // At most two digits, so stoul cannot fail here.
      total = static_cast<std::uint64_t>(std::stoul(std::string(part)));
    } else {
      if (part.size() != 2) return std::nullopt;
      const auto v = static_cast<std::uint64_t>((part[0] - '0') * 10 + (part[1] - '0'));
      if (v > 59) return std::nullopt;
      total = total * 60 + v;
    }
    ++parts;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts < 2 || parts > 3) return std::nullopt;
  return total * 1000;
}

std::optional<Chapter> parse_chapter_line(std::string_view line) {
  line = trim_white(line);
  std::size_t i = 0, ws_start = std::string_view::npos, ws_end = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    // The first white-space character ends the time word; a line without one is no chapter.
    if (is_white_space(next_char(line, i))) {
      ws_start = start;
      ws_end = i;
      break;
    }
  }
  if (ws_start == std::string_view::npos) return std::nullopt;
  const auto start_ms = parse_chapter_time(line.substr(0, ws_start));
  if (!start_ms) return std::nullopt;
  std::string_view title = trim_white(trim_title_separators(line.substr(ws_end)));
  // A parenthesised link before the title is dropped through its ')'; without a ')', the title
  // keeps it.
  if (title.starts_with("(") && starts_with_link(trim_white(title.substr(1)))) {
    const std::size_t close = title.find(')', 1);
    if (close != std::string_view::npos) title = trim_white(title.substr(close + 1));
  }
  if (title.empty()) return std::nullopt;
  return Chapter{std::string(title), *start_ms};
}

VideoText parse_video_text(std::string_view raw) {
  raw = strip_byte_order_marks(raw);
  std::string text;
  text.reserve(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    // Only the CR of a CRLF pair goes; a lone CR stays in the text.
    if (raw[k] == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n') continue;
    text.push_back(raw[k]);
  }
  // The views point into `text`, which must outlive them.
  const std::vector<std::string_view> lines = lines_of(text);
  std::size_t first = 0;
  while (first < lines.size() && is_blank(lines[first])) ++first;
  VideoText out;
  std::vector<std::string_view> description;
  if (first < lines.size()) {
    const std::string_view head = trim_white(lines[first]);
    std::size_t from = first;
    if (starts_with_link(head)) {
      out.url = std::string(head);
      from = first + 1;
    }
    // Chapter lines stay in the description; chapters are taken from the same lines, in order.
    description.assign(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  }
  out.description = std::string(trim_white(join_lines(description)));
  for (const auto& l : description) {
    if (auto c = parse_chapter_line(l)) out.chapters.push_back(std::move(*c));
  }
  return out;
}

// Chapter lines are dropped first; a blank line is then kept only right after a kept non-blank
// line, so leading blanks go and each run of blanks shrinks to one.
std::string description_without_chapters(std::string_view text) {
  std::vector<std::string_view> kept;
  for (const auto& line : lines_of(text)) {
    if (parse_chapter_line(line)) continue;
    if (is_blank(line) && (kept.empty() || is_blank(kept.back()))) continue;
    kept.push_back(line);
  }
  return std::string(trim_white(join_lines(kept)));
}

winlayer::Result<VideoText, std::string> read_video_text(const std::filesystem::path& path) {
  std::string bytes, error;
  if (!read_whole_file(path, bytes, error)) return winlayer::err(std::move(error));
  // A read error returns the OS text; the bytes are made valid UTF-8 before parsing.
  return parse_video_text(lossy_utf8(bytes));
}

}  // namespace archive
