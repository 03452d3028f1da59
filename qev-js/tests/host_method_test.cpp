/*
 * Exercises native host methods reached from script: box_set registers a module Box in the UiSet
 * test/native, and the prelude fetches it through nativeModule. echo answers at once, while later
 * and fail return a PendingCall whose MethodFuture is polled. later finishes only after a worker
 * thread wakes it, and fail fails on its first poll. The tests check that bad arguments throw
 * synchronously, that pending calls settle their promises when driven, and that a wake arriving
 * after the host is destroyed has no effect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qev-core/src/element/host_module.h"
#include "qev-js/tests/pending_support.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

namespace el = qev_core::element;
using winlayer::err;

// Fixed texts passed to the method entries below, beside each parameter name and as their last
// argument.
std::string string_text() { return "string"; }
std::string number_text() { return "number"; }

// Finishes on its second poll, after a thread woke it; the result is an object whose keys
// are not in sorted order.
class LaterFuture : public el::MethodFuture {
 public:
  explicit LaterFuture(std::uint32_t n) : n_(n) {}
  // Joins the worker so that destroying the future never destroys a joinable std::thread, which
  // would terminate the program.
  ~LaterFuture() override {
    if (worker_.joinable()) worker_.join();
  }
  std::optional<el::CallOutput> poll(const std::function<void()>& wake) override {
    // First poll: start a thread that sleeps 5 ms and then calls wake, and report not ready.
    if (!started_) {
      started_ = true;
      worker_ = std::thread([wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        wake();
      });
      return std::nullopt;
    }
    // Later polls hand back a DeferredValue that builds the object from a ScriptValueHost; n is
    // copied so the lambda needs no this, and for n = 21, zeta becomes 42.
    std::uint32_t n = n_;
    return el::CallOutput(el::DeferredValue([n](el::ScriptValueHost& host) -> winlayer::Result<el::ScriptValue, el::HostError> {
      auto obj = host.new_object();
      auto z = host.make_number(n * 2);
      auto a = host.make_string("done");
      if (!obj || !z || !a) return err(el::HostError{2, "no value"});
      // zeta is set before alpha, and the test expects that order in the JSON, so keys stay in
      // insertion order rather than sorted.
      if (!host.set_property(obj.value(), "zeta", std::move(z.value())) ||
          !host.set_property(obj.value(), "alpha", std::move(a.value())))
        return err(el::HostError{2, "no property"});
      return std::move(obj.value());
    }));
  }

 private:
  std::uint32_t n_;
  bool started_ = false;
  std::thread worker_;
};

// Fails on the first poll, so its promise is rejected without any wake; script sees an Error, not
// a TypeError.
class FailingFuture : public el::MethodFuture {
 public:
  std::optional<el::CallOutput> poll(const std::function<void()>&) override {
    return el::CallOutput(err(el::HostError{2, "Box.fail: the disk is full"}));
  }
};

el::UiSet box_set() {
  std::vector<el::HostClassMethod> methods;
  methods.push_back({0,
                     [](el::ScriptValueHost& host, const el::CallArgs& args) -> winlayer::Result<el::MethodReturn, el::HostError> {
                       // A non-string first argument is refused before any object is made; the
                       // message names the method and the parameter.
                       auto s = el::script_value_to_string(args.script_call_argument(0));
                       if (!s) return err(el::HostError{0, "Box.echo: `text`: " + s.error()});
                       auto obj = host.new_object();
                       auto b = host.make_bool(true);
                       auto t = host.make_string(s.value());
                       if (!obj || !b || !t) return err(el::HostError{2, "no value"});
                       (void)host.set_property(obj.value(), "second", std::move(b.value()));
                       (void)host.set_property(obj.value(), "first", std::move(t.value()));
                       return el::MethodReturn(std::move(obj.value()));
                     },
                     "echo", true, {{"text", string_text}}, nullptr, string_text});
  methods.push_back({2,
                     [](el::ScriptValueHost&, const el::CallArgs& args) -> winlayer::Result<el::MethodReturn, el::HostError> {
                       // The argument must fit u32, so a string or -1 is refused synchronously,
                       // before any PendingCall exists.
                       auto n = el::script_value_to_u32(args.script_call_argument(0));
                       if (!n) return err(el::HostError{0, "Box.later: `n`: " + n.error()});
                       std::uint32_t v = n.value();
                       // The factory captures v and builds a fresh LaterFuture when the call is
                       // started.
                       return el::MethodReturn(el::PendingCall([v] { return std::make_unique<LaterFuture>(v); }));
                     },
                     "later", true, {{"n", number_text}}, nullptr, number_text});
  methods.push_back({2,
                     [](el::ScriptValueHost&, const el::CallArgs&) -> winlayer::Result<el::MethodReturn, el::HostError> {
                       return el::MethodReturn(el::PendingCall([] { return std::make_unique<FailingFuture>(); }));
                     },
                     "fail", true, {}, nullptr, number_text});
  el::UiSet set("test/native");
  el::register_host_module(set, "Box", "test::Box", methods);
  return set;
}

const char* const kPrelude =
    "import { nativeModule } from 'qev';\n"
    "const { Box } = nativeModule('test/native');\n";

TEST(HostMethodTest, SynchronousResultsAndRefusedArgumentsComeBackAtOnce) {
  HostOptions options;
  options.ui_sets.push_back(box_set());
  auto host = testing::make_host(std::move(options));
  ASSERT_TRUE(host);
  auto run = testing::run_bundle(*host, std::string(kPrelude) +
                                            "console.log(JSON.stringify(Box.echo('hi')));\n"
                                            "for (const f of [() => Box.echo(3), () => Box.later('x'), () => Box.later(-1)]) {\n"
                                            "  try { f(); console.log('no throw'); } catch (e) { console.log(e.name + ': ' + e.message); }\n"
                                            "}\n");
  ASSERT_EQ(run.load_error, "");
  EXPECT_EQ(testing::joined(run.log),
            "{\"second\":true,\"first\":\"hi\"}|"
            "TypeError: Box.echo: `text`: expected a string, got number 3|"
            "TypeError: Box.later: `n`: expected a number, got string \"x\"|"
            "TypeError: Box.later: `n`: expected an integer that fits u32, got number -1");
  // None of the refused calls left a pending call behind.
  EXPECT_EQ(pending_call_count(host->context()), 0u);
}

TEST(HostMethodTest, AsynchronousMethodsSettleTheirPromisesWhenWoken) {
  HostOptions options;
  options.ui_sets.push_back(box_set());
  auto host = testing::make_host(std::move(options));
  ASSERT_TRUE(host);
  auto wakes = testing::count_wakes(*host);
  testing::LogCapture capture;
  ASSERT_TRUE(host->load_bundle_source(std::string(kPrelude) +
                                       "const p = Box.later(21);\n"
                                       "console.log(p instanceof Promise);\n"
                                       "p.then(v => console.log('later ' + JSON.stringify(v)));\n"
                                       "Box.fail().then(() => console.log('resolved?'),\n"
                                       "  e => console.log(e.name + ': ' + e.message + ' ' + (e instanceof Error)));\n")
                  .ok());
  // The failing future finished on its first poll; the other waits for its thread.
  EXPECT_EQ(testing::joined(capture.messages("js")), "true|Error: Box.fail: the disk is full true");
  // fail has already settled, so only later is still pending.
  EXPECT_EQ(pending_call_count(host->context()), 1u);
  // Driving the pending call lets LaterFuture's thread wake it; its second poll yields zeta 42
  // (twice 21) and alpha.
  ASSERT_TRUE(testing::drive_pending_calls(*host, *wakes));
  EXPECT_EQ(testing::joined(capture.messages("js")),
            "true|Error: Box.fail: the disk is full true|later {\"zeta\":42,\"alpha\":\"done\"}");
}

TEST(HostMethodTest, AWakeAfterTheVmIsGoneDoesNothing) {
  std::function<void()> late_wake;
  // Keeps a copy of the wake function in late_wake and never finishes, so the call stays pending.
  class KeepWake : public el::MethodFuture {
   public:
    explicit KeepWake(std::function<void()>* out) : out_(out) {}
    std::optional<el::CallOutput> poll(const std::function<void()>& wake) override {
      *out_ = wake;
      return std::nullopt;
    }
    std::function<void()>* out_;
  };
  el::UiSet set("test/native");
  el::register_host_module(
      set, "Box", "test::Box",
      {{2,
        [&late_wake](el::ScriptValueHost&, const el::CallArgs&) -> winlayer::Result<el::MethodReturn, el::HostError> {
          return el::MethodReturn(el::PendingCall([&late_wake] { return std::make_unique<KeepWake>(&late_wake); }));
        },
        "wait", true, {}, nullptr, number_text}});
  HostOptions options;
  options.ui_sets.push_back(std::move(set));
  auto host = testing::make_host(std::move(options));
  ASSERT_TRUE(host);
  auto wakes = testing::count_wakes(*host);
  ASSERT_TRUE(host->load_bundle_source(std::string(kPrelude) + "globalThis.p = Box.wait();\n").ok());
  ASSERT_TRUE(late_wake);
  // While the host lives, the stored wake is counted once.
  late_wake();
  EXPECT_EQ(wakes->wakes, 1u);
  // Destroying the host ends the VM; late_wake, declared before the host, outlives it.
  host.reset();
  late_wake();  // the VM and its pending call are gone
  // The count stays at 1, so the late wake reached nothing.
  EXPECT_EQ(wakes->wakes, 1u);
}

}  // namespace
}  // namespace qev_js
