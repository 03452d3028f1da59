/*
 * Turns each DownloadError alternative into one sentence for the user, through a visitor with one
 * overload per alternative. Failed runs are the one case with real analysis: the stderr tail is
 * cut into lines, the most telling line is picked, and known phrases are searched in lower case,
 * in a fixed order. Both that line and the sentence reach the user.
 */
#include "download/src/error.h"

#include <vector>

#include "download/src/text.h"
#include "winlayer/src/os_error.h"

namespace download {

// A nonzero code wins and is turned into text by the OS layer. The description is used only when
// code is 0.
std::string IoError::text() const { return code != 0 ? winlayer::os_error_text(code) : description; }

// The returned view points into tail, so tail must outlive it. A trailing "\n" adds no empty line,
// because the loop stops once tail is empty. The "\r" is stripped only from lines that end in
// "\n". The "ERROR" match is case-sensitive. Example: "a\r\nERROR: x\nlast" gives "ERROR: x". An
// empty tail gives an empty view.
std::string_view pick_error_line(std::string_view tail) {
  std::vector<std::string_view> lines;
  while (!tail.empty()) {
    auto nl = tail.find('\n');
    std::string_view line = tail.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    tail.remove_prefix(nl + 1);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("ERROR") != std::string_view::npos) return *it;
  }
  return lines.empty() ? std::string_view() : lines.back();
}

// The order of the tests decides the sentence. Only the expired-cookies phrase is sought in the
// whole tail; every other phrase is sought in the picked line alone. "netscape format" comes
// before the broad "cookies" test, and members-only comes before sign-in, so the more specific
// sentences win. Example: a line holding "Join this channel" gives the members-only sentence.
std::string classify_ytdlp_failure(std::string_view tail) {
  std::string_view picked = pick_error_line(tail);
  std::string lower_tail = to_lower(tail);
  std::string lower_line = to_lower(picked);
  auto line_has = [&](std::string_view s) { return lower_line.find(s) != std::string::npos; };

  std::string message;
  if (lower_tail.find("cookies are no longer valid") != std::string::npos) {
    message = "Your cookies are no longer valid. Export them again and set the file in Settings.";
  } else if (line_has("netscape format")) {
    message =
        "This is not a cookies.txt file. Export your cookies with Get cookies.txt and set that "
        "file in Settings.";
  } else if (line_has("members-only") || line_has("join this channel")) {
    message =
        "This is a members-only video. To archive it, set a cookies file in Settings from an "
        "account that can watch it.";
  } else if (line_has("sign in to confirm") || line_has("cookies")) {
    message = "YouTube asks to sign in for this video. To archive it, set a cookies file in Settings.";
  } else if (line_has("private video")) {
    message = "This video is private.";
  } else if (line_has("video unavailable")) {
    message = "This video is not available.";
  } else {
    message = "yt-dlp could not get this video.";
  }
  // The picked line is appended trimmed, e.g. "This video is private. (ERROR: Private video)". If
  // it is blank, nothing is appended.
  std::string_view shown = trim_white(picked);
  if (!shown.empty()) {
    message += " (";
    message += shown;
    message += ")";
  }
  return message;
}

namespace {
// std::visit needs an overload for every alternative, so adding a DownloadError alternative
// without one here fails to compile.
struct MessageOf {
  std::string operator()(const InvalidLink& e) const { return e.message; }
  std::string operator()(const NotFound& e) const {
    // A NotFound without a path gets the install hint; one with a path names where yt-dlp was
    // looked for.
    if (!e.path) return "yt-dlp not found. Install it with: uv tool install yt-dlp";
    return "yt-dlp not found at " + path_text(*e.path);
  }
  std::string operator()(const CookiesMissing& e) const {
    return "The cookies file is not there: " + path_text(e.path) + ". Set it again in Settings.";
  }
  std::string operator()(const CouldNotStart& e) const { return "yt-dlp could not start: " + e.error.text(); }
  std::string operator()(const Failed& e) const { return classify_ytdlp_failure(e.tail); }
  std::string operator()(const UnreadableInfo& e) const {
    return "yt-dlp gave video info this app cannot read: " + e.reason;
  }
  std::string operator()(const FixedMessage& e) const { return std::string(e.message); }
  std::string operator()(const NoMp4&) const { return "yt-dlp finished, but no mp4 file was made."; }
  std::string operator()(const AlreadyThere& e) const {
    return "A file with this name is already there: " + path_text(e.path);
  }
  std::string operator()(const Io& e) const { return path_text(e.path) + ": " + e.error.text(); }
  std::string operator()(const Stopped&) const { return "Stopped. Nothing was saved."; }
};
}  // namespace

std::string download_error_message(const DownloadError& error) { return std::visit(MessageOf{}, error); }

}  // namespace download
