#include "commands/tdf_cache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/calendar.h"
#include "base/little_endian.h"
#include "base/split_text.h"

namespace bek {

inline uint64_t CTDFCache::FieldMap::Hash(std::string_view name) {
  const size_t size = name.size();
  if (size > kShortName) return std::hash<std::string_view>{}(name);
  // The name's bytes as a little-endian number with its length in the top
  // byte: a different number for every name of up to 7 bytes. The mixing
  // steps after it (those of splitmix64) are each one to one, so the hash
  // stays different for every such name, and spread every input bit over
  // the low bits the slot is taken from.
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  uint64_t value = 0;
  if (size >= 4) {
    // Two loads that overlap for sizes below 8; the shared bytes agree.
    value = uint64_t{ReadLE32(bytes)} |
            (uint64_t{ReadLE32(bytes + size - 4)} << (8 * (size - 4)));
  } else if (size > 0) {
    value = uint64_t{bytes[0]} |
            (uint64_t{bytes[size / 2]} << (8 * (size / 2))) |
            (uint64_t{bytes[size - 1]} << (8 * (size - 1)));
  }
  value |= uint64_t{size} << 56;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

inline bool CTDFCache::FieldMap::Matches(const Slot& slot, uint64_t hash,
                                         std::string_view name) const {
  if (slot.hash != hash || slot.size != static_cast<uint32_t>(name.size())) {
    return false;
  }
  return name.size() <= kShortName || nodes_[slot.node - 1].name == name;
}

inline size_t CTDFCache::FieldMap::Probe(uint64_t hash,
                                         std::string_view name) const {
  // At most half full, so the walk always reaches an empty slot.
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.node == 0 || Matches(slot, hash, name)) return i;
  }
}

inline const TDFEntry* CTDFCache::FieldMap::Find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const uint32_t node = slots_[Probe(Hash(name), name)].node;
  return node == 0 ? nullptr : &nodes_[node - 1].entry;
}

TDFEntry& CTDFCache::FieldMap::FindOrAdd(std::string_view name) {
  const uint64_t hash = Hash(name);
  if (!slots_.empty()) {
    const uint32_t node = slots_[Probe(hash, name)].node;
    if (node != 0) return nodes_[node - 1].entry;
  }
  // Everything that can fail comes before the map changes.
  if (nodes_.size() >= std::numeric_limits<uint32_t>::max() - 1) {
    throw std::bad_alloc();
  }
  std::vector<Slot> grown;
  if ((nodes_.size() + 1) * 2 > slots_.size()) {
    grown.resize(std::max<size_t>(8, slots_.size() * 2));
  }
  nodes_.push_back(Node{std::string(name), TDFEntry{}});
  if (!grown.empty()) {
    const size_t mask = grown.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.node == 0) continue;
      size_t i = static_cast<size_t>(slot.hash) & mask;
      while (grown[i].node != 0) i = (i + 1) & mask;
      grown[i] = slot;
    }
    slots_.swap(grown);
  }
  slots_[Probe(hash, name)] = Slot{hash, static_cast<uint32_t>(nodes_.size()),
                                   static_cast<uint32_t>(name.size())};
  return nodes_.back().entry;
}

CTDFCache::CTDFCache(std::string name) : name_(std::move(name)) {}

CTDFCache::~CTDFCache() = default;

bool CTDFCache::SetHeader(const unsigned char* header, size_t length) {
  if (header == nullptr || length < kTDFHeaderSize) return false;
  const int32_t date = static_cast<int32_t>(ReadLE32(header + 4));
  const uint16_t time = ReadLE16(header + 8);
  // Converted here, before the table lock is taken (the calendar lock is
  // never taken under it), and once per stored header rather than once per
  // expiry test.
  int64_t moment = 0;
  const bool has_moment = ExpiryMoment(date, time, moment);
  MutexLock lock(lock_);
  std::memcpy(header_.data(), header, kTDFHeaderSize);
  has_header_ = true;
  expiry_date_ = date;
  expiry_time_ = time;
  has_expiry_moment_ = has_moment;
  expiry_moment_ = moment;
  return true;
}

TDFHeader CTDFCache::GetHeader() const {
  MutexLock lock(lock_);
  return header_;
}

bool CTDFCache::HasHeader() const {
  MutexLock lock(lock_);
  return has_header_;
}

int32_t CTDFCache::ExpiryDate() const {
  MutexLock lock(lock_);
  return expiry_date_;
}

uint16_t CTDFCache::ExpiryTime() const {
  MutexLock lock(lock_);
  return expiry_time_;
}

bool CTDFCache::IsExpired(const IServerClock& clock) const {
  return IsExpiredAt(clock.ServerTimeNow());
}

bool CTDFCache::IsExpiredAt(int64_t server_now) const {
  bool has_header = false;
  return ExpiryState(server_now, has_header);
}

bool CTDFCache::ExpiryState(int64_t server_now, bool& has_header) const {
  MutexLock lock(lock_);
  has_header = has_header_;
  return IsExpiredLocked(server_now);
}

bool CTDFCache::ExpiryMoment(int32_t date, uint16_t time, int64_t& moment) {
  if (date == 0 || time == 0) return false;
  const int32_t year = date / 10000;
  const int32_t month = (date % 10000) / 100;
  const int32_t day = date % 100;
  const int32_t hour = time / 100;
  const int32_t minute = time % 100;
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59) {
    return false;
  }
  // A day past the month's end is carried into the next month.
  return LocalTimeToEpoch(year, month, day, hour, minute, 0, moment);
}

bool CTDFCache::Get(const std::string& field, TDFBlock& block,
                    int32_t& length) const {
  MutexLock lock(lock_);
  const TDFEntry* entry = fields_.Find(field);
  if (entry == nullptr) return false;
  block = entry->block;
  length = entry->length;
  return true;
}

void CTDFCache::GetEach(std::span<const std::string_view> fields,
                        std::vector<TDFEntry>& found,
                        std::vector<std::string_view>& missing) const {
  MutexLock lock(lock_);
  for (std::string_view field : fields) {
    const TDFEntry* entry = fields_.Find(field);
    if (entry == nullptr) {
      missing.push_back(field);
    } else {
      found.push_back(*entry);
    }
  }
}

bool CTDFCache::CopyEach(std::string_view field_list, char separator,
                         size_t room, TDFHeader& header, Block& out,
                         size_t& count) const {
  MutexLock lock(lock_);
  return CopyEachLocked(field_list, separator, room, header, out, count);
}

bool CTDFCache::CopyEachLocked(std::string_view field_list, char separator,
                               size_t room, TDFHeader& header, Block& out,
                               size_t& count) const {
  constexpr size_t kLimit = std::numeric_limits<int32_t>::max();
  if (room > kLimit) return false;
  if (last_copy_.version == records_version_ &&
      last_copy_.separator == separator && last_copy_.list == field_list) {
    // The same list as the last copy, and no field stored since: the same
    // records.
    const size_t size = room + last_copy_.records.size();
    if (size > kLimit) return false;
    std::unique_ptr<unsigned char[]> block(
        new (std::nothrow) unsigned char[size]);
    if (block == nullptr) return false;
    std::memset(block.get(), 0, room);
    if (!last_copy_.records.empty()) {
      std::memcpy(block.get() + room, last_copy_.records.data(),
                  last_copy_.records.size());
    }
    header = header_;
    out = Block(std::move(block), static_cast<int32_t>(size));
    count = last_copy_.count;
    return true;
  }
  // Each field is looked up once; the entries found are copied from in the
  // second pass, still under the lock, so none can change in between.
  const TDFEntry* entries[kCopyEachMaxFields];
  size_t found = 0;
  size_t size = room;
  PieceReader reader(field_list, separator);
  std::string_view field;
  while (reader.Next(field)) {
    if (found == kCopyEachMaxFields) return false;
    const TDFEntry* entry = fields_.Find(field);
    if (entry == nullptr) return false;
    entries[found++] = entry;
    // Put keeps every length equal to its block's size (0 without one).
    size += static_cast<size_t>(entry->length);
    if (size > kLimit) return false;
  }
  std::unique_ptr<unsigned char[]> block(
      new (std::nothrow) unsigned char[size]);
  if (block == nullptr) return false;
  std::memset(block.get(), 0, room);
  unsigned char* at = block.get() + room;
  for (size_t i = 0; i < found; ++i) {
    const TDFEntry& entry = *entries[i];
    if (entry.length == 0) continue;
    std::memcpy(at, entry.block->data(), static_cast<size_t>(entry.length));
    at += entry.length;
  }
  if (size - room <= kMaxRememberedBytes &&
      field_list.size() <= kMaxRememberedList) {
    // Marked as none until it is whole, so that running out of memory
    // half-way leaves nothing that could be taken for it.
    last_copy_.version = 0;
    try {
      last_copy_.list.assign(field_list);
      last_copy_.records.assign(block.get() + room, block.get() + size);
      last_copy_.separator = separator;
      last_copy_.count = found;
      last_copy_.version = records_version_;
    } catch (const std::bad_alloc&) {
      // Not remembered; the copy itself is complete.
    }
  }
  header = header_;
  out = Block(std::move(block), static_cast<int32_t>(size));
  count = found;
  return true;
}

bool CTDFCache::Put(const std::string& field, TDFBlock block, int32_t length) {
  if (length < 0) return false;
  if (block == nullptr ? length != 0
                       : block->size() != static_cast<size_t>(length)) {
    return false;
  }
  // The replaced block, if any, is released after the lock is dropped (when
  // this was its last holder).
  TDFBlock replaced;
  MutexLock lock(lock_);
  TDFEntry& entry = fields_.FindOrAdd(field);
  ++records_version_;
  replaced = std::move(entry.block);
  entry.block = std::move(block);
  entry.length = length;
  return true;
}

size_t CTDFCache::FieldCount() const {
  MutexLock lock(lock_);
  return fields_.size();
}

}  // namespace bek
