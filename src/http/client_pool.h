// A pool of opened HTTP clients, leased one per exchange. Used by the request
// manager (one lease per command) and the token poll manager (one lease per
// exchange), so that exchanges on different threads never share a client.
#ifndef BEKOBJ_HTTP_CLIENT_POOL_H_
#define BEKOBJ_HTTP_CLIENT_POOL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "http/http_client.h"

namespace bek {

// Any thread. The pool owns its idle clients; a leased client belongs to its
// lease until the lease ends and gives it back. Clients are opened and closed
// outside the pool's lock (a leaf lock: nothing is taken under it).
//
// Each Restart or Close begins a new generation: a client leased before it is
// closed when it comes back instead of being kept, so that a reconnect never
// hands out a client of the old connection.
class CClientPool {
 public:
  // Makes a client for a lease when none is idle; null for none (the lease
  // is then empty). May throw; the exception reaches the caller of Lease.
  // Called on the leasing thread, outside the pool's lock.
  using Opener = std::function<std::unique_ptr<CHttpClient>()>;

  // Keeps at most `max_idle` idle clients; more are closed when given back.
  // The pool starts closed.
  CClientPool(size_t max_idle, Opener opener);
  ~CClientPool();
  CClientPool(const CClientPool&) = delete;
  CClientPool& operator=(const CClientPool&) = delete;

  // A client for one exchange; given back to its pool when the lease ends.
  // Empty (null) while the pool is closed or when no client could be made.
  // The pool must outlive its leases.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    CHttpClient* get() const { return client_.get(); }

   private:
    friend class CClientPool;
    Lease(CClientPool* pool, std::unique_ptr<CHttpClient> client,
          uint64_t generation);
    void GiveBack() noexcept;
    CClientPool* pool_ = nullptr;
    std::unique_ptr<CHttpClient> client_;
    uint64_t generation_ = 0;
  };

  // An idle client, or one made by the opener (outside the lock) when every
  // client is leased.
  Lease Acquire() EXCLUDES(lock_);

  // Opens the pool in a new generation with `first` (may be null) as its one
  // idle client; the idle clients of before are closed.
  void Restart(std::unique_ptr<CHttpClient> first) EXCLUDES(lock_);
  // Opens a closed pool in a new generation; false (nothing done) when it is
  // open already.
  bool Open() EXCLUDES(lock_);
  // Adds `client` to the idle clients of an open pool with room; otherwise
  // closes it.
  void Put(std::unique_ptr<CHttpClient> client) EXCLUDES(lock_);
  // Closes the pool in a new generation and closes its idle clients; clients
  // still leased are closed as they come back.
  void Close() EXCLUDES(lock_);

 private:
  void TakeBack(std::unique_ptr<CHttpClient> client, uint64_t generation)
      EXCLUDES(lock_);

  const size_t max_idle_;
  const Opener opener_;

  Mutex lock_;
  bool open_ GUARDED_BY(lock_) = false;
  uint64_t generation_ GUARDED_BY(lock_) = 0;
  std::vector<std::unique_ptr<CHttpClient>> idle_ GUARDED_BY(lock_);
};

}  // namespace bek

#endif  // BEKOBJ_HTTP_CLIENT_POOL_H_
