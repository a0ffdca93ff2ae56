// Sets (or, for nullopt, removes) one environment variable for the life of
// the object. Only while no other thread of the test reads the environment.
#ifndef BEKOBJ_TESTS_SUPPORT_SCOPED_ENV_H_
#define BEKOBJ_TESTS_SUPPORT_SCOPED_ENV_H_

#include <stdlib.h>

#include <optional>
#include <string>

namespace bek::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_SCOPED_ENV_H_
