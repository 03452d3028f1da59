/*
 * Tests how a subtitle language is chosen and how download_subtitles runs the fake yt-dlp. The
 * SubtitleDownload fixture makes the work folder and passes output_template(work_) as the
 * template. It also records every Progress event. The tests check the fetch arguments, which
 * produced file counts as the subtitle, and how failures become NotSaved notes instead of errors.
 * They also check that rate-limited runs wait and retry, that a stop during a wait ends the fetch,
 * and that a program that cannot start is a real error.
 */
#include "download/src/subs.h"

#include <gtest/gtest.h>

#include "download/tests/fake.h"

namespace download {
namespace {

using namespace download::testing;
using namespace std::chrono_literals;

// Builds a video with the given human-made and automatic language lists.
VideoInfo with_languages(std::vector<std::string> subtitles, std::vector<std::string> automatic) {
  VideoInfo info;
  info.id = "abcdefghijk";
  info.title = "T";
  info.subtitles = std::move(subtitles);
  info.automatic_captions = std::move(automatic);
  return info;
}

// Worked cases for the choice. English beats Chinese even when the English is automatic. Human
// tracks beat automatic ones, and among automatic tracks "-orig" wins. English matches by prefix,
// so "eng" does not count, and the first match in byte order wins. Within Chinese, zh-Hans comes
// first, then zh-Hant forms such as zh-Hant-TW come before zh-CN. The flag is true for automatic
// tracks.
TEST(PickSubtitleLanguage, EnglishBeforeChinese) {
  struct Case {
    const char* what;
    std::vector<std::string> subtitles, automatic;
    std::optional<SubtitleLanguage> chosen;
  } cases[] = {
      {"automatic -orig preferred", {"fr"}, {"en", "en-orig"}, SubtitleLanguage{"en-orig", true}},
      {"any English beats Chinese by people", {"zh-Hant"}, {"en"}, SubtitleLanguage{"en", true}},
      {"first English in byte order", {"en-GB", "en-US"}, {}, SubtitleLanguage{"en-GB", false}},
      {"eng is not English", {"eng"}, {}, std::nullopt},
      {"people before automatic", {"en-US"}, {"en"}, SubtitleLanguage{"en-US", false}},
      {"zh-HK through the zh family", {"zh-HK"}, {}, SubtitleLanguage{"zh-HK", false}},
      {"zh-Hant-TW before zh-CN", {"zh-CN", "zh-Hant-TW"}, {}, SubtitleLanguage{"zh-Hant-TW", false}},
      {"Hans first", {"zh-Hant", "zh-Hans"}, {}, SubtitleLanguage{"zh-Hans", false}},
      {"automatic Chinese with -orig", {"de"}, {"zh-Hans", "zh-Hans-orig"}, SubtitleLanguage{"zh-Hans-orig", true}},
      {"nothing that fits", {"fr", "de"}, {"ja"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_subtitle_language(with_languages(c.subtitles, c.automatic)), c.chosen) << c.what;
  }
}

class SubtitleDownload : public ::testing::Test {
 protected:
  // The waits list sets the retries: one run per wait plus one. The default empty list allows a
  // single run.
  DownloadJob job(std::vector<std::chrono::nanoseconds> waits = {}) {
    fs::create_directories(work_);
    return DownloadJob{fake_.ytdlp(), with_languages({"en"}, {}), dir_.path / "archive", work_, std::move(waits)};
  }
  DownloadResult<SubtitleOutcome> fetch(const DownloadJob& j) {
    return download_subtitles(j, output_template(work_), stop_, [&](const Progress& p) { events_.push_back(p); });
  }

  TempDir dir_;
  fs::path work_ = dir_.path / "work";
  FakeYtdlp fake_;
  std::atomic<bool> stop_{false};
  std::vector<Progress> events_;
};

json create_name(const std::string& name) { return {{"create_name", name}}; }

TEST_F(SubtitleDownload, FetchesTheChosenLanguage) {
  fake_.script({run_of({create_name("video.en.srt")})});
  auto got = fetch(job());
  ASSERT_TRUE(got.ok());
  // The saved subtitle stays in the work folder, and the caller moves it.
  EXPECT_EQ(*got, SubtitleOutcome(SubtitleSaved{work_ / "video.en.srt"}));
  std::vector<std::string> expected{"--no-plugin-dirs", "--no-warnings", "--no-playlist", "--encoding", "utf-8",
                                    "--skip-download", "--write-subs", "--write-auto-subs", "--sub-langs", "en",
                                    "--convert-subs", "srt", "-o", work_.string() + "/video.%(ext)s", "--",
                                    "https://www.youtube.com/watch?v=abcdefghijk"};
  // Both human-made and automatic subtitles are requested, and they are converted to srt.
  EXPECT_EQ(fake_.argv(), expected);
  EXPECT_EQ(events_, (std::vector<Progress>{{0, 0, 1, Phase::FetchingSubtitles}}));
}

TEST_F(SubtitleDownload, FindsAnyFileEndingInSrt) {
  fake_.script({run_of({create_name("video.en.vtt"), create_name("video.en.SRT")})});
  auto got = fetch(job());
  ASSERT_TRUE(got.ok());
  // Any name ending in .srt matches, whatever its case. The .vtt is passed over.
  EXPECT_EQ(*got, SubtitleOutcome(SubtitleSaved{work_ / "video.en.SRT"}));
}

// Without a usable language, nothing runs and no events are sent.
TEST_F(SubtitleDownload, NoLanguageRunsNothing) {
  auto j = job();
  j.info = with_languages({"fr"}, {"de"});
  auto got = fetch(j);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, SubtitleOutcome(NoLanguage{}));
  EXPECT_TRUE(fake_.runs().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(SubtitleDownload, FailedRunsBecomeNotes) {
  struct Case {
    std::vector<json> steps;
    int exit_code;
    std::string note;
  } cases[] = {
      {{}, 0, "The subtitle was not saved. yt-dlp made no .srt file."},
      {{err("one"), err("ERROR: two"), err("three"), err("  ERROR: four  "), err("five")}, 1,
       "The subtitle was not saved. (ERROR: four)"},
      {{err("just a line")}, 1, "The subtitle was not saved. (just a line)"},
      {{}, 1, "The subtitle was not saved. ()"},
  };
  for (const auto& c : cases) {
    fs::remove(fake_.folder() / "scenario.json.count");
    fake_.script({run_of(c.steps, c.exit_code)});
    auto got = fetch(job());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, SubtitleOutcome(NotSaved{c.note}));
  }
}

TEST_F(SubtitleDownload, WaitsAndTriesAgainWhenRateLimited) {
  auto limited = run_of({err("ERROR: Unable to download video subtitles for 'en': HTTP Error 429: Too Many Requests")}, 1);
  // Both "HTTP Error 429" and a bare "Too Many Requests" count as rate limiting.
  fake_.script({limited, run_of({err("Too Many Requests")}, 1), run_of({create_name("video.en.srt")})});
  auto got = fetch(job({1300ms, 200ms}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, SubtitleOutcome(SubtitleSaved{work_ / "video.en.srt"}));
  // A 1300 ms wait reports 2 and then 1 in its first field, and a 200 ms wait reports 1. Each wait
  // counts under the limited attempt, and the next fetch uses the next attempt number.
  EXPECT_EQ(events_, (std::vector<Progress>{{0, 0, 1, Phase::FetchingSubtitles},
                                            {2, 1, 1, Phase::Waiting},
                                            {1, 1, 1, Phase::Waiting},
                                            {0, 0, 2, Phase::FetchingSubtitles},
                                            {1, 1, 2, Phase::Waiting},
                                            {0, 0, 3, Phase::FetchingSubtitles}}));
  EXPECT_EQ(fake_.runs().size(), 3u);
}

TEST_F(SubtitleDownload, GivesUpAfterTheLastWait) {
  fake_.script({run_of({err("HTTP Error 429")}, 1)});
  // Two waits give three runs. After the last one the result is a NotSaved note, not an error.
  auto got = fetch(job({10ms, 10ms}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, SubtitleOutcome(NotSaved{
                      "The subtitle was not saved because YouTube is limiting downloads. Try again later."}));
  EXPECT_EQ(fake_.runs().size(), 3u);
}

TEST_F(SubtitleDownload, StopDuringAWait) {
  fake_.script({run_of({err("HTTP Error 429")}, 1)});
  // The stop comes once the wait has begun, however slow the tool's run was.
  std::chrono::steady_clock::time_point stopped_at;
  // The 10 s wait must not run out. The stop cuts it short.
  auto j = job({10s, 30s});
  auto got = download_subtitles(j, output_template(work_), stop_, [&](const Progress& p) {
    events_.push_back(p);
    if (p.phase == Phase::Waiting && !stop_) {
      stopped_at = std::chrono::steady_clock::now();
      stop_ = true;
    }
  });
  auto returned_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(Stopped{}));
  EXPECT_LT(returned_at - stopped_at, 1s);  // not the 10 s wait; a loaded machine may be slow
  EXPECT_EQ(fake_.runs().size(), 1u);
  ASSERT_GE(events_.size(), 2u);
  // The first Waiting event reports the full 10 seconds under attempt 1.
  EXPECT_EQ(events_.at(1), (Progress{10, 10, 1, Phase::Waiting}));
}

TEST_F(SubtitleDownload, ProgramThatCannotStart) {
  auto j = job();
  j.ytdlp.exe = dir_.path / "missing";
  auto got = fetch(j);
  ASSERT_FALSE(got.ok());
  // A program that cannot start is an error, not a note.
  EXPECT_EQ(got.error(), DownloadError(CouldNotStart{IoError::from_code(ENOENT)}));
}

}  // namespace
}  // namespace download
