// Core component state shared by the tree's components: the replies the UI thread sends
// back for requests that components made, and the cells their tasks wait on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

namespace qev_core::core {

// One reply of the UI thread's answers message.
struct UiAnswer {
  std::uint8_t has_number = 0;
  float number = 0;
  std::uint32_t id = 0;
  std::uint8_t flag = 0;
  bool operator==(const UiAnswer&) const = default;
};

// A yes/no reply: `flag` stays 2 until the reply comes.
struct FlagAnswerCell {
  std::function<void()> waker;
  std::uint8_t flag = 2;
};
struct NumberAnswerCell {
  std::optional<float> number;
  std::function<void()> waker;
};
using AnswerWaiter = std::variant<std::shared_ptr<FlagAnswerCell>, std::shared_ptr<NumberAnswerCell>>;

// The waiting requests by answer id. The tree's own requests take odd ids; even ids belong
// to the script side, which gets every even reply that no entry claims.
using PendingAnswers = std::unordered_map<std::uint32_t, AnswerWaiter>;

// Registers a waiter; the previous waiter under the id, if any, is handed back.
std::optional<AnswerWaiter> pending_answers_insert(PendingAnswers& table, std::uint32_t id, AnswerWaiter waiter);
// Completes the waiter of the answer's id and wakes its task. True when nobody here waits
// and the id is even: the answer belongs to the script side. An odd id nobody waits for is
// dropped.
bool deliver_ui_answer(PendingAnswers& table, const UiAnswer& answer);

}  // namespace qev_core::core
