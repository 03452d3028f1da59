/*
 * Builds a video's detail record from its files and its parsed text file, and makes a speech
 * subtitle for a listed video. After the subtitle is written it reads the channel again and
 * reports where the video now sits.
 */
#include "app/src/details.h"

#include "app/src/lib.h"
#include "app/src/nav.h"
#include "app/src/open_archive.h"
#include "archive/src/storage.h"
#include "archive/src/text.h"
#include "archive/src/video_text.h"

namespace app {

using winlayer::err;

// Encodes a job report as a script object with the fields key, index, name, files and warnings.
ValueResult encode_subtitles_made(SubtitlesMade r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("key", std::move(r.key))
      .set("index", r.index)
      .set("name", std::move(r.name))
      .set("files", std::move(r.files))
      .set("warnings", std::move(r.warnings))
      .finish();
}

// Path fields are set whatever happens. If the text file is missing or unreadable, the link,
// description and chapters stay empty and `note` explains why.
VideoDetails video_details(const archive::Video& video) {
  VideoDetails d;
  d.title = video.title;
  d.order = video.order;
  auto text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return archive::path_text(*p);
  };
  d.video = text(video.mp4);
  d.txt = text(video.txt);
  d.srt = text(video.srt);
  if (!video.txt) {
    d.note = "No .txt file for this video.";
    return d;
  }
  auto read = archive::read_video_text(*video.txt);
  if (!read) {
    d.note = "Cannot read the .txt file: " + read.error();
    return d;
  }
  d.url = std::move(read.value().url);
  d.description = archive::description_without_chapters(read.value().description);
  d.chapters = chapter_entries(std::move(read.value().chapters));
  return d;
}

std::uint32_t find_video_index_by_file(const archive::Library& library, std::string_view key,
                                       const std::filesystem::path& file) {
  auto items = list_items(library, key);
  // A video without an mp4 is never matched. The first match wins.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].video->mp4 && archive::same_path(*items[i].video->mp4, file)) return static_cast<std::uint32_t>(i);
  return 0;
}

// Checks run in order: open archive, listed video, an mp4 is present, no subtitle yet, then a
// valid key. Only then does the slow speech run start.
winlayer::Result<SubtitlesMade, std::string> make_subtitles(std::string_view key, std::uint32_t index,
                                                            std::string_view whisper, std::string_view model,
                                                            std::string_view ffmpeg) {
  auto library = current_library();
  if (!library) return err(std::string("Open an archive first."));
  const auto* video = find_video(*library, key, index);
  if (!video) return err(std::string("This video is no longer in the list."));
  if (!video->mp4) return err(std::string("This video has no .mp4 file."));
  if (video->srt) return err("There is a subtitle already: " + archive::path_text(*video->srt));
  auto parts = split_nav_key(key);
  if (!parts) return err(std::string("This video is no longer in the list."));
  // The report and the index search use these copies, not `video`, once the channel has been read
  // again.
  const auto file = *video->mp4;
  const auto stem = video->stem;
  auto made = make_speech_subtitle(file, whisper, model, ffmpeg);
  if (!made) return err(std::move(made.error()));
  auto outcome = refresh_channel(parts->category, parts->channel);
  if (!outcome.library)
    return err(std::string("The subtitle is saved, but its folder could not be read again. Press Rescan."));
  SubtitlesMade r;
  r.key = std::string(key);
  // The index is found again by file, because the refreshed list may place the video elsewhere.
  r.index = find_video_index_by_file(*outcome.library, key, file);
  r.name = stem;
  r.files = {archive::path_text(made.value())};
  if (outcome.warning) r.warnings.push_back(std::move(*outcome.warning));
  return r;
}

}  // namespace app
