/*
 * Exercises the host module layer. It converts script values to u32, bool and string with their
 * refusal messages, and builds JSON-backed values through JsonValueHost. It also registers a
 * method table as a named module in a UiSet and derives call records from method kinds. The echo
 * table below is the sample module that the registration test registers again and again to provoke
 * each name clash.
 */
#include "qev-core/src/element/host_module.h"

#include <gtest/gtest.h>

namespace qev_core::element {
namespace {

using nlohmann::ordered_json;

// A number converts to u32 only when it is integral and between 0 and 4294967295, and -0.0 passes
// as 0. Other numbers fail with a message naming the number. Non-numbers fail with "expected a
// number" plus their kind and value.
TEST(HostModuleTest, ArgumentConversionsAcceptAndRefuse) {
  JsonValueHost host;
  struct Case {
    ordered_json value;
    bool undefined;
    std::optional<std::uint32_t> u32;
    const char* u32_error;
  };
  const Case cases[] = {
      {0, false, 0u, nullptr},
      {4294967295.0, false, 4294967295u, nullptr},
      {-0.0, false, 0u, nullptr},
      {1.5, false, std::nullopt, "expected an integer that fits u32, got number 1.5"},
      {-1, false, std::nullopt, "expected an integer that fits u32, got number -1"},
      {4294967296.0, false, std::nullopt, "expected an integer that fits u32, got number 4294967296"},
      {"3", false, std::nullopt, "expected a number, got string \"3\""},
      {nullptr, true, std::nullopt, "expected a number, got undefined"},
  };
  for (const auto& c : cases) {
    // undefined has no JSON form, so it is made through adopt_undefined rather than adopt.
    auto v = c.undefined ? host.adopt_undefined() : host.adopt(c.value);
    auto r = script_value_to_u32(v);
    if (c.u32) {
      ASSERT_TRUE(r) << c.value.dump();
      EXPECT_EQ(r.value(), *c.u32);
    } else {
      ASSERT_FALSE(r) << c.value.dump();
      EXPECT_EQ(r.error(), c.u32_error);
    }
  }
  auto one = host.adopt(1);
  // Each conversion refuses the other kinds, and its message names the expected kind and echoes
  // the value it got.
  EXPECT_EQ(script_value_to_bool(one).error(), "expected a boolean, got number 1");
  EXPECT_EQ(script_value_to_string(one).error(), "expected a string, got number 1");
  auto t = host.adopt(true);
  EXPECT_TRUE(script_value_to_bool(t).value());
  auto s = host.adopt("x");
  EXPECT_EQ(script_value_to_string(s).value(), "x");
}

// Properties keep insertion order, so zeta precedes alpha in the dump. After the block ends and
// take_json has consumed the object, live_values drops back to zero: every value made in the block
// is released.
TEST(HostModuleTest, JsonHostKeepsPropertyOrderAndReleasesValues) {
  JsonValueHost host;
  {
    auto obj = host.new_object().value();
    ASSERT_TRUE(host.set_property(obj, "zeta", host.make_number(1).value()));
    ASSERT_TRUE(host.set_property(obj, "alpha", host.make_null().value()));
    std::vector<ScriptValue> items;
    items.push_back(host.make_string("a").value());
    items.push_back(host.make_bool(false).value());
    ASSERT_TRUE(host.set_property(obj, "list", host.array_from_values(std::move(items)).value()));
    EXPECT_EQ(host.take_json(std::move(obj)).dump(), R"({"zeta":1,"alpha":null,"list":["a",false]})");
  }
  EXPECT_EQ(host.live_values(), 0u);
}

// Falls back to "?" when the first argument is not a string, so the wrapper always has a string to
// return.
ScriptValue echo_first(ScriptValueHost& host, const CallArgs& args) {
  auto s = script_value_to_string(args.script_call_argument(0));
  return host.make_string(s ? s.value() : "?").value();
}

std::string no_type() { return ""; }

// Builds one method of kind 0 named echo with a single text parameter; its wrapper wraps
// echo_first's string in a MethodReturn.
std::vector<HostClassMethod> table() {
  HostClassMethod m;
  m.kind = 0;
  m.name = "echo";
  m.parameters = {{"text", no_type, false}};
  m.result_type = no_type;
  m.wrapper = [](ScriptValueHost& host, const CallArgs& args) -> winlayer::Result<MethodReturn, HostError> {
    return MethodReturn(echo_first(host, args));
  };
  return {m};
}

TEST(HostModuleTest, RegistrationRefusesTakenNames) {
  UiSet set("app/native");
  register_host_module(set, "Tool", "app::Tool", table());
  auto module = set.module_named("Tool");
  ASSERT_TRUE(module);
  ASSERT_EQ(module->functions.size(), 1u);
  // The arity comes from the single declared parameter.
  EXPECT_EQ(module->functions[0].arity, 1u);
  ASSERT_TRUE(module->functions[0].host_method);
  EXPECT_FALSE(module->functions[0].call) << "called through its record only";
  auto r = call_host_method_json(*module->functions[0].host_method, {"hi"});
  EXPECT_EQ(std::get<nlohmann::ordered_json>(r.value().value), "hi");

  struct Case {
    std::string name, type, message;
  };
  set.add_class({"Widget", false});
  // Three clashes are each refused with a ModuleRegistrationError: the same module registered
  // twice, two types under one name, and a module named like a class already in the set. Each
  // message ends with the set's name.
  const Case cases[] = {
      {"Tool", "app::Tool", "module `app::Tool` is registered twice in `app/native`"},
      {"Tool", "app::Other", "modules `app::Tool` and `app::Other` are both named `Tool` in `app/native`: rename one"},
      {"Widget", "app::W", "module `app::W` is named `Widget` like a class in `app/native`: rename one"},
  };
  for (const auto& c : cases) {
    try {
      register_host_module(set, c.name, c.type, table());
      ADD_FAILURE() << c.message;
    } catch (const ModuleRegistrationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A set built without a name drops the " in ..." suffix from its messages.
  UiSet unnamed;
  register_host_module(unnamed, "Tool", "app::Tool", table());
  try {
    register_host_module(unnamed, "Tool", "app::Tool", table());
    ADD_FAILURE();
  } catch (const ModuleRegistrationError& e) {
    EXPECT_STREQ(e.what(), "module `app::Tool` is registered twice");
  }
}

// Kinds 0 and 1 map to call styles with the same number, and kinds 2 and 3 both map to 2. A method
// with no result type yields a record without one.
TEST(HostModuleTest, CollectedRecordsTakeTheirCallStyleFromTheKind) {
  std::vector<HostClassMethod> methods(4);
  for (std::uint8_t k = 0; k < 4; ++k) {
    methods[k].kind = k;
    methods[k].name = "m";
  }
  auto records = collect_method_records(methods);
  EXPECT_EQ(records[0]->call_style, 0);
  EXPECT_EQ(records[1]->call_style, 1);
  EXPECT_EQ(records[2]->call_style, 2);
  EXPECT_EQ(records[3]->call_style, 2);
  EXPECT_FALSE(records[0]->result_type);
}

}  // namespace
}  // namespace qev_core::element
