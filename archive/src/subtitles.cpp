/*
 * Lists a catalogue's subtitle files and cuts cues into the timed passages of the subtitle index.
 */
#include "archive/src/subtitles.h"

#include <optional>

#include "archive/src/text.h"

namespace archive {

// Per channel, the channel's own videos come before its playlists' videos; the pointers point into
// `library`.
std::vector<const std::filesystem::path*> subtitle_files(const Library& library) {
  std::vector<const std::filesystem::path*> out;
  auto add = [&](const std::vector<Video>& videos) {
    for (const auto& v : videos) {
      if (v.srt) out.push_back(&*v.srt);
    }
  };
  for (const auto& cat : library.categories) {
    for (const auto& ch : cat.channels) {
      add(ch.videos);
      for (const auto& p : ch.playlists) add(p.videos);
    }
  }
  return out;
}

std::vector<Passage> group_passages(const std::vector<Cue>& cues) {
  std::vector<Passage> out;
  std::optional<Passage> open;
  std::size_t open_chars = 0;
  std::string previous;
  auto close = [&] {
    if (open) out.push_back(std::move(*open));
    open.reset();
    open_chars = 0;
  };
  for (const auto& cue : cues) {
    // The first test keeps the unsigned difference from wrapping; a passage opened at 10000 ms is
    // closed by a cue at 55001 ms, not by one at 55000.
    if (open && cue.start_ms > open->start_ms && cue.start_ms - open->start_ms > kPassageSpanMs) close();
    for_each_line(cue.text, [&](std::string_view raw) {
      std::string line = collapse_white(raw);
      // `previous` survives a close, so a repeat of the last kept line is dropped across passages
      // too.
      if (line.empty() || line == previous) return;
      if (!open) open = Passage{cue.start_ms, {}};
      if (!open->text.empty()) {
        open->text.push_back(' ');
        ++open_chars;
      }
      open->text += line;
      open_chars += char_count(line);
      previous = std::move(line);
    });
    // Checked once per cue, so a passage can end past 400 characters.
    if (open && open_chars >= kPassageChars) close();
  }
  close();
  return out;
}

}  // namespace archive
