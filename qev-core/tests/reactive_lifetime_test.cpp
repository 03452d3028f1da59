// How long runtime-held state lives: the core's slots go with their runtime however it ends,
// and a memo disposed with keep_after_dispose stays readable through its handles.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qev-core/src/element/ambient.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/src/reactive/slots.h"
#include "qev-core/tests/reactive2_support.h"

namespace qev_core::reactive {
namespace {

using testing2::fatal_message;
using KeepAfterDisposeTest = testing2::SlotsTest;

struct CountedInstance final : ComponentInstance {
  explicit CountedInstance(int& destroyed) : destroyed_(destroyed) {}
  ~CountedInstance() override { ++destroyed_; }
  int& destroyed_;
};

TEST(RuntimeSlots, SlotsEndWithTheirRuntimeAndANewRuntimeStartsClean) {
  struct Case {
    const char* name;
    bool released;  // through the core's release, else destroyed directly
  };
  for (Case c : {Case{"released", true}, Case{"destroyed", false}}) {
    SCOPED_TRACE(c.name);
    int destroyed = 0;
    auto rt = reactive_runtime_new();
    register_instance(*rt, 7, std::make_shared<CountedInstance>(destroyed));
    register_keyed_signal(*rt, 3, KeyedValue{1});
    set_theme_tokens(*rt, std::make_shared<const qev_core::core::ThemeTokenSet>());
    ASSERT_EQ(keyed_signal_entries(*rt).size(), 1u);

    if (c.released)
      element::reactive_runtime_release(std::move(rt));
    else
      rt.reset();
    EXPECT_EQ(destroyed, 1);

    // The allocator commonly hands the freed block straight back: the new runtime may well
    // sit at the old address, and must still see nothing of the old one.
    auto next = reactive_runtime_new();
    EXPECT_TRUE(keyed_signal_entries(*next).empty());
    CoreSlots& slots = core_slots(*next);
    EXPECT_TRUE(slots.instances.empty());
    EXPECT_FALSE(slots.theme_tokens.has_value());
    EXPECT_FALSE(slots.environment.has_value());
    InstalledRuntime installed(*next);
    EXPECT_FALSE(with_registered_instance(7, [](auto&) { return 0; }).has_value());
  }
}

TEST_F(KeepAfterDisposeTest, ADisposedMemoStaysReadableOnlyWhenKept) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    Signal<int> source = create_signal(7);
    int runs = 0;
    auto built = build_under_scope([&] {
      auto compute = [&] {
        ++runs;
        return signal_get(source);
      };
      std::uint32_t index =
          create_memo_node(std::make_shared<detail::TypedCompute<int, decltype(compute)>>(compute), Value{},
                           EqualityMode::Function, &typed_value_eq<int>, keep);
      return Memo<int>{NodeHandle{index, node_at(rt(), index).generation}};
    });
    Memo<int> memo = built.value;
    ASSERT_EQ(memo_get(memo), 7);
    dispose_scope_handle(built.scope);

    if (!keep) {
      EXPECT_FALSE(reactive_node_alive(memo.handle));
      EXPECT_EQ(fatal_message([&] { memo_get_untracked(memo); }),
                "a memo read or written after its owner was disposed");
      continue;
    }
    EXPECT_TRUE(reactive_node_alive(memo.handle));
    EXPECT_EQ(memo_get_untracked(memo), 7);
    // It no longer follows its source, and a tracked read subscribes nobody to it.
    signal_set(source, 9);
    EXPECT_EQ(memo_get(memo), 7);
    EXPECT_EQ(runs, 1);
    create_effect([&] { memo_get(memo); });
    EXPECT_TRUE(node(memo.handle).subscribers.empty());
    EXPECT_FALSE(node(memo.handle).compute);
    // Its slot is not handed to a new node.
    EXPECT_NE(create_signal(0).handle.index, memo.handle.index);
  }
}

}  // namespace
}  // namespace qev_core::reactive
