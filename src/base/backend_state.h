// The state of a back-end as its connection's health record sees it.
#ifndef BEKOBJ_BASE_BACKEND_STATE_H_
#define BEKOBJ_BASE_BACKEND_STATE_H_

#include <cstdint>

namespace bek {

// kUnknown until the first exchange of a connection has been decided.
enum class BackendState : uint8_t { kUnknown, kUp, kDown };

// "unknown", "up" or "down": the words of the statistics text.
inline const char* BackendStateName(BackendState state) {
  switch (state) {
    case BackendState::kUp:
      return "up";
    case BackendState::kDown:
      return "down";
    case BackendState::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace bek

#endif  // BEKOBJ_BASE_BACKEND_STATE_H_
