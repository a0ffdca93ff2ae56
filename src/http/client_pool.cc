#include "http/client_pool.h"

#include <utility>

namespace bek {

CClientPool::CClientPool(size_t max_idle, Opener opener)
    : max_idle_(max_idle), opener_(std::move(opener)) {}

CClientPool::~CClientPool() {
  std::vector<std::unique_ptr<CHttpClient>> idle;
  MutexLock lock(lock_);
  idle.swap(idle_);
  open_ = false;
  // `idle` is destroyed after the lock is released (declared before it).
}

CClientPool::Lease::Lease(CClientPool* pool,
                          std::unique_ptr<CHttpClient> client,
                          uint64_t generation)
    : pool_(pool), client_(std::move(client)), generation_(generation) {}

CClientPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      client_(std::move(other.client_)),
      generation_(other.generation_) {}

CClientPool::Lease& CClientPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    GiveBack();
    pool_ = std::exchange(other.pool_, nullptr);
    client_ = std::move(other.client_);
    generation_ = other.generation_;
  }
  return *this;
}

CClientPool::Lease::~Lease() { GiveBack(); }

void CClientPool::Lease::GiveBack() noexcept {
  if (pool_ != nullptr && client_) {
    pool_->TakeBack(std::move(client_), generation_);
  }
  client_.reset();
  pool_ = nullptr;
}

CClientPool::Lease CClientPool::Acquire() {
  uint64_t generation = 0;
  {
    MutexLock lock(lock_);
    if (!open_) return Lease();
    generation = generation_;
    if (!idle_.empty()) {
      std::unique_ptr<CHttpClient> client = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(client), generation);
    }
  }
  // Every client is leased: make one more for this exchange, outside the
  // lock.
  std::unique_ptr<CHttpClient> client = opener_();
  if (!client) return Lease();
  return Lease(this, std::move(client), generation);
}

void CClientPool::Restart(std::unique_ptr<CHttpClient> first) {
  std::vector<std::unique_ptr<CHttpClient>> old;
  MutexLock lock(lock_);
  ++generation_;
  open_ = true;
  old.swap(idle_);
  if (first) idle_.push_back(std::move(first));
  // `old` is destroyed after the lock is released (declared before it).
}

bool CClientPool::Open() {
  MutexLock lock(lock_);
  if (open_) return false;
  ++generation_;
  open_ = true;
  return true;
}

void CClientPool::Put(std::unique_ptr<CHttpClient> client) {
  {
    MutexLock lock(lock_);
    if (open_ && client && idle_.size() < max_idle_) {
      idle_.push_back(std::move(client));
      return;
    }
  }
  // Closed here, outside the lock, as `client` goes out of scope.
}

void CClientPool::Close() {
  std::vector<std::unique_ptr<CHttpClient>> old;
  MutexLock lock(lock_);
  ++generation_;
  open_ = false;
  old.swap(idle_);
  // `old` is destroyed after the lock is released (declared before it).
}

void CClientPool::TakeBack(std::unique_ptr<CHttpClient> client,
                           uint64_t generation) {
  {
    MutexLock lock(lock_);
    // A client that failed to re-open after a send failure stays closed; it
    // is dropped, so that the next exchange makes a fresh one.
    if (open_ && generation == generation_ && client->IsOpen() &&
        idle_.size() < max_idle_) {
      idle_.push_back(std::move(client));
      return;
    }
  }
  // A client of an old generation, of a closed pool, or one too many: closed
  // here, outside the lock, as `client` goes out of scope.
}

}  // namespace bek
