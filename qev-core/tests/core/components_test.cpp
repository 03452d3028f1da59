#include <gtest/gtest.h>

#include "qev-core/src/core/components.h"

namespace {

using namespace qev_core::core;

TEST(UiAnswers, WaitersTakeTheirRepliesAndUnclaimedOnesGoByParity) {
  struct Case {
    const char* name;
    int waiter;  // 0 none, 1 flag, 2 number
    UiAnswer answer;
    bool keep;
    std::optional<float> number;  // what a number waiter reads
    std::uint8_t flag;            // what a flag waiter reads
  } cases[] = {
      {"flag reply", 1, {1, 2.5f, 3, 1}, false, {}, 1},
      {"flag byte passed as it came", 1, {0, 0, 5, 7}, false, {}, 7},
      {"number reply", 2, {1, 2.5f, 7, 9}, false, 2.5f, 2},
      {"number without one reads 0", 2, {0, 4.f, 9, 0}, false, 0.f, 2},
      {"even id without waiter is the script's", 0, {0, 0, 4, 0}, true, {}, 2},
      {"odd id without waiter is dropped", 0, {0, 0, 11, 0}, false, {}, 2},
  };
  for (const auto& c : cases) {
    PendingAnswers table;
    auto flag = std::make_shared<FlagAnswerCell>();
    auto number = std::make_shared<NumberAnswerCell>();
    int woken = 0;
    flag->waker = number->waker = [&] { ++woken; };
    if (c.waiter == 1) pending_answers_insert(table, c.answer.id, flag);
    if (c.waiter == 2) pending_answers_insert(table, c.answer.id, number);
    EXPECT_EQ(deliver_ui_answer(table, c.answer), c.keep) << c.name;
    EXPECT_TRUE(table.empty()) << c.name;
    EXPECT_EQ(woken, c.waiter ? 1 : 0) << c.name;
    EXPECT_EQ(flag->flag, c.flag) << c.name;
    EXPECT_EQ(number->number, c.number) << c.name;
    if (c.waiter == 1) {
      EXPECT_FALSE(flag->waker) << c.name;
    }
    // A second reply of the same id finds nobody waiting.
    EXPECT_EQ(deliver_ui_answer(table, c.answer), c.answer.id % 2 == 0) << c.name;
    EXPECT_EQ(woken, c.waiter ? 1 : 0) << c.name;
  }
}

TEST(UiAnswers, InsertingUnderAPendingIdHandsThePreviousWaiterBack) {
  PendingAnswers table;
  auto first = std::make_shared<FlagAnswerCell>();
  auto second = std::make_shared<NumberAnswerCell>();
  EXPECT_FALSE(pending_answers_insert(table, 3, first));
  auto previous = pending_answers_insert(table, 3, second);
  ASSERT_TRUE(previous);
  EXPECT_EQ(std::get<std::shared_ptr<FlagAnswerCell>>(*previous), first);
  EXPECT_FALSE(deliver_ui_answer(table, {1, 6.f, 3, 0}));
  EXPECT_EQ(second->number, 6.f);
  EXPECT_EQ(first->flag, 2) << "the replaced waiter gets nothing";
}

}  // namespace
