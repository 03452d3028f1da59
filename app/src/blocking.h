// One-shot blocking jobs of the application's asynchronous methods: a job runs once on a
// thread of its own where it may block, and its outcome is read once through its handle
// without blocking the engine thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "winlayer/src/result.h"

namespace app {

// The job ended without finishing normally; `description` says how.
struct JobFailed {
  std::string description;
};

template <class T>
struct JobOutcome {
  // The value, the job's own message, or a failure of the job itself.
  std::variant<T, std::string, JobFailed> result;
};

template <class T>
class JobHandle {
 public:
  struct State {
    std::mutex mu;
    std::optional<JobOutcome<T>> outcome;
    std::function<void()> wake;
  };
  explicit JobHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The outcome once the job has ended (taken out: read once); `wake` is called when it
  // ends later.
  std::optional<JobOutcome<T>> take(std::function<void()> wake) {
    std::lock_guard g(state_->mu);
    if (state_->outcome) return std::exchange(state_->outcome, std::nullopt);
    state_->wake = std::move(wake);
    return std::nullopt;
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
using Job = std::function<winlayer::Result<T, std::string>()>;

// Runs `job` on a blocking thread. A fault that leaves the job becomes its failed outcome.
// Dropping the handle detaches the job: it runs to its end and its outcome is released.
template <class T>
JobHandle<T> submit_blocking_job(Job<T> job) {
  auto state = std::make_shared<typename JobHandle<T>::State>();
  auto run = [state, job = std::move(job)]() mutable {
    JobOutcome<T> outcome{JobFailed{"the job ended without a result"}};
    try {
      auto r = job();
      if (r) outcome.result.template emplace<0>(std::move(r.value()));
      else outcome.result.template emplace<1>(std::move(r.error()));
    } catch (const std::exception& e) {
      outcome.result = JobFailed{std::string("the job failed: ") + e.what()};
    } catch (...) {
      outcome.result = JobFailed{"the job failed"};
    }
    job = nullptr;  // captured inputs go before the waiting side hears of the end
    std::function<void()> wake;
    {
      std::lock_guard g(state->mu);
      state->outcome = std::move(outcome);
      wake = std::move(state->wake);
    }
    if (wake) wake();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard g(state->mu);
    state->outcome = JobOutcome<T>{JobFailed{std::string("the job could not start: ") + e.what()}};
  }
  return JobHandle<T>(std::move(state));
}

}  // namespace app
