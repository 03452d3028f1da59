/*
 * Tests the download jobs that look up a video through a fake yt-dlp, save it or its subtitle into
 * the open archive, and report progress. The fixture opens an archive over a temporary folder and
 * scripts the fake's runs before each job. Refusal messages are checked exactly, and each test
 * checks that the progress stage returns to empty once a job is over. One test drives the jobs
 * through the script bundle instead of calling them directly.
 */
#include "app/src/archiver.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/src/lib.h"
#include "app/src/open_archive.h"
#include "app/tests/script_support.h"
#include "app/tests/support.h"
#include "download/tests/fake.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using download::testing::FakeYtdlp;
using download::testing::json;
using download::testing::out;
using download::testing::run_of;
using download::testing::sleep_ms;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Gives the error text of a failed result, or "(succeeded)", so an unexpected success still shows
// up in the comparison.
std::string fail_text(const auto& r) { return r ? std::string("(succeeded)") : r.error(); }

TEST(DurationText, MinutesThenHours) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00:00"}, {59, "00:59"}, {61, "01:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {93784, "26:03:04"}};
  for (auto [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(DownloadJobs, NothingLookedUpNothingOpen) {
  // Runs before any archive is open or any video is looked up, so each job refuses at its first
  // check and progress stays idle.
  EXPECT_EQ(fail_text(save_video_job("", "", "")), "Look up the video first.");
  EXPECT_EQ(fail_text(save_subtitle_job()), "Look up the video first.");
  EXPECT_EQ(fail_text(lookup_video_job("https://youtu.be/abcdefghijk", "", "")), "Open an archive first.");
  EXPECT_EQ(download_progress_snapshot().stage, "");
}

json video_json(const std::string& id, const std::string& title, const std::string& channel, bool english) {
  json info{{"id", id}, {"title", title}, {"channel", channel}, {"duration", 3600}};
  // The uploader is set only when the channel is empty, so the lookup's fallback to it can be
  // checked.
  if (channel.empty()) info["uploader"] = "Lab";
  if (english) info["automatic_captions"] = {{"en-US", json::array()}};
  return info;
}
json lookup_run(const json& info) { return run_of({out(info.dump())}); }

// The whole road over one archive: lookups, saves into an existing and a new folder, the
// refusals in their order, one job at a time with cancel, and the subtitle of a saved video.
class DownloadJobsOnArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The video in Talks/Lab carries the tag "[abc123]", so lookups of id abc123 find it as the
    // saved copy.
    write_file(root_ / "Talks/Lab/Alpha [abc123].mp4", "x");
    write_file(root_ / "Talks/Other/Beta.mp4", "x");
    auto opened = open_archive(root_.string(), tmp_.path / "cache.json", false);
    ASSERT_TRUE(opened) << opened.error();
  }
  // Closes the archive so the next test does not start with this one still open.
  void TearDown() override { open_archive_slot().install(nullptr); }

  winlayer::Result<LookedUpVideo, std::string> lookup(const json& info, std::string url = "") {
    fake_.script({lookup_run(info)});
    // The default link has spaces on both sides, which the lookup must trim before passing it to
    // yt-dlp.
    if (url.empty()) url = "  https://www.youtube.com/watch?v=" + info["id"].get<std::string>() + " ";
    return lookup_video_job(url, "\"" + std::string(QEV_FAKE_YTDLP) + "\"", "");
  }

  TempDir tmp_;
  // Members are set up in declaration order, so tmp_ exists before LOCALAPPDATA is pointed inside
  // it and before root_ is built from it.
  ScopedEnv appdata_{"LOCALAPPDATA", (tmp_.path / "appdata").string()};
  fs::path root_ = tmp_.path / "Videos";
  FakeYtdlp fake_;
  // The key of the Talks/Lab folder.
  const std::string lab_ = std::string("Talks") + '\x1f' + "Lab";
};

TEST_F(DownloadJobsOnArchive, LookupReadsTheVideoAndFindsItsCopy) {
  auto found = lookup(video_json("abc123", "Alpha", "", true));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(fake_.argv().back(), "https://www.youtube.com/watch?v=abc123") << "the checked link, trimmed";
  EXPECT_EQ(found->channel, "Lab") << "the uploader stands in for an empty channel";
  EXPECT_EQ(found->duration, "1:00:00");
  EXPECT_EQ(found->subtitle, "English subtitles (made by YouTube)");
  EXPECT_EQ(found->suggested, lab_);
  ASSERT_TRUE(found->saved);
  EXPECT_EQ(found->saved->key, lab_);
  EXPECT_EQ(found->saved->name, "Alpha [abc123]");
  EXPECT_FALSE(found->saved->has_subtitle);

  // Refused lookups keep the previous one.
  struct Case {
    json info;
    std::string url, message;
  } refused[] = {
      {video_json("abc123", "A", "", false), "https://example.com/x", ""},
      {video_json("../../etc", "A", "", false), "https://youtu.be/abc123",
       "yt-dlp gave video info this app cannot read: bad video id \"../../etc\""},
  };
  for (auto& c : refused) {
    auto r = lookup(c.info, c.url);
    ASSERT_FALSE(r) << c.url;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // After both refusals, the earlier lookup of abc123 is still the current one.
  auto kept = current_lookup();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.value()->info.id, "abc123");

  auto other = lookup(video_json("zzzzzz99999", "Fresh", "Nobody", false));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->suggested, "");
  EXPECT_EQ(other->saved, std::nullopt);
  EXPECT_EQ(other->subtitle, "No English or Chinese subtitles");
  // The new video has no saved copy, so there is nothing to attach a subtitle to.
  EXPECT_EQ(fail_text(save_subtitle_job()), "This video is not in the archive yet.");
}

TEST_F(DownloadJobsOnArchive, SaveRefusalsInTheirOrder) {
  ASSERT_TRUE(lookup(video_json("zzzzzz99999", "Fresh", "Nobody", false)));
  // Each case fails at its earliest check, so the rows show the order of the rules: a folder key,
  // then an existing category for a new folder, then a usable folder name, then a key still in the
  // library.
  struct Case {
    std::string key, category, channel, message;
  } cases[] = {
      {"", "", "  ", "Pick a folder."},
      {"Talks", "", "", "Pick a folder."},
      {"", "", "New", "Pick a category for the new folder."},
      {"", "Nope", "New", "Pick a category for the new folder."},
      {"", "Talks", "  ", "Type a folder name, like the channel's name."},
      {"", "Talks", ".hidden", "Type a folder name, like the channel's name."},
      {"", "Talks", "@eaDir", "Type a folder name, like the channel's name."},
      {"", "Talks", "///", "Type a folder name, like the channel's name."},
      {std::string("Talks") + '\x1f' + "Gone", "", "", "This folder is no longer in the list."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fail_text(save_video_job(c.key, c.category, c.channel)), c.message) << c.category << "|" << c.channel;
  // None of the refused saves leaves the new folder behind.
  EXPECT_FALSE(fs::exists(root_ / "Talks/New"));
}

TEST_F(DownloadJobsOnArchive, SavesIntoAFolderAndReportsWhereItLanded) {
  ASSERT_TRUE(lookup(video_json("zzzzzz99999", "Fresh Talk", "Nobody", false)));
  // The fake prints one progress line and creates a 10-byte mp4.
  fake_.script({run_of({out("QEV 10 100 NA"), {{"create", "mp4"}, {"size", 10}}})});
  // The padded name is trimmed, so the new folder is "Brand New".
  auto saved = save_video_job("", "Talks", " Brand New ");
  ASSERT_TRUE(saved) << saved.error();
  const std::string key = std::string("Talks") + '\x1f' + "Brand New";
  EXPECT_EQ(saved->key, key);
  EXPECT_EQ(saved->name, "Fresh Talk");
  ASSERT_FALSE(saved->files.empty());
  EXPECT_EQ(saved->files.front(), (root_ / "Talks/Brand New/Fresh Talk.mp4").string());
  EXPECT_EQ(saved->index, 0u);
  EXPECT_EQ(download_progress_snapshot().stage, "") << "idle once the job is over";
  // The per-video working folder under downloads_folder() is gone once the save is done.
  EXPECT_FALSE(fs::exists(downloads_folder() / "zzzzzz99999"));
  // The re-read library lists the new video.
  auto copy = lookup(video_json("zzzzzz99999", "Fresh Talk", "Brand New", false));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->suggested, key);
  ASSERT_TRUE(copy->saved);
  EXPECT_EQ(copy->saved->name, "Fresh Talk");
}

TEST_F(DownloadJobsOnArchive, OneJobAtATimeAndCancel) {
  ASSERT_TRUE(lookup(video_json("zzzzzz99999", "Fresh", "Nobody", false)));
  // The five-second sleep holds the job in its download stage while the test checks the refusals
  // and then cancels it.
  fake_.script({run_of({out("QEV 1 10 NA"), sleep_ms(5000), {{"create", "mp4"}, {"size", 10}}})});
  std::optional<winlayer::Result<SubtitlesMade, std::string>> first;
  std::thread runner([&] { first = save_video_job("", "Talks", "Made"); });
  // Polls for at most 400 × 5 ms = 2 s for the download stage. The line "QEV 1 10 NA" gives done 1
  // of total 10.
  for (int i = 0; i < 400 && download_progress_snapshot().stage != "download"; ++i) std::this_thread::sleep_for(5ms);
  auto shown = download_progress_snapshot();
  EXPECT_EQ(shown.stage, "download");
  EXPECT_EQ(shown.done, 1u);
  EXPECT_EQ(shown.total, 10u);
  EXPECT_EQ(fail_text(save_video_job(lab_, "", "")), "A video is being archived already.");
  EXPECT_EQ(fail_text(save_subtitle_job()), "This video is not in the archive yet.");
  // Setting the stop flag cancels the running save, which ends as a failure and removes the folder
  // it created.
  download_stop().store(true);
  runner.join();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(fs::exists(root_ / "Talks/Made")) << "the empty folder the job made is gone";
  EXPECT_EQ(download_progress_snapshot().stage, "");

  // A failure into an existing folder leaves the folder.
  fake_.script({run_of({}, 1)});
  // The fake exits with code 1 and creates nothing. The Lab folder existed before the job, so it
  // stays.
  EXPECT_FALSE(save_video_job(lab_, "", ""));
  EXPECT_TRUE(fs::is_directory(root_ / "Talks/Lab"));
}

TEST_F(DownloadJobsOnArchive, SubtitleOfASavedVideo) {
  ASSERT_TRUE(lookup(video_json("abc123", "Alpha", "Lab", false)));
  // Without English captions in the lookup, the subtitle job refuses before running yt-dlp.
  EXPECT_EQ(fail_text(save_subtitle_job()), "This video has no English or Chinese subtitles.");

  ASSERT_TRUE(lookup(video_json("abc123", "Alpha", "Lab", true)));
  // The fake creates an en-US subtitle, which the job stores next to the saved video as "Alpha
  // [abc123].srt".
  fake_.script({run_of({{{"create_name", "video.en-US.srt"}, {"size", 30}}})});
  // Through the bundle: the record resolves with its properties in their order.
  auto bundle = testing::module_host();
  ASSERT_TRUE(bundle);
  const std::string srt = (root_ / "Talks/Lab/Alpha [abc123].srt").string();
  EXPECT_EQ(testing::await_js(*bundle, "Download.saveSubtitle()"),
            nlohmann::ordered_json({{"key", lab_}, {"index", 0}, {"name", "Alpha [abc123]"}, {"files", {srt}}, {"warnings", nlohmann::ordered_json::array()}})
                .dump());
  // A second save of the same subtitle is refused because the file now exists.
  EXPECT_EQ(testing::await_js(*bundle, "Download.saveSubtitle()"),
            "Error: A file with this name is already there: " + srt);
  EXPECT_EQ(testing::await_js(*bundle, "Download.progress()"), R"({"stage":"","part":0,"done":0,"total":0})");
}

}  // namespace
}  // namespace app
