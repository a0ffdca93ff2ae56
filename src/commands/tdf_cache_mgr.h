// The engine-wide cache of table query results: query key -> CTDFCache, with
// a limit on the number of tables enforced by dropping the least recently
// used one.
#ifndef BEKOBJ_COMMANDS_TDF_CACHE_MGR_H_
#define BEKOBJ_COMMANDS_TDF_CACHE_MGR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/block.h"
#include "base/mutex.h"
#include "commands/tdf_cache.h"

namespace bek {

// The number of tables the engine's cache keeps (SetCapacity at start-up).
inline constexpr int32_t kCacheCapacity = 1000;
// Buckets the table map starts with, and goes back to when emptied.
inline constexpr int kCacheBuckets = 1001;

// Owned by CBEKObjApp (its CacheMgr() slot) from engine start to engine
// finalisation. Used by every table query: the worker threads for queued
// requests and host threads for synchronous ones, so safe to call from any
// thread.
//
// Sharing: the map holds each table through a std::shared_ptr, and Find and
// Create hand out another. Dropping a table (eviction, Remove, a stale Find,
// RemoveAll) drops only the map's hold, outside lock_, so an execution that
// still holds the table keeps using it and the blocks it took from it
// (CTDFCache) until it lets go. No lock is held across a server call: the
// query holds its table, not a lock.
//
// A table that has never been given a header while a hold from Find/Create
// is alive is one whose first server call is still outstanding. Find gives
// none for it, like for any stale table, but leaves it in place, so that a
// second execution on the same key gets it from Create and both fill the
// same table; dropping it would lose what the first call brings. Once it has
// a header, or once no hold is left, its expiry decides as for any table.
//
// Locking: lock_ guards the map, the recency list and capacity_, and is held
// only for the map work of one call. Lock order: lock_, then a table's own
// lock (Find tests expiry under lock_; CopyFresh takes the table's lock under
// lock_ and lets lock_ go first); nothing takes lock_ while holding a table's
// lock.
class CTDFCacheMgr {
 public:
  // Tables expire on `clock`, which outlives the manager. `capacity` is the
  // limit SetCapacity would store (the engine gives its settings' tables).
  explicit CTDFCacheMgr(const IServerClock& clock);
  CTDFCacheMgr(const IServerClock& clock, int32_t capacity);
  virtual ~CTDFCacheMgr();
  CTDFCacheMgr(const CTDFCacheMgr&) = delete;
  CTDFCacheMgr& operator=(const CTDFCacheMgr&) = delete;

  // Stores the limit (0 or less: no limit) and evicts down to it.
  void SetCapacity(int32_t capacity) EXCLUDES(lock_);
  int32_t Capacity() const EXCLUDES(lock_);

  // The fresh table of `key`, made the most recently used; null for an empty
  // or unknown key. A stale table (CTDFCache::IsExpired, including an expiry
  // that is no valid moment) is removed and null given; one still awaiting
  // its first header under a live hold is kept (see above).
  std::shared_ptr<CTDFCache> Find(std::string_view key) EXCLUDES(lock_);

  // The read of a query whose fields are all cached, without a hold handed
  // out: when `key` has a fresh table, it is made the most recently used
  // (as by Find), and CTDFCache::CopyEach(field_list, separator, room,
  // header, out, count) runs on it together with the expiry test, under one
  // hold of the table's lock, which is taken before lock_ is let go (so no
  // eviction or removal can come in between). True when that copied; false
  // when there is no fresh table for `key` (nothing changed: a stale table
  // is left for Find to remove) or the copy did not succeed (the out values
  // untouched; the table stays the most recently used, as Find would have
  // made it).
  bool CopyFresh(std::string_view key, std::string_view field_list,
                 char separator, size_t room, TDFHeader& header, Block& out,
                 size_t& count) EXCLUDES(lock_);

  // The table of `key` if there is one (unchanged: neither moved in the
  // recency list nor tested for expiry); otherwise a new empty table, entered
  // at the head of the recency list after evicting down to the limit, so the
  // new table is never the one evicted. Null for an empty key or when no
  // memory is left (the manager is then unchanged).
  std::shared_ptr<CTDFCache> Create(const std::string& key) EXCLUDES(lock_);

  // Drops the table of `key`. False for an empty or unknown key.
  bool Remove(const std::string& key) EXCLUDES(lock_);

  // Drops every table, most recently used first.
  void RemoveAll() EXCLUDES(lock_);

  // Drops least recently used tables while more are held than the limit.
  void Evict() EXCLUDES(lock_);

  // Number of tables held.
  int32_t Count() const EXCLUDES(lock_);

 private:
  // Most recently used key first.
  using RecencyList = std::list<std::string>;
  struct Entry {
    std::shared_ptr<CTDFCache> table;
    RecencyList::iterator position;
  };

  // Hashes a key and a view of one alike, so that a key given as a view is
  // looked up without making a string of it.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };

  using TableMap =
      std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

  // Collects the map's holds of dropped tables so that they are released
  // after lock_ is let go.
  class DroppedTables;

  // REQUIRES: lock_ held. The map's entry of `key`, or null. A query
  // session asks for the same key again and again: the entry found last is
  // tried first, by one comparison instead of a hash and a bucket walk.
  TableMap::value_type* LookUpLocked(std::string_view key) REQUIRES(lock_);

  // RemoveAll; with `rebucket` the emptied map gets its first bucket count
  // back. The destructor goes without: a fresh bucket array (8 KB) for a map
  // about to go is wasted, and after a long run its allocation alone can
  // cost hundreds of thousands of instructions, the heap merging its small
  // free chunks to find the room.
  void DropAll(bool rebucket) EXCLUDES(lock_);

  // REQUIRES: lock_ held. Moves the dropped tables into `dropped`.
  void EvictLocked(DroppedTables& dropped) REQUIRES(lock_);

  // REQUIRES: lock_ held. A hold on `table` counted in its users_ until the
  // last copy of the hold goes. Throws std::bad_alloc.
  static std::shared_ptr<CTDFCache> Lease(
      const std::shared_ptr<CTDFCache>& table);

  // Not owned; constant after construction.
  const IServerClock& clock_;

  mutable Mutex lock_;
  // Guarded by lock_. Every key of tables_ is in recency_ exactly once, and
  // each entry's position points at it.
  int32_t capacity_ GUARDED_BY(lock_) = 0;
  TableMap tables_ GUARDED_BY(lock_);
  RecencyList recency_ GUARDED_BY(lock_);
  // The entry of tables_ that LookUpLocked found last, or null. Entries do
  // not move when the map grows, and every erase from the map (or swap of
  // it) clears this first, so it never points at a freed entry.
  TableMap::value_type* recent_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace bek

#endif  // BEKOBJ_COMMANDS_TDF_CACHE_MGR_H_
