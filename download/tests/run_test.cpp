/*
 * Tests the download run against a scripted fake yt-dlp. It checks how progress lines become
 * Progress events, how the text file and the output template are built, and the whole run_download
 * and save_subtitle flow. The DownloadRun fixture builds each job around the fake program and
 * records every Progress event. Through on_progress_, a test can look at the archive folder
 * partway through saving, or raise stop_ partway. Each test checks which files end up in the
 * archive folder, that the work folder is gone afterwards, the exact arguments each fake run
 * received and the order of events. create_new_file and copy_into_file are then tested on their
 * own.
 */
#include "download/src/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "download/tests/fake.h"

namespace download {
namespace {

using namespace download::testing;
using namespace std::chrono_literals;

// Every line goes through one LineParserState, so state carried between lines shows in the events.
// When the downloaded bytes fall (1000 then 20), the third field rises from 1 to 2. A Finishing
// line before any progress line carries 0 there.
std::vector<Progress> parse_all(const std::vector<std::string>& lines) {
  std::vector<Progress> events;
  LineParserState state;
  for (const auto& l : lines) parse_ytdlp_line(state, l, [&](const Progress& p) { events.push_back(p); });
  return events;
}

TEST(ParseYtdlpLine, ProgressAndFinishingLines) {
  using P = Progress;
  constexpr auto D = Phase::Downloading;
  constexpr auto F = Phase::Finishing;
  // Worked cases. The total falls back to the estimate, so 2048.5 becomes 2048. A missing total
  // stays 0. -5 clamps to 0 and 1e30 saturates to the uint64 maximum. NaN gives 0 and "+7" parses
  // as 7. Any other junk token, such as "12abc", drops the whole line. The bracketed tags must
  // start the line and match case, so " [Merger]" and "[merger]" give nothing.
  struct Case {
    std::vector<std::string> lines;
    std::vector<Progress> events;
  } cases[] = {
      {{"QEV 1024 NA 2048.5"}, {P{1024, 2048, 1, D}}},
      {{"QEV NA NA NA", "QEV", "QEV "}, {}},
      {{"QEV 10"}, {P{10, 0, 1, D}}},
      {{"QEV 10 NA"}, {P{10, 0, 1, D}}},
      {{"QEV 500 1000 NA", "QEV 1000 1000 NA", "QEV 20 300 NA"}, {P{500, 1000, 1, D}, P{1000, 1000, 1, D}, P{20, 300, 2, D}}},
      {{"QEV 1.5e6 \t 2e6\u3000NA"}, {P{1500000, 2000000, 1, D}}},
      {{"QEV -5 1e30 NA"}, {P{0, std::numeric_limits<std::uint64_t>::max(), 1, D}}},
      {{"QEV NaN +7 NA"}, {P{0, 7, 1, D}}},
      {{"QEV 12abc 5"}, {}},
      {{"QEV 7 NA 9", "[Merger] Merging formats into \"x.mp4\""}, {P{7, 9, 1, D}, P{0, 0, 1, F}}},
      {{"[FixupM3u8] Fixing"}, {P{0, 0, 0, F}}},
      {{"[VideoConvertor] a", "[VideoRemuxer] b", "[SubtitlesConvertor] c"}, {P{0, 0, 0, F}, P{0, 0, 0, F}, P{0, 0, 0, F}}},
      {{" [Merger] x", "[merger] x", "[download] 5%", "QE"}, {}},
  };
  // The first line of the case names it when an expectation fails.
  for (const auto& c : cases) EXPECT_EQ(parse_all(c.lines), c.events) << c.lines.front();
}

TEST(BuildVideoText, CrLfLineEnds) {
  VideoInfo info;
  info.id = "abcdefghijk";
  const std::string address = "https://www.youtube.com/watch?v=abcdefghijk";
  // Every line-end form is used here: CRLF, bare LF, bare CR and a blank line. All of them must
  // come out as CRLF after the watch address and one blank line.
  info.description = "one\r\ntwo\nthree\rfour\r\n\r\nend";
  EXPECT_EQ(build_video_text(info), address + "\r\n\r\none\r\ntwo\r\nthree\r\nfour\r\n\r\nend");
  info.description = "";
  // An empty description still yields the address followed by two CRLFs.
  EXPECT_EQ(build_video_text(info), address + "\r\n\r\n");
}

TEST(OutputTemplate, PercentInTheFolderIsDoubled) {
  // Each % in the folder is doubled so the tool reads it literally, and the fixed "video.%(ext)s"
  // name is appended.
  EXPECT_EQ(output_template("/tmp/100% work"), "/tmp/100%% work/video.%(ext)s");
}

class DownloadRun : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }

  DownloadJob job() {
    VideoInfo info;
    info.id = "abcdefghijk";
    info.title = "My: Talk";
    info.description = "About\nit";
    info.subtitles = {"en"};
    // The 10 ms list holds the waits before retrying a rate-limited subtitle fetch. They are kept
    // short so the tests stay fast.
    return DownloadJob{fake_.ytdlp(), info, folder_, work_, {10ms}};
  }
  DownloadResult<Downloaded> download(const DownloadJob& j) {
    return run_download(j, stop_, [&](const Progress& p) {
      events_.push_back(p);
      // on_progress_ runs after the event is recorded, so a test can check files or raise stop_ at
      // an exact point of the run.
      if (on_progress_) on_progress_(p);
    });
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<Progress> events_of(Phase phase) const {
    std::vector<Progress> out;
    for (const auto& e : events_) {
      if (e.phase == phase) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  fs::path folder_ = dir_.path / "archive" / "cat" / "chan";
  // The % in the work folder's name exercises template escaping. Every test expects this folder
  // removed once the run ends.
  fs::path work_ = dir_.path / "100% scratch";
  FakeYtdlp fake_;
  std::atomic<bool> stop_{false};
  std::vector<Progress> events_;
  std::function<void(const Progress&)> on_progress_;
};

// Saving copies in 1 MiB chunks: 1,048,576 + 1,048,576 + 402,848 = 2,500,000 bytes, so three
// chunks.
constexpr std::size_t kVideoSize = 2'500'000;  // three copy chunks

// This script sends an info line, then progress whose done falls from 2000 to 50, marking a second
// attempt. Next comes a Merger line for the Finishing phase. Last, it creates the mp4 of
// kVideoSize bytes.
json video_run() {
  return run_of({out("[info] abcdefghijk: Downloading"), out("QEV 100 NA 2000"), out("QEV 2000 2000 NA"),
                 out("QEV 50 NA NA"), out("[Merger] Merging formats"), {{"create", "mp4"}, {"size", kVideoSize}}});
}
// The subtitle run only creates a 300-byte video.en.srt in the work folder.
json subtitle_run() { return run_of({{{"create_name", "video.en.srt"}, {"size", 300}}}); }

TEST_F(DownloadRun, SavesVideoSubtitleAndText) {
  fake_.script({video_run(), subtitle_run()});
  on_progress_ = [&](const Progress& p) {
    // Until saving has passed the video's size, the final name must not exist yet. A partial copy
    // never appears under "My Talk.mp4".
    if (p.phase == Phase::Saving && p.done < kVideoSize) {
      EXPECT_FALSE(fs::exists(folder_ / "My Talk.mp4")) << "no half-written video under its name";
    }
  };
  auto got = download(job());
  ASSERT_TRUE(got.ok()) << download_error_message(got.error());
  // The colon in the title "My: Talk" is dropped from the stem.
  EXPECT_EQ(got->stem, "My Talk");
  EXPECT_EQ(got->files, (std::vector<fs::path>{folder_ / "My Talk.mp4", folder_ / "My Talk.srt", folder_ / "My Talk.txt"}));
  EXPECT_EQ(got->subtitle_note, std::nullopt);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"My Talk.mp4", "My Talk.srt", "My Talk.txt"}));
  EXPECT_EQ(fs::file_size(folder_ / "My Talk.mp4"), kVideoSize);
  EXPECT_EQ(slurp(folder_ / "My Talk.txt"), "https://www.youtube.com/watch?v=abcdefghijk\r\n\r\nAbout\r\nit");
  EXPECT_FALSE(fs::exists(work_));

  // The work folder's "100%" shows up doubled in the expected template.
  const std::string tmpl = dir_.path.string() + "/100%% scratch/video.%(ext)s";
  std::vector<std::string> expected{
      "--no-plugin-dirs", "--no-warnings", "--no-playlist", "--encoding", "utf-8", "-f", "bv*+ba/b",
      "--merge-output-format", "mp4", "--newline", "--progress-template",
      "download:QEV %(progress.downloaded_bytes)s %(progress.total_bytes)s %(progress.total_bytes_estimate)s",
      "-o", tmpl, "--", "https://www.youtube.com/watch?v=abcdefghijk"};
  EXPECT_EQ(fake_.argv(0), expected);
  // Index 13 is the value after "-o" in the subtitle run's arguments.
  EXPECT_EQ(fake_.argv(1).at(13), tmpl) << "the subtitles go through the same template";

  // "QEV 50 NA NA" gives total 0 under attempt 2, and the Finishing event that follows keeps
  // attempt 2.
  EXPECT_EQ(events_of(Phase::Downloading),
            (std::vector<Progress>{{100, 2000, 1, Phase::Downloading}, {2000, 2000, 1, Phase::Downloading},
                                   {50, 0, 2, Phase::Downloading}}));
  EXPECT_EQ(events_of(Phase::Finishing), (std::vector<Progress>{{0, 0, 2, Phase::Finishing}}));
  auto saving = events_of(Phase::Saving);
  // The text file is 43 address bytes + 4 + 9 = 56 bytes, so the total is 2,500,000 + 300 + 56 =
  // 2,500,356. Saving reports 1,048,576, 2,097,152, 2,500,000, 2,500,300 and 2,500,356.
  const std::uint64_t total = kVideoSize + 300 + slurp(folder_ / "My Talk.txt").size();
  ASSERT_EQ(saving.size(), 5u) << "three video chunks, the subtitle, the text";
  EXPECT_EQ(saving[0], (Progress{1 << 20, total, 0, Phase::Saving}));
  EXPECT_EQ(saving.back(), (Progress{total, total, 0, Phase::Saving}));
}

// A "fr"-only video gets no subtitle run and no note. A failing subtitle run turns its error line
// into a note. Either way the download succeeds with just the video and the text file.
TEST_F(DownloadRun, SubtitleOutcomesOnlyAddANote) {
  struct Case {
    std::vector<std::string> subtitles;
    json subs;
    std::optional<std::string> note;
  } cases[] = {
      {{"fr"}, json(), std::nullopt},
      {{"en"}, run_of({err("ERROR: no subtitles")}, 1), "The subtitle was not saved. (ERROR: no subtitles)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::remove(fake_.folder() / "scenario.json.count");
    fake_.script(c.subs.is_null() ? std::vector<json>{video_run()} : std::vector<json>{video_run(), c.subs});
    auto j = job();
    j.info.subtitles = c.subtitles;
    auto got = download(j);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->files, (std::vector<fs::path>{folder_ / "My Talk.mp4", folder_ / "My Talk.txt"}));
    EXPECT_EQ(got->subtitle_note, c.note);
  }
}

// A run that leaves only a webm ends with NoMp4 before any subtitle run. Nothing reaches the
// archive folder.
TEST_F(DownloadRun, NoMp4LeavesTheArchiveAlone) {
  fake_.script({run_of({{{"create", "webm"}}})});
  auto got = download(job());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(NoMp4{}));
  EXPECT_EQ(fake_.runs().size(), 1u) << "no subtitle run";
  EXPECT_TRUE(folder_names().empty());
  EXPECT_FALSE(fs::exists(work_));
}

// The stem check covers every target extension and happens before any run. The user's file stays
// as it was.
TEST_F(DownloadRun, ExistingFileOfTheStemStopsBeforeYtdlp) {
  write_text(folder_ / "My Talk.txt", "mine");
  fake_.script({video_run()});
  auto got = download(job());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(AlreadyThere{folder_ / "My Talk.txt"}));
  EXPECT_TRUE(fake_.runs().empty());
  EXPECT_EQ(slurp(folder_ / "My Talk.txt"), "mine");
}

// The highest numbered file is 02, so the new stem gets 03. The folder "07 Playlist" does not
// count, because it is not a file.
TEST_F(DownloadRun, NumbersContinueAndFoldersAreNotFiles) {
  write_text(folder_ / "01 A.mp4", "");
  write_text(folder_ / "02 B.mp4", "");
  fs::create_directories(folder_ / "07 Playlist");
  fake_.script({video_run(), subtitle_run()});
  auto got = download(job());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->stem, "03 My Talk");
}

TEST_F(DownloadRun, FailuresPassThrough) {
  fake_.script({run_of({err("ERROR: [youtube] abcdefghijk: Private video")}, 1)});
  auto got = download(job());
  ASSERT_FALSE(got.ok());
  // A failed run's error line is mapped to a readable message that keeps the line in parentheses.
  EXPECT_EQ(download_error_message(got.error()), "This video is private. (ERROR: [youtube] abcdefghijk: Private video)");
  EXPECT_FALSE(fs::exists(work_));

  auto j = job();
  // A missing archive folder is reported as Io with ENOENT on that folder.
  j.folder = dir_.path / "missing";
  got = download(j);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(Io{j.folder, IoError::from_code(ENOENT)}));

  write_text(dir_.path / "a file", "");
  j = job();
  // The work folder cannot be made under a regular file, and the Io error names the work folder.
  j.work_folder = dir_.path / "a file" / "work";
  got = download(j);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(std::holds_alternative<Io>(got.error()));
  EXPECT_EQ(std::get<Io>(got.error()).path, j.work_folder);
}

TEST_F(DownloadRun, StopEndsTheTreeAndSavesNothing) {
  const fs::path pid_file = fake_.folder() / "child.pid";
  fake_.script({run_of({out("QEV 1 100 NA"), {{"create", "part"}}, {{"child", pid_file.string()}}, sleep_ms(30000)})});
  std::chrono::steady_clock::time_point stopped_at;
  std::thread canceller([&] {
    // The canceller waits up to 400 × 5 ms = 2 s for the fake's child to write its pid, and then
    // raises stop_.
    for (int i = 0; i < 400 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(5ms);
    stopped_at = std::chrono::steady_clock::now();
    stop_ = true;
  });
  auto got = download(job());
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(download_error_message(got.error()), "Stopped. Nothing was saved.");
  EXPECT_LT(returned_at - stopped_at, 1s);  // not the 30 s run; a loaded machine may be slow
  EXPECT_TRUE(folder_names().empty());
  EXPECT_FALSE(fs::exists(work_));
  pid_t child = std::stoi(slurp(pid_file));
  // Stopping ends the whole process tree, including the child started by the fake.
  EXPECT_TRUE(process_gone(child));
}

TEST_F(DownloadRun, StopWhileSavingTheSubtitleRemovesTheVideo) {
  fake_.script({video_run(), subtitle_run()});
  on_progress_ = [&](const Progress& p) {
    // done passes kVideoSize only while the subtitle is being saved. Stopping there must also
    // remove the video that was already saved.
    if (p.phase == Phase::Saving && p.done > kVideoSize) stop_ = true;
  };
  auto got = download(job());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(Stopped{}));
  EXPECT_TRUE(folder_names().empty()) << "neither the video nor a partial subtitle stays";
  EXPECT_FALSE(fs::exists(work_));
}

TEST_F(DownloadRun, SaveSubtitleAlone) {
  write_text(folder_ / "My Talk.mp4", "v");
  fake_.script({subtitle_run()});
  auto got = save_subtitle(job(), "My Talk", stop_, [&](const Progress& p) { events_.push_back(p); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, SubtitleOutcome(SubtitleSaved{folder_ / "My Talk.srt"}));
  EXPECT_EQ(fs::file_size(folder_ / "My Talk.srt"), 300u);
  // A lone subtitle save reports one fetch event, then one Saving event with zero counts.
  EXPECT_EQ(events_, (std::vector<Progress>{{0, 0, 1, Phase::FetchingSubtitles}, {0, 0, 0, Phase::Saving}}));
  EXPECT_FALSE(fs::exists(work_));

  // The .srt saved just before now blocks a second save of the same stem.
  got = save_subtitle(job(), "My Talk", stop_, [](const Progress&) {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadError(AlreadyThere{folder_ / "My Talk.srt"}));

  auto j = job();
  j.info.subtitles = {};
  // With no subtitle languages, the result is NoLanguage and the folder is left unchanged.
  got = save_subtitle(j, "Other", stop_, [](const Progress&) {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, SubtitleOutcome(NoLanguage{}));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"My Talk.mp4", "My Talk.srt"}));
}

// create_new_file refuses a regular file, a dangling symlink and a file it created itself, each
// with AlreadyThere. It never writes through to the symlink's target.
TEST(CreateNewFile, NeverOpensWhatIsThere) {
  TempDir dir;
  write_text(dir.path / "taken", "keep");
  fs::create_symlink(dir.path / "nowhere", dir.path / "link");
  EXPECT_TRUE(create_new_file(dir.path / "fresh").ok());
  for (const char* name : {"taken", "link", "fresh"}) {
    auto got = create_new_file(dir.path / name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error(), DownloadError(AlreadyThere{dir.path / name}));
  }
  EXPECT_EQ(slurp(dir.path / "taken"), "keep");
  EXPECT_FALSE(fs::exists(dir.path / "nowhere")) << "a dangling link is not followed";
  auto got = create_new_file(dir.path / "no folder" / "x");
  ASSERT_FALSE(got.ok());
  // A missing parent folder gives Io with ENOENT on the full target path.
  EXPECT_EQ(got.error(), DownloadError(Io{dir.path / "no folder" / "x", IoError::from_code(ENOENT)}));
}

TEST(CopyIntoFile, FromMemoryAndFromAFile) {
  TempDir dir;
  std::atomic<bool> stop{false};
  // 3 MiB + 5 bytes gives three full 1 MiB chunks and a 5-byte tail.
  std::string data(3 * 1024 * 1024 + 5, 'x');
  std::vector<std::uint64_t> chunks;
  auto target = create_new_file(dir.path / "a");
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(copy_into_file(std::string_view(data), std::move(*target), dir.path / "a", stop,
                             [&](std::uint64_t n) { chunks.push_back(n); }).ok());
  // The callback receives each chunk's size, not a running total.
  EXPECT_EQ(chunks, (std::vector<std::uint64_t>{1 << 20, 1 << 20, 1 << 20, 5}));
  target = create_new_file(dir.path / "b");
  // A file path as source copies the same bytes, and a null callback is accepted.
  ASSERT_TRUE(copy_into_file(dir.path / "a", std::move(*target), dir.path / "b", stop, nullptr).ok());
  EXPECT_EQ(slurp(dir.path / "b"), data);

  target = create_new_file(dir.path / "c");
  auto missing = copy_into_file(dir.path / "missing", std::move(*target), dir.path / "c", stop, nullptr);
  ASSERT_FALSE(missing.ok());
  // A missing source is reported against the source path, not the target.
  EXPECT_EQ(missing.error(), DownloadError(Io{dir.path / "missing", IoError::from_code(ENOENT)}));

  // With stop already set, the copy ends with Stopped.
  stop = true;
  target = create_new_file(dir.path / "d");
  auto stopped = copy_into_file(std::string_view(data), std::move(*target), dir.path / "d", stop, nullptr);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), DownloadError(Stopped{}));
}

}  // namespace
}  // namespace download
