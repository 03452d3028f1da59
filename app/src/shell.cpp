/*
 * Resolves a navigation key with an index, or a key with a folder label, against the current
 * library snapshot. The resulting path, or a web address, is handed to the desktop shell opener.
 * Each call reads the snapshot once, so a lookup and its path come from the same library. Failures
 * come back as user-facing messages: no archive, the entry gone from the list, the file or folder
 * missing on disk, or the opener's OS error.
 */
#include "app/src/shell.h"

#include <filesystem>
#include <system_error>

#include "app/src/nav.h"
#include "app/src/open_archive.h"
#include "archive/src/text.h"
#include "winlayer/src/os_error.h"
#include "winlayer/src/shell.h"

namespace app {

namespace fs = std::filesystem;
using winlayer::err;

namespace {

constexpr std::string_view kNoArchive = "No archive is open.";
constexpr std::string_view kVideoGone = "This video is no longer in the list.";
constexpr std::string_view kFolderGone = "This folder is no longer in the list.";

// The video's file: the video, else the text, else the subtitle file.
winlayer::Result<fs::path, std::string> chosen_file(std::string_view key, std::uint32_t index) {
  auto library = current_library();
  if (!library) return err(std::string(kNoArchive));
  const auto* video = find_video(*library, key, index);
  if (!video) return err(std::string(kVideoGone));
  // Example: a video with no mp4 but both txt and srt yields the txt path. A video with none of
  // the three is reported as gone.
  for (const auto* p : {&video->mp4, &video->txt, &video->srt})
    if (*p) return **p;
  return err(std::string(kVideoGone));
}

// Covers the C0 controls, DEL and the C1 range 0x80 to 0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

winlayer::Result<void, std::string> show_video(std::string_view key, std::uint32_t index) {
  auto file = chosen_file(key, index);
  if (!file) return err(std::move(file.error()));
  std::error_code ec;
  // Checked before opening, so a file removed since the scan gets a message with its path. A
  // failed check counts as missing.
  if (!fs::is_regular_file(file.value(), ec)) return err("File not found: " + archive::path_text(file.value()));
  // The desktop opener cannot select a file: the folder that holds it is shown.
  if (auto r = winlayer::shell_open(file.value().parent_path().string()); !r)
    return err("Could not open File Explorer: " + winlayer::os_error_text(r.error()));
  return {};
}

std::optional<std::string> video_path(std::string_view key, std::uint32_t index) {
  auto file = chosen_file(key, index);
  // Every failure collapses to none and its message is dropped.
  if (!file) return std::nullopt;
  return archive::path_text(file.value());
}

std::optional<std::string> folder_path(std::string_view key, std::string_view label) {
  auto library = current_library();
  if (!library) return std::nullopt;
  auto folder = find_folder(*library, key, label);
  if (!folder) return std::nullopt;
  return archive::path_text(*folder);
}

winlayer::Result<void, std::string> show_folder(std::string_view key, std::string_view label) {
  auto library = current_library();
  if (!library) return err(std::string(kNoArchive));
  auto folder = find_folder(*library, key, label);
  if (!folder) return err(std::string(kFolderGone));
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return err("Folder not found: " + archive::path_text(*folder));
  if (auto r = winlayer::shell_open(folder->string()); !r)
    return err("Could not open File Explorer: " + winlayer::os_error_text(r.error()));
  return {};
}

winlayer::Result<void, std::string> open_web(std::string_view address) {
  if (!is_web_address(address)) return err("Not a web address: " + std::string(address));
  if (auto r = winlayer::shell_open(address); !r)
    return err("Could not open the browser: " + winlayer::os_error_text(r.error()));
  return {};
}

bool is_web_address(std::string_view text) {
  std::string_view rest;
  // https is tested first, and the prefix is cut by its byte length, 8 or 7.
  if (text.starts_with("https://")) rest = text.substr(8);
  else if (text.starts_with("http://")) rest = text.substr(7);
  else return false;
  if (rest.empty()) return false;
  for (std::size_t i = 0; i < rest.size();) {
    // next_char decodes one character and advances i, so the loop steps by characters, not bytes.
    char32_t c = archive::next_char(rest, i);
    if (is_control(c) || archive::is_white_space(c) || c == '"') return false;
  }
  return true;
}

}  // namespace app
