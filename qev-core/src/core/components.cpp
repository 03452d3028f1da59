/*
 * Keeps the table of waiting answer cells. An insert under an id already taken replaces the old
 * waiter and hands it back. A delivery removes the waiter, fills its cell and runs its waker at
 * most once.
 */
#include "qev-core/src/core/components.h"

#include <utility>

namespace qev_core::core {

std::optional<AnswerWaiter> pending_answers_insert(PendingAnswers& table, std::uint32_t id, AnswerWaiter waiter) {
  auto [it, inserted] = table.try_emplace(id, waiter);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(waiter));
}

bool deliver_ui_answer(PendingAnswers& table, const UiAnswer& answer) {
  auto it = table.find(answer.id);
  if (it == table.end()) return answer.id % 2 == 0;
  AnswerWaiter waiter = std::move(it->second);
  table.erase(it);
  // The waker is taken out before it runs, so a waker that waits again finds the cell clear.
  std::function<void()> wake;
  if (auto* flag = std::get_if<std::shared_ptr<FlagAnswerCell>>(&waiter)) {
    (*flag)->flag = answer.flag;
    wake = std::exchange((*flag)->waker, nullptr);
  } else {
    auto& number = std::get<std::shared_ptr<NumberAnswerCell>>(waiter);
    // The number counts only when has_number is exactly 1. Any other value stores 0.0 rather than
    // an empty optional, so a reply without a number still completes the wait.
    number->number = answer.has_number == 1 ? answer.number : 0.0f;
    wake = std::exchange(number->waker, nullptr);
  }
  if (wake) wake();
  return false;
}

}  // namespace qev_core::core
