/*
 * Exercises the base pieces the layer is built on: the Result type, the in-process channel, named
 * threads with a chosen stack size, atomic file replacement, OS error text, the frame pacer,
 * recorded message boxes and debug output, and the logging facade. Each test stands alone. The
 * ones that touch process-wide state (pacer failure switch, debug sink, installed logger) set it
 * back before returning, so later tests see the default.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "winlayer/src/atomic_file.h"
#include "winlayer/src/channel.h"
#include "winlayer/src/log.h"
#include "winlayer/src/os_error.h"
#include "winlayer/src/result.h"
#include "winlayer/src/system.h"
#include "winlayer/src/thread.h"
#include "winlayer/tests/temp_dir.h"
#include "winlayer/tests/files.h"

namespace winlayer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using winlayer::testing::slurp;


using winlayer::testing::TempDir;

TEST(Result, ValueAndError) {
  Result<int, std::string> a = 4;
  // err() wraps the error so the same Result type can hold either side; value_or only falls back
  // when there is no value.
  Result<int, std::string> b = err(std::string("bad"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 4);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "bad");
  EXPECT_EQ(b.value_or(9), 9);
  Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  Result<void, std::string> f = err("nope");
  EXPECT_EQ(f.error(), "nope");
}

TEST(Channel, FifoTimeoutsAndDisconnect) {
  auto [tx, rx] = channel<int>();
  // send hands the value back only when it cannot be delivered, so an empty return means it was
  // queued.
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);

  RecvError why{};
  auto t0 = std::chrono::steady_clock::now();
  // Nothing is queued and a sender is still alive, so recv_until waits out the whole 30ms and
  // reports Timeout rather than Disconnected.
  EXPECT_FALSE(rx.recv_until(t0 + 30ms, &why));
  EXPECT_EQ(why, RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  // The copied sender keeps the channel connected; its value arrives after about 20ms, well inside
  // the 5s deadline.
  std::thread late([tx2 = tx] {
    std::this_thread::sleep_for(20ms);
    tx2.send(3);
  });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s).value(), 3);
  late.join();

  { auto drop = std::move(tx); }
  EXPECT_FALSE(rx.recv());
  EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + 1s, &why));
  EXPECT_EQ(why, RecvError::Disconnected);
}

TEST(Channel, SendToAGoneReceiverHandsTheMessageBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  rx.close();
  // With the receiver closed, the move-only value comes back to the caller instead of being
  // destroyed.
  auto back = tx.send(std::make_unique<int>(7));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(**back, 7);
  EXPECT_FALSE(tx.connected());
}

TEST(Channel, ManyProducersKeepPerSenderOrder) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::thread> ts;
  for (int s = 0; s < 4; ++s)
    ts.emplace_back([s, tx2 = tx] {
      for (int i = 0; i < 5000; ++i) tx2.send({s, i});
    });
  { auto drop = std::move(tx); }
  int next[4] = {};
  int n = 0;
  while (auto m = rx.recv()) {
    // next[s] holds the index expected from sender s, so any reordering within one sender fails
    // here while interleaving across senders is allowed.
    EXPECT_EQ(m->second, next[m->first]++);
    ++n;
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(n, 20000);
}

TEST(NamedThread, NameAndStack) {
  std::string name;
  std::size_t big = 0;
  // Asks for an 8 MiB stack so the 4 MiB buffer below fits.
  auto t = NamedThread::spawn("qev-test-thread-long-name", 8u << 20, [&] {
    name = current_thread_name();
    volatile char buf[4u << 20];  // more than a default-sized stack would spare
    buf[0] = 1;
    big = sizeof buf;
  });
  ASSERT_TRUE(t.ok());
  t->join();
  // The requested name is cut to its first 15 bytes, "qev-test-thread".
  EXPECT_EQ(name, "qev-test-thread");  // the system keeps 15 bytes
  EXPECT_EQ(big, 4u << 20);
}

TEST(AtomicFile, PathsBesideTheTarget) {
  EXPECT_EQ(tmp_path_for("/a/storage.json"), fs::path("/a/storage.json.tmp"));
  EXPECT_EQ(corrupt_path_for("/a/storage.json"), fs::path("/a/storage.json.corrupt"));
  // A target without a .json extension still gets ".json.tmp" appended, as these expectations
  // require.
  EXPECT_EQ(tmp_path_for("/a/index"), fs::path("/a/index.json.tmp"));
}

TEST(AtomicFile, WritesAndReplaces) {
  TempDir d;
  fs::path target = d.path / "store.json";
  ASSERT_TRUE(write_atomic(target, "{\"a\":1}").ok());
  EXPECT_EQ(slurp(target), "{\"a\":1}");
  ASSERT_TRUE(write_atomic(target, "{}").ok());
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_FALSE(fs::exists(tmp_path_for(target)));
}

TEST(AtomicFile, AFailingWriterLeavesTheTargetWhole) {
  TempDir d;
  fs::path target = d.path / "store.json";
  ASSERT_TRUE(write_atomic(target, "old content").ok());
  // Writes half, then fails like a full disk.
  FileWriter half = [](int fd, std::string_view data) -> Result<void, std::string> {
    auto w = write_all(fd, data.substr(0, data.size() / 2));
    if (!w) return w;
    return err(os_error_text(ENOSPC));
  };
  auto r = write_atomic(target, std::string(1 << 16, 'x'), half);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos);
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_FALSE(fs::exists(tmp_path_for(target)));
}

TEST(AtomicFile, FailedRenameKeepsTheOldFile) {
  TempDir d;
  fs::path target = d.path / "store.json";
  // A non-empty folder in the target's place makes the rename fail; the folder and its contents
  // must survive.
  fs::create_directory(target);  // a folder in the target's place: rename must fail
  fs::create_directory(target / "keep");
  auto r = write_atomic(target, "new");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(target / "keep"));
  EXPECT_FALSE(fs::exists(tmp_path_for(target)));
}

TEST(AtomicFile, CorruptStoreMovedAside) {
  TempDir d;
  fs::path target = d.path / "storage.json";
  std::ofstream(target) << "{broken";
  // On success the result holds the path the broken file was moved to.
  auto r = move_aside_corrupt(target);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(slurp(*r), "{broken");
}

TEST(OsError, Text) {
  // The expected text is the system message followed by the error number in parentheses.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(System, PacerTicksAboutEvery16msAlsoWhenItFails) {
  // Averages 12 ticks; when dwm_flush fails, the loop sleeps 16ms itself, so both measurements
  // should land near 16ms per tick.
  auto measure = [] {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
      if (!dwm_flush().ok()) std::this_thread::sleep_for(16ms);
    }
    return (std::chrono::steady_clock::now() - t0) / 12;
  };
  auto ok = measure();
  set_dwm_flush_failure(true);
  EXPECT_FALSE(dwm_flush().ok());
  auto failing = measure();
  set_dwm_flush_failure(false);
  EXPECT_GE(ok, 12ms);
  EXPECT_LE(ok, 60ms);  // generous: a loaded machine oversleeps
  EXPECT_GE(failing, 15ms);
  EXPECT_LE(failing, 60ms);
}

TEST(System, MessageBoxesAndDebugOutputAreRecorded) {
  // Cleared first so only the box shown here is counted.
  clear_message_boxes();
  message_box(0, "Cannot read the app bundle in /x: gone", "qev", MB_ICONERROR);
  auto boxes = message_boxes_shown();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "qev");
  EXPECT_EQ(boxes[0].flags, MB_ICONERROR);

  std::string got;
  set_debug_output_sink([&](std::string_view s) { got += s; });
  output_debug_string("INFO js: hi\n");
  // The sink is removed again so later output does not call into this test's local string.
  set_debug_output_sink(nullptr);
  EXPECT_EQ(got, "INFO js: hi\n");
}

struct CountingLogger : log::Logger {
  int formatted = 0;
  std::vector<std::string> lines;
  // Lets Warn and more severe levels through and refuses Info, so the facade's own max level and
  // this check filter separately.
  bool enabled(log::Level l, std::string_view) const override { return l <= log::Level::Warn; }
  void log(const log::Record& r) override {
    lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                    std::string(r.message));
  }
};

TEST(Log, FacadeFiltersBeforeFormatting) {
  log::reset_for_tests();
  CountingLogger l;
  ASSERT_TRUE(log::set_logger(&l));
  CountingLogger other;
  // A logger can be installed only once until the state is reset.
  EXPECT_FALSE(log::set_logger(&other));
  log::set_max_level(log::Level::Info);
  int evaluated = 0;
  auto costly = [&] { return ++evaluated; };
  QEV_WARN("qev_engine", "font failed: {}", costly());
  QEV_INFO("qev_engine", "dropped {}", costly());
  QEV_DEBUG("js", "never {}", costly());
  // Only the WARN call evaluates its arguments: DEBUG is above the max level, and INFO is refused
  // by enabled(), both before formatting.
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(l.lines, (std::vector<std::string>{"WARN qev_engine: font failed: 1"}));
  log::reset_for_tests();
}

}  // namespace
}  // namespace winlayer
