// Names of the engine's threads, as top -H, gdb and crash reports show them.
#ifndef BEKOBJ_BASE_THREAD_NAME_H_
#define BEKOBJ_BASE_THREAD_NAME_H_

#include <string>

namespace bek {

// Names the calling thread `name`, cut to the 15 bytes the kernel keeps.
// An empty name leaves the thread's name as it is. Never fails.
void SetCurrentThreadName(const std::string& name) noexcept;

// The calling thread's name ("" when it cannot be read). For tests.
std::string CurrentThreadName();

}  // namespace bek

#endif  // BEKOBJ_BASE_THREAD_NAME_H_
