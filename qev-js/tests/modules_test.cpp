/*
 * Exercises module naming and loading. It covers how specifiers resolve against an importer, the
 * export lists of table modules and UI sets, importing an app's UI set through a script host,
 * refusing unregistered imports, sharing table exports per VM, and the nativeModule lookup.
 * app_set builds the one UI set that several tests load through app_options. The names helper
 * flattens an optional export list to its names, and gives an empty list when the list is absent.
 */
#include <gtest/gtest.h>

#include "qev-js/src/modules.h"
#include "qev-js/src/platform_modules.h"
#include "qev-js/src/state.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using qev_core::element::ClassRecord;
using qev_core::element::ComponentRecord;
using qev_core::element::ModuleFunction;
using qev_core::element::ModuleRecord;
using qev_core::element::UiSet;
using testing::make_host;
using testing::run;

// Builds an arity-1 function whose callback echoes {"called": name, "args": args}. With internal
// set, the function is left out of a flat module's exports, as "secret" is in
// ItemsOfAUiSetInTheirOrder.
ModuleFunction echo(const std::string& name, bool internal = false) {
  return {name, 1, internal, [name](const std::vector<nlohmann::json>& args) -> winlayer::Result<nlohmann::json, std::string> {
            return nlohmann::json{{"called", name}, {"args", args}};
          }};
}

// Player is registered both as a component and as a module. Tools has its flat flag set, so its
// members surface at top level: its "Helper" function and its "version" field, but not the
// internal "secret".
UiSet app_set() {
  UiSet set("qev-video-library/native");
  ModuleRecord archive{"Archive", false, false, {}, {{"pageSize", 20}}};
  // Fails when the first argument is missing or is not a string. Otherwise it returns [terms,
  // second argument or null], so search("cats", 2) gives ["cats",2]. The import test shows the
  // error text reaching script as a TypeError message.
  archive.functions.push_back({"search", 2, false, [](const std::vector<nlohmann::json>& a) -> winlayer::Result<nlohmann::json, std::string> {
                                 if (a.size() < 1 || !a[0].is_string())
                                   return winlayer::err(std::string("Archive.search: `terms` is not a text"));
                                 return nlohmann::json::array({a[0], a.size() > 1 ? a[1] : nullptr});
                               }});
  set.add_module(archive);
  set.add_module({"SignIn", false, false, {echo("start")}, {}});
  set.add_component({"Player", "app::player::Player"});
  set.add_module({"Player", false, false, {echo("seek")}, {}});
  set.add_module({"Tools", true, false, {echo("Helper"), echo("secret", true)}, {{"version", 3}}});
  set.add_module({"Helper", false, false, {echo("assist")}, {}});
  set.add_class({"Speech"});
  // The second flag hides this class, so "Hidden" never appears in an export list.
  set.add_class({"Hidden", true});
  return set;
}

HostOptions app_options() {
  HostOptions o;
  o.ui_sets.push_back(app_set());
  return o;
}

std::vector<std::string> names(const std::optional<std::vector<ExportItem>>& items) {
  std::vector<std::string> out;
  if (items)
    for (const auto& i : *items) out.push_back(i.name);
  return out;
}

// Specifiers starting with "." are joined to the importer's directory, and bare names and "" pass
// through unchanged. Leading "./" collapses, and each ".." removes one directory the importer has:
// "pages/home" + "../shared/util.js" gives "pages/shared/util.js". A ".." that has nothing left to
// remove is kept, as in "main.js" + "../a.js", and it does not cancel a ".." already in the base
// ("x/../y.js" gives "x/../../a.js").
TEST(ModuleResolver, ResolvesRelativeSpecifiersAgainstTheImporter) {
  struct Case {
    const char* base;
    const char* specifier;
    const char* full;
  } cases[] = {
      {"pages/home/index.js", "./card.js", "pages/home/card.js"},
      {"pages/home/index.js", "../shared/util.js", "pages/shared/util.js"},
      {"main.js", "./a.js", "a.js"},
      {"main.js", "../a.js", "../a.js"},
      {"x/../y.js", "../a.js", "x/../../a.js"},
      {"a/b/c.js", "./../../d.js", "d.js"},
      {"a/b/c.js", "..", "a/b/.."},
      {"a/b/c.js", ".hidden.js", "a/b/.hidden.js"},
      {"a/b/c.js", "qev", "qev"},
      {"a/b/c.js", "", ""},
      {"a/b/c.js", "path", "path"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_module_name(c.base, c.specifier), c.full) << c.base << " + " << c.specifier;
}

TEST(ModuleTable, ExportListsOfTheTableModules) {
  ModuleTable table;
  auto qev = export_items_for(table, "qev");
  ASSERT_TRUE(qev);
  // "qev" lists 52 items. Its re-export of "qev/image" begins at index 21, directly after
  // "ScreenTransition".
  EXPECT_EQ(qev->size(), 52u);
  auto n = names(qev);
  EXPECT_EQ(n.front(), "token");
  EXPECT_EQ(n[20], "ScreenTransition");
  EXPECT_EQ(n[21], "Image");  // first of "qev/image", the first re-export
  EXPECT_EQ(n.back(), "keymap");
  EXPECT_NE(std::find(n.begin(), n.end(), "nativeModule"), n.end());

  // "qev/device" has no export list until a UI set of that name is added further down.
  EXPECT_FALSE(export_items_for(table, "qev/device"));
  EXPECT_FALSE(export_items_for(table, "nothing"));
  EXPECT_EQ(names(export_items_for(table, "qev/mobile")),
            (std::vector<std::string>{"isAvailable", "InputAccessoryView", "BackHandler"}));
  EXPECT_EQ(names(export_items_for(table, "qev/desktop")),
            (std::vector<std::string>{"isAvailable", "titleBar", "Menu"}));
  EXPECT_EQ(export_items_for(table, "qev:rt")->size(), 16u);

  // A UI set named like a table module adds its items after the table's; names already
  // seen are dropped. "qev:hot" never consults the sets.
  UiSet runtime_qev("qev");
  runtime_qev.add_module({"Fs", false, false, {echo("read")}, {}});
  runtime_qev.add_module({"Flat", true, false, {echo("signal"), echo("extra")}, {}});
  // Only two names survive from this set, which takes the count from 52 to 54. "extra" comes at
  // index 52 and "Fs" at 53. "signal" is not added, which the comment above accounts for as a name
  // already seen.
  table.ui_sets.push_back(runtime_qev);
  table.ui_sets.push_back(UiSet("qev:hot"));
  auto with_set = names(export_items_for(table, "qev"));
  ASSERT_EQ(with_set.size(), 54u);
  EXPECT_EQ(with_set[52], "extra");
  EXPECT_EQ(with_set[53], "Fs");
  // Even with a set named "qev:hot" registered, its list stays the single item "hot".
  EXPECT_EQ(names(export_items_for(table, "qev:hot")), (std::vector<std::string>{"hot"}));
  table.ui_sets.push_back(UiSet("qev/device"));
  EXPECT_TRUE(export_items_for(table, "qev/device"));
}

TEST(ModuleTable, ItemsOfAUiSetInTheirOrder) {
  std::vector<ExportItem> items;
  // ui_set_export_items appends to the vector it is given, which starts empty here.
  ui_set_export_items(app_set(), items);
  // Components, modules (a component's module and a module reached through a flat
  // member are not exported alone), classes but the hidden one.
  EXPECT_EQ(names(items), (std::vector<std::string>{"Player", "Archive", "SignIn", "Helper", "version", "Speech"}));
}

TEST(ModuleLoader, ImportsTheAppsUiSetAndCallsItsFunctions) {
  auto host = make_host(app_options());
  auto r = host->load_bundle_source(R"(
    import { Archive, SignIn, Player, Helper, version, Speech } from "qev-video-library/native";
    import * as again from "qev-video-library/native";
    globalThis.found = Archive.search("cats", 2);
    globalThis.size = Archive.pageSize;
    globalThis.same = again.Archive === Archive;
    globalThis.shapes = [typeof SignIn.start, typeof Player, typeof Player.seek, typeof Helper, typeof Helper.assist,
                         version, typeof Speech, Helper.name, Helper.length];
    try { Archive.search(1); } catch (e) { globalThis.refused = e instanceof TypeError ? e.message : "other"; }
  )");
  // If loading fails, the error text is shown with the failed assertion.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(run(*host, "found"), "[\"cats\",2]");
  EXPECT_EQ(run(*host, "size"), "20");
  EXPECT_EQ(run(*host, "same"), "true");
  // Player, a component and a module at once, is a function that also carries the module's seek.
  // Helper is the flat Tools member: its name is "Helper" and its length is 1, the echo arity, and
  // it also carries the Helper module's assist. version reads 3 from Tools' field.
  EXPECT_EQ(run(*host, "shapes"), R"(["function","function","function","function","function",3,"function","Helper",1])");
  EXPECT_EQ(run(*host, "refused"), "Archive.search: `terms` is not a text");
}

TEST(ModuleLoader, RefusesWhatIsNotRegistered) {
  const std::string refusal =
      " (only registered native modules and bundle chunks can be imported at run time)";
  struct Case {
    const char* source;
    std::string text;
  } cases[] = {
      {"import { windowSize } from 'qev/device';", "could not load module 'qev/device'" + refusal},
      {"import x from 'left-pad';", "could not load module 'left-pad'" + refusal},
      {"import x from './sibling.js';", "could not load module 'sibling.js'" + refusal},
      {"import { readFile } from 'os';", "Error loading module 'os'"},
  };
  for (const auto& c : cases) {
    auto host = make_host();
    auto r = host->load_bundle_source(c.source);
    ASSERT_FALSE(r.ok()) << c.source;
    // Only a substring is matched, so each refusal may carry more context around it.
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
  }
}

TEST(ModuleLoader, TableExportsAreSharedWithinAVmAndNotAcrossVms) {
  // Two hosts load the same bundle, so the test can compare their objects.
  auto first = make_host();
  auto second = make_host();
  const char* bundle = R"(
    import { BackHandler } from "qev/mobile";
    import { host, nativeModule } from "qev";
    import * as mobile from "qev/mobile";
    import konsole from "console";
    globalThis.handler = BackHandler;
    globalThis.same = mobile.BackHandler === BackHandler && typeof host.on === "function";
    globalThis.consoleIsGlobal = konsole === console;
  )";
  ASSERT_TRUE(first->load_bundle_source(bundle).ok());
  ASSERT_TRUE(second->load_bundle_source(bundle).ok());
  EXPECT_EQ(run(*first, "same && consoleIsGlobal && typeof handler.on"), "function");
  // Each VM has its own object.
  EXPECT_EQ(run(*first, "handler.mark = 1; handler.mark"), "1");
  EXPECT_EQ(run(*second, "typeof handler.mark"), "undefined");
  // A dynamic import of 'qev' resolves to the same table module. Its split export is a stub that
  // throws "not available yet" when called.
  EXPECT_EQ(run(*first, "import('qev').then((m) => { globalThis.stub = m.split; }); 0"), "0");
  EXPECT_EQ(run(*first, "stub()"), "throws: Error: qev: `split` is not available yet");
}

TEST(NativeModule, ReturnsRegisteredSetsAndRefusesOthers) {
  // Registers "qev/desktop" as a host module set. Even so, nm still refuses "qev/desktop" in the
  // loop below.
  set_host_module_sets({UiSet("qev/desktop")});
  auto host = make_host(app_options());
  ASSERT_TRUE(host->load_bundle_source("import { nativeModule } from 'qev'; globalThis.nm = nativeModule;").ok());
  // Repeated lookups of one name return the same object. Its functions are the ones app_set
  // registered.
  EXPECT_EQ(run(*host, "const a = nm('qev-video-library/native'); a === nm('qev-video-library/native') && a.Archive.search('q')[0]"),
            "q");
  EXPECT_EQ(run(*host, "Object.keys(nm('qev-video-library/native'))"),
            R"(["Player","Archive","SignIn","Helper","version","Speech"])");
  for (const char* specifier : {"qev/native", "qev/desktop", "unknown"}) {
    std::string expected = "throws: Error: " + native_module_refusal(specifier);
    EXPECT_EQ(run(*host, std::string("nm('") + specifier + "')"), expected);
  }
  EXPECT_EQ(native_module_refusal("x"),
            "nativeModule: nothing is registered under \"x\"; the embedding app registers its functions as a UI "
            "set of that name (`Registry::ui_set(\"x\")` in its engines' UI sets)");
  // The refusal thrown for an unknown name is a ReferenceError.
  EXPECT_EQ(run(*host, "try { nm('nope') } catch (e) { e instanceof ReferenceError }"), "true");
  // A specifier whose toString throws gives the fixed "a specifier string" refusal, not the thrown
  // value.
  EXPECT_EQ(run(*host, "nm({ toString() { throw 1; } })"), "throws: Error: nativeModule: a specifier string");
  // Clears the host sets so later tests start without "qev/desktop" registered.
  set_host_module_sets({});
}

}  // namespace
}  // namespace qev_js
