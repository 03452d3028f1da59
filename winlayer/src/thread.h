// Threads with a name (pthread_setname_np, at most 15 bytes) and a chosen stack size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "winlayer/src/result.h"

namespace winlayer {

inline constexpr std::size_t kDefaultStack = 2u << 20;  // 2 MiB

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& o) noexcept;
  NamedThread& operator=(NamedThread&& o) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // A thread neither joined nor detached is detached here, never left to terminate().
  ~NamedThread();

  static Result<NamedThread, std::string> spawn(std::string name, std::size_t stack_size,
                                                std::function<void()> body);

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  unsigned long id_ = 0;  // pthread_t
  bool started_ = false;
};

// The name of the calling thread, as set by spawn (empty when unnamed).
std::string current_thread_name();

}  // namespace winlayer
