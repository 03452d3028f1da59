/*
 * Tests the updater, from small helpers to a full install against a loopback HTTPS server. The
 * small tests cover reading the version from a built-in description, recognising the installed
 * program, the swap script text, file digests, finding the app folder inside a release, the swap
 * command line and the messages from run_powershell. UpdaterInstall builds an install folder with
 * a program and old.txt, puts a release zip on the server and trusts the server's certificate
 * through SSL_CERT_FILE. A successful install leaves the swap script staged, and the swap only
 * replaces the install folder after the given process has ended. Every failure must leave the
 * install folder as it was.
 */
#include "app/src/updater.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "app/tests/https_server.h"
#include "app/tests/program_run.h"
#include "app/tests/support.h"
#include "winlayer/src/process.h"
#include "winlayer/tests/zip_writer.h"

namespace app::updater {
namespace {

using app::testing::read_file;
using app::testing::ScopedEnv;
using app::testing::TempDir;
using app::testing::write_file;
using winlayer::testing::write_zip;
using winlayer::testing::ZipEntry;
using namespace std::chrono_literals;

// version_of gives the version only for a JSON object with a string "version", with trailing
// whitespace allowed. A number, a missing key, an array, trailing text or empty input all give "".
// The size check pins the built-in description exactly.
TEST(Updater, VersionComesFromTheBuiltInDescription) {
  EXPECT_EQ(app_version(), "1.0.0");
  EXPECT_EQ(kAppDescription.size(), 133u);
  struct Case {
    const char* description;
    const char* version;
  } cases[] = {
      {R"({"version":"2.1"}  )", "2.1"},
      {R"({"version":2})", ""},
      {R"({"name":"x"})", ""},
      {R"(["version"])", ""},
      {R"({"version":"2"} trailing)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(version_of(c.description), c.version) << c.description;
}

// True only for an absolute path whose file name is exactly lowercase mirvex. "/mirvex" counts
// because its folder is the root. A different case, an extension or a relative path does not.
TEST(Updater, InstalledOnlyAsTheProgramFileInAFolder) {
  EXPECT_TRUE(is_installed_executable("/opt/Mirvex/mirvex"));
  EXPECT_TRUE(is_installed_executable("/mirvex"));
  EXPECT_FALSE(is_installed_executable("/opt/Mirvex/Mirvex"));
  EXPECT_FALSE(is_installed_executable("/opt/Mirvex/mirvex.exe"));
  EXPECT_FALSE(is_installed_executable("mirvex"));
  // The test program is not the app.
  EXPECT_FALSE(is_installed_app());
}

// Pins the script byte for byte in effect: its length, 29 line feeds, a final line feed and
// printable ASCII only. The param line must name WaitPid, New, Target and Exe, the same parameters
// swap_command passes.
TEST(Updater, SwapScriptText) {
  EXPECT_EQ(kSwapScript.size(), 1295u);
  EXPECT_EQ(std::count(kSwapScript.begin(), kSwapScript.end(), '\n'), 29);
  EXPECT_TRUE(kSwapScript.ends_with('\n'));
  EXPECT_TRUE(std::all_of(kSwapScript.begin(), kSwapScript.end(),
                          [](char c) { return c == '\n' || (c >= ' ' && c <= '~'); }));
  for (const char* piece :
       {"# Puts a new version of the app in place once the running one quits.\n",
        "\nparam([int]$WaitPid, [string]$New, [string]$Target, [string]$Exe)\n",
        "\n$ErrorActionPreference = 'Stop'\n",
        "# A virus scanner can hold a file for a moment after the app quits.\n",
        "Start-Sleep -Milliseconds 200", "Start-Sleep -Milliseconds 500", "-ge 21",
        "\"No new app at $New\"", "\"$Target.old\"", "-ErrorAction SilentlyContinue"})
    EXPECT_NE(kSwapScript.find(piece), std::string_view::npos) << piece;
}

TEST(Updater, Sha256OfFiles) {
  TempDir dir;
  write_file(dir.path / "abc", "abc");
  // The expected values are the standard SHA-256 digests of "abc" and of a million "a" bytes.
  EXPECT_EQ(*sha256_file(dir.path / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write_file(dir.path / "million", std::string(1'000'000, 'a'));  // spans many blocks
  EXPECT_EQ(*sha256_file(dir.path / "million"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  auto missing = sha256_file(dir.path / "nope");
  ASSERT_FALSE(missing.ok());
  // A read failure becomes "Could not read <path>: " followed by the system message.
  EXPECT_EQ(missing.error(),
            "Could not read " + (dir.path / "nope").string() + ": No such file or directory (os error 2)");
}

// Lengths must match exactly, so a 63-character prefix, a trailing space or "" against " " all
// fail. Beyond that, only ASCII letter case is ignored.
TEST(Updater, DigestComparisonFoldsAsciiCaseOnly) {
  const std::string d = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = d;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  EXPECT_TRUE(digest_matches(d, d));
  EXPECT_TRUE(digest_matches(d, upper));
  EXPECT_FALSE(digest_matches(d, d.substr(0, 63)));
  EXPECT_FALSE(digest_matches(d, d + " "));
  EXPECT_FALSE(digest_matches(d, "z" + d.substr(1)));
  EXPECT_FALSE(digest_matches("", " "));
}

// The program file counts only directly in the given folder or in one of its immediate subfolders,
// and only as a file, not a folder. Once one/mirvex exists, the top folder wins over Mirvex-1.1,
// as the last two checks show.
TEST(Updater, AppFolderAtTheTopOrOneLevelDown) {
  TempDir dir;
  EXPECT_EQ(find_app_folder(dir.path / "missing"), std::nullopt);
  write_file(dir.path / "deep" / "a" / "b" / "mirvex", "");
  EXPECT_EQ(find_app_folder(dir.path / "deep"), std::nullopt);
  fs::create_directories(dir.path / "named" / "mirvex");  // a folder, not the program
  EXPECT_EQ(find_app_folder(dir.path / "named"), std::nullopt);
  write_file(dir.path / "one" / "Mirvex-1.1" / "mirvex", "");
  write_file(dir.path / "one" / "readme.txt", "");
  EXPECT_EQ(find_app_folder(dir.path / "one"), dir.path / "one" / "Mirvex-1.1");
  write_file(dir.path / "one" / "mirvex", "");
  EXPECT_EQ(find_app_folder(dir.path / "one"), dir.path / "one");
}

// The pid becomes the decimal string "4242". Paths containing spaces go through as single
// arguments without added quotes.
TEST(Updater, SwapCommandLine) {
  auto c = swap_command("/usr/bin/powershell", "/opt/My Apps/Mirvex.update/update-swap.ps1", 4242,
                        "/opt/My Apps/Mirvex.update/Mirvex-1.1", "/opt/My Apps/Mirvex", "mirvex");
  EXPECT_EQ(c.program, "/usr/bin/powershell");
  EXPECT_EQ(c.arguments,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-File", "/opt/My Apps/Mirvex.update/update-swap.ps1",
                                      "-WaitPid", "4242", "-New",
                                      "/opt/My Apps/Mirvex.update/Mirvex-1.1", "-Target",
                                      "/opt/My Apps/Mirvex", "-Exe", "mirvex"}));
}

// The fake shell script fails with 9 unless the first three arguments are the -Command form, then
// picks its behaviour from the command text in $4.
TEST(Updater, PowerShellMessages) {
  TempDir dir;
  const fs::path fake = dir.path / "powershell";
  // Answers with what it was given, so that the command form and the variables show.
  write_file(fake,
             "#!/bin/sh\n"
             "[ \"$1 $2 $3\" = '-NoProfile -NonInteractive -Command' ] || { echo bad arguments >&2; exit 9; }\n"
             "case \"$4\" in\n"
             "  ok) echo noise >&2; exit 0 ;;\n"
             "  env) printf '\\n  \\r\\n\\t%s %s\\r\\nsecond\\n' \"$QEV_UPDATE_URL\" \"$QEV_UPDATE_TO\" >&2; exit 1 ;;\n"
             "  silent) printf ' \\n\\n' >&2; exit 1 ;;\n"
             "esac\n"
             "exit 3\n");
  fs::permissions(fake, fs::perms::owner_all);
  EXPECT_TRUE(run_powershell(fake, "ok", {}).ok());
  // The environment pairs reach the child. The error is the first non-blank line of standard error
  // with its surrounding whitespace and carriage returns trimmed, so "second" is left out.
  auto env = run_powershell(fake, "env", {{"QEV_UPDATE_URL", "https://x/u.zip"}, {"QEV_UPDATE_TO", "/t/u.zip"}});
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error(), "https://x/u.zip /t/u.zip");
  // A failure whose standard error is only blank gives the fixed message.
  EXPECT_EQ(run_powershell(fake, "silent", {}).error(), "PowerShell failed.");
  EXPECT_EQ(run_powershell(dir.path / "none", "ok", {}).error(),
            "PowerShell did not start: No such file or directory (os error 2)");
  // No PowerShell path gives the same message as a path that does not exist.
  EXPECT_EQ(run_powershell(std::nullopt, "ok", {}).error(),
            "PowerShell did not start: No such file or directory (os error 2)");
}

// An installed copy of the app beside its parent's other entries, a release on a loopback
// HTTPS server, and the program in place of PowerShell.
class UpdaterInstall : public ::testing::Test {
 protected:
  UpdaterInstall() {
    write_file(install_ / "mirvex", "#!/bin/sh\n");
    write_file(install_ / "old.txt", "old");
    // The release's program writes its working folder to started.tmp and then renames it, so
    // started only appears once it is complete. That lets the tests see where and whether the new
    // program was launched.
    release({{ZipEntry::Folder, "Mirvex-1.1/", "", 0755},
             {ZipEntry::File, "Mirvex-1.1/mirvex", "#!/bin/sh\necho \"$PWD\" > started.tmp && mv started.tmp started\n", 0755},
             {ZipEntry::File, "Mirvex-1.1/new.txt", "new"}});
  }
  // Puts a release on the server as /release.zip and returns its digest.
  std::string release(const std::vector<ZipEntry>& entries, const std::string& path = "/release.zip") {
    // built.zip is rewritten on each call, and digest_ always follows the latest release.
    const fs::path zip = dir_.path / "built.zip";
    EXPECT_TRUE(write_zip(zip, entries));
    server_.serve(path, read_file(zip));
    digest_ = *sha256_file(zip);
    return digest_;
  }
  winlayer::Result<void, std::string> install(const std::string& url, const std::string& sha,
                                              pid_t pid = 0) {
    // The program path, the pid the swap waits for and the PowerShell path go in together as the
    // first argument.
    return install_update_in({install_ / "mirvex", pid, fs::path(QEV_POWERSHELL_STAND_IN)}, url, sha);
  }
  bool install_untouched() {
    return read_file(install_ / "old.txt") == "old" && !fs::exists(install_ / "new.txt");
  }

  // dir_ is declared before the path members, so it is constructed before they are computed from
  // it. server_ writes its CA to ca.pem, and trust_ points SSL_CERT_FILE there for the fixture's
  // lifetime.
  TempDir dir_;
  fs::path install_ = dir_.path / "Apps" / "Mirvex";
  fs::path stage_ = dir_.path / "Apps" / "Mirvex.update";
  fs::path zip_ = dir_.path / "Apps" / "Mirvex.update.zip";
  app::testing::LoopbackHttps server_{dir_.path / "ca.pem"};
  ScopedEnv trust_{"SSL_CERT_FILE", (dir_.path / "ca.pem").string()};
  std::string digest_;
};

TEST_F(UpdaterInstall, InstallsAndSwapsOnceTheAppHasQuit) {
  // A sleeping child process plays the running app whose pid the swap waits for.
  winlayer::ProcessSpec app;
  app.program = "/bin/sleep";
  app.args = {"30"};
  app.stdout_mode = app.stderr_mode = winlayer::Stdio::Null;
  auto running = winlayer::spawn_process(app);
  ASSERT_TRUE(running.ok());

  std::string upper = digest_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  // An upper-case digest is accepted because the comparison ignores ASCII case.
  auto r = install(server_.url("/release.zip"), upper, running->pid());
  ASSERT_TRUE(r.ok()) << r.error();
  // After a successful install the downloaded zip is gone and the staging folder holds the exact
  // swap script.
  EXPECT_FALSE(fs::exists(zip_));
  EXPECT_EQ(read_file(stage_ / "update-swap.ps1"), kSwapScript);
  // Gives an early swap time to show up while the app still runs.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(install_untouched()) << "nothing moves while the app runs";

  // Killing and reaping the child ends the pid the swap is waiting on.
  ASSERT_TRUE(running->kill().ok());
  (void)running->wait();
  // Polls for up to five seconds for the new program to report that it started.
  for (int i = 0; i < 500 && !fs::exists(install_ / "started"); ++i) std::this_thread::sleep_for(10ms);
  // The new program ran with the install folder as its working folder.
  EXPECT_EQ(read_file(install_ / "started"), install_.string() + "\n");
  EXPECT_EQ(read_file(install_ / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(install_ / "old.txt"));
  EXPECT_FALSE(fs::exists(dir_.path / "Apps" / "Mirvex.old"));
  EXPECT_FALSE(fs::exists(stage_ / "Mirvex-1.1"));
}

TEST_F(UpdaterInstall, FailuresLeaveTheInstallFolderAlone) {
  const std::string url = server_.url("/release.zip");
  // The mismatch message quotes the digest of what was actually downloaded.
  const std::string mismatch = "The download does not match its release (" + digest_ + "). Nothing was changed.";
  struct Case {
    const char* name;
    std::string url, sha, error;
    bool zip_left;  // a failed download leaves what it fetched until the next install
  } cases[] = {
      {"other digest", url, std::string(64, '0'), mismatch, false},
      {"digest prefix", url, digest_.substr(0, 63), mismatch, false},
      {"plain http", "http://127.0.0.1:1/release.zip", digest_,
       "Could not download the update. Its address must begin with https://.", false},
      {"missing release", server_.url("/nothing.zip"), digest_,
       "Could not download the update. The download failed: The requested URL returned error: 404",
       true},
  };
  for (const auto& c : cases) {
    // earlier is rewritten on every pass and must survive, so none of these failures clears the
    // staging folder.
    write_file(stage_ / "earlier", "kept");
    auto r = install(c.url, c.sha);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(install_untouched()) << c.name;
    EXPECT_EQ(read_file(stage_ / "earlier"), "kept") << c.name;
    // Only the 404 case fetched something, so only it leaves the zip behind.
    EXPECT_EQ(fs::exists(zip_), c.zip_left) << c.name;
  }
}

TEST_F(UpdaterInstall, UntrustedCertificateIsRefused) {
  // Unsetting the variable leaves only the system trust store, which does not know the loopback
  // CA.
  ScopedEnv system_only("SSL_CERT_FILE", std::nullopt);
  auto r = install(server_.url("/release.zip"), digest_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Could not download the update. The download failed: ")) << r.error();
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  EXPECT_TRUE(install_untouched());
}

// Each case serves a new zip with a matching digest, so the failure comes from unpacking or from
// looking for the program, never from the digest check.
TEST_F(UpdaterInstall, BadReleases) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {"escaping entry",
       {{ZipEntry::File, "Mirvex-1.1/mirvex", "x", 0755}, {ZipEntry::File, "../evil", "x"}},
       "Could not unpack the update. The archive entry ../evil leaves its folder."},
      {"escaping link",
       {{ZipEntry::File, "Mirvex-1.1/mirvex", "x", 0755}, {ZipEntry::Symlink, "Mirvex-1.1/l", "../../../x"}},
       "Could not unpack the update. The archive entry Mirvex-1.1/l links out of its folder."},
      {"program too deep", {{ZipEntry::File, "a/b/mirvex", "x", 0755}}, "The update has no mirvex."},
  };
  for (const auto& c : cases) {
    const std::string sha = release(c.entries);
    auto r = install(server_.url("/release.zip"), sha);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(install_untouched()) << c.name;
    // Nothing may be written outside the staging area, whether beside the test folder or beside
    // the install folder.
    EXPECT_FALSE(fs::exists(dir_.path / "evil"));
    EXPECT_FALSE(fs::exists(dir_.path / "Apps" / "evil"));
    EXPECT_FALSE(fs::exists(zip_)) << c.name;
  }
}

// The cases are: a program named Mirvex is not the installed one; /mirvex has the root as its
// folder, which has no name; a missing PowerShell makes the download step fail.
TEST_F(UpdaterInstall, WhereTheProgramRuns) {
  struct Case {
    fs::path exe;
    std::optional<fs::path> powershell;
    std::string error;
  } cases[] = {
      {install_ / "Mirvex", QEV_POWERSHELL_STAND_IN, "Updates work only in the installed app."},
      {"/mirvex", QEV_POWERSHELL_STAND_IN, "The install folder has no name."},
      {install_ / "mirvex", std::nullopt,
       "Could not download the update. PowerShell did not start: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = install_update_in({c.exe, 0, c.powershell}, server_.url("/release.zip"), digest_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Without an explicit program path, the test program itself is checked, and it is not installed.
  auto real = install_update(server_.url("/release.zip"), digest_);
  ASSERT_FALSE(real.ok());
  EXPECT_EQ(real.error(), "Updates work only in the installed app.");
}

TEST_F(UpdaterInstall, OneInstallAtATime) {
  // This release has the program at its top, and it also sets digest_. The next line serves the
  // same bytes again with a 700 ms delay.
  release({{ZipEntry::File, "mirvex", "x", 0755}}, "/slow.zip");
  server_.serve("/slow.zip", read_file(dir_.path / "built.zip"), 700ms);
  // Starts as an error, so first.ok() holds only if the thread assigned a success.
  winlayer::Result<void, std::string> first = winlayer::err(std::string());
  // Its swap waits for this test program to end, and then finds nothing to move.
  std::thread t([&] { first = install(server_.url("/slow.zip"), digest_, ::getpid()); });
  std::this_thread::sleep_for(200ms);
  // This run starts during the first one's delayed download. Its digest does not match this
  // release either, so the busy message shows that the busy check comes before any download.
  auto second = install(server_.url("/release.zip"), digest_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "An update is being installed already.");
  t.join();
  EXPECT_TRUE(first.ok()) << first.error();
}

// The program itself, installed: its bundle asks for a release that does not match its
// digest, then for one that does, which is swapped in once the program has quit.
TEST_F(UpdaterInstall, FromTheBundleOfTheInstalledProgram) {
  // Puts the real program at the installed path, so it counts as installed and reports true.
  fs::copy_file(QEV_MIRVEX, install_ / "mirvex", fs::copy_options::overwrite_existing);
  const fs::path bin = dir_.path / "bin", app_dir = dir_.path / "app";
  fs::create_directories(bin);
  // PATH lists bin first, so the program finds "powershell" there as a link to the program named
  // by QEV_POWERSHELL_STAND_IN.
  fs::create_symlink(QEV_POWERSHELL_STAND_IN, bin / "powershell");
  fs::create_directories(app_dir);
  const std::string url = server_.url("/release.zip");
  // The bundle logs the version and installed flag, then tries an all-"a" digest that must fail,
  // then the real digest, then logs done.
  write_file(app_dir / "bundle.js",
             "import { nativeModule } from 'qev';\n"
             "const { Updater } = nativeModule('qev-video-library/native');\n"
             "const say = (s) => console.log('updater: ' + s);\n"
             "say(JSON.stringify([Updater.version(), Updater.installed()]));\n"
             "const install = (sha) => Updater.install('" + url + "', sha).then(\n"
             "  (v) => say('installed ' + String(v)), (e) => say(e.name + ': ' + e.message));\n"
             "install('" + std::string(64, 'a') + "').then(() => install('" + digest_ + "')).then(() => say('done'));\n");
  // The app folder must go through the QEVC_PATH tool successfully before the program runs.
  ASSERT_EQ(std::system((std::string(QEVC_PATH) + " " + app_dir.string()).c_str()), 0);

  app::testing::ProgramRunOptions options;
  options.app_dir = app_dir;
  const char* path = ::getenv("PATH");
  options.env = {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
  // The run ends once the bundle logs that it is done.
  options.close_after = "updater: done";
  auto run = app::testing::run_program(install_ / "mirvex", options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string lines[] = {
      R"(INFO js: updater: ["1.0.0",true])",
      "INFO js: updater: Error: The download does not match its release (" + digest_ + "). Nothing was changed.",
      "INFO js: updater: installed undefined",
  };
  // Each search starts where the previous line was found, so the three lines must appear in this
  // order.
  std::size_t at = 0;
  for (const auto& line : lines) {
    auto found = run.err.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << run.err;
    at = found;
  }
  // The swap runs only after the program has quit, so this polls for up to five seconds.
  for (int i = 0; i < 500 && !fs::exists(install_ / "started"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(install_ / "started"), install_.string() + "\n");
  EXPECT_EQ(read_file(install_ / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(install_ / "old.txt"));
}

}  // namespace
}  // namespace app::updater
