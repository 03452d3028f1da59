// Speech.make from a bundle: the real job on an opened archive, with the real ffmpeg and
// the whisper-cli stand-in, whose model file is the script of what it does.
#include <gtest/gtest.h>

#include <set>

#include "app/src/open_archive.h"
#include "app/tests/script_support.h"
#include "app/tests/support.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// SetUp builds a channel Talks/Lab holding one real video with sound and one file that is not a
// video, then opens the archive through the bundle. TearDown empties the process-wide open-archive
// slot so the next test starts with none.
class SpeechFromABundle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "Talks/Lab");
    ASSERT_TRUE(testing::make_test_video(root_ / "Talks/Lab/Talk.mp4", true)) << "ffmpeg is needed";
    write_file(root_ / "Talks/Lab/Other.mp4", "x");
    host_ = testing::module_host();
    ASSERT_TRUE(host_);
    // The root is JSON-encoded so that any quotes or backslashes in it survive inside the script.
    auto opened = testing::await_js(*host_, "Archive.open(" + ordered_json(root_.string()).dump() + ", false)");
    // rfind with position 0 is a prefix test: the result must be a JSON object that starts with
    // "root".
    ASSERT_EQ(opened.rfind("{\"root\":", 0), 0u) << opened;
  }
  void TearDown() override { open_archive_slot().install(nullptr); }

  // Speech.make on the first video of the channel; each progress record seen meanwhile
  // is kept, and `on_progress` may act on it.
  std::string make(const std::string& script, const std::function<void(const std::string&)>& on_progress = nullptr) {
    // The scripted whisper-cli reads its model file as the script, so this write sets what the
    // next run does.
    write_file(model_, script);
    // The index is looked up by title, so no listing order is assumed; the empty last argument
    // gives no ffmpeg path.
    const std::string call = "Speech.make(" + ordered_json(key_).dump() + ", " + index_of("Talk") + ", " +
                             ordered_json(QEV_WHISPER_STAND_IN).dump() + ", " +
                             ordered_json(model_.string()).dump() + ", '')";
    return testing::await_js(
        *host_, call,
        [&] {
          auto p = testing::run_js(*host_, "Speech.progress()");
          // The set keeps each distinct record once, however often it was polled.
          seen_.insert(p);
          if (on_progress) on_progress(p);
        },
        std::chrono::seconds(20));
  }
  std::string index_of(const std::string& title) {
    return testing::run_js(*host_, "Archive.videos(" + ordered_json(key_).dump() + ").findIndex(v => v.title === " +
                                       ordered_json(title).dump() + ")");
  }

  TempDir tmp_;
  // App data goes into the temp folder, where the last check of the first test looks for the
  // speech work folder.
  ScopedEnv appdata_{"LOCALAPPDATA", (tmp_.path / "appdata").string()};
  fs::path root_ = tmp_.path / "Videos";
  fs::path model_ = tmp_.path / "tools" / "ggml-test.bin";
  // A channel key is its category and channel names joined by '\x1f'.
  const std::string key_ = std::string("Talks") + '\x1f' + "Lab";
  std::unique_ptr<qev_js::ScriptHost> host_;
  std::set<std::string> seen_;
};

TEST_F(SpeechFromABundle, MakesTheSubtitleAndReportsItsFile) {
  const std::string srt = "1\n00:00:00,000 --> 00:00:01,000\nHello there\n";
  // The same 30% is written twice with a sleep between them, which keeps the job running long
  // enough for the polls to catch the record.
  auto made = make("err progress = 30%\nsleep 600\nerr progress = 30%\n---\n" + srt);
  const fs::path file = root_ / "Talks/Lab/Talk.srt";
  ordered_json expected = {{"key", key_},
                           {"index", std::stoi(index_of("Talk"))},
                           {"name", "Talk"},
                           {"files", {file.string()}},
                           {"warnings", ordered_json::array()}};
  EXPECT_EQ(made, expected.dump());
  EXPECT_EQ(testing::read_file(file), srt);
  EXPECT_TRUE(seen_.count(R"({"stage":"speech","percent":30})")) << seen_.size() << " records seen";
  // Apart from the idle record, only audio and speech stages may show.
  for (const auto& p : seen_)
    EXPECT_TRUE(p == R"({"stage":"","percent":0})" || p.starts_with(R"({"stage":"audio",)") ||
                p.starts_with(R"({"stage":"speech",)"))
        << p;
  // Once the job has ended, progress reads as idle again.
  EXPECT_EQ(testing::run_js(*host_, "Speech.progress()"), R"({"stage":"","percent":0})");
  // The channel was read again: the list shows the subtitle.
  EXPECT_EQ(testing::run_js(*host_, "Archive.videos(" + ordered_json(key_).dump() + ")[" + index_of("Talk") + "].hasSrt"),
            "true");
  // The subtitle now exists, so a second make is refused.
  EXPECT_EQ(make("---\n" + srt), "Error: There is a subtitle already: " + file.string());
  // The work folder is removed after a successful job.
  EXPECT_FALSE(fs::exists(tmp_.path / "appdata" / "mirvex" / "downloads" / "speech"));
}

TEST_F(SpeechFromABundle, CancelStopsTheRunningJob) {
  bool cancelled = false;
  auto made = make("err progress = 10%\nsleep 20000\n---\n1\n00:00:00,000 --> 00:00:01,000\nHi\n",
                   [&](const std::string& progress) {
                     // Cancels from inside the poll the first time 10% shows; the flag keeps it to
                     // a single call.
                     if (progress == R"({"stage":"speech","percent":10})" && !cancelled) {
                       EXPECT_EQ(testing::run_js(*host_, "Speech.cancel()"), "undefined");
                       cancelled = true;
                     }
                   });
  EXPECT_TRUE(cancelled);
  // The long sleep of the script is cut short, and the promise rejects with the text of a
  // cancellation.
  EXPECT_EQ(made, "Error: Stopped. Nothing was saved.");
  EXPECT_FALSE(fs::exists(root_ / "Talks/Lab/Talk.srt"));
  EXPECT_EQ(testing::run_js(*host_, "Speech.progress()"), R"({"stage":"","percent":0})");
}

TEST_F(SpeechFromABundle, ToolsThatCannotBeFound) {
  // An empty model file that exists, for the cases that get past the model check.
  write_file(model_, "");
  const std::string head = "Speech.make(" + ordered_json(key_).dump() + ", " + index_of("Talk") + ", ";
  struct Case {
    std::string args, rejection;
  } cases[] = {
      {ordered_json((tmp_.path / "none").string()).dump() + ", '', ''",
       "Error: whisper-cli not found at " + (tmp_.path / "none").string()},
      {ordered_json(QEV_WHISPER_STAND_IN).dump() + ", ' \"" + (tmp_.path / "no.bin").string() + "\" ', ''",
       "Error: The speech model is not there: " + (tmp_.path / "no.bin").string()},
      {ordered_json(QEV_WHISPER_STAND_IN).dump() + ", " + ordered_json(model_.string()).dump() + ", '/no/ffmpeg'",
       "Error: ffmpeg not found at /no/ffmpeg"},
  };
  // Each case fails at a different tool. The model path, given with spaces and quotes around it,
  // is trimmed before its check.
  for (const auto& c : cases) EXPECT_EQ(testing::await_js(*host_, head + c.args + ")"), c.rejection) << c.args;
}

}  // namespace
}  // namespace app
