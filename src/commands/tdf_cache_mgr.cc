#include "commands/tdf_cache_mgr.h"

#include <new>
#include <utility>
#include <vector>

#include "stats/statistics.h"

namespace bek {
namespace {

// A change of the number of tables, made under lock_ and counted in the
// engine's statistics when the object goes. Declared before the lock guard,
// it is counted after the lock is let go.
class TableCountChange {
 public:
  TableCountChange() = default;
  ~TableCountChange() {
    if (delta_ != 0) stats::TheStatistics().cache_tables.Add(delta_);
  }
  TableCountChange(const TableCountChange&) = delete;
  TableCountChange& operator=(const TableCountChange&) = delete;

  void Add(int64_t delta) { delta_ += delta; }

 private:
  int64_t delta_ = 0;
};

}  // namespace

// Declared before the lock guard, it outlives the lock, so a table whose last
// holder was the map is destroyed without lock_ held.
// Each table added is one eviction, counted in the engine's statistics once
// the lock is let go.
class CTDFCacheMgr::DroppedTables {
 public:
  DroppedTables() = default;
  ~DroppedTables() {
    if (evicted_ == 0) return;
    stats::Registry& statistics = stats::TheStatistics();
    statistics.cache_evictions.Add(evicted_);
    statistics.cache_tables.Add(-static_cast<int64_t>(evicted_));
  }
  DroppedTables(const DroppedTables&) = delete;
  DroppedTables& operator=(const DroppedTables&) = delete;

  void Add(std::shared_ptr<CTDFCache>&& table) {
    ++evicted_;
    try {
      tables_.push_back(std::move(table));
    } catch (const std::bad_alloc&) {
      // No room to defer: release it here. A table's destructor takes no
      // lock, so this is only slower, never unsafe.
      table.reset();
    }
  }

 private:
  std::vector<std::shared_ptr<CTDFCache>> tables_;
  uint64_t evicted_ = 0;
};

CTDFCacheMgr::CTDFCacheMgr(const IServerClock& clock)
    : clock_(clock), tables_(kCacheBuckets) {}

CTDFCacheMgr::CTDFCacheMgr(const IServerClock& clock, int32_t capacity)
    : CTDFCacheMgr(clock) {
  SetCapacity(capacity);
}

CTDFCacheMgr::~CTDFCacheMgr() { DropAll(/*rebucket=*/false); }

void CTDFCacheMgr::SetCapacity(int32_t capacity) {
  DroppedTables dropped;
  MutexLock lock(lock_);
  capacity_ = capacity;
  EvictLocked(dropped);
}

int32_t CTDFCacheMgr::Capacity() const {
  MutexLock lock(lock_);
  return capacity_;
}

std::shared_ptr<CTDFCache> CTDFCacheMgr::Find(std::string_view key) {
  if (key.empty()) return nullptr;
  TableCountChange change;
  std::shared_ptr<CTDFCache> stale;
  MutexLock lock(lock_);
  TableMap::value_type* const found = LookUpLocked(key);
  if (found == nullptr) return nullptr;
  const std::shared_ptr<CTDFCache>& table = found->second.table;
  // Whether it has a header and its expiry are read together, so that a
  // header stored at the same moment is judged by its own date and time
  // rather than dropped unread.
  bool has_header = false;
  const bool expired = table == nullptr ||
                       table->ExpiryState(clock_.ServerTimeNow(), has_header);
  const bool awaiting_first_header =
      table != nullptr && table->users_.load() > 0 && !has_header;
  if (expired) {
    // Still being filled by the execution that made it: left for Create.
    if (awaiting_first_header) return nullptr;
    stale = std::move(found->second.table);
    recency_.erase(found->second.position);
    recent_ = nullptr;
    tables_.erase(tables_.find(key));
    change.Add(-1);
    return nullptr;
  }
  std::shared_ptr<CTDFCache> lease;
  try {
    lease = Lease(table);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  recency_.splice(recency_.begin(), recency_, found->second.position);
  return lease;
}

bool CTDFCacheMgr::CopyFresh(std::string_view key, std::string_view field_list,
                             char separator, size_t room, TDFHeader& header,
                             Block& out, size_t& count) {
  if (key.empty()) return false;
  // Read before the locks, to keep them short.
  const int64_t server_now = clock_.ServerTimeNow();
  // Declared before the locks, so that when another thread dropped the table
  // meanwhile, it is destroyed after both are let go.
  std::shared_ptr<CTDFCache> hold;
  MutexLock lock(lock_);
  TableMap::value_type* const found = LookUpLocked(key);
  if (found == nullptr || found->second.table == nullptr) return false;
  CTDFCache* const table = found->second.table.get();
  MutexLock table_lock(table->lock_);
  // A table that is fresh has a header, so the first-header rule of Find
  // does not come into it; a stale one is left to Find.
  if (table->IsExpiredLocked(server_now)) return false;
  recency_.splice(recency_.begin(), recency_, found->second.position);
  // The hold keeps the table (and so its lock) alive once lock_ is let go.
  hold = found->second.table;
  lock.Unlock();
  return table->CopyEachLocked(field_list, separator, room, header, out, count);
}

std::shared_ptr<CTDFCache> CTDFCacheMgr::Create(const std::string& key) {
  if (key.empty()) return nullptr;
  // Everything that can fail is allocated before the manager is touched, so
  // a failure leaves it unchanged.
  std::shared_ptr<CTDFCache> table;
  RecencyList node;
  try {
    table = std::make_shared<CTDFCache>(key);
    node.push_back(key);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  TableCountChange change;
  DroppedTables dropped;
  std::shared_ptr<CTDFCache> lease;
  MutexLock lock(lock_);
  auto it = tables_.find(key);
  if (it != tables_.end() && it->second.table != nullptr) {
    try {
      return Lease(it->second.table);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  try {
    lease = Lease(table);
    if (it != tables_.end()) {
      recency_.erase(it->second.position);
      recent_ = nullptr;
      tables_.erase(it);
      change.Add(-1);
    }
    tables_.emplace(key, Entry{table, node.begin()});
    change.Add(1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The new key is not in the recency list yet, so eviction cannot pick it.
  EvictLocked(dropped);
  recency_.splice(recency_.begin(), node);
  return lease;
}

bool CTDFCacheMgr::Remove(const std::string& key) {
  if (key.empty()) return false;
  TableCountChange change;
  std::shared_ptr<CTDFCache> removed;
  MutexLock lock(lock_);
  auto it = tables_.find(key);
  if (it == tables_.end()) return false;
  removed = std::move(it->second.table);
  recency_.erase(it->second.position);
  recent_ = nullptr;
  tables_.erase(it);
  change.Add(-1);
  return true;
}

void CTDFCacheMgr::RemoveAll() { DropAll(/*rebucket=*/true); }

void CTDFCacheMgr::DropAll(bool rebucket) {
  TableMap tables;
  RecencyList recency;
  {
    MutexLock lock(lock_);
    tables.swap(tables_);
    recency.swap(recency_);
    recent_ = nullptr;
    try {
      if (rebucket) tables_.rehash(kCacheBuckets);
    } catch (const std::bad_alloc&) {
      // Fewer buckets only cost speed.
    }
  }
  stats::TheStatistics().cache_tables.Add(-static_cast<int64_t>(tables.size()));
  // Release outside the lock, most recently used first.
  for (const std::string& key : recency) tables.erase(key);
}

void CTDFCacheMgr::Evict() {
  DroppedTables dropped;
  MutexLock lock(lock_);
  EvictLocked(dropped);
}

int32_t CTDFCacheMgr::Count() const {
  MutexLock lock(lock_);
  return static_cast<int32_t>(tables_.size());
}

CTDFCacheMgr::TableMap::value_type* CTDFCacheMgr::LookUpLocked(
    std::string_view key) {
  if (recent_ != nullptr && recent_->first == key) return recent_;
  const auto it = tables_.find(key);
  if (it == tables_.end()) return nullptr;
  recent_ = &*it;
  return recent_;
}

std::shared_ptr<CTDFCache> CTDFCacheMgr::Lease(
    const std::shared_ptr<CTDFCache>& table) {
  // Counted before the hold is made: should making it fail, the deleter runs
  // at once and takes the count back.
  table->users_.fetch_add(1);
  return std::shared_ptr<CTDFCache>(
      table.get(), [hold = table](CTDFCache* leased) { leased->users_--; });
}

void CTDFCacheMgr::EvictLocked(DroppedTables& dropped) {
  if (capacity_ <= 0) return;
  while (tables_.size() > static_cast<size_t>(capacity_) && !recency_.empty()) {
    auto it = tables_.find(recency_.back());
    if (it != tables_.end()) {
      dropped.Add(std::move(it->second.table));
      recent_ = nullptr;
      tables_.erase(it);
    }
    recency_.pop_back();
  }
}

}  // namespace bek
