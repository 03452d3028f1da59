/*
 * Tests the update helper's operations against real files in a private mkdtemp folder per case:
 * unpacking a zip into a staging folder, refusing entries that would land outside it, downloading
 * only over HTTPS, and swapping a staged app into the install folder after the old process ends,
 * with the old folder restored when the move fails. It also checks that unknown PowerShell command
 * lines are refused with exit code 1. Zips are built on the fly with write_zip.
 */
#include "winlayer/tools/powershell_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "winlayer/src/process.h"
#include "winlayer/tests/zip_writer.h"

namespace winlayer::powershell {
namespace {

namespace fs = std::filesystem;
using testing::write_zip;
using testing::ZipEntry;
using namespace std::chrono_literals;

struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/winlayer-ps-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Removes the whole folder with everything the test left in it.
  ~Folder() { fs::remove_all(path); }
};

// A missing file reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ExpandArchive, UnpacksFilesFoldersModesAndInnerLinks) {
  Folder dir;
  const fs::path zip = dir.path / "u.zip";
  // Covers a folder, a set-user-id executable, a plain file and two links whose targets stay
  // inside the archive; "lib/../lib/data.txt" climbs up and back down, so it must be accepted.
  ASSERT_TRUE(write_zip(zip, {{ZipEntry::Folder, "app/", "", 0755},
                              {ZipEntry::File, "app/mirvex", "#!/bin/sh\n", 04755},
                              {ZipEntry::File, "app/lib/data.txt", "data"},
                              {ZipEntry::Symlink, "app/lib/current", "data.txt"},
                              {ZipEntry::Symlink, "app/up", "lib/../lib/data.txt"}}));
  const fs::path to = dir.path / "stage";
  fs::create_directories(to / "app");
  // A file already in the stage must be overwritten by the archive's version.
  std::ofstream(to / "app" / "mirvex") << "old";
  auto r = expand_archive(zip, to);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read(to / "app" / "mirvex"), "#!/bin/sh\n");
  // Executable, but no set-user-id bit from a download.
  EXPECT_EQ(fs::status(to / "app" / "mirvex").permissions() & fs::perms::mask, fs::perms(0755));
  // Reading through the links gives the linked file's content, so the links resolve inside the
  // stage.
  EXPECT_EQ(read(to / "app" / "lib" / "current"), "data");
  EXPECT_EQ(read(to / "app" / "up"), "data");
}

TEST(ExpandArchive, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* name;
    ZipEntry entry;
  } cases[] = {
      {"absolute", {ZipEntry::File, "/tmp/evil", "x"}},
      {"dot dot", {ZipEntry::File, "a/../../evil", "x"}},
      {"absolute link", {ZipEntry::Symlink, "a/link", "/etc/passwd"}},
      {"climbing link", {ZipEntry::Symlink, "a/link", "../../outside"}},
  };
  // Each case pairs one harmless entry with one escaping entry; the whole expansion must fail,
  // name the bad entry, and write nothing outside the stage, including the refused link itself.
  for (const auto& c : cases) {
    Folder dir;
    const fs::path zip = dir.path / "u.zip";
    std::ofstream(dir.path / "outside") << "keep";
    ASSERT_TRUE(write_zip(zip, {{ZipEntry::File, "a/ok", "ok"}, c.entry})) << c.name;
    auto r = expand_archive(zip, dir.path / "stage");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.entry.name), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists("/tmp/evil"));
    EXPECT_FALSE(fs::exists(dir.path / "evil"));
    EXPECT_FALSE(fs::exists(dir.path / "stage" / "a" / "link"));
    EXPECT_EQ(read(dir.path / "outside"), "keep");
  }
}

TEST(ExpandArchive, NotAZip) {
  Folder dir;
  std::ofstream(dir.path / "u.zip") << "not a zip";
  auto r = expand_archive(dir.path / "u.zip", dir.path / "stage");
  ASSERT_FALSE(r.ok());
  // A file that is not a zip fails with a message that starts with the archive's path.
  EXPECT_TRUE(r.error().starts_with("Cannot read " + (dir.path / "u.zip").string())) << r.error();
}

TEST(Download, OnlyHttps) {
  Folder dir;
  for (const char* url : {"http://127.0.0.1:1/u.zip", "file:///etc/passwd", "ftp://127.0.0.1:1/y"}) {
    auto r = download(url, dir.path / "u.zip");
    ASSERT_FALSE(r.ok()) << url;
    // Plain HTTP, file and FTP URLs are refused by protocol before any data is fetched.
    EXPECT_TRUE(r.error().starts_with("The download failed: Protocol")) << r.error();
    // file_size throws for a missing file, so this also requires the destination to exist, with
    // zero bytes.
    EXPECT_EQ(fs::file_size(dir.path / "u.zip"), 0u);
  }
}

// Millisecond timings keep the swap's retries and waits short in tests.
const SwapTiming kQuick{1ms, 1ms, 3};

// An installed folder holding version "old" and a staged app holding version "new".
struct Install {
  Folder dir;
  fs::path target = dir.path / "Mirvex";
  fs::path stage = dir.path / "Mirvex.update";
  Install() {
    fs::create_directories(target);
    std::ofstream(target / "version") << "old";
    fs::create_directories(stage / "app");
    std::ofstream(stage / "app" / "version") << "new";
  }
};

TEST(Swap, WaitsThenReplacesTheFolderAndStartsTheProgram) {
  Install in;
  {
    std::ofstream exe(in.stage / "app" / "mirvex");
    // The started program writes its working folder to "started", so the test can see both that it
    // ran and where.
    exe << "#!/bin/sh\npwd > started\n";
  }
  fs::permissions(in.stage / "app" / "mirvex", fs::perms(0755));
  // A leftover backup from an earlier swap that the swap must clear.
  fs::create_directories(in.dir.path / "Mirvex.old" / "stale");

  ProcessSpec sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"0.4"};
  auto waited = spawn_process(sleeper);
  ASSERT_TRUE(waited.ok());
  // Reaping the sleeper in its own thread lets its process id vanish after about 0.4s while swap
  // waits for it.
  std::thread reaper([&] { (void)waited->wait(); });

  const auto start = std::chrono::steady_clock::now();
  // Passes the old process id, the staged app folder, the install folder and the program to start.
  auto r = swap({waited->pid(), in.stage / "app", in.target, "mirvex"}, kQuick);
  reaper.join();
  ASSERT_TRUE(r.ok()) << r.error();
  // The swap may only begin after the old process has ended.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "waited for the old process";
  EXPECT_EQ(read(in.target / "version"), "new");
  EXPECT_FALSE(fs::exists(in.dir.path / "Mirvex.old"));
  EXPECT_FALSE(fs::exists(in.stage / "app"));
  // The program is started without being waited for, so the file is polled for up to about two
  // seconds.
  for (int i = 0; i < 200 && read(in.target / "started").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read(in.target / "started"), in.target.string() + "\n");
}

TEST(Swap, MissingNewFolderChangesNothing) {
  Install in;
  // Process id 0 and no program: the missing staged folder alone must stop the swap before the
  // install folder is touched.
  auto r = swap({0, in.stage / "nothing", in.target, ""}, kQuick);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No new app at " + (in.stage / "nothing").string());
  EXPECT_EQ(read(in.target / "version"), "old");
}

TEST(Swap, PutsTheOldFolderBackWhenTheNewOneCannotMove) {
  Install in;
  // A folder cannot move into itself: every attempt fails, and the old version returns.
  const fs::path target = in.stage / "app" / "inside";
  fs::create_directories(target);
  std::ofstream(target / "version") << "old inside";
  auto r = swap({0, in.stage / "app", target, "mirvex"}, kQuick);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Cannot move " + (in.stage / "app").string())) << r.error();
  EXPECT_EQ(read(target / "version"), "old inside");
  // After the rollback no backup folder is left beside the target.
  EXPECT_FALSE(fs::exists(in.stage / "app" / "inside.old"));
}

TEST(PowerShellCommandLine, UnknownFormsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* env_url;
  } cases[] = {
      {{"-NoProfile", "-NonInteractive", "-Command", "Remove-Item -Recurse C:\\"}, nullptr},
      {{"-Command", "Get-Date"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    // argv[0] is the program name; the strings in storage outlive the call, so the char pointers
    // stay valid.
    std::vector<std::string> storage = {"powershell"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    EXPECT_EQ(run(static_cast<int>(argv.size()), argv.data()), 1);
  }
}

}  // namespace
}  // namespace winlayer::powershell
