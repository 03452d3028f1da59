/*
 * Starts pthreads that name themselves and then run a function, and wraps each in a NamedThread
 * that tracks whether it still has to be joined or detached. The name and the body travel to the
 * new thread in one heap record, which the thread itself frees.
 */
#include "winlayer/src/thread.h"

#include <pthread.h>

#include <cstring>
#include <utility>

#include "winlayer/src/os_error.h"

namespace winlayer {

namespace {
struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* p) {
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  // Linux thread names hold 15 bytes plus the terminating NUL, and a longer name makes the call
  // fail, so the name is cut.
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  s->body();
  return nullptr;
}
}  // namespace

NamedThread::NamedThread(NamedThread&& o) noexcept
    : id_(std::exchange(o.id_, 0)), started_(std::exchange(o.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
  if (this != &o) {
    // The thread this object held is detached before another one is taken over.
    if (started_) detach();
    id_ = std::exchange(o.id_, 0);
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (started_) detach();
}

Result<NamedThread, std::string> NamedThread::spawn(std::string name, std::size_t stack_size,
                                                    std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) {
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return err(os_error_text(rc));
    }
  }
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never started, so the record is still the caller's to free.
    delete start;
    return err(os_error_text(rc));
  }
  NamedThread t;
  t.id_ = static_cast<unsigned long>(tid);
  t.started_ = true;
  return t;
}

void NamedThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(id_), nullptr);
  started_ = false;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(id_));
  started_ = false;
}

std::string current_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace winlayer
