// The one error type of the download code. Its only outward form is a sentence for the
// user (`download_error_message`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "winlayer/src/result.h"

namespace download {

// An operating-system error: a system error code, or a failure with a fixed description.
struct IoError {
  int code = 0;
  std::string description;  // used when code is 0

  static IoError from_code(int code) { return {code, {}}; }
  static IoError described(std::string text) { return {0, std::move(text)}; }
  // "No such file or directory (os error 2)", or the description.
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

struct InvalidLink {
  std::string message;
  bool operator==(const InvalidLink&) const = default;
};
struct NotFound {
  std::optional<std::filesystem::path> path;
  bool operator==(const NotFound&) const = default;
};
struct CookiesMissing {
  std::filesystem::path path;
  bool operator==(const CookiesMissing&) const = default;
};
struct CouldNotStart {
  IoError error;
  bool operator==(const CouldNotStart&) const = default;
};
struct Failed {
  std::string tail;  // the last 4000 bytes of yt-dlp's standard error
  bool operator==(const Failed&) const = default;
};
struct UnreadableInfo {
  std::string reason;
  bool operator==(const UnreadableInfo&) const = default;
};
struct FixedMessage {
  std::string_view message;  // a static text
  bool operator==(const FixedMessage&) const = default;
};
struct NoMp4 {
  bool operator==(const NoMp4&) const = default;
};
struct AlreadyThere {
  std::filesystem::path path;
  bool operator==(const AlreadyThere&) const = default;
};
struct Io {
  std::filesystem::path path;
  IoError error;
  bool operator==(const Io&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};

// The alternatives' positions are the error tags 0 to 10.
using DownloadError = std::variant<InvalidLink, NotFound, CookiesMissing, CouldNotStart, Failed,
                                   UnreadableInfo, FixedMessage, NoMp4, AlreadyThere, Io, Stopped>;

template <class T>
using DownloadResult = winlayer::Result<T, DownloadError>;

std::string download_error_message(const DownloadError& error);

// The sentence for a failed yt-dlp run, chosen from its error tail.
std::string classify_ytdlp_failure(std::string_view tail);

// The line of an error tail that tells most: the last line holding "ERROR", else the last
// line, else nothing. Lines end at "\n"; a "\r" before it is not part of the line.
std::string_view pick_error_line(std::string_view tail);

}  // namespace download
