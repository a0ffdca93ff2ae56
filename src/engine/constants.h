// The engine's tunable values, in one place.
#ifndef BEKOBJ_ENGINE_CONSTANTS_H_
#define BEKOBJ_ENGINE_CONSTANTS_H_

#include <cstdint>

namespace bek {

inline constexpr int kWorkerThreads = 2;
inline constexpr uint32_t kPurgeIntervalMs = 30000;
inline constexpr uint32_t kPollIntervalMs = 5000;
inline constexpr int32_t kRequestTimeoutMs = 120000;
inline constexpr int32_t kCacheCapacity = 1000;
inline constexpr int kCacheBuckets = 1001;
// How long Stop waits for an engine thread before abandoning it.
inline constexpr uint32_t kThreadStopBoundMs = 5000;

}  // namespace bek

#endif  // BEKOBJ_ENGINE_CONSTANTS_H_
