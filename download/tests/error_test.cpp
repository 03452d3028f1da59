/*
 * Pins down three things: the user-facing sentence for each DownloadError kind, the variant order,
 * and the rules classify_ytdlp_failure and pick_error_line apply to a yt-dlp failure tail.
 */
#include "download/src/error.h"

#include <gtest/gtest.h>

namespace download {
namespace {

// Each case streams the variant index on failure, so the failing kind can be found. NotFound reads
// differently with and without a path, and an invalid byte in an Io path shows as a replacement
// character.
TEST(DownloadErrorMessage, OneSentencePerKind) {
  struct Case {
    DownloadError error;
    std::string sentence;
  } cases[] = {
      {InvalidLink{"Paste a link."}, "Paste a link."},
      {NotFound{}, "yt-dlp not found. Install it with: uv tool install yt-dlp"},
      {NotFound{"/opt/yt-dlp"}, "yt-dlp not found at /opt/yt-dlp"},
      {CookiesMissing{"/home/u/c.txt"}, "The cookies file is not there: /home/u/c.txt. Set it again in Settings."},
      {CouldNotStart{IoError::from_code(2)}, "yt-dlp could not start: No such file or directory (os error 2)"},
      {CouldNotStart{IoError::described("no threads")}, "yt-dlp could not start: no threads"},
      {Failed{""}, "yt-dlp could not get this video."},
      {UnreadableInfo{"bad video id \"\""}, "yt-dlp gave video info this app cannot read: bad video id \"\""},
      {FixedMessage{"This stream has not started yet."}, "This stream has not started yet."},
      {NoMp4{}, "yt-dlp finished, but no mp4 file was made."},
      {AlreadyThere{"/a/b.mp4"}, "A file with this name is already there: /a/b.mp4"},
      {Io{"/a/b", IoError::from_code(5)}, "/a/b: Input/output error (os error 5)"},
      {Io{"/a/b", IoError::from_code(13)}, "/a/b: Permission denied (os error 13)"},
      {Io{std::string("/a/\xff"), IoError::from_code(2)}, "/a/\xEF\xBF\xBD: No such file or directory (os error 2)"},
      {Stopped{}, "Stopped. Nothing was saved."},
  };
  for (const auto& c : cases) EXPECT_EQ(download_error_message(c.error), c.sentence) << c.error.index();
}

// Fixes three variant positions; reordering the alternatives of DownloadError fails here.
TEST(DownloadErrorMessage, TagsAreTheVariantPositions) {
  EXPECT_EQ(DownloadError(InvalidLink{}).index(), 0u);
  EXPECT_EQ(DownloadError(Failed{}).index(), 4u);
  EXPECT_EQ(DownloadError(Stopped{}).index(), 10u);
}

// Each sentence is the rule's text followed by the trimmed picked line in parentheses. When that
// line is empty or all white space, the generic sentence stands alone.
TEST(ClassifyYtdlpFailure, RulesInOrder) {
  const std::string cookies = "Your cookies are no longer valid. Export them again and set the file in Settings.";
  const std::string members =
      "This is a members-only video. To archive it, set a cookies file in Settings from an account that can "
      "watch it.";
  const std::string sign_in = "YouTube asks to sign in for this video. To archive it, set a cookies file in Settings.";
  struct Case {
    const char* what;
    std::string tail;
    std::string sentence;
  } cases[] = {
      {"stale cookies anywhere in the tail win",
       "WARNING: [youtube] Your cookies are no longer valid\nERROR: [youtube] abc: Sign in to confirm you're not a bot\n",
       cookies + " (ERROR: [youtube] abc: Sign in to confirm you're not a bot)"},
      {"the later of two ERROR lines", "ERROR: first\nnoise\nERROR: [youtube] x: Video unavailable\nafter\n",
       "This video is not available. (ERROR: [youtube] x: Video unavailable)"},
      {"private", "ERROR: [youtube] abc: Private video. Sign in if you've been granted access to this video",
       "This video is private. (ERROR: [youtube] abc: Private video. Sign in if you've been granted access to this "
       "video)"},
      {"--cookies comes before private", "ERROR: Private video. Use --cookies for the authentication.",
       sign_in + " (ERROR: Private video. Use --cookies for the authentication.)"},
      {"members-only before sign-in", "ERROR: [youtube] abc: Join this channel to get access to members-only content",
       members + " (ERROR: [youtube] abc: Join this channel to get access to members-only content)"},
      {"not a cookies file, any case", "ERROR: 'c.txt' does not look like a Netscape Format cookies file\r\n",
       "This is not a cookies.txt file. Export your cookies with Get cookies.txt and set that file in Settings. "
       "(ERROR: 'c.txt' does not look like a Netscape Format cookies file)"},
      {"no ERROR line: the last line, trimmed", "first\n  something failed  \n",
       "yt-dlp could not get this video. (something failed)"},
      {"lower-case error is not picked", "error: sign in to confirm\nplain last line",
       "yt-dlp could not get this video. (plain last line)"},
      {"an empty tail", "", "yt-dlp could not get this video."},
      {"white space only", "  \n\t\n", "yt-dlp could not get this video."},
      {"only rule 1 reads the whole tail", "note: Private video\nERROR: oops\n",
       "yt-dlp could not get this video. (ERROR: oops)"},
  };
  // Rule order matters. Stale cookies are found anywhere in the tail and win. Every other rule
  // reads only the picked line, so "Private video" on a note line is ignored. A line mentioning
  // --cookies gets the sign-in sentence before the private one, and members-only beats sign-in. A
  // lower-case "error:" is not an ERROR line, so the last line is used instead.
  for (const auto& c : cases) EXPECT_EQ(classify_ytdlp_failure(c.tail), c.sentence) << c.what;
}

// The last line starting with "ERROR" wins, else the last line. A carriage return before a line
// feed is dropped but a lone one stays, and a doubled final line feed makes the last line empty.
TEST(PickErrorLine, LinesEndAtLineFeeds) {
  EXPECT_EQ(pick_error_line("a\nERROR 1\nb\nERROR 2\r\nc\n"), "ERROR 2");
  EXPECT_EQ(pick_error_line("a\nb\n"), "b");
  EXPECT_EQ(pick_error_line("a\nb\n\n"), "");
  EXPECT_EQ(pick_error_line("a\r"), "a\r") << "a carriage return without a line feed stays";
  EXPECT_EQ(pick_error_line(""), "");
}

}  // namespace
}  // namespace download
