// One-shot blocking jobs of the application's asynchronous methods: a job runs once on a
// thread of the task runtime's blocking pool, where it may block, and its outcome is read
// once through its handle without blocking the engine thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Hands a callable to a pool of threads that may block.
using BlockingPool = std::function<void(std::function<void()>)>;
// The blocking pool of the task runtime current on this thread (the engine's on the engine
// thread), else that of the process-wide tasks runtime.
BlockingPool current_blocking_pool();

namespace detail {

// The job record: the callable until it runs, and the outcome's hand-over. A record that
// goes away without having run (the pool dropped it) ends its job as failed.
template <class T>
class JobRecord {
 public:
  JobRecord(std::shared_ptr<typename JobHandle<T>::State> state, Job<T> job)
      : state_(std::move(state)), job_(std::move(job)) {}
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;
  ~JobRecord() {
    if (job_) finish(JobOutcome<T>{JobFailed{"the job was dropped before it ran"}});
  }

  void run() {
    auto job = std::exchange(job_, nullptr);
    if (!job) return;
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
    finish(std::move(outcome));
  }

 private:
  void finish(JobOutcome<T> outcome) {
    std::function<void()> wake;
    {
      std::lock_guard g(state_->mu);
      state_->outcome = std::move(outcome);
      wake = std::move(state_->wake);
    }
    if (wake) wake();
  }

  std::shared_ptr<typename JobHandle<T>::State> state_;
  Job<T> job_;
};

}  // namespace detail

// Runs `job` once on a thread of `pool`. A fault that leaves the job becomes its failed
// outcome. Dropping the handle detaches the job: it runs to its end and its outcome is
// released.
template <class T>
JobHandle<T> submit_blocking_job(Job<T> job, const BlockingPool& pool = current_blocking_pool()) {
  auto state = std::make_shared<typename JobHandle<T>::State>();
  auto record = std::make_shared<detail::JobRecord<T>>(state, std::move(job));
  try {
    pool([record] { record->run(); });
  } catch (...) {
    // Not taken: the record goes with this call, unrun, and says so.
  }
  return JobHandle<T>(std::move(state));
}

}  // namespace app
