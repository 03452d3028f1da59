/*
 * Tests link checking, id extraction, reading yt-dlp's JSON into VideoInfo, matching a video to a
 * channel folder, and lookup_video_info end to end. The last test uses FakeYtdlp, which replays
 * scripted runs and records each argv.
 */
#include "download/src/info.h"

#include <gtest/gtest.h>

#include "download/tests/fake.h"

namespace download {
namespace {

using namespace download::testing;

// Surrounding white space is trimmed and the rest kept as pasted. The scheme must be lower-case
// http or https, the host is matched ignoring case, and something must follow the host, even just
// "?v". A port, user info, inner space, other host or empty text all get the one refusal sentence.
TEST(CheckVideoLink, AcceptsVideoLinksOnTheServiceHosts) {
  struct Case {
    const char* pasted;
    std::optional<std::string> link;
  } cases[] = {
      {"https://www.youtube.com/watch?v=abcdefghijk", "https://www.youtube.com/watch?v=abcdefghijk"},
      {" \t\nhttps://youtu.be/abcdefghijk\r\n ", "https://youtu.be/abcdefghijk"},
      {"http://m.youtube.com/shorts/abc", "http://m.youtube.com/shorts/abc"},
      {"https://music.youtube.com/watch?v=x", "https://music.youtube.com/watch?v=x"},
      {"https://WWW.YouTube.COM/watch?v=x", "https://WWW.YouTube.COM/watch?v=x"},
      {"https://youtube.com?v", "https://youtube.com?v"},
      {"https://www.youtube.com/watch?v=abc def", std::nullopt},
      {"HTTPS://www.youtube.com/watch?v=x", std::nullopt},
      {"ftp://www.youtube.com/watch?v=x", std::nullopt},
      {"https://www.youtube.com", std::nullopt},
      {"https://www.youtube.com/", std::nullopt},
      {"https://youtu.be/a", "https://youtu.be/a"},
      {"https://notyoutube.com/watch?v=abcdefghijk", std::nullopt},
      {"https://www.youtube.com:443/watch?v=x", std::nullopt},
      {"https://user@www.youtube.com/watch?v=x", std::nullopt},
      {"https://example.com/www.youtube.com/", std::nullopt},
      {"", std::nullopt},
  };
  const std::string refusal = "Paste a YouTube video link, like https://www.youtube.com/watch?v=...";
  for (const auto& c : cases) {
    auto got = check_video_link(c.pasted);
    // ASSERT stops at the first case accepted or refused wrongly, before a value that is not there
    // is read.
    ASSERT_EQ(got.ok(), c.link.has_value()) << c.pasted;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.link);
    } else {
      EXPECT_EQ(download_error_message(got.error()), refusal);
    }
  }
}

// Ids are 11 characters of letters, digits, "-" and "_", so 10 or 12 characters, or a "%", give
// nothing. Leading spaces and a byte order mark are skipped, and the id ends at "#", "?", "&" or
// "/". Unlike check_video_link, the host is not checked here, but the scheme must still be lower
// case. A first v with a bad id is not rescued by a later one.
TEST(VideoIdFromLink, ReadsTheIdOfEveryLinkForm) {
  struct Case {
    const char* link;
    std::optional<std::string> id;
  } cases[] = {
      {"https://www.youtube.com/watch?v=abcdefghijk", "abcdefghijk"},
      {"  \xEF\xBB\xBFhttps://youtube.com/watch?v=abc-efg_ijk#t=1", "abc-efg_ijk"},
      {"https://www.youtube.com/watch?feature=x&v=abcdefghijk", "abcdefghijk"},
      {"https://www.youtube.com/watch?v=abcdefghijkl&v=abcdefghijk", std::nullopt},
      {"https://www.youtube.com/watch?list=1", std::nullopt},
      {"https://youtu.be/abcdefghijk?t=5", "abcdefghijk"},
      {"https://youtu.be/abcdefghijk/more", "abcdefghijk"},
      {"https://youtu.be/abcdefghij", std::nullopt},
      {"https://youtu.be/abcdefghijkl", std::nullopt},
      {"https://www.youtube.com/shorts/abcdefghijk", "abcdefghijk"},
      {"https://www.youtube.com/live/abcdefghijk/x", "abcdefghijk"},
      {"https://www.youtube.com/embed/abcdefghijk?a=b", "abcdefghijk"},
      {"https://www.youtube.com/shorts/", std::nullopt},
      {"https://www.youtube.com/shorts", std::nullopt},
      {"https://www.youtube.com/channel/abcdefghijk", std::nullopt},
      {"https://notyoutube.com/watch?v=abcdefghijk", "abcdefghijk"},
      {"https://YOUTU.BE/abcdefghijk", "abcdefghijk"},
      {"HTTPS://youtu.be/abcdefghijk", std::nullopt},
      {"https://youtu.be/abc%efghijk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(video_id_from_link(c.link), c.id) << c.link;
  // Builds the www watch address from a bare id.
  EXPECT_EQ(canonical_watch_address("abcdefghijk"), "https://www.youtube.com/watch?v=abcdefghijk");
}

// Unknown and deeply nested members are ignored, and line breaks after the object are accepted.
// The title is kept untrimmed, and a 59.5 s duration rounds to 60. Subtitle keys come back sorted
// with the repeated "fr" listed once, although a repeated top-level key is refused below.
TEST(VideoInfoFromRaw, ReadsTheMembersItNeeds) {
  auto info = video_info_from_raw(R"({"id": "abc_DEF-123", "title": "  Spaced  ", "description": "d",
      "channel": "C", "uploader": "U", "uploader_id": "@u", "channel_id": "UC1", "duration": 59.5,
      "subtitles": {"fr": [1], "en": {"x": [null]}, "fr": 2}, "automatic_captions": {},
      "live_status": "was_live", "formats": [{"id": 1}], "id_extra": {"deep": [[[[1]]]]}}
)"
                                  "\n\r\n");
  ASSERT_TRUE(info.ok()) << download_error_message(info.error());
  EXPECT_EQ(info->id, "abc_DEF-123");
  EXPECT_EQ(info->title, "  Spaced  ");
  EXPECT_EQ(info->description, "d");
  EXPECT_EQ(info->channel, "C");
  EXPECT_EQ(info->uploader, "U");
  EXPECT_EQ(info->uploader_id, "@u");
  EXPECT_EQ(info->channel_id, "UC1");
  EXPECT_EQ(info->duration, 60u);
  EXPECT_EQ(info->subtitles, (std::vector<std::string>{"en", "fr"}));
  EXPECT_TRUE(info->automatic_captions.empty());
  EXPECT_EQ(info->live_status, "was_live");
}

// A blank or null title falls back to the id, and a missing description reads as empty. Durations
// round to whole seconds, so 0.4 gives 0 and 2.5 gives 3. Negative zero gives 0, a negative value
// gives none, and a huge value saturates at the largest uint64.
TEST(VideoInfoFromRaw, FallbacksAndDurations) {
  struct Case {
    const char* json;
    std::string title;
    std::optional<std::uint64_t> duration;
  } cases[] = {
      {R"({"id": "x1", "title": "   "})", "x1", std::nullopt},
      {R"({"id": "x1", "title": null, "duration": null})", "x1", std::nullopt},
      {R"({"id": "x1", "duration": 0.4})", "x1", 0},
      {R"({"id": "x1", "duration": -0.0})", "x1", 0},
      {R"({"id": "x1", "duration": -3})", "x1", std::nullopt},
      {R"({"id": "x1", "duration": 2.5})", "x1", 3},
      {R"({"id": "x1", "duration": 1e300})", "x1", std::numeric_limits<std::uint64_t>::max()},
      {R"({"id": "x1", "duration": 7200})", "x1", 7200},
  };
  for (const auto& c : cases) {
    auto info = video_info_from_raw(c.json);
    ASSERT_TRUE(info.ok()) << c.json;
    EXPECT_EQ(info->title, c.title) << c.json;
    EXPECT_EQ(info->duration, c.duration) << c.json;
    EXPECT_EQ(info->description, "");
  }
}

TEST(VideoInfoFromRaw, RefusesWhatItCannotRead) {
  struct Case {
    const char* json;
    const char* reason_has;
  } cases[] = {
      {R"({"id": "x1"} {"more": 1})", "line 1"},
      {"{\"id\": \"x1\"}\nWARNING: stray\n", "line 2"},
      {R"({"id": "x1", "id": "x2"})", "duplicate field `id`"},
      {R"({"id": "x1", "title": 5})", "invalid type"},
      {R"({"id": "x1", "duration": "5"})", "expected a number"},
      {R"({"id": "x1", "subtitles": []})", "invalid type"},
      {R"([1, 2])", "invalid type"},
      {"", "parse error"},
      {R"({"id": "-x"})", "bad video id \"-x\""},
      {R"({"title": "t"})", "bad video id \"\""},
      {R"({"id": "a b\"\\"})", "bad video id \"a b\\\"\\\\\""},
      {R"({"id": "é"})", "bad video id \"é\""},
  };
  for (const auto& c : cases) {
    auto info = video_info_from_raw(c.json);
    ASSERT_FALSE(info.ok()) << c.json;
    ASSERT_TRUE(std::holds_alternative<UnreadableInfo>(info.error())) << c.json;
    std::string message = download_error_message(info.error());
    EXPECT_TRUE(message.starts_with("yt-dlp gave video info this app cannot read: ")) << message;
    EXPECT_NE(message.find(c.reason_has), std::string::npos) << c.json << " -> " << message;
  }
  EXPECT_TRUE(video_info_from_raw(R"({"id": "long_id_of-any-length_0123456789"})").ok());
}

// name_key keeps only letters and digits, in lower case, so "The Best Channel" meets "the-best
// channel!". The channel is tried first, then the uploader, then uploader_id without its "@". A
// key that comes out empty matches no folder, and among equal keys the lowest index wins.
TEST(MatchChannelFolder, ChannelThenUploaderThenUploaderId) {
  VideoInfo info;
  const std::vector<std::string> folders{"Other", "the-best channel!", "Uploader Name", "handle"};
  info.channel = "The Best Channel";
  info.uploader = "uploader name";
  EXPECT_EQ(match_channel_folder(folders, info), 1u) << "the channel beats the uploader";
  info.channel = "";
  EXPECT_EQ(match_channel_folder(folders, info), 2u);
  info.uploader = "";
  info.uploader_id = "@handle";
  EXPECT_EQ(match_channel_folder(folders, info), 3u);
  info.uploader_id = "@@";
  EXPECT_EQ(match_channel_folder(folders, info), std::nullopt) << "an empty key matches nothing";
  VideoInfo ab;
  ab.channel = "AB";
  EXPECT_EQ(match_channel_folder({"Ab", "a-b"}, ab), 0u) << "the first name wins";
  // Letters and digits outside ASCII are kept, and the capital sigma lowercases to σ in every
  // position.
  EXPECT_EQ(name_key("Café ΣΑΣ 42 – ①"), "caféσασ42①");
}

// The four calls consume the scripted runs in order. Output split over two lines still parses,
// live and upcoming streams are refused with fixed messages, and a failed run is classified. The
// argv check shows the base options come before "-J", "--" and the trimmed link.
TEST(LookupVideoInfo, RunsYtdlpAndRefusesStreams) {
  FakeYtdlp fake;
  fake.script({
      run_of({out("{\"id\": \"abcdefghijk\","), out("\"title\": \"T\"}")}),
      run_of({out(R"({"id": "abcdefghijk", "live_status": "is_live"})")}),
      run_of({out(R"({"id": "abcdefghijk", "live_status": "is_upcoming"})")}),
      run_of({err("ERROR: [youtube] abcdefghijk: Video unavailable")}, 1),
  });
  auto info = lookup_video_info(fake.ytdlp(), "  https://youtu.be/abcdefghijk \n");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->title, "T");
  EXPECT_EQ(fake.argv(0), (std::vector<std::string>{"--no-plugin-dirs", "--no-warnings", "--no-playlist",
                                                     "--encoding", "utf-8", "-J", "--",
                                                     "https://youtu.be/abcdefghijk"}));
  auto live = lookup_video_info(fake.ytdlp(), "https://youtu.be/abcdefghijk");
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(download_error_message(live.error()), "This stream is live now. Archive it after it ends.");
  auto upcoming = lookup_video_info(fake.ytdlp(), "https://youtu.be/abcdefghijk");
  ASSERT_FALSE(upcoming.ok());
  EXPECT_EQ(download_error_message(upcoming.error()), "This stream has not started yet.");
  auto failed = lookup_video_info(fake.ytdlp(), "https://youtu.be/abcdefghijk");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(download_error_message(failed.error()),
            "This video is not available. (ERROR: [youtube] abcdefghijk: Video unavailable)");

  // The link is refused before any run, so the record still holds four runs.
  auto refused = lookup_video_info(fake.ytdlp(), "https://example.com/watch?v=abcdefghijk");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(std::holds_alternative<InvalidLink>(refused.error()));
  EXPECT_EQ(fake.runs().size(), 4u) << "a refused link runs nothing";
}

}  // namespace
}  // namespace download
