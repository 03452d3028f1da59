// Typed signals, memos and cells; node values and their release; equality per value family.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev-core/src/reactive/equality.h"
#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/tests/reactive_test_support.h"
#include "winlayer/src/fatal.h"

namespace qev_core::reactive {
namespace {

using testing::RuntimeTest;
using TypedTest = RuntimeTest;

// Counts copy constructions so a test can tell whether taking a value out moved or copied it.
struct Counted {
  static inline int copies = 0;
  std::vector<int> items;
  Counted() = default;
  Counted(const Counted& o) : items(o.items) { ++copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted&) = default;
  bool operator==(const Counted&) const = default;
};

// take moves the value out when this Value is the block's only holder, leaving it empty, and
// copies when another holder shares the block, which keeps its value.
TEST(ReactiveValue, TakingOutMovesFromTheOnlyHolderAndCopiesFromASharedOne) {
  Counted::copies = 0;
  Value only = Value::make<Counted>();
  Counted moved = only.take<Counted>();
  EXPECT_EQ(Counted::copies, 0);
  EXPECT_FALSE(only);

  Value shared = Value::make<Counted>();
  Value other = shared;
  Counted copied = shared.take<Counted>();
  EXPECT_EQ(Counted::copies, 1);
  EXPECT_TRUE(other.is<Counted>());  // the other holder keeps the block
}

// Copies of a Value share one block, so the held shared_ptr is freed only when the last copy goes,
// not at the first reset.
TEST(ReactiveValue, AValueIsReleasedWithItsLastHolder) {
  auto inner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = inner;
  {
    Value v = Value::of(std::move(inner));
    Value w = v;
    v.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// Each type has its own identity, a cell type differs from its content type, and get with a
// different type gives nullptr rather than converting.
TEST(ReactiveValue, TypesHaveDistinctIdentities) {
  EXPECT_EQ(type_id<int>(), type_id<int>());
  EXPECT_NE(type_id<int>(), type_id<unsigned>());
  EXPECT_NE(type_id<int>(), type_id<Cell<int>>());
  EXPECT_TRUE(Value::of(1).is<int>());
  EXPECT_EQ(Value::of(1).get<long>(), nullptr);
}

// The update copies a value shared with another holder before changing it, so the earlier read
// still sees 1, 2 while the signal now holds 1, 2, 3.
TEST_F(TypedTest, AnUpdateOfASharedValueChangesACopyAndTheReaderKeepsTheOld) {
  Signal<std::vector<int>> s = create_signal(std::vector<int>{1, 2});
  Value held = reactive_read_value(s.handle.index, false);
  signal_update(s, [](std::vector<int>& v) { v.push_back(3); });
  EXPECT_EQ(*held.get<std::vector<int>>(), (std::vector<int>{1, 2}));
  EXPECT_EQ(signal_get(s), (std::vector<int>{1, 2, 3}));
}

// The signal holds no value while the update's function runs, so the stored result always
// counts as a change, whatever the equality mode.
TEST_F(TypedTest, AnUpdateAlwaysNotifies) {
  // Both equality modes notify, even though the function leaves 5 unchanged.
  for (EqualityMode mode : {EqualityMode::Function, EqualityMode::Always}) {
    Signal<int> s = create_signal(5, mode);
    int runs = 0;
    create_effect([&] { ++runs, signal_get(s); });
    signal_update(s, [](int&) {});
    EXPECT_EQ(runs, 2);
  }
}

// When the update function throws, the signal gets its value back and no effect is rerun.
TEST_F(TypedTest, AFailingUpdateGivesTheSignalItsValueBackAndNotifiesNobody) {
  Signal<std::string> s = create_signal(std::string("kept"));
  int runs = 0;
  create_effect([&] { ++runs, signal_get(s); });
  EXPECT_THROW(signal_update(s, [](std::string&) { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(signal_get(s), "kept");
  EXPECT_EQ(runs, 1);
}

TEST_F(TypedTest, ToggleNegatesABoolean) {
  Signal<bool> s = create_signal(false);
  signal_toggle_bool(s);
  EXPECT_TRUE(signal_get(s));
  signal_toggle_bool(s);
  EXPECT_FALSE(signal_get(s));
}

// A cell uses the Always mode and is changed in place through signal_with_cell, which neither
// subscribes the reader nor notifies anyone; signal_cell_replace returns the previous value.
TEST_F(TypedTest, CellsChangeInPlaceWithoutNotifyingAndAreIndependent) {
  CellSignal<int> a = create_signal_cell(0);
  CellSignal<int> b = create_signal_cell(0);
  EXPECT_EQ(node(a.handle).equality, EqualityMode::Always);
  int runs = 0;
  create_effect([&] { ++runs, signal_with_cell(a, [](int&) {}); });
  signal_with_cell(a, [](int& v) { v = 5; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(node(a.handle).subscribers.empty());  // cell access records no dependency
  EXPECT_EQ(signal_with_cell(a, [](int& v) { return v; }), 5);
  EXPECT_EQ(signal_with_cell(b, [](int& v) { return v; }), 0);
  EXPECT_EQ(signal_cell_replace(a, 9), 5);
  // Another cell inside a cell's function works.
  EXPECT_EQ(signal_with_cell(a, [&](int& v) { return v + signal_with_cell(b, [](int& w) { return w; }); }), 9);
}

// A memo made with no owner computes at once, so its value is stored before any flush.
TEST_F(TypedTest, AMemoWithoutOwnerRunsAtOnceAndBelongsToNobody) {
  Memo<int> m = create_memo<int>([] { return 42; });
  EXPECT_EQ(node(m.handle).owner, kNoNode);
  EXPECT_EQ(*node(m.handle).value.get<int>(), 42);  // readable with no flush
  EXPECT_EQ(memo_get(m), 42);
}

// ---- Fatal misuse of handles and values ------------------------------------------------

using TypedDeathTest = RuntimeTest;

// Each body runs under stop_on_fatal in a death test, and the process must stop with a message
// matching the listed text.
TEST_F(TypedDeathTest, FatalMessages) {
  static const testing::FatalCase cases[] = {
      {"read of a signal being updated",
       [] {
         Signal<int> s = create_signal(1);
         // During an update the signal holds no value, so reading it inside the function is fatal.
         signal_update(s, [&](int&) { signal_get(s); });
       },
       "a signal always holds a value"},
      {"read with another type",
       [] {
         Signal<int> s = create_signal(1);
         signal_get(Signal<long>{s.handle});
       },
       "a handle reads the type it was made with"},
      {"cell handle used as its content type",
       [] {
         CellSignal<int> c = create_signal_cell(1);
         signal_get(Signal<int>{c.handle});
       },
       "a handle reads the type it was made with"},
      {"update with another type",
       [] {
         Signal<int> s = create_signal(1);
         signal_update(Signal<std::string>{s.handle}, [](std::string&) {});
       },
       "a signal holds its type"},
      {"cell borrowed twice",
       [] {
         CellSignal<int> c = create_signal_cell(1);
         // A cell's content can be lent out only once at a time; a nested use of the same cell is
         // fatal, unlike a different cell.
         signal_with_cell(c, [&](int&) { signal_with_cell(c, [](int&) {}); });
       },
       "already borrowed"},
  };
  testing::expect_fatal_cases(cases);
}

// ---- Equality per value family ---------------------------------------------------------

struct Colour {  // channels compare by their bits
  // Channels compare through same_bits, so equal NaN bit patterns match while 0 and -0 differ, the
  // reverse of plain float comparison.
  float r, g, b, a;
  bool operator==(const Colour& o) const {
    return same_bits(r, o.r) && same_bits(g, o.g) && same_bits(b, o.b) && same_bits(a, o.a);
  }
};

// The defaulted comparison goes field by field, so a NaN size makes two records unequal.
struct Record {
  std::string label;
  std::optional<double> size;
  std::uint8_t flags;
  bool operator==(const Record&) const = default;
};

// Records with the same key count as equal whatever their payloads.
struct Keyed {  // compared by its key only
  std::uint64_t key;
  std::string payload;
  bool operator==(const Keyed& o) const { return key == o.key; }
};

// Wraps both sides in Values and applies the typed equality for T, the way a node compares old and
// new values.
template <class T>
bool eq_of(const T& a, const T& b) {
  return typed_value_eq<T>(Value::of(a), Value::of(b));
}

// Each family keeps its own rule: floats compare numerically, shared pointers compare by content
// unless wrapped in SameOrEqual, which also accepts the same allocation, or ByIdentity, which
// accepts only it.
TEST(ReactiveEquality, OneRulePerValueFamily) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  auto list = std::make_shared<const std::vector<double>>(std::vector<double>{1.0, nan});
  auto same_list = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});
  auto handle = std::make_shared<int>(1);
  struct Case {
    const char* family;
    bool equal;
    bool expected;
  };
  const Case cases[] = {
      {"bytes: same", eq_of<std::uint8_t>(3, 3), true},
      {"booleans: different", eq_of(true, false), false},
      {"integers: same", eq_of<std::int64_t>(-5, -5), true},
      {"floats: NaN is not itself", eq_of(nan, nan), false},
      {"floats: +0 equals -0", eq_of(0.0f, -0.0f), true},
      {"colours: the same NaN bits", eq_of(Colour{fnan, 0, 0, 1}, Colour{fnan, 0, 0, 1}), true},
      {"colours: +0 differs from -0", eq_of(Colour{0.0f, 0, 0, 1}, Colour{-0.0f, 0, 0, 1}), false},
      {"texts: same bytes", eq_of(std::string("abc"), std::string("abc")), true},
      {"static texts: same bytes elsewhere", eq_of<std::string_view>("abc", std::string("abc")), true},
      {"texts: prefix", eq_of(std::string("ab"), std::string("abc")), false},
      {"optionals: both absent", eq_of<std::optional<int>>(std::nullopt, std::nullopt), true},
      {"optionals: one absent", eq_of<std::optional<int>>(1, std::nullopt), false},
      {"lists: different lengths", eq_of(std::vector<int>{1}, std::vector<int>{1, 1}), false},
      {"lists: both empty", eq_of(std::vector<int>{}, std::vector<int>{}), true},
      {"lists of floats: a NaN element", eq_of(std::vector<double>{nan}, std::vector<double>{nan}), false},
      {"shared lists: by content, a NaN unequal even to itself", eq_of(list, list), false},
      {"shared lists with the same-allocation rule: itself",
       eq_of(SameOrEqual<const std::vector<std::string>>{same_list},
             SameOrEqual<const std::vector<std::string>>{same_list}),
       true},
      {"shared records: equal content in two allocations",
       eq_of(std::make_shared<const Record>(Record{"x", 1.0, 0}), std::make_shared<const Record>(Record{"x", 1.0, 0})),
       true},
      {"handles by identity: two allocations",
       eq_of(ByIdentity<int>{std::make_shared<int>(1)}, ByIdentity<int>{std::make_shared<int>(1)}), false},
      {"handles by identity: the same one", eq_of(ByIdentity<int>{handle}, ByIdentity<int>{handle}), true},
      {"records: field by field", eq_of(Record{"x", 2.0, 1}, Record{"x", 2.0, 1}), true},
      {"records: a NaN field", eq_of(Record{"x", nan, 1}, Record{"x", nan, 1}), false},
      {"key-compared records: other payload", eq_of(Keyed{1, "a"}, Keyed{1, "b"}), true},
      {"pairs", eq_of(std::pair<int, float>{1, 2.f}, std::pair<int, float>{1, 3.f}), false},
      {"mismatch: neither of the type", typed_value_eq<int>(Value::of(1L), Value::of(2L)), true},
      {"mismatch: exactly one of the type", typed_value_eq<int>(Value::of(1), Value::of(1L)), false},
  };
  // The last two rows show type mismatches: when neither value is of the type they count as equal,
  // and when only one is they differ.
  for (const Case& c : cases) EXPECT_EQ(c.equal, c.expected) << c.family;
}

}  // namespace
}  // namespace qev_core::reactive
