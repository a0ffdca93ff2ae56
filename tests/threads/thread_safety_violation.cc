// Must NOT compile under the clang preset: it reads a GUARDED_BY field
// without its lock. threads/extra.cmake compiles it and expects clang's
// thread-safety diagnostic, which proves that the annotations of
// base/mutex.h reach the compiler (a macro that expanded to nothing would
// let every broken contract through silently).
#include "base/mutex.h"

namespace {

struct Counter {
  bek::Mutex lock;
  int value GUARDED_BY(lock) = 0;
};

}  // namespace

int ReadWithoutTheLock(Counter& counter) { return counter.value; }
