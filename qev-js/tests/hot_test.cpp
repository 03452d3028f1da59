/*
 * Tests hot module replacement: the importer order built by hot_importer_order and the in-place
 * module swap done by hot_update_module, plus one text helper. hot_update_module returns a Result
 * whose value is true when the change was applied in place and false when a full reload is needed.
 * An error means the new code failed to compile, link or run, and the running bundle is left as it
 * was. The fixture delivers chunks before loading the bundle, so module bodies log the order they
 * ran in and c.js leaves one back listener whose count shows disposals.
 */
#include <gtest/gtest.h>

#include "qev-js/src/hot.h"
#include "qev-js/src/standard/text.h"
#include "qev-js/src/state.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

TEST(HotImporterOrder, ImportersComeFirstEachOnce) {
  struct Case {
    const char* name;
    std::map<std::string, std::set<std::string>> imports;
    const char* changed;
    std::vector<std::string> order;
  } cases[] = {
      {"a chain", {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, "c", {"a", "b", "c"}},
      {"two importers in name order", {{"y", {"c"}}, {"x", {"c"}}, {"c", {}}}, "c", {"x", "y", "c"}},
      {"nothing imports it", {{"a", {"b"}}, {"b", {}}, {"lone", {}}}, "lone", {"lone"}},
      {"a cycle", {{"a", {"b"}}, {"b", {"a"}}}, "a", {"b", "a"}},
      {"a shared importer appears once", {{"app", {"x", "y"}}, {"x", {"c"}}, {"y", {"c"}}, {"c", {}}}, "c",
       {"app", "x", "y", "c"}},
  };
  // Importers come before what they import, sibling importers in name order, each module once,
  // with the changed module last. In the cycle case b is listed once before a.
  for (const auto& c : cases) {
    HotUpdateState state;
    // Only the imports sets are filled; the order comes from looking up which modules import the
    // changed one.
    for (const auto& [name, imports] : c.imports) state.modules[name].imports = imports;
    // visited is passed in and shared by the walk, so a module reached twice, as in the
    // shared-importer case, appears once.
    std::unordered_set<std::string> visited;
    std::vector<std::string> order;
    hot_importer_order(state, c.changed, visited, order);
    EXPECT_EQ(order, c.order) << c.name;
  }
}

// A bundle of three modules: the bundle imports b.js, which imports c.js. Each module body
// logs itself, and c.js registers a back listener at its top level, a disposer of c.js.
std::unique_ptr<ScriptHost> three_module_bundle() {
  auto host = testing::make_host();
  testing::run(*host, "globalThis.log = [];");
  // Chunks are delivered before the bundle loads so the bundle's import of b.js, and b.js's import
  // of c.js, resolve to them.
  host->deliver_chunk("c.js",
                      "import { BackHandler } from 'qev/mobile';"
                      "BackHandler.on('press', () => false);"
                      "export const value = 1; log.push('c' + value);");
  host->deliver_chunk("b.js", "import { value } from './c.js'; log.push('b' + value); export const twice = value * 2;");
  auto loaded = host->load_bundle_source("import { twice } from './b.js'; log.push('bundle' + twice);");
  // Only the error text is streamed on failure, and the empty string is streamed when the load
  // worked.
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
  return host;
}

size_t back_listeners(ScriptHost& host) {
  size_t n = 0;
  // back_listeners lives in the VM state, reachable only through a context, so the count is read
  // inside an entry.
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { n = vm_state(ctx)->back_listeners.size(); });
  return n;
}

TEST(HotUpdate, SwapsTheModuleAndReevaluatesItsImportersDependenciesFirst) {
  auto host = three_module_bundle();
  // Dependencies ran first: c, then b, then the bundle, with twice = 2.
  ASSERT_EQ(testing::run(*host, "log"), R"(["c1","b1","bundle2"])");
  ASSERT_EQ(back_listeners(*host), 1u);

  // The new c.js runs, then b and the bundle rerun against it: value 5 gives b5 and bundle10.
  auto applied = hot_update_module(*host, "c.js",
                                   "import { BackHandler } from 'qev/mobile';"
                                   "BackHandler.on('press', () => false);"
                                   "export const value = 5; log.push('c' + value);");
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_TRUE(applied.value()) << "applied in place";
  EXPECT_EQ(testing::run(*host, "log"), R"(["c1","b1","bundle2","c5","b5","bundle10"])");
  EXPECT_EQ(back_listeners(*host), 1u) << "the old copy's listener was disposed";

  // A second update finds the copies of the first: b.js binds to the newest c.js.
  applied = hot_update_module(*host, "c.js", "export const value = 7; log.push('c' + value);");
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_TRUE(applied.value());
  EXPECT_EQ(testing::run(*host, "log.slice(6)"), R"(["c7","b7","bundle14"])");
  EXPECT_EQ(back_listeners(*host), 0u);

  // An importer of nothing changed alone: only it runs again.
  applied = hot_update_module(*host, "bundle.js", "log.push('new bundle');");
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_TRUE(applied.value());
  EXPECT_EQ(testing::run(*host, "log.slice(9)"), R"(["new bundle"])");
}

TEST(HotUpdate, FallsBackToReloadOrFailsWithoutTouchingTheBundle) {
  struct Case {
    const char* what;
    const char* name;
    const char* code;
    bool ok;
    const char* error_part;  // for failures
  } cases[] = {
      {"a module the bundle never loaded asks for a reload", "other.js", "export const v = 1;", true, nullptr},
      {"a syntax error fails before anything runs", "c.js", "export const = ;", false, "variable name expected"},
      {"an unknown import fails", "c.js", "import { x } from './nowhere.js'; export const value = 3;", false,
       "nowhere.js"},
  };
  // Every case starts from a fresh bundle and must leave the log and listener count unchanged,
  // showing that no module body or disposer ran.
  for (const auto& c : cases) {
    auto host = three_module_bundle();
    auto result = hot_update_module(*host, c.name, c.code);
    ASSERT_EQ(result.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_FALSE(result.value()) << c.what;
    } else {
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.what << ": " << result.error();
    }
    EXPECT_EQ(testing::run(*host, "log"), R"(["c1","b1","bundle2"])") << c.what;
    EXPECT_EQ(back_listeners(*host), 1u) << c.what << ": no disposer ran";
  }
}

TEST(HotUpdate, AThrowingModuleBodyIsAFailure) {
  auto host = three_module_bundle();
  // The body logs before it throws, so the log shows the new c.js started while no importer ran
  // after it.
  auto result = hot_update_module(*host, "c.js", "log.push('c thrown'); throw new Error('body boom'); export const value = 0;");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("body boom"), std::string::npos) << result.error();
  EXPECT_EQ(testing::run(*host, "log.slice(3)"), R"(["c thrown"])") << "the importers do not run";
}

TEST(HotUpdate, AnImporterReadFromBytecodeAsksForAReload) {
  auto host = testing::make_host();
  testing::run(*host, "globalThis.log = [];");
  host->deliver_chunk("c.js", "export const value = 1;");
  std::vector<uint8_t> packaged;
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    const char* src = "import { value } from './c.js'; log.push(value);";
    // Compiles the bundle as a module without running it, then serializes it to bytecode and wraps
    // it in the packaged format.
    JSValue m = JS_Eval(ctx, src, strlen(src), "bundle.js", JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
    ASSERT_FALSE(JS_IsException(m));
    size_t len = 0;
    uint8_t* bytes = JS_WriteObject(ctx, &len, m, JS_WRITE_OBJ_BYTECODE);
    packaged = packaged_bundle_wrap(bytes, len);
    // The buffer from JS_WriteObject is freed with js_free on the same context that produced it.
    js_free(ctx, bytes);
    JS_FreeValue(ctx, m);
  });
  // A second host loads the bundle from bytecode, so that bundle has no source text to rerun.
  auto fresh = testing::make_host();
  testing::run(*fresh, "globalThis.log = [];");
  fresh->deliver_chunk("c.js", "export const value = 1;");
  ASSERT_TRUE(fresh->load_bundle_bytecode(packaged).ok());
  ASSERT_EQ(testing::run(*fresh, "log"), "[1]");
  auto result = hot_update_module(*fresh, "c.js", "export const value = 2;");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result.value()) << "the bundle has no text to evaluate again";
  // A reload answer leaves the running modules untouched, so the log still holds only the first
  // value.
  EXPECT_EQ(testing::run(*fresh, "log"), "[1]");
}

// Colons are removed anywhere, including runs of them and colons next to multi-byte letters; empty
// input stays empty.
TEST(StripColons, RemovesEveryColonAndKeepsTheRest) {
  EXPECT_EQ(standard::strip_colons("+05:30"), "+0530");
  EXPECT_EQ(standard::strip_colons("UTC"), "UTC");
  EXPECT_EQ(standard::strip_colons("::é:ü"), "éü");
  EXPECT_EQ(standard::strip_colons(""), "");
}

}  // namespace
}  // namespace qev_js
