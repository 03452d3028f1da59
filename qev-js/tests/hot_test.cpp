#include <gtest/gtest.h>

#include "qev-js/src/hot.h"
#include "qev-js/src/standard/text.h"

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
  for (const auto& c : cases) {
    HotUpdateState state;
    for (const auto& [name, imports] : c.imports) state.modules[name].imports = imports;
    std::unordered_set<std::string> visited;
    std::vector<std::string> order;
    hot_importer_order(state, c.changed, visited, order);
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(StripColons, RemovesEveryColonAndKeepsTheRest) {
  EXPECT_EQ(standard::strip_colons("+05:30"), "+0530");
  EXPECT_EQ(standard::strip_colons("UTC"), "UTC");
  EXPECT_EQ(standard::strip_colons("::é:ü"), "éü");
  EXPECT_EQ(standard::strip_colons(""), "");
}

}  // namespace
}  // namespace qev_js
