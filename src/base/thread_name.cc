#include "base/thread_name.h"

#include <pthread.h>

namespace bek {

// The kernel keeps 16 bytes of a thread's name, the terminating zero
// included; pthread_setname_np refuses a longer one.
constexpr size_t kMaxThreadName = 15;

void SetCurrentThreadName(const std::string& name) noexcept {
  if (name.empty()) return;
  char cut[kMaxThreadName + 1] = {};
  name.copy(cut, kMaxThreadName);
  pthread_setname_np(pthread_self(), cut);
}

std::string CurrentThreadName() {
  char name[kMaxThreadName + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace bek
