/*
 * Tests the native module that the script bundle sees: its class and method tables, argument
 * checks that throw TypeError, how failing jobs reject, the Updater, and the Archive class over an
 * archive written to disk. call() reaches a method through the JSON host path and settles
 * asynchronous ones to their value. module_host with run_js and await_js runs the same methods
 * from script. Launches swaps the shell launcher for one scope and records each launch. The last
 * test expects that no archive is open when it starts.
 */
#include "app/src/module.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/src/open_archive.h"
#include "app/tests/script_support.h"
#include "app/tests/support.h"
#include "winlayer/src/shell.h"

namespace app {
namespace {

using nlohmann::ordered_json;
using testing::TempDir;
using testing::write_file;

// Calls a method of the module on the JSON host; an asynchronous one is driven to its
// end. A failure reads "TypeError: …" or "Error: …".
ordered_json call(const std::string& cls, const std::string& method, std::vector<ordered_json> args = {}) {
  // Built once on first use; later calls reuse it.
  static const auto set = build_app_module();
  auto module = set.module_named(cls);
  // Failures are returned as JSON strings rather than thrown, so a test compares them with
  // EXPECT_EQ like any result.
  if (!module) return "no class " + cls;
  for (const auto& f : module->functions) {
    if (f.name != method) continue;
    auto r = el::call_host_method_json(*f.host_method, std::move(args));
    // Kind 0 is the argument-check failure the host raises as a TypeError; any other kind reads as
    // a plain Error.
    if (!r) return std::string(r.error().kind == 0 ? "TypeError: " : "Error: ") + r.error().message;
    // A method that finishes at once gives JSON directly. Otherwise the value holds a PendingCall,
    // which is run to its end here.
    if (auto* j = std::get_if<ordered_json>(&r.value().value)) return *j;
    auto settled = el::run_pending_call_json(std::move(std::get<el::PendingCall>(r.value().value)));
    if (!settled) return "Error: " + settled.error().message;
    return settled.value();
  }
  return "no method " + method;
}

// ordered_json keeps insertion order, so the keys come back in the order the module wrote them.
// This lets a test check field order.
std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(AppModuleTest, ClassesAndMethodTablesAsTheBundleSeesThem) {
  auto host = testing::module_host();
  ASSERT_TRUE(host);
  // Object.keys lists the methods in table order, so adding or reordering a method changes this
  // string.
  EXPECT_EQ(testing::run_js(*host, "Object.keys(Archive)"),
            R"(["defaultRoot","open","refresh","nav","videos","details","folderPath","showFolder","openWeb",)"
            R"("videoPath","showVideo","subtitles","prepareSearch","searchProgress","search"])");
  EXPECT_EQ(testing::run_js(*host, "[SignIn, Download, Speech, Updater].map(c => Object.keys(c).join(','))"),
            R"(["start,code,cancel","lookup,save,saveSubtitle,progress,cancel","make,progress,cancel",)"
            R"("version,installed,install"])");
  // A function's length is its count of declared parameters: details takes key and index, make
  // takes five, nav takes none.
  EXPECT_EQ(testing::run_js(*host, "[Archive.details.length, Speech.make.length, Archive.nav.length]"), "[2,5,0]");
  // An asynchronous method gives a Promise; with no archive open a refresh finds nothing.
  EXPECT_EQ(testing::run_js(*host, "Archive.refresh() instanceof Promise"), "true");
  EXPECT_EQ(testing::await_js(*host, "Archive.refresh()"), "null");
  auto set = build_app_module();
  EXPECT_EQ(set.specifier(), std::optional<std::string>("qev-video-library/native"));
  EXPECT_EQ(set.module_named("Archive")->type_name, "qev_app_qev_video_library::Archive");
  // Every method except cancel declares a result type. cancel returns nothing, which script sees
  // as null.
  for (const auto& name : {"Archive", "SignIn", "Download", "Speech", "Updater"})
    for (const auto& f : set.module_named(name)->functions)
      EXPECT_EQ(f.host_method->result_type.has_value(), f.name != "cancel") << name << "." << f.name;
}

TEST(AppModuleTest, RefusedArgumentsThrowTypeErrorsBeforeAnythingRuns) {
  auto host = testing::module_host();
  ASSERT_TRUE(host);
  struct Case {
    const char* call;
    const char* thrown;
  };
  const Case cases[] = {
      {"Archive.videos()", "Archive.videos: `key`: expected a string, got undefined"},
      {"Archive.details('k', 1.5)", "Archive.details: `index`: expected an integer that fits u32, got number 1.5"},
      {"Archive.details('k', -1)", "Archive.details: `index`: expected an integer that fits u32, got number -1"},
      {"Archive.details('k', 2 ** 32)",
       "Archive.details: `index`: expected an integer that fits u32, got number 4294967296"},
      {"Archive.details('k', '3')", "Archive.details: `index`: expected a number, got string \"3\""},
      {"Archive.open('/x', 1)", "Archive.open: `rescan`: expected a boolean, got number 1"},
      {"Archive.search('a', 1)", "Archive.search: `terms`: expected an array, got string \"a\""},
      {"Archive.search(['a', 'b', 3], 1)", "Archive.search: `terms`: [2]: expected a string, got number 3"},
      {"Archive.search([], 'x')", "Archive.search: `limit`: expected a number, got string \"x\""},
      {"Speech.make('k', 0, 'w', 'm', 5)", "Speech.make: `ffmpeg`: expected a string, got number 5"},
      {"Speech.make('k', '0')", "Speech.make: `index`: expected a number, got string \"0\""},
      {"SignIn.code(-1)", "SignIn.code: `timeoutMs`: expected an integer that fits u32, got number -1"},
      {"Download.save(1, 2, 3)", "Download.save: `key`: expected a string, got number 1"},
  };
  // Each message names the class and method, then the parameter in backquotes, then what was
  // expected and what came. An array item adds its index in brackets. The call is refused before
  // the method body runs.
  for (const auto& c : cases)
    EXPECT_EQ(testing::run_js(*host, c.call), std::string("TypeError: ") + c.thrown) << c.call;
  // Accepted edges of u32, and surplus arguments ignored.
  EXPECT_EQ(call("Archive", "videoPath", {"k", 4294967295.0, "surplus"}), nullptr);
  EXPECT_EQ(call("Archive", "videoPath", {"k", 0}), nullptr);
  EXPECT_EQ(testing::run_js(*host, "[Download.cancel(), Speech.cancel()]"), "[null,null]");
  // Idle progress has an empty stage and zero counts.
  EXPECT_EQ(call("Speech", "progress").dump(), R"({"stage":"","percent":0})");
  EXPECT_EQ(call("Download", "progress").dump(), R"({"stage":"","part":0,"done":0,"total":0})");
  EXPECT_EQ(call("Archive", "openWeb", {"HTTPS://x"}), "Error: Not a web address: HTTPS://x");
}

TEST(AppModuleTest, AJobThatFailsRejectsWithTheMethodsPhrase) {
  // The arguments are, in order: class and method names, parameter names, the phrase put before a
  // thrown failure, a starter that can refuse or return a Job, and the encoder for the result.
  auto method = async_method<int, std::string>(
      "Tool", "run", {"what"}, "The run stopped: ",
      [](std::string what) -> winlayer::Result<Job<int>, std::string> {
        // A refusal from the starter rejects the promise too, as run("refuse") shows; it is not
        // thrown at the call.
        if (what == "refuse") return winlayer::err(std::string("Refused before the job."));
        return Job<int>([what]() -> winlayer::Result<int, std::string> {
          if (what == "throw") throw std::runtime_error("boom");
          if (what == "message") return winlayer::err(std::string("Its own words."));
          return 7;
        });
      },
      Encoder<int>([](int n, ScriptValueHost& host) { return host.make_number(n); }));
  auto records = el::collect_method_records({method});
  auto run = [&](const char* what) -> std::string {
    auto r = el::call_host_method_json(*records[0], {what});
    if (!r) return "threw " + r.error().message;
    auto out = el::run_pending_call_json(std::move(std::get<el::PendingCall>(r.value().value)));
    return out ? out.value().dump() : "rejected " + out.error().message;
  };
  EXPECT_EQ(run("ok"), "7");
  EXPECT_EQ(run("message"), "rejected Its own words.");
  EXPECT_EQ(run("refuse"), "rejected Refused before the job.");
  // Only a thrown exception gets the method's phrase and "the job failed: " in front. An error the
  // job returns is passed on unchanged.
  EXPECT_EQ(run("throw"), "rejected The run stopped: the job failed: boom");
  auto bad = el::call_host_method_json(*records[0], {1});
  // A bad argument is refused at the call itself, with kind 0, and no job is made.
  EXPECT_EQ(bad.error(), (el::HostError{0, "Tool.run: `what`: expected a string, got number 1"}));
}

TEST(AppModuleTest, UpdaterMethodsFromABundle) {
  auto host = testing::module_host();
  ASSERT_TRUE(host);
  EXPECT_EQ(testing::run_js(*host, "[Updater.version(), Updater.installed()]"), R"(["1.0.0",false])");
  struct Case {
    const char* call;
    const char* shown;  // what it threw, or its result
  } cases[] = {
      {"Updater.install()", "TypeError: Updater.install: `url`: expected a string, got undefined"},
      {"Updater.install(null, 'ab')", "TypeError: Updater.install: `url`: expected a string, got null"},
      {"Updater.install('https://x/u.zip', 5)", "TypeError: Updater.install: `sha256`: expected a string, got number 5"},
      {"Updater.version(1, 2)", "\"1.0.0\""},
  };
  // Surplus arguments to version are ignored, as with other methods.
  for (const auto& c : cases) EXPECT_EQ(testing::run_js(*host, c.call), c.shown) << c.call;
  // This test program is no installed copy: the job says so, and the Promise rejects.
  EXPECT_EQ(testing::await_js(*host, "Updater.install('https://127.0.0.1:1/u.zip', 'ab')"),
            "Error: Updates work only in the installed app.");
}

// Swaps in a launcher that records the arguments and reports success, so showFolder, showVideo and
// openWeb start nothing. The destructor puts the previous launcher back, so an instance belongs in
// a scope.
struct Launches {
  std::vector<std::vector<std::string>> argv;
  winlayer::ShellLauncher previous;
  Launches() {
    previous = winlayer::set_shell_launcher([this](const winlayer::ProcessSpec& launch) -> winlayer::Result<void, int> {
      argv.push_back(launch.args);
      return {};
    });
  }
  ~Launches() { winlayer::set_shell_launcher(previous); }
};

// The whole road of the Archive class over one archive on disk, in order: nothing open,
// opened from a scan then from the cache, browsed, searched, refreshed.
TEST(AppModuleTest, ArchiveFromOpenToSearch) {
  TempDir tmp;
  ::setenv("LOCALAPPDATA", (tmp.path / "appdata").c_str(), 1);
  const auto root = tmp.path / "Videos";
  // Nav keys join category and channel with the 0x1f unit separator. A playlist, when given, is a
  // third piece joined the same way.
  const std::string key = std::string("Talks") + '\x1f' + "Lab";

  ASSERT_FALSE(current_library()) << "no other test opens an archive";
  EXPECT_EQ(call("Archive", "nav"), ordered_json::array());
  EXPECT_EQ(call("Archive", "videos", {key}), ordered_json::array());
  EXPECT_EQ(call("Archive", "details", {key, 0}), "Error: No archive is open.");
  EXPECT_EQ(call("Archive", "subtitles", {key, 0}), "Error: No archive is open.");
  EXPECT_EQ(call("Archive", "showFolder", {key, ""}), "Error: No archive is open.");
  // With nothing open, folderPath gives null rather than an error, and so does refresh below.
  EXPECT_EQ(call("Archive", "folderPath", {key, ""}), nullptr);
  EXPECT_EQ(call("Archive", "prepareSearch"), "Error: Open an archive first.");
  EXPECT_EQ(call("Archive", "search", {ordered_json::array({"x"}), 5}), "Error: Open an archive first.");
  EXPECT_EQ(call("Archive", "refresh"), nullptr);

  // Quotes and spaces are trimmed first, which leaves an empty path.
  EXPECT_EQ(call("Archive", "open", {" \"\" ", false}), "Error: Type the archive folder, like /srv/videos");
  // A relative path is refused before the disk is looked at. A full path that does not exist is
  // then reported as not found.
  EXPECT_EQ(call("Archive", "open", {"Videos", false}),
            "Error: Type a full path, like /srv/videos (got: Videos)");
  EXPECT_EQ(call("Archive", "open", {root.string(), false}),
            "Error: Archive folder not found: " + root.string() + ". Is the NAS online?");
  // The same calls from a bundle: the job's failure rejects the Promise with an Error.
  auto bundle = testing::module_host();
  ASSERT_TRUE(bundle);
  // From script, the same failure rejects the Promise, and await_js shows it as an Error.
  EXPECT_EQ(testing::await_js(*bundle, "Archive.open('" + root.string() + "', false)"),
            "Error: Archive folder not found: " + root.string() + ". Is the NAS online?");

  // One channel, Lab, in category Talks. It holds a video with subtitles at channel level, one
  // video in playlist Live, and a text-only entry in Live/2023. That makes three videos, and index
  // 2 has no .mp4.
  write_file(root / "Talks/Lab/Alpha [abc123].mp4", "x");
  write_file(root / "Talks/Lab/Alpha [abc123].srt",
             "1\n00:00:01,000 --> 00:00:02,500\nhello there\n\n2\n01:00:00,000 --> 01:00:01,000\nlate hello\n");
  write_file(root / "Talks/Lab/Live/Beta.mp4", "x");
  write_file(root / "Talks/Lab/Live/2023/Gamma.txt", "Gamma text\n");

  // Opened from the bundle: the record resolves with its keys in their own order.
  auto opened_text = testing::await_js(*bundle, "Archive.open('" + root.string() + "/', false)");
  EXPECT_EQ(opened_text.rfind("{\"root\":", 0), 0u) << opened_text;
  auto opened = ordered_json::parse(opened_text, nullptr, false);
  ASSERT_TRUE(opened.is_object()) << opened_text;
  EXPECT_EQ(keys_of(opened), (std::vector<std::string>{"root", "videos", "source", "warnings"}));
  EXPECT_EQ(opened["videos"], 3);
  EXPECT_EQ(opened["source"], "scan");
  // Reopening the same folder, quoted or without the slash, reads the cache made by the first
  // scan.
  EXPECT_EQ(call("Archive", "open", {"\"" + root.string() + "/\"", false})["source"], "cache");
  EXPECT_EQ(call("Archive", "open", {root.string(), false})["source"], "cache");

  // Four entries: the category with an empty key, the channel, then its two playlists. Depth grows
  // by one per level, so 2023 under Live is at depth 3.
  auto nav = call("Archive", "nav");
  ASSERT_EQ(nav.size(), 4u) << nav.dump();
  EXPECT_EQ(keys_of(nav[0]), (std::vector<std::string>{"key", "label", "depth", "count", "newest"}));
  EXPECT_EQ(nav[0]["key"], "");
  EXPECT_EQ(nav[1]["key"], key);
  EXPECT_EQ(nav[2]["label"], "Live");
  EXPECT_EQ(nav[3]["label"], "2023");
  EXPECT_EQ(nav[3]["depth"], 3);

  auto videos = call("Archive", "videos", {key});
  ASSERT_EQ(videos.size(), 3u) << videos.dump();
  EXPECT_EQ(keys_of(videos[0]),
            (std::vector<std::string>{"index", "order", "title", "playlist", "hasVideo", "hasTxt", "hasSrt", "added"}));
  // playlist is null for the channel's own video; otherwise it is the full playlist path, slash
  // included.
  EXPECT_EQ(videos[0]["playlist"], nullptr);
  EXPECT_EQ(videos[1]["playlist"], "Live");
  EXPECT_EQ(videos[2]["playlist"], "Live/2023");

  auto details = call("Archive", "details", {key, 0});
  EXPECT_EQ(keys_of(details), (std::vector<std::string>{"title", "order", "url", "description", "chapters", "video",
                                                        "txt", "srt", "note"}));
  EXPECT_EQ(details["note"], "No .txt file for this video.");
  EXPECT_EQ(details["chapters"], ordered_json::array());
  // Index 3 is one past the three videos.
  EXPECT_EQ(call("Archive", "details", {key, 3}), "Error: This video is no longer in the list.");

  auto cues = call("Archive", "subtitles", {key, 0});
  // The .srt times become milliseconds. The label omits hours below one hour, so 1000 ms reads
  // 00:01 and 3600000 ms reads 1:00:00.
  EXPECT_EQ(cues.dump(), R"([{"startMs":1000,"endMs":2500,"time":"00:01","text":"hello there"},)"
                         R"({"startMs":3600000,"endMs":3601000,"time":"1:00:00","text":"late hello"}])");
  // Index 1 has no .srt, so its cue list is empty rather than an error.
  EXPECT_EQ(call("Archive", "subtitles", {key, 1}), ordered_json::array());

  // make checks the video before any tool is run. An existing .srt, a missing .mp4 and a bad index
  // each fail at once, and progress stays idle.
  EXPECT_EQ(call("Speech", "make", {key, 0, "", "", ""}),
            "Error: There is a subtitle already: " + (root / "Talks/Lab/Alpha [abc123].srt").string());
  EXPECT_EQ(call("Speech", "make", {key, 2, "", "", ""}), "Error: This video has no .mp4 file.");
  EXPECT_EQ(call("Speech", "make", {key, 9, "", "", ""}), "Error: This video is no longer in the list.");
  EXPECT_EQ(call("Speech", "progress").dump(), R"({"stage":"","percent":0})");

  // Search needs prepareSearch first, even with an archive open.
  EXPECT_EQ(call("Archive", "search", {ordered_json::array({"hello"}), 10}), "Error: The search is not ready yet.");
  auto prepared = call("Archive", "prepareSearch");
  EXPECT_EQ(keys_of(prepared), (std::vector<std::string>{"videos", "source", "warnings"})) << prepared.dump();
  auto progress = call("Archive", "searchProgress");
  EXPECT_EQ(keys_of(progress), (std::vector<std::string>{"done", "total"}));
  EXPECT_LE(progress["done"], progress["total"]);
  auto hits = call("Archive", "search", {ordered_json::array({"hello"}), 10});
  ASSERT_TRUE(hits.is_array()) << hits.dump();
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(keys_of(hits[0]),
            (std::vector<std::string>{"key", "index", "title", "channel", "playlist", "startMs", "time", "text"}));
  EXPECT_EQ(hits[0]["key"], key);
  EXPECT_EQ(hits[0]["index"], 0);
  EXPECT_EQ(hits[0]["channel"], "Lab");
  EXPECT_EQ(hits[0]["playlist"], nullptr);
  // A limit of 0 gives no hits, not an error.
  EXPECT_EQ(call("Archive", "search", {ordered_json::array({"hello"}), 0}), ordered_json::array());

  // A playlist key maps to the nested folder under the root. With an empty key, the second
  // argument names a category folder, and an unknown name gives null.
  EXPECT_EQ(call("Archive", "folderPath", {key + '\x1f' + "Live/2023", ""}), (root / "Talks/Lab/Live/2023").string());
  EXPECT_EQ(call("Archive", "folderPath", {"", "Talks"}), (root / "Talks").string());
  EXPECT_EQ(call("Archive", "folderPath", {"", "Nope"}), nullptr);
  // For the text-only entry, the path is its .txt file.
  EXPECT_EQ(call("Archive", "videoPath", {key, 2}), (root / "Talks/Lab/Live/2023/Gamma.txt").string());
  {
    Launches launches;
    EXPECT_EQ(call("Archive", "showFolder", {key, ""}), nullptr);
    EXPECT_EQ(call("Archive", "showVideo", {key, 0}), nullptr);
    EXPECT_EQ(call("Archive", "openWeb", {"https://example.org/a?b=c"}), nullptr);
    // The unknown playlist fails before any launch, so only three launches are recorded.
    EXPECT_EQ(call("Archive", "showFolder", {key + '\x1f' + "Nope", ""}),
              "Error: This folder is no longer in the list.");
    ASSERT_EQ(launches.argv.size(), 3u);
    // showVideo launched the folder that holds the file, the same one showFolder opened.
    EXPECT_EQ(launches.argv[0], std::vector<std::string>{(root / "Talks/Lab").string()});
    EXPECT_EQ(launches.argv[1], std::vector<std::string>{(root / "Talks/Lab").string()});
    EXPECT_EQ(launches.argv[2], std::vector<std::string>{"https://example.org/a?b=c"});
    std::filesystem::remove(root / "Talks/Lab/Live/Beta.mp4");
    // showVideo checks that the file exists; videoPath does not, and still returns the path.
    EXPECT_EQ(call("Archive", "showVideo", {key, 1}), "Error: File not found: " + (root / "Talks/Lab/Live/Beta.mp4").string());
    EXPECT_EQ(call("Archive", "videoPath", {key, 1}), (root / "Talks/Lab/Live/Beta.mp4").string());
  }

  auto refreshed = call("Archive", "refresh");
  ASSERT_TRUE(refreshed.is_object()) << refreshed.dump();
  EXPECT_EQ(refreshed["source"], "scan");
  // The refresh scans again and finds Beta.mp4 gone, leaving 2 videos. A second refresh right
  // after gives null, and search has to be prepared again.
  EXPECT_EQ(refreshed["videos"], 2);
  EXPECT_EQ(call("Archive", "refresh"), nullptr);
  EXPECT_EQ(call("Archive", "search", {ordered_json::array({"hello"}), 10}), "Error: The search is not ready yet.");
}

}  // namespace
}  // namespace app
