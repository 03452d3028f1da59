/*
 * Tests three things: how the downloads folder is chosen from environment variables at run time,
 * how a typed tool setting is trimmed, and the speech subtitle job. ScopedEnv sets or removes one
 * variable for its scope, so each block sees only the variables set around it. The speech test
 * runs one job on a thread and watches speech_progress until it reports. It then checks that a
 * second job is refused, cancels the first, and finally shows that a new job can run.
 */
#include "app/src/lib.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/tests/support.h"

namespace app {
namespace {

using app::testing::ScopedEnv;
using app::testing::TempDir;
using app::testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DownloadsFolder, DerivedFromTheUserFoldersAtRunTime) {
  {
    ScopedEnv local("LOCALAPPDATA", "/data/local");
    EXPECT_EQ(downloads_folder(), "/data/local/mirvex/downloads");
  }
  // With LOCALAPPDATA and USERPROFILE removed for the rest of the test, the later cases are
  // decided by XDG_CACHE_HOME and HOME.
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  {
    ScopedEnv cache("XDG_CACHE_HOME", "/xdg/cache");
    EXPECT_EQ(downloads_folder(), "/xdg/cache/mirvex/downloads");
  }
  ScopedEnv home("HOME", "/home/me");
  {
    ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored
    EXPECT_EQ(downloads_folder(), "/home/me/.cache/mirvex/downloads");
  }
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  // With no XDG_CACHE_HOME at all, the result is the same as with a relative one: HOME/.cache.
  EXPECT_EQ(downloads_folder(), "/home/me/.cache/mirvex/downloads");
}

TEST(ToolSetting, TrimsWhiteSpaceThenQuotes) {
  struct Case {
    const char* typed;
    std::optional<fs::path> setting;
  } cases[] = {
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {"\"\"", std::nullopt},
      {" \"/opt/whisper cli/whisper-cli\" ", "/opt/whisper cli/whisper-cli"},
      {"\"\"/a\"\"", "/a"},
      {"\" /a \"", " /a "},
      {"/plain", "/plain"},
  };
  // Spaces and tabs are trimmed once at both ends, then the surrounding quotes are removed, as
  // many pairs as there are. So "\"\"/a\"\"" gives /a, while the spaces inside "\" /a \"" stay.
  // Input that is empty after trimming gives no setting.
  for (const auto& c : cases) EXPECT_EQ(tool_setting(c.typed), c.setting) << c.typed;
}

TEST(SpeechJob, OneAtATimeWithProgressAndCancel) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path.string());
  const fs::path video = dir.path / "videos" / "Talk.mp4";
  fs::create_directories(video.parent_path());
  ASSERT_TRUE(app::testing::make_test_video(video, true));
  const fs::path model = dir.path / "tools" / "ggml-test.bin";
  // The test waits for the 42 percent named in this model file. It expects the job to still be
  // running afterwards, so that a second job can be refused and the first cancelled.
  write_file(model, "err progress = 42%\nsleep 20000\n");
  EXPECT_EQ(speech_progress(), (SpeechProgressView{"", 0}));

  // Passed with spaces and quotes around it, so the job trims the setting as in the table test
  // above.
  const std::string whisper = std::string(" \"") + QEV_WHISPER_STAND_IN + "\" ";
  winlayer::Result<fs::path, std::string> first = winlayer::err(std::string());
  std::thread job([&] { first = make_speech_subtitle(video, whisper, model.string(), ""); });
  // Polls for up to 10 s instead of sleeping a fixed time; on timeout, the EXPECT below reports
  // the last progress seen.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (speech_progress().percent != 42 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(speech_progress(), (SpeechProgressView{"speech", 42}));
  EXPECT_TRUE(fs::exists(dir.path / "mirvex" / "downloads" / "speech" / "audio.wav"));

  auto second = make_speech_subtitle(video, whisper, model.string(), "");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Subtitles are being made for another video already.");

  // Cancelling makes the first call return its error, removes the speech work folder and resets
  // the progress view, as the checks after join show.
  speech_cancel();
  job.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Stopped. Nothing was saved.");
  EXPECT_EQ(speech_progress(), (SpeechProgressView{"", 0}));
  EXPECT_FALSE(fs::exists(dir.path / "mirvex" / "downloads" / "speech"));

  // The slot is free again, and the stop flag of the last job does not carry over.
  write_file(model, "---\n1\n00:00:00,000 --> 00:00:01,000\nHi\n");
  auto third = make_speech_subtitle(video, QEV_WHISPER_STAND_IN, model.string(), "");
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(*third, dir.path / "videos" / "Talk.srt");

  // A lookup failure comes before the slot is claimed.
  auto missing = make_speech_subtitle(video, (dir.path / "nope").string(), "", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "whisper-cli not found at " + (dir.path / "nope").string());
}

}  // namespace
}  // namespace app
