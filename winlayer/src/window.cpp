/*
 * A window registry and per-thread message queues, in place of the desktop's. One global mutex
 * guards the classes and the window map. Each thread gets a ThreadQueue on first use, shared with
 * its windows, which holds posted messages, a pending quit, paint requests and timers under its
 * own mutex; when both locks are taken, the registry lock comes first. Window procedures are
 * called with no lock held, so they may create, destroy, post or send in turn. Destroying a
 * thread's last top-level window queues a quit with code 0.
 */
#include "winlayer/src/window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace winlayer {

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  Hwnd hwnd;
  std::uintptr_t id;
  std::chrono::milliseconds period;
  Clock::time_point due;
};

struct ThreadQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Msg> posted;
  std::optional<int> quit;
  std::vector<Timer> timers;
  std::vector<Hwnd> invalid;  // windows owing a WM_PAINT, in the order they were invalidated
  std::size_t top_level = 0;  // live top-level windows of this thread
};

struct WindowRec {
  WndProc proc = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  std::thread::id owner;
  Hwnd parent = 0;
  bool message_only = false;
  bool top_level = false;
  bool visible = false;
  // Set when destruction begins, so the window refuses posts, timers, paints and a second destroy
  // while its procedure still runs.
  bool destroying = false;
  LParam user_data = 0;
  std::string title;
};

std::mutex g_mutex;
std::unordered_map<std::string, WndClass> g_classes;
std::unordered_map<Hwnd, WindowRec> g_windows;
// Handles are handed out in rising order and never reused, so sorting handles sorts windows by
// creation.
Hwnd g_next = 0x10000;

thread_local std::uint32_t t_last_error = 0;
thread_local std::shared_ptr<ThreadQueue> t_queue;

std::shared_ptr<ThreadQueue> my_queue() {
  // The queue is created on first use and lives as long as the thread or any of its windows holds
  // it.
  if (!t_queue) t_queue = std::make_shared<ThreadQueue>();
  return t_queue;
}

// Always false, so callers can `return fail(code)`, or return 0 after it with the comma operator.
bool fail(std::uint32_t code) {
  t_last_error = code;
  return false;
}

WindowRec* find_locked(Hwnd h) {
  auto it = g_windows.find(h);
  return it == g_windows.end() ? nullptr : &it->second;
}

WndProc proc_of(Hwnd h) {
  std::lock_guard lk(g_mutex);
  WindowRec* w = find_locked(h);
  return w ? w->proc : nullptr;
}

// Takes the next message for the queue's thread; the caller holds q.m.
std::optional<Msg> take_locked(ThreadQueue& q) {
  // The order is posted messages, then a quit, then paints, then timers, so a quit waits until
  // earlier posts have been taken.
  if (!q.posted.empty()) {
    Msg m = q.posted.front();
    q.posted.pop_front();
    return m;
  }
  if (q.quit) {
    // The code passes through uint32 into wparam, so a negative code keeps its bits.
    Msg m{0, WM_QUIT, static_cast<WParam>(static_cast<std::uint32_t>(*q.quit)), 0};
    q.quit.reset();
    return m;
  }
  if (!q.invalid.empty()) {
    // Taking the paint validates the window, as painting it would.
    Hwnd h = q.invalid.front();
    q.invalid.erase(q.invalid.begin());
    return Msg{h, WM_PAINT, 0, 0};
  }
  auto now = Clock::now();
  for (auto& t : q.timers) {
    if (t.due <= now) {
      // The next due time counts from now, not from the missed one: a 100 ms timer taken 250 ms
      // late fires once and then 100 ms later, never in a burst.
      t.due = now + t.period;
      return Msg{t.hwnd, WM_TIMER, t.id, 0};
    }
  }
  return std::nullopt;
}

std::optional<Clock::time_point> next_timer_locked(const ThreadQueue& q) {
  std::optional<Clock::time_point> best;
  for (const auto& t : q.timers)
    if (!best || t.due < *best) best = t.due;
  return best;
}

}  // namespace

std::uint32_t get_last_error() { return t_last_error; }

bool register_class(const WndClass& cls) {
  std::lock_guard lk(g_mutex);
  if (g_classes.count(cls.name)) return fail(ERROR_CLASS_ALREADY_EXISTS);
  g_classes.emplace(cls.name, cls);
  return true;
}

bool unregister_class(std::string_view name) {
  std::lock_guard lk(g_mutex);
  return g_classes.erase(std::string(name)) > 0 || fail(ERROR_CANNOT_FIND_WND_CLASS);
}

Result<Hwnd, std::string> create_window(const CreateWindowParams& p) {
  Hwnd h;
  WndProc proc;
  auto q = my_queue();
  {
    std::lock_guard lk(g_mutex);
    auto cls = g_classes.find(p.class_name);
    if (cls == g_classes.end()) {
      t_last_error = ERROR_CANNOT_FIND_WND_CLASS;
      return err(std::string("the window class `") + p.class_name + "` is not registered");
    }
    if (p.parent && !find_locked(p.parent)) {
      t_last_error = ERROR_INVALID_WINDOW_HANDLE;
      return err(std::string("the parent window does not exist"));
    }
    h = g_next++;
    WindowRec rec;
    rec.proc = proc = cls->second.proc;
    rec.queue = q;
    rec.owner = std::this_thread::get_id();
    rec.parent = p.parent;
    rec.message_only = p.message_only;
    // Only windows that have no parent and are not message-only count toward ending the loop.
    rec.top_level = !p.message_only && p.parent == 0;
    rec.title = p.title;
    g_windows.emplace(h, std::move(rec));
  }
  // The window is already in the map while its procedure sees WM_NCCREATE and WM_CREATE, so it can
  // be addressed from them; a refusal removes it again without destroy messages.
  auto refuse = [&](const char* why) -> Result<Hwnd, std::string> {
    {
      std::lock_guard lk(g_mutex);
      g_windows.erase(h);
    }
    return err(std::string(why));
  };
  LParam cp = reinterpret_cast<LParam>(p.create_param);
  // def_window_proc answers WM_NCCREATE with 1, so a procedure that passes the message on lets
  // creation go ahead.
  if (proc && proc(h, WM_NCCREATE, 0, cp) == 0) return refuse("the window procedure refused WM_NCCREATE");
  if (proc && proc(h, WM_CREATE, 0, cp) == -1) return refuse("the window procedure refused WM_CREATE");
  {
    std::lock_guard lk(g_mutex);
    WindowRec* w = find_locked(h);
    // A procedure may destroy the window during WM_CREATE; then the window is never counted as
    // top-level.
    if (!w) return err(std::string("the window was destroyed while it was created"));
    if (w->top_level) {
      std::lock_guard qk(q->m);
      ++q->top_level;
    }
  }
  return h;
}

bool destroy_window(Hwnd h) {
  WndProc proc;
  std::vector<Hwnd> children;
  {
    std::lock_guard lk(g_mutex);
    WindowRec* w = find_locked(h);
    // The destroying flag makes a repeated or re-entrant destroy fail instead of sending
    // WM_DESTROY twice.
    if (!w || w->destroying) return fail(ERROR_INVALID_WINDOW_HANDLE);
    if (w->owner != std::this_thread::get_id()) return fail(ERROR_WINDOW_OF_OTHER_THREAD);
    w->destroying = true;
    proc = w->proc;
    for (auto& [ch, rec] : g_windows)
      if (rec.parent == h) children.push_back(ch);
  }
  if (proc) proc(h, WM_DESTROY, 0, 0);
  // Sorted so that children go in creation order, each with its own subtree, between the parent's
  // WM_DESTROY and WM_NCDESTROY.
  std::sort(children.begin(), children.end());
  for (Hwnd c : children) destroy_window(c);
  if (proc) proc(h, WM_NCDESTROY, 0, 0);

  std::shared_ptr<ThreadQueue> q;
  bool top;
  {
    std::lock_guard lk(g_mutex);
    auto it = g_windows.find(h);
    q = it->second.queue;
    top = it->second.top_level;
    g_windows.erase(it);
  }
  {
    std::lock_guard qk(q->m);
    // Messages still queued for the window, its timers and a pending paint are dropped, so nothing
    // reaches a handle that is gone.
    std::erase_if(q->posted, [h](const Msg& m) { return m.hwnd == h; });
    std::erase_if(q->timers, [h](const Timer& t) { return t.hwnd == h; });
    std::erase(q->invalid, h);
    // The `> 0` test keeps the count from wrapping. With two counted windows, the destroys take
    // the count from 2 to 1 to 0, and the last one queues quit 0.
    if (top && q->top_level > 0 && --q->top_level == 0) q->quit = 0;
  }
  q->cv.notify_all();
  return true;
}

bool is_window(Hwnd h) {
  std::lock_guard lk(g_mutex);
  WindowRec* w = find_locked(h);
  return w && !w->destroying;
}

bool post_message(Hwnd h, std::uint32_t msg, WParam wp, LParam lp) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard lk(g_mutex);
    WindowRec* w = find_locked(h);
    if (!w || w->destroying) return fail(ERROR_INVALID_WINDOW_HANDLE);
    q = w->queue;
    // Hold the registry lock while queueing so that a concurrent destroy either sees this
    // message (and drops it) or refuses the post.
    std::lock_guard qk(q->m);
    q->posted.push_back(Msg{h, msg, wp, lp});
  }
  // The notification comes after the locks are released, and the waiting get_message rechecks the
  // queue under its mutex.
  q->cv.notify_one();
  return true;
}

LResult send_message(Hwnd h, std::uint32_t msg, WParam wp, LParam lp) {
  WndProc proc;
  {
    std::lock_guard lk(g_mutex);
    WindowRec* w = find_locked(h);
    if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE), 0;
    // The procedure runs at once on the calling thread, so only the owning thread may send.
    if (w->owner != std::this_thread::get_id()) return fail(ERROR_WINDOW_OF_OTHER_THREAD), 0;
    proc = w->proc;
  }
  return proc ? proc(h, msg, wp, lp) : 0;
}

void post_quit_message(int code) {
  auto q = my_queue();
  {
    std::lock_guard qk(q->m);
    // A second call before the quit is taken overwrites the code, and only one WM_QUIT is
    // delivered.
    q->quit = code;
  }
  q->cv.notify_all();
}

int get_message(Msg& out) {
  auto q = my_queue();
  std::unique_lock lk(q->m);
  for (;;) {
    if (auto m = take_locked(*q)) {
      out = *m;
      return out.message == WM_QUIT ? 0 : 1;
    }
    // With a timer pending, the wait ends at its due time even if nothing is notified; spurious
    // wakeups just loop.
    if (auto due = next_timer_locked(*q))
      q->cv.wait_until(lk, *due);
    else
      q->cv.wait(lk);
  }
}

bool peek_message(Msg& out) {
  auto q = my_queue();
  std::lock_guard lk(q->m);
  if (auto m = take_locked(*q)) {
    out = *m;
    return true;
  }
  return false;
}

void translate_message(const Msg&) {}

LResult dispatch_message(const Msg& m) {
  // Thread messages such as WM_QUIT carry no window and are not dispatched.
  if (!m.hwnd) return 0;
  // The procedure is looked up under the lock and called outside it; a window destroyed in the
  // meantime has none, and the call gives 0.
  WndProc proc = proc_of(m.hwnd);
  return proc ? proc(m.hwnd, m.message, m.wparam, m.lparam) : 0;
}

LResult def_window_proc(Hwnd h, std::uint32_t msg, WParam, LParam) {
  if (msg == WM_NCCREATE) return 1;
  // Closing destroys the window, and for the last top-level window that also queues the quit.
  if (msg == WM_CLOSE) destroy_window(h);
  return 0;
}

bool invalidate_rect(Hwnd h, bool /*erase*/) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard lk(g_mutex);
    WindowRec* w = find_locked(h);
    if (!w || w->destroying) return fail(ERROR_INVALID_WINDOW_HANDLE);
    q = w->queue;
    std::lock_guard qk(q->m);
    // Repeated invalidations before the paint is taken yield a single WM_PAINT.
    if (std::find(q->invalid.begin(), q->invalid.end(), h) == q->invalid.end())
      q->invalid.push_back(h);
  }
  q->cv.notify_one();
  return true;
}

std::vector<Hwnd> top_level_windows() {
  std::vector<Hwnd> out;
  std::lock_guard lk(g_mutex);
  for (const auto& [h, rec] : g_windows)
    if (rec.top_level && !rec.destroying) out.push_back(h);
  std::sort(out.begin(), out.end());
  return out;
}

bool set_timer(Hwnd h, std::uintptr_t id, std::uint32_t elapse_ms) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard lk(g_mutex);
    WindowRec* w = find_locked(h);
    if (!w || w->destroying) return fail(ERROR_INVALID_WINDOW_HANDLE);
    q = w->queue;
  }
  // Periods under 10 ms are raised to 10, so set_timer(h, 1, 0) fires every 10 ms.
  auto period = std::chrono::milliseconds(std::max<std::uint32_t>(elapse_ms, 10));
  {
    std::lock_guard qk(q->m);
    // Setting an id that already exists restarts it with the new period instead of adding a second
    // timer.
    std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == h && t.id == id; });
    q->timers.push_back(Timer{h, id, period, Clock::now() + period});
  }
  q->cv.notify_all();
  return true;
}

bool kill_timer(Hwnd h, std::uintptr_t id) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard lk(g_mutex);
    WindowRec* w = find_locked(h);
    // There is no destroying check here, so a timer can still be killed during WM_DESTROY.
    if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE);
    q = w->queue;
  }
  std::lock_guard qk(q->m);
  return std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == h && t.id == id; }) > 0;
}

LParam set_window_user_data(Hwnd h, LParam value) {
  std::lock_guard lk(g_mutex);
  WindowRec* w = find_locked(h);
  if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  return std::exchange(w->user_data, value);
}

LParam get_window_user_data(Hwnd h) {
  std::lock_guard lk(g_mutex);
  WindowRec* w = find_locked(h);
  return w ? w->user_data : 0;
}

bool show_window(Hwnd h, bool show) {
  std::lock_guard lk(g_mutex);
  WindowRec* w = find_locked(h);
  if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE);
  bool was = w->visible;
  w->visible = show;
  // Returns the previous visibility, not success.
  return was;
}

bool update_window(Hwnd h) { return is_window(h) || fail(ERROR_INVALID_WINDOW_HANDLE); }

bool is_window_visible(Hwnd h) {
  std::lock_guard lk(g_mutex);
  WindowRec* w = find_locked(h);
  return w && w->visible;
}

std::string window_title(Hwnd h) {
  std::lock_guard lk(g_mutex);
  WindowRec* w = find_locked(h);
  return w ? w->title : std::string();
}

bool set_window_title(Hwnd h, std::string_view title) {
  std::lock_guard lk(g_mutex);
  WindowRec* w = find_locked(h);
  if (!w) return fail(ERROR_INVALID_WINDOW_HANDLE);
  w->title = std::string(title);
  return true;
}

}  // namespace winlayer
