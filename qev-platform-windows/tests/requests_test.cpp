/*
 * Checks that the file-request and picker worker threads each answer with exactly one view event
 * on the engine channel, even when the action or dialog fails. It also checks that a picker whose
 * engine receiver is already closed still starts and joins without error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "qev-platform-windows/src/file_requests.h"
#include "qev-platform-windows/src/picker.h"

namespace qev_platform_windows {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds for each of n messages and stops at the first empty result, so a
// missing reply shows up as a short vector rather than a hang; a message that is not a
// ViewEventMessage makes std::get throw.
std::vector<qev_engine::ViewEventMessage> events(winlayer::Receiver<qev_engine::EngineMessage>& rx, int n) {
  std::vector<qev_engine::ViewEventMessage> out;
  for (int i = 0; i < n; ++i) {
    auto m = rx.recv_until(std::chrono::steady_clock::now() + 5s);
    if (!m) break;
    out.push_back(std::get<qev_engine::ViewEventMessage>(std::move(*m)));
  }
  return out;
}

TEST(FileRequestThreads, EachRequestAnswersWithItsOwnEvent) {
  auto [tx, rx] = winlayer::channel<qev_engine::EngineMessage>();
  std::vector<winlayer::NamedThread> threads;
  for (std::uint32_t id : {7u, 8u}) {
    auto t = file_requests::start_file_request(
        {{file_requests::FileAction::Reveal, "/tmp/x"}, 0, id, tx});
    ASSERT_TRUE(t.ok());
    threads.push_back(std::move(t).value());
  }
  auto got = events(rx, 2);
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), 2u);
  std::set<std::uint32_t> ids;
  for (const auto& e : got) {
    EXPECT_EQ(e.view, 1u);
    EXPECT_EQ(e.kind, qev_engine::kEventFileRequest);
    EXPECT_EQ(e.payload.value, nlohmann::json::array());
    EXPECT_TRUE(e.payload.error.has_value());
    ids.insert(e.payload.request);
  }
  // Both request ids come back once each, whatever order the two threads finish in.
  EXPECT_EQ(ids, (std::set<std::uint32_t>{7, 8}));
  // No third event is left, so neither request answered twice.
  EXPECT_EQ(rx.pending(), 0u);
}

TEST(PickerThread, AFailedDialogStillAnswersWithAnEmptyPick) {
  auto [tx, rx] = winlayer::channel<qev_engine::EngineMessage>();
  auto t = picker::start_pick({{true, false}, 41, tx});
  ASSERT_TRUE(t.ok());
  auto got = events(rx, 1);
  t.value().join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, qev_engine::kEventPick);
  EXPECT_EQ(got[0].view, 1u);
  EXPECT_EQ(got[0].payload.request, 41u);
  EXPECT_EQ(got[0].payload.value, nlohmann::json::array());
  // With an empty second argument the picked paths come back as a JSON array in the given order,
  // spaces kept.
  EXPECT_EQ(picker::pick_values({"/a", "/b c"}, {}), (nlohmann::json{"/a", "/b c"}));
}

TEST(PickerThread, AGoneEngineIsNoFailure) {
  auto [tx, rx] = winlayer::channel<qev_engine::EngineMessage>();
  // Closing first makes the picker's send fail; the test passes as long as start and join succeed.
  rx.close();
  auto t = picker::start_pick({{}, 1, tx});
  ASSERT_TRUE(t.ok());
  t.value().join();
}

}  // namespace
}  // namespace qev_platform_windows
