/*
 * Tests the subtitle maker: its error texts, how it reads whisper-cli progress, the exact tool
 * command lines, the path helpers, the search for whisper-cli, a model and ffmpeg, and whole runs
 * of run_speech. The SpeechRun fixture builds test media once for the suite, and each test works
 * in its own temp folder. A stop flag and a progress callback let a test interrupt a run. Runs
 * need ffmpeg on the path and a scripted whisper-cli that reads its model file as the script of
 * what it does.
 */
#include "app/src/speech.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/src/tool.h"
#include "app/tests/support.h"
#include "winlayer/src/process.h"

namespace app::speech {
namespace {

using app::testing::read_file;
using app::testing::ScopedEnv;
using app::testing::TempDir;
using app::testing::write_file;
using namespace std::chrono_literals;

// owner_all replaces any other permissions, so the file is readable, writable and runnable by its
// owner only.
void make_executable(const fs::path& p, std::string_view text = "#!/bin/sh\n") {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

// A NotFound variant with a path gives "not found at <path>", and one without gives the Settings
// hint.
TEST(SpeechErrorText, EveryVariantReadsAsASentence) {
  struct Case {
    SpeechError error;
    const char* text;
  } cases[] = {
      {WhisperNotFound{}, "whisper-cli not found. Set where it is in Settings, Subtitles."},
      {WhisperNotFound{"/opt/w"}, "whisper-cli not found at /opt/w"},
      {ModelNotFound{}, "No speech model found next to whisper-cli. Set where it is in Settings, Subtitles."},
      {ModelNotFound{"/m/x.bin"}, "The speech model is not there: /m/x.bin"},
      {FfmpegNotFound{}, "ffmpeg not found. Set where it is in Settings, Subtitles."},
      {FfmpegNotFound{"/bad\xFF"}, "ffmpeg not found at /bad\xEF\xBF\xBD"},
      {StartFailed{"ffmpeg", "Permission denied (os error 13)"},
       "Could not start ffmpeg: Permission denied (os error 13)"},
      {AudioFailed{"no audio"}, "ffmpeg could not read the sound of this video. no audio"},
      {AudioFailed{""}, "ffmpeg could not read the sound of this video. "},
      {WhisperFailed{"bad model"}, "whisper-cli stopped with an error. bad model"},
      {NoSpeech{}, "No speech was heard in this video."},
      {SubtitleExists{"/v/a.srt"}, "There is a subtitle already: /v/a.srt"},
      {UseFailed{"/v/a.mp4", "entity not found"}, "Could not use /v/a.mp4: entity not found"},
      {Cancelled{}, "Stopped. Nothing was saved."},
  };
  // Bytes that are not UTF-8 in a path show as U+FFFD, and an empty detail still keeps the space
  // after the sentence.
  for (const auto& c : cases) EXPECT_EQ(speech_error_text(c.error), c.text);
}

// The text must have "progress =" with the space, then optional spaces (Unicode ones included), an
// optional '+', digits and '%'. Only the first mark is read, values are capped at 100, and
// anything past the u32 range is refused.
TEST(WhisperProgress, ReadsThePercentAfterTheFirstMark) {
  struct Case {
    const char* line;
    std::optional<std::uint32_t> percent;
  } cases[] = {
      {"whisper_print_progress_callback: progress =   5%", 5},
      {"progress = 150%", 100},
      {"progress = 4294967295%", 100},
      {"progress = 4294967296%", std::nullopt},
      {"progress = +8%", 8},
      {"progress = 12 % ", 12},
      {"progress =\xC2\xA0" "7\xE3\x80\x80%", 7},  // no-break and ideographic spaces
      {"progress = 9% progress = 20%", 9},
      {"progress = 3.5%", std::nullopt},
      {"progress = %", std::nullopt},
      {"progress = -4%", std::nullopt},
      {"progress = 7", std::nullopt},
      {"progress = 7%%", std::nullopt},
      {"progress = +%", std::nullopt},
      {"progress=5%", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_progress_percent(c.line), c.percent) << c.line;
}

// last holds the highest value sent so far, and only a higher one is reported: 0 is not above 0, 3
// and the repeated 5 are dropped, 150 is capped to 100, and the second 100 is dropped.
TEST(WhisperProgress, ReportsOnlyRisingPercentages) {
  std::vector<std::pair<std::uint32_t, bool>> reports;
  SpeechProgress sink = [&](std::uint32_t p, bool s) { reports.emplace_back(p, s); };
  std::uint32_t last = 0;
  for (const char* line : {"progress = 0%", "progress = 5%", "progress = 3%", "progress = 5%",
                           "noise", "progress = 150%", "progress = 100%"})
    parse_whisper_progress(line, last, sink);
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint32_t, bool>>{{5, true}, {100, true}}));
}

// Paths are passed as single arguments, so the quotes in the name appear verbatim with no shell
// quoting. ffmpeg writes 16 kHz mono 16-bit PCM with no video, and whisper-cli writes an SRT at
// the -of base with progress printed.
TEST(SpeechCommandLines, ExactArgumentsWhateverThePathsHold) {
  const fs::path video = "/v/my \"talk\".mp4", wav = "/w/speech/audio.wav";
  EXPECT_EQ(ffmpeg_arguments(video, wav),
            (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                      "/v/my \"talk\".mp4", "-vn", "-ar", "16000", "-ac", "1",
                                      "-c:a", "pcm_s16le", "/w/speech/audio.wav"}));
  EXPECT_EQ(whisper_arguments("/m/ggml-base.bin", wav, "/w/speech/out"),
            (std::vector<std::string>{"-m", "/m/ggml-base.bin", "-f", "/w/speech/audio.wav", "-l",
                                      "auto", "-osrt", "-of", "/w/speech/out", "-pp"}));
}

// Only the last extension is replaced. A ".." cancels the name before it; leading ones in a
// relative path and a ".." right after the root are kept, and "." parts are not removed.
TEST(SpeechPaths, SubtitleAndLexicalNormalization) {
  EXPECT_EQ(subtitle_path_for("/v/Talk.mp4"), "/v/Talk.srt");
  EXPECT_EQ(subtitle_path_for("/v/Talk"), "/v/Talk.srt");
  EXPECT_EQ(subtitle_path_for("/v/a.b.ts"), "/v/a.b.srt");
  EXPECT_EQ(normalize_lexically("/tools/whisper/../models/ggml-base.bin"), "/tools/models/ggml-base.bin");
  EXPECT_EQ(normalize_lexically("../x/../../y"), "../../y");
  EXPECT_EQ(normalize_lexically("/.."), "/..");
  EXPECT_EQ(normalize_lexically("a/./b/.."), "a/.");
}

// A temp folder with tools/bin/whisper-cli ready to run; model writes a file of the given size,
// since size decides which model is chosen.
struct ToolBox {
  TempDir dir;
  fs::path bin = dir.path / "tools" / "bin";
  fs::path whisper = bin / "whisper-cli";
  ToolBox() { make_executable(whisper); }
  void model(const fs::path& p, std::size_t size) { write_file(p, std::string(size, 'm')); }
};

TEST(FindSpeechTools, GivenPathsMustNameFiles) {
  ToolBox box;
  box.model(box.bin / "ggml-a.bin", 3);
  make_executable(box.bin / "ffmpeg");
  // The given whisper path is a folder, which is refused as not found.
  auto folder = find_speech_tools(box.bin, std::nullopt, std::nullopt);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(speech_error_text(folder.error()), "whisper-cli not found at " + box.bin.string());

  auto model = find_speech_tools(box.whisper, box.bin / "missing.bin", std::nullopt);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(speech_error_text(model.error()), "The speech model is not there: " + (box.bin / "missing.bin").string());

  auto ffmpeg = find_speech_tools(box.whisper, std::nullopt, box.dir.path / "nope");
  ASSERT_FALSE(ffmpeg.ok());
  EXPECT_EQ(speech_error_text(ffmpeg.error()), "ffmpeg not found at " + (box.dir.path / "nope").string());

  auto all = find_speech_tools(box.whisper, box.bin / "ggml-a.bin", box.bin / "ffmpeg");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->model, box.bin / "ggml-a.bin");
  EXPECT_EQ(all->ffmpeg, box.bin / "ffmpeg");
}

// whisper-cli.exe in other is neither the right name nor runnable, so it is not taken.
TEST(FindSpeechTools, WhisperAndFfmpegFromThePath) {
  ToolBox box;
  box.model(box.bin / "ggml-a.bin", 3);
  const fs::path other = box.dir.path / "other";
  make_executable(other / "ffmpeg");
  write_file(other / "whisper-cli.exe", "");
  {
    ScopedEnv path("PATH", other.string());
    auto none = find_speech_tools(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(speech_error_text(none.error()), "whisper-cli not found. Set where it is in Settings, Subtitles.");
  }
  // other comes first on the path, so its ffmpeg is used while bin holds none.
  ScopedEnv path("PATH", other.string() + ":" + box.bin.string());
  auto found = find_speech_tools(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->whisper, box.whisper);
  EXPECT_EQ(found->ffmpeg, other / "ffmpeg");
  // An ffmpeg beside whisper-cli comes before the one on the path.
  make_executable(box.bin / "ffmpeg");
  EXPECT_EQ(find_speech_tools(std::nullopt, std::nullopt, std::nullopt)->ffmpeg, box.bin / "ffmpeg");
}

TEST(FindSpeechTools, FfmpegNowhere) {
  ToolBox box;
  box.model(box.bin / "ggml-a.bin", 3);
  // The path holds only a folder that does not exist, and bin has no ffmpeg.
  ScopedEnv path("PATH", (box.dir.path / "empty").string());
  auto r = find_speech_tools(box.whisper, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(speech_error_text(r.error()), "ffmpeg not found. Set where it is in Settings, Subtitles.");
}

TEST(FindSpeechTools, ModelChoice) {
  // The whisper file is given as the ffmpeg path, so only the model search decides the outcome.
  auto chosen = [](ToolBox& box) {
    auto r = find_speech_tools(box.whisper, std::nullopt, box.whisper);
    return r.ok() ? std::optional<fs::path>(r->model) : std::nullopt;
  };
  {
    ToolBox box;
    EXPECT_EQ(chosen(box), std::nullopt);
    auto r = find_speech_tools(box.whisper, std::nullopt, box.whisper);
    EXPECT_EQ(speech_error_text(r.error()),
              "No speech model found next to whisper-cli. Set where it is in Settings, Subtitles.");
  }
  {
    // Case does not matter; folders, links and other names are not candidates.
    ToolBox box;
    // Only plain files named ggml-*.bin count, whatever the letter case, even when bigger files
    // are there.
    box.model(box.bin / "GGML-Base.EN.BIN", 5);
    fs::create_directories(box.bin / "ggml-large.bin");
    box.model(box.dir.path / "big", 100);
    fs::create_symlink(box.dir.path / "big", box.bin / "ggml-link.bin");
    box.model(box.bin / "model-huge.bin", 100);
    box.model(box.bin / "ggml-huge.bin.part", 100);
    EXPECT_EQ(chosen(box), box.bin / "GGML-Base.EN.BIN");
  }
  {
    // The largest wins; on equal sizes, the one in "models".
    ToolBox box;
    box.model(box.bin / "ggml-a.bin", 10);
    box.model(box.bin / "models" / "ggml-b.bin", 10);
    box.model(box.bin / "ggml-c.bin", 4);
    EXPECT_EQ(chosen(box), box.bin / "models" / "ggml-b.bin");
    // Rewritten at 11 bytes, this model is now the largest and wins.
    box.model(box.bin / "ggml-c.bin", 11);
    EXPECT_EQ(chosen(box), box.bin / "ggml-c.bin");
  }
  {
    // From the "models" folder beside the tool folder, without a ".." in the path.
    ToolBox box;
    box.model(box.dir.path / "tools" / "models" / "ggml-x.bin", 7);
    EXPECT_EQ(chosen(box), box.dir.path / "tools" / "models" / "ggml-x.bin");
  }
}

// Runs the real ffmpeg on small test media and the whisper-cli stand-in, whose model file
// is the script of what it does.
class SpeechRun : public ::testing::Test {
 protected:
  // The media are built once for the whole suite; a failed assertion here fails every test of the
  // suite.
  static void SetUpTestSuite() {
    media_ = new TempDir;
    auto ffmpeg = tool::find_on_path("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is not installed";
    ffmpeg_ = *ffmpeg;
    ASSERT_TRUE(app::testing::make_test_video(media_->path / "with sound.mp4", true));
    ASSERT_TRUE(app::testing::make_test_video(media_->path / "silent.mp4", false));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  // A fresh copy of a test video in its own folder.
  fs::path video(const char* name = "with sound.mp4") {
    // Each call copies onto the same Talk.mp4, replacing the earlier copy.
    fs::path to = dir_.path / "videos" / "Talk.mp4";
    fs::create_directories(to.parent_path());
    fs::copy_file(media_->path / name, to, fs::copy_options::overwrite_existing);
    return to;
  }
  // Writes the script into the model file and returns the scripted whisper-cli, that model and the
  // real ffmpeg.
  SpeechTools tools(std::string_view script) {
    write_file(dir_.path / "ggml-test.bin", script);
    return {QEV_WHISPER_STAND_IN, dir_.path / "ggml-test.bin", ffmpeg_};
  }
  winlayer::Result<fs::path, SpeechError> run(const SpeechTools& t, const fs::path& v) {
    // Each report is recorded, then passed to on_report_ when a test has set one.
    return run_speech(t, v, work_, stop_, [&](std::uint32_t p, bool s) {
      reports_.emplace_back(p, s);
      if (on_report_) on_report_(p, s);
    });
  }
  std::string error_of(const winlayer::Result<fs::path, SpeechError>& r) {
    return r.ok() ? "(succeeded)" : speech_error_text(r.error());
  }

  static inline TempDir* media_ = nullptr;
  static inline fs::path ffmpeg_;
  TempDir dir_;
  // Not created by the fixture; the tests check that run_speech leaves it gone.
  fs::path work_ = dir_.path / "cache" / "downloads" / "speech";
  // Atomic because a test thread can set it while the run reads it.
  std::atomic<bool> stop_{false};
  std::vector<std::pair<std::uint32_t, bool>> reports_;
  std::function<void(std::uint32_t, bool)> on_report_;
};

// The \xFF byte checks that the SRT is copied byte for byte.
const std::string kSrt = "1\n00:00:00,000 --> 00:00:01,000\nHello \xFF there\n";

TEST_F(SpeechRun, MakesTheSubtitleBesideTheVideo) {
  const fs::path v = video();
  // "err" lines go to standard error. The start gives {0,false} and {0,true}, then 5 is reported,
  // 3 and the log line are dropped, and 150 comes out as 100.
  auto r = run(tools("err whisper_print_progress_callback: progress =   5%\n"
                     "err progress = 3%\nerr some log line\nerr progress = 150%\n---\n" + kSrt),
               v);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(*r, v.parent_path() / "Talk.srt");
  EXPECT_EQ(read_file(*r), kSrt);  // byte for byte, invalid UTF-8 included
  EXPECT_EQ(reports_, (std::vector<std::pair<std::uint32_t, bool>>{
                          {0, false}, {0, true}, {5, true}, {100, true}}));
  EXPECT_FALSE(fs::exists(work_));
}

// An existing subtitle, file or folder, and a missing video are each refused before any tool runs,
// so the work folder and the report list stay as they were.
TEST_F(SpeechRun, ChecksComeBeforeAnyToolOrWorkFolder) {
  const fs::path v = video();
  write_file(work_ / "keep", "x");
  write_file(v.parent_path() / "Talk.srt", "old");
  auto file = run(tools("---\n" + kSrt), v);
  EXPECT_EQ(error_of(file), "There is a subtitle already: " + (v.parent_path() / "Talk.srt").string());
  fs::remove(v.parent_path() / "Talk.srt");
  fs::create_directory(v.parent_path() / "Talk.srt");
  auto folder = run(tools("---\n" + kSrt), v);
  EXPECT_EQ(error_of(folder), "There is a subtitle already: " + (v.parent_path() / "Talk.srt").string());

  auto missing = run(tools("---\n" + kSrt), dir_.path / "gone.mp4");
  EXPECT_EQ(error_of(missing), "Could not use " + (dir_.path / "gone.mp4").string() + ": entity not found");
  EXPECT_TRUE(fs::exists(work_ / "keep"));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(SpeechRun, FailuresOfTheTools) {
  {
    // No sound: ffmpeg fails with its own last lines, and whisper-cli never starts.
    auto r = run(tools("---\n" + kSrt), video("silent.mp4"));
    EXPECT_TRUE(error_of(r).starts_with("ffmpeg could not read the sound of this video. ")) << error_of(r);
    EXPECT_GT(error_of(r).size(), std::string("ffmpeg could not read the sound of this video. ").size());
    EXPECT_EQ(reports_, (std::vector<std::pair<std::uint32_t, bool>>{{0, false}}));
    EXPECT_FALSE(fs::exists(work_));
  }
  {
    // The error text joins the non-empty error lines with a space; the empty "err" line is
    // skipped.
    auto r = run(tools("err loading model\nerr\nerr failed to load model\nexit 3\n"), video());
    EXPECT_EQ(error_of(r), "whisper-cli stopped with an error. loading model failed to load model");
  }
  {
    // An SRT with no cue is not saved.
    auto r = run(tools("---\n1\nno cues here\n"), video());
    EXPECT_EQ(error_of(r), "No speech was heard in this video.");
    EXPECT_FALSE(fs::exists(dir_.path / "videos" / "Talk.srt"));
  }
  {
    SpeechTools t = tools("---\n" + kSrt);
    // ffmpeg works here, and whisper-cli cannot be started.
    t.whisper = dir_.path / "not-there";
    auto r = run(t, video());
    EXPECT_EQ(error_of(r), "Could not start whisper-cli: No such file or directory (os error 2)");
    t = tools("---\n" + kSrt);
    t.ffmpeg = dir_.path / "ggml-test.bin";  // not executable
    r = run(t, video());
    EXPECT_EQ(error_of(r), "Could not start ffmpeg: Permission denied (os error 13)");
  }
}

// The script exits 0 and writes nothing, so reading out.srt fails: the leftover file was removed
// before whisper-cli ran.
TEST_F(SpeechRun, LeftoverWorkFolderIsEmptiedFirst) {
  // An SRT left by an interrupted run must not be taken for this run's result.
  write_file(work_ / "out.srt", kSrt);
  auto r = run(tools("exit 0\n"), video());
  EXPECT_EQ(error_of(r), "Could not use " + (work_ / "out.srt").string() +
                             ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(work_));
}

TEST_F(SpeechRun, StopRequests) {
  {
    // Set before the run: the first tool is stopped.
    stop_ = true;
    auto r = run(tools("---\n" + kSrt), video());
    EXPECT_EQ(error_of(r), "Stopped. Nothing was saved.");
    EXPECT_FALSE(fs::exists(work_));
    stop_ = false;
  }
  {
    // While whisper-cli is busy.
    on_report_ = [&](std::uint32_t p, bool) {
      // Stops on the 10% report; the 10 s limit shows that the 20000 sleep was cut short.
      if (p == 10) stop_ = true;
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = run(tools("err progress = 10%\nsleep 20000\n---\n" + kSrt), video());
    EXPECT_EQ(error_of(r), "Stopped. Nothing was saved.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(fs::exists(dir_.path / "videos" / "Talk.srt"));
    stop_ = false;
  }
  // After whisper-cli closed its error stream: the run ends by its exit code, and the
  // flag is seen once it has finished, unless the result holds no cue.
  struct Late {
    const char* srt;
    const char* error;
  } late[] = {
      {"1\n00:00:00,000 --> 00:00:01,000\nHi\n", "Stopped. Nothing was saved."},
      {"nothing\n", "No speech was heard in this video."},
  };
  for (const auto& c : late) {
    std::thread later;
    on_report_ = [&](std::uint32_t p, bool) {
      // Sets the flag 150 ms after the 20% report, while the script sleeps after closing its error
      // stream.
      if (p == 20) later = std::thread([&] {
        std::this_thread::sleep_for(150ms);
        stop_ = true;
      });
    };
    auto r = run(tools(std::string("err progress = 20%\nclose\nsleep 500\n---\n") + c.srt), video());
    // Joined after the run, so the thread never outlives the captured lambda.
    later.join();
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_FALSE(fs::exists(dir_.path / "videos" / "Talk.srt"));
    stop_ = false;
  }
}

}  // namespace
}  // namespace app::speech
