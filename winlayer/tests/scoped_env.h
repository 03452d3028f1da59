// Environment variables set for a test's length and put back as they were afterwards.
#pragma once

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winlayer::testing {

// Sets (or with none unsets) one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A null `value` unsets.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Several variables set one after another; put back in the reverse order, so a variable set
// twice ends as it was before the first.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    saved_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  void set(const char* name, const char* value) { saved_.push_back(std::make_unique<ScopedEnv>(name, value)); }
  ~EnvGuard() {
    while (!saved_.empty()) saved_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

}  // namespace winlayer::testing
