/*
 * Tests how font and chunk requests taken from a script are served. load_requested_fonts drains
 * the script's font names, refuses paths outside the bundle, loads the rest through the asset host
 * and passes the bytes to a callback, reporting each failure through the script.
 * handle_chunk_requests asks the UI host for each requested chunk and calls the refuse callback
 * for each one it does not load.
 */
#include <gtest/gtest.h>

#include <map>

#include "qev-engine/src/fonts.h"

namespace qev_engine {
namespace {

struct Script {
  std::vector<std::string> fonts, chunks;
  std::vector<std::string> reports;
  // Taking a list empties it, so a later call sees only requests queued since.
  std::vector<std::string> take_font_requests() { return std::exchange(fonts, {}); }
  std::vector<std::string> take_chunk_requests() { return std::exchange(chunks, {}); }
  template <class Ui>
  void report_error(Ui&, EngineErrorKind kind, const std::string& title, const std::string& text) {
    // The error kind is recorded as its integer value so reports compare as plain strings.
    reports.push_back(std::to_string(static_cast<int>(kind)) + " " + title + " | " + text);
  }
};

struct Ui {
  bool loads = false;
  std::vector<std::string> asked;
  bool load_chunk(std::string_view name) {
    asked.emplace_back(name);
    return loads;
  }
};

struct Files : AssetHost {
  std::map<std::string, std::string> files;
  // Records every URL asked for, so the test can show which names reached the host.
  mutable std::vector<std::string> loaded;
  winlayer::Result<Bytes, std::string> load(const std::string& url) const override {
    loaded.push_back(url);
    auto it = files.find(url);
    if (it == files.end()) return winlayer::err(std::string("not in the bundle"));
    return Bytes(it->second.begin(), it->second.end());
  }
};

TEST(Fonts, EachNameLoadedOrReportedOnce) {
  Files files;
  files.files = {{"fonts/good.ttf", "GOOD"}, {"fonts/bad.ttf", "junk"}, {"asset:/fonts/x.ttf", "GOOD"}};
  Script script;
  script.fonts = {"fonts/missing.ttf", "fonts/good.ttf", "fonts/bad.ttf", "../../etc/passwd", "/abs.ttf",
                  "asset:/fonts/x.ttf"};
  Ui ui;
  std::vector<std::string> added;
  // The add callback returns an empty string on success and an error text otherwise; that text
  // ends up in the report.
  load_requested_fonts(&script, &files, ui, [&](const Bytes& b) -> std::string {
    std::string s(b.begin(), b.end());
    if (s != "GOOD") return "not a font";
    added.push_back(s);
    return "";
  });
  // Two names succeed, fonts/good.ttf and the asset:/ name; the other four are each reported once.
  EXPECT_EQ(added.size(), 2u);
  EXPECT_TRUE(script.fonts.empty());
  EXPECT_EQ(script.reports,
            (std::vector<std::string>{
                "4 font failed | fonts/missing.ttf: not in the bundle",
                "4 font failed | fonts/bad.ttf: not a font",
                "4 font failed | ../../etc/passwd: bundled files are named by a path inside the app's files",
                "4 font failed | /abs.ttf: bundled files are named by a path inside the app's files",
            }));
  // Refused names never reach the host.
  EXPECT_EQ(files.loaded, (std::vector<std::string>{"fonts/missing.ttf", "fonts/good.ttf", "fonts/bad.ttf",
                                                    "asset:/fonts/x.ttf"}));
}

TEST(Fonts, NoAssetHostAndNoScript) {
  Script script;
  script.fonts = {"a.ttf"};
  Ui ui;
  auto add = [](const Bytes&) { return std::string(); };
  // With no asset host each name is reported instead of loaded.
  load_requested_fonts(&script, nullptr, ui, add);
  EXPECT_EQ(script.reports, std::vector<std::string>{"4 font failed | a.ttf: this host cannot load assets"});
  load_requested_fonts(static_cast<Script*>(nullptr), nullptr, ui, add);  // nothing taken, nothing reported
}

TEST(Chunks, RefusedWhenTheUiHostDoesNotLoadThem) {
  Script script;
  script.chunks = {"a", "b"};
  Ui ui;
  std::vector<std::pair<std::string, std::string>> refused;
  auto refuse = [&](std::string n, std::string t) { refused.emplace_back(std::move(n), std::move(t)); };
  handle_chunk_requests(&script, ui, refuse);
  EXPECT_EQ(ui.asked, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(refused.size(), 2u);
  // kNoChunks is the refusal text given for a chunk the UI host would not load.
  EXPECT_EQ(refused[0], (std::pair<std::string, std::string>{"a", kNoChunks}));

  refused.clear();
  ui.loads = true;
  script.chunks = {"c"};
  handle_chunk_requests(&script, ui, refuse);
  EXPECT_TRUE(refused.empty());
  // Once the UI host loads chunks nothing is refused, and the request list is still drained.
  EXPECT_TRUE(script.chunks.empty());
}

}  // namespace
}  // namespace qev_engine
