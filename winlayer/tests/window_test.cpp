/*
 * Exercises the window layer's message queue: posting from many threads, delivery order, quit
 * codes, destruction, timers and paint coalescing. The TestWindow class is registered once per
 * suite with recording_proc. That procedure appends each message at or above WM_APP to the Seen
 * record that g_seen points at during a test, and it turns WM_APP + 9 into a quit request carrying
 * its wparam. run_loop pumps get, translate and dispatch until get_message reports WM_QUIT.
 */
#include "winlayer/src/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "winlayer/src/thread.h"

namespace winlayer {
namespace {

struct Seen {
  std::mutex m;
  std::vector<Msg> msgs;
};
// Points at the running fixture's Seen between SetUp and TearDown, and is null otherwise, so
// nothing is recorded outside a test; the mutex is there because a procedure can run on a thread
// other than the test's, as in the "ui" test.
Seen* g_seen = nullptr;

LResult recording_proc(Hwnd h, std::uint32_t msg, WParam w, LParam l) {
  if (g_seen && msg >= WM_APP) {
    std::lock_guard lk(g_seen->m);
    g_seen->msgs.push_back(Msg{h, msg, w, l});
  }
  // The quit code comes from wparam, so posting WM_APP + 9 with wparam 5 makes run_loop return 5.
  if (msg == WM_APP + 9) post_quit_message(static_cast<int>(w));
  return def_window_proc(h, msg, w, l);
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { register_class({"TestWindow", recording_proc}); }
  void SetUp() override { g_seen = &seen; }
  void TearDown() override { g_seen = nullptr; }
  // Returns 0 after a failed creation, so the test carries on with a handle that later calls
  // refuse.
  Hwnd make(bool message_only = false) {
    CreateWindowParams p;
    p.class_name = "TestWindow";
    p.message_only = message_only;
    auto h = create_window(p);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : 0;
  }
  // Runs the loop until WM_QUIT; returns the quit code.
  static int run_loop() {
    Msg m;
    while (get_message(m)) {
      translate_message(m);
      dispatch_message(m);
    }
    // After get_message returns false, m holds WM_QUIT, whose wparam is the code given to
    // post_quit_message.
    return static_cast<int>(m.wparam);
  }
  Seen seen;
};

TEST_F(WindowTest, MessagesFromManyThreadsArriveInOrderPerSender) {
  Hwnd h = make(true);
  // Six senders posting 2000 messages each puts 12000 messages in one queue.
  constexpr int kSenders = 6, kEach = 2000;
  std::vector<NamedThread> threads;
  for (int s = 0; s < kSenders; ++s) {
    auto t = NamedThread::spawn("sender", kDefaultStack, [h, s] {
      // An ASSERT inside the lambda returns only from the lambda, so a failed post stops that
      // sender and the count check below catches the shortfall.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(post_message(h, WM_APP + 1, s, i));
    });
    ASSERT_TRUE(t.ok());
    threads.push_back(std::move(*t));
  }
  for (auto& t : threads) t.join();
  // Posted only after every sender has joined, so the quit trigger sits behind all 12000 messages.
  post_message(h, WM_APP + 9, 0, 0);
  EXPECT_EQ(run_loop(), 0);

  // A missing key reads as 0, so each sender's first message must carry lparam 0 and each later
  // one the previous lparam plus 1; interleaving between senders is allowed, a skip or a swap
  // within one sender is not.
  std::map<WParam, LParam> next;
  int total = 0;
  for (const Msg& m : seen.msgs) {
    if (m.message != WM_APP + 1) continue;
    EXPECT_EQ(m.lparam, next[m.wparam]) << "sender " << m.wparam;
    next[m.wparam] = m.lparam + 1;
    ++total;
  }
  EXPECT_EQ(total, kSenders * kEach);
  destroy_window(h);
}

TEST_F(WindowTest, PostingToADestroyedWindowFails) {
  Hwnd h = make(true);
  ASSERT_TRUE(post_message(h, WM_APP + 1, 1, 0));
  ASSERT_TRUE(destroy_window(h));
  EXPECT_FALSE(post_message(h, WM_APP + 1, 2, 0));
  // The failed post sets the last error that get_last_error reads back.
  EXPECT_EQ(get_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(is_window(h));
  // The message queued before the destroy is gone with the window.
  Msg m;
  // The queue is empty, so the message posted before destroy_window was dropped with the window.
  EXPECT_FALSE(peek_message(m));
  // Handle 0 is refused as well.
  EXPECT_FALSE(post_message(0, WM_APP, 0, 0));
}

TEST_F(WindowTest, QuitCodeReachesTheLoopAfterEarlierMessages) {
  // The code -1 goes through the WParam cast and back to int in run_loop unchanged.
  for (int code : {0, 5, -1}) {
    Hwnd h = make(true);
    post_message(h, WM_APP + 2, 0, 0);
    post_message(h, WM_APP + 9, static_cast<WParam>(code), 0);
    post_message(h, WM_APP + 3, 0, 0);
    EXPECT_EQ(run_loop(), code);
    std::vector<std::uint32_t> kinds;
    for (auto& m : seen.msgs) kinds.push_back(m.message);
    // WM_APP + 3 is still dispatched, because the quit is queued behind the messages already
    // waiting.
    EXPECT_EQ(kinds, (std::vector<std::uint32_t>{WM_APP + 2, WM_APP + 9, WM_APP + 3}));
    seen.msgs.clear();
    destroy_window(h);
  }
}

TEST_F(WindowTest, LastTopLevelWindowDestroyedPostsQuitZero) {
  std::atomic<int> code{-99};
  // 8u << 20 is a stack of 8 MiB.
  auto t = NamedThread::spawn("ui", 8u << 20, [&] {
    CreateWindowParams p;
    p.class_name = "TestWindow";
    Hwnd a = *create_window(p);
    Hwnd b = *create_window(p);
    p.message_only = true;
    Hwnd helper = *create_window(p);
    destroy_window(a);
    Msg m;
    // Destroying one of two top-level windows posts nothing.
    EXPECT_FALSE(peek_message(m)) << "one top-level window is still open";
    destroy_window(b);
    // Destroying the last top-level window posts WM_QUIT with code 0, although the message-only
    // helper is still open, so message-only windows do not count as top-level.
    code = run_loop();
    EXPECT_TRUE(is_window(helper));
    destroy_window(helper);
  });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_EQ(code.load(), 0);
}

TEST_F(WindowTest, CreationAndClassErrors) {
  CreateWindowParams p;
  p.class_name = "NoSuchClass";
  auto r = create_window(p);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("NoSuchClass"), std::string::npos);
  // The class was registered in SetUpTestSuite, so a second registration fails.
  EXPECT_FALSE(register_class({"TestWindow", recording_proc}));
  EXPECT_EQ(get_last_error(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(WindowTest, TimersPostWmTimer) {
  Hwnd h = make(true);
  // Timer id 7 fires after 10 ms; get_message blocks until WM_TIMER arrives, and its wparam
  // carries the timer id.
  ASSERT_TRUE(set_timer(h, 7, 10));
  Msg m;
  ASSERT_EQ(get_message(m), 1);
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wparam, 7u);
  EXPECT_TRUE(kill_timer(h, 7));
  destroy_window(h);
}

TEST_F(WindowTest, DestroyingFromAnotherThreadIsRefused) {
  Hwnd h = make(true);
  bool ok = true;
  // Only the creating thread may destroy the window: the call from this thread returns false and
  // the window survives.
  auto t = NamedThread::spawn("other", kDefaultStack, [&] { ok = destroy_window(h); });
  t->join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(is_window(h));
  destroy_window(h);
}

TEST_F(WindowTest, InvalidationGivesOnePaintAfterPostedMessages) {
  Hwnd h = make();
  // Two invalidations give one WM_PAINT, and it comes after the message posted later, so paint is
  // lowest in the queue order.
  EXPECT_TRUE(invalidate_rect(h, false));
  EXPECT_TRUE(invalidate_rect(h, false));
  post_message(h, WM_APP + 1, 0, 0);
  std::vector<std::uint32_t> order;
  Msg m;
  while (peek_message(m)) order.push_back(m.message);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{WM_APP + 1, WM_PAINT}));
  auto has = [](Hwnd w) {
    auto all = top_level_windows();
    return std::find(all.begin(), all.end(), w) != all.end();
  };
  EXPECT_TRUE(has(h));
  destroy_window(h);
  EXPECT_FALSE(invalidate_rect(h, false));
  EXPECT_FALSE(has(h));
  // Drains whatever is left so that nothing queued here reaches a later test on this thread.
  while (peek_message(m)) {
  }
}

}  // namespace
}  // namespace winlayer
