// One cached result table of the table query: the records already fetched for
// one query key, and the header of the last server response for that key.
#ifndef BEKOBJ_COMMANDS_TDF_CACHE_H_
#define BEKOBJ_COMMANDS_TDF_CACHE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/block.h"
#include "base/mutex.h"

namespace bek {

// A stored record: immutable once made, shared by the table and by every
// execution that has taken it onto its piece list. Replacing or dropping a
// field only drops the table's hold, so bytes an execution still copies from
// stay alive until its last holder lets go.
using TDFBlock = std::shared_ptr<const std::vector<uint8_t>>;

// A field's entry as the table holds it and hands it out: the record (null
// for an empty entry) and its length (the block's size; 0 for an empty
// entry).
struct TDFEntry {
  TDFBlock block;
  int32_t length = 0;
};

// The first bytes of a query2 response: status text (0..3), expiry date
// (int32 little-endian, 4..7), expiry time (uint16 little-endian, 8..9).
inline constexpr size_t kTDFHeaderSize = 10;
using TDFHeader = std::array<uint8_t, kTDFHeaderSize>;

// The server's clock, for the expiry of tables. Implemented by the
// application object (its offset may change at any time; every call reads it
// anew). Any thread.
class IServerClock {
 public:
  // Local clock in seconds since 1970 minus the server clock offset.
  virtual int64_t ServerTimeNow() const = 0;

 protected:
  ~IServerClock() = default;
};

// Held through std::shared_ptr by CTDFCacheMgr (while the key is cached), by
// each table query that found or created it (for the length of that
// execution) and by CTDFCacheMgr::CopyFresh for the length of one copy. An
// eviction or removal drops only the manager's hold, so a table is never
// destroyed under an execution that uses it; what that execution stores
// afterwards is simply no longer reachable through the manager.
//
// Safe to call from any thread: every operation takes lock_ for its own short
// span, and nothing is called out under it (CopyEach allocates its one result
// block under it). Lock order: CTDFCacheMgr's lock_ may be held while lock_
// is taken (Find checks expiry under it; CopyFresh takes lock_ under it and
// copies after letting it go), never the reverse. SetHeader converts the expiry
// into a moment once, under a process-wide calendar lock, the innermost of all
// (taken with no table lock held, nothing under it); the expiry tests after
// that only compare that moment with the server time, so a cached query neither
// converts a date nor makes the C library look at its time-zone file.
class CTDFCache {
 public:
  explicit CTDFCache(std::string name);
  virtual ~CTDFCache();
  CTDFCache(const CTDFCache&) = delete;
  CTDFCache& operator=(const CTDFCache&) = delete;

  // The key under which the manager holds this table.
  const std::string& GetName() const { return name_; }

  // Stores the first kTDFHeaderSize bytes of `header`, takes the expiry
  // date and time from them and turns them into the expiry moment
  // (ExpiryMoment, on the local time-zone rules of this moment). False, with
  // nothing changed, when `header` is null or `length` is below
  // kTDFHeaderSize.
  bool SetHeader(const unsigned char* header, size_t length) EXCLUDES(lock_);

  // A copy of the stored header; all zero until SetHeader succeeds.
  TDFHeader GetHeader() const EXCLUDES(lock_);
  // True once SetHeader has succeeded (even with an all-zero header).
  bool HasHeader() const EXCLUDES(lock_);
  int32_t ExpiryDate() const EXCLUDES(lock_);
  uint16_t ExpiryTime() const EXCLUDES(lock_);

  // True when the table is stale on the server's clock
  // (clock.ServerTimeNow()): no expiry date or time, an expiry that does
  // not form a valid moment, or a server time later than the expiry moment
  // made by SetHeader. A table whose expiry moment equals the server time is
  // still fresh. The server time is read anew on every call, so a change of
  // the clock offset counts at once.
  bool IsExpired(const IServerClock& clock) const;
  // The same test against `server_now` (seconds since 1970).
  bool IsExpiredAt(int64_t server_now) const EXCLUDES(lock_);

  // The expiry moment (seconds since 1970) of a date yyyymmdd and a time hhmm
  // read as local time, daylight saving decided by the platform. A day its
  // month does not have is carried into the next month. False when date or
  // time is 0, a field is out of range (year < 1900, month outside 1..12, day
  // outside 1..31, hour > 23, minute > 59) or the calendar rejects the moment.
  static bool ExpiryMoment(int32_t date, uint16_t time, int64_t& moment);

  // True when `field` is held: `block` gets the shared record (null for an
  // empty entry) and `length` its size (0 for an empty entry). The block
  // stays valid for as long as the caller keeps it, whatever happens to the
  // table afterwards. False, with the out values untouched, when not held.
  bool Get(const std::string& field, TDFBlock& block, int32_t& length) const
      EXCLUDES(lock_);

  // Get for each of `fields` in order, under one hold of the lock: the entry
  // of a held field is appended to `found`, a field not held to `missing`
  // (neither is emptied first). A field named twice is looked up twice. The
  // views in `missing` are those of `fields`. Throws std::bad_alloc from
  // appending (what was appended stays); reserving room in both beforehand
  // keeps every allocation out of the lock.
  void GetEach(std::span<const std::string_view> fields,
               std::vector<TDFEntry>& found,
               std::vector<std::string_view>& missing) const EXCLUDES(lock_);

  // The most fields CopyEach copies at once.
  static constexpr size_t kCopyEachMaxFields = 64;

  // When every field named in `field_list` is held: one new block of `room`
  // zero bytes followed by the records of those fields one after the other,
  // in the order named (an empty entry adds no bytes; a field named twice is
  // copied twice), into `out`, the stored header into `header`, the number
  // of fields named into `count`; true. The list is split at `separator`
  // with empty names left out, as SplitText does. Everything is read under
  // one hold of the lock, so it shows one state of the table. False, with
  // the out values untouched, when a field is not held, more than
  // kCopyEachMaxFields are named, the block would be longer than an int32
  // length can say, or no memory is left.
  bool CopyEach(std::string_view field_list, char separator, size_t room,
                TDFHeader& header, Block& out, size_t& count) const
      EXCLUDES(lock_);

  // Stores `block` (null for an empty entry) with `length` under `field`,
  // replacing an earlier entry. False, with nothing changed, when `length`
  // does not match the block (negative, not the block's size, or not 0 for
  // an empty entry), so that a stored length never promises more bytes than
  // the block has.
  bool Put(const std::string& field, TDFBlock block, int32_t length)
      EXCLUDES(lock_);

  // Number of fields held.
  size_t FieldCount() const EXCLUDES(lock_);

 private:
  // The fields of a table: name -> entry, looked up by view. Open
  // addressing with linear probing over a power-of-two slot array, at most
  // half full; fields are only added or replaced, never removed, so a slot
  // once used stays used. Each slot carries the hash and length of its name,
  // so that a probe reads only the slot array until it has found the name.
  // Entries live in one vector in the order the names were first stored; a
  // reference to one is valid until the next new name. Not locked: the
  // table's lock_ guards it.
  class FieldMap {
   public:
    // The entry of `name`, or null.
    const TDFEntry* Find(std::string_view name) const;
    // The entry of `name`, a new empty one when the name is new. Throws
    // std::bad_alloc, leaving the map as it was.
    TDFEntry& FindOrAdd(std::string_view name);
    size_t size() const { return nodes_.size(); }

   private:
    // Names up to this long hash one to one (see Hash), so that for them an
    // equal hash and length mean an equal name.
    static constexpr size_t kShortName = 7;

    struct Node {
      std::string name;
      TDFEntry entry;
    };
    struct Slot {
      uint64_t hash = 0;
      // 0: empty; otherwise 1 + the position of the name's node in nodes_.
      uint32_t node = 0;
      // The name's length (cut to 32 bits: only a first test for long
      // names, whose bytes are compared as well).
      uint32_t size = 0;
    };

    static uint64_t Hash(std::string_view name);
    bool Matches(const Slot& slot, uint64_t hash, std::string_view name) const;
    // The slot holding `name`, or the empty slot where it would go.
    // REQUIRES: slots_ not empty.
    size_t Probe(uint64_t hash, std::string_view name) const;

    std::vector<Node> nodes_;
    std::vector<Slot> slots_;
  };

  friend class CTDFCacheMgr;

  // IsExpiredAt(server_now), with `has_header` set to HasHeader() read under
  // the same hold of lock_, so that the two agree about one header.
  bool ExpiryState(int64_t server_now, bool& has_header) const EXCLUDES(lock_);

  // IsExpiredAt with lock_ already held.
  bool IsExpiredLocked(int64_t server_now) const REQUIRES(lock_) {
    // An expiry that is no moment is treated like a missing one: the table
    // is dropped and fetched again rather than kept forever or failing the
    // query.
    return !has_expiry_moment_ || server_now > expiry_moment_;
  }

  // CopyEach with lock_ already held. Allocates under the lock (one block).
  bool CopyEachLocked(std::string_view field_list, char separator, size_t room,
                      TDFHeader& header, Block& out, size_t& count) const
      REQUIRES(lock_);

  // Constant after construction.
  const std::string name_;

  // Holds handed out by CTDFCacheMgr::Find/Create that are still alive (the
  // executions working on this table). Raised only under the manager's lock,
  // lowered on any thread when the last copy of a hold goes.
  std::atomic<int> users_{0};

  mutable Mutex lock_;
  // Guarded by lock_.
  TDFHeader header_ GUARDED_BY(lock_){};
  bool has_header_ GUARDED_BY(lock_) = false;
  int32_t expiry_date_ GUARDED_BY(lock_) = 0;
  uint16_t expiry_time_ GUARDED_BY(lock_) = 0;
  // ExpiryMoment of expiry_date_ and expiry_time_, made when they were
  // stored; has_expiry_moment_ is false while they form no moment.
  bool has_expiry_moment_ GUARDED_BY(lock_) = false;
  int64_t expiry_moment_ GUARDED_BY(lock_) = 0;
  FieldMap fields_ GUARDED_BY(lock_);
  // Raised by every Put: the records of a field list stay those of a
  // remembered copy only while it has not moved.
  uint64_t records_version_ GUARDED_BY(lock_) = 1;

  // The records part of the last whole copy CopyEachLocked made, so that the
  // same list asked for again while no field was stored since is one copy
  // (a client that polls a table asks for the same fields each time). Kept
  // only up to kMaxRememberedBytes of records and kMaxRememberedList bytes of
  // list; `version` 0 means none. Written by the copy itself, so mutable;
  // guarded by lock_ like the fields it was copied from.
  static constexpr size_t kMaxRememberedBytes = 4096;
  static constexpr size_t kMaxRememberedList = 512;
  struct RememberedCopy {
    uint64_t version = 0;
    char separator = 0;
    size_t count = 0;
    std::string list;
    std::vector<unsigned char> records;
  };
  mutable RememberedCopy last_copy_ GUARDED_BY(lock_);
};

}  // namespace bek

#endif  // BEKOBJ_COMMANDS_TDF_CACHE_H_
