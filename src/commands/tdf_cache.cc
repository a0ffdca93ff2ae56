#include "commands/tdf_cache.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/calendar.h"
#include "base/little_endian.h"

namespace bek {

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
  auto it = fields_.find(field);
  if (it == fields_.end()) return false;
  block = it->second.block;
  length = it->second.length;
  return true;
}

void CTDFCache::GetEach(std::span<const std::string_view> fields,
                        std::vector<TDFEntry>& found,
                        std::vector<std::string_view>& missing) const {
  MutexLock lock(lock_);
  for (std::string_view field : fields) {
    auto it = fields_.find(field);
    if (it == fields_.end()) {
      missing.push_back(field);
    } else {
      found.push_back(it->second);
    }
  }
}

bool CTDFCache::CopyEach(std::span<const std::string_view> fields, size_t room,
                         TDFHeader& header, Block& out) const {
  MutexLock lock(lock_);
  return CopyEachLocked(fields, room, header, out);
}

bool CTDFCache::CopyEachLocked(std::span<const std::string_view> fields,
                               size_t room, TDFHeader& header,
                               Block& out) const {
  if (fields.size() > kCopyEachMaxFields) return false;
  // Each field is looked up once; the entries found are copied from in the
  // second pass, still under the lock, so none can be replaced in between.
  const TDFEntry* entries[kCopyEachMaxFields];
  constexpr size_t kLimit = std::numeric_limits<int32_t>::max();
  if (room > kLimit) return false;
  size_t size = room;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto it = fields_.find(fields[i]);
    if (it == fields_.end()) return false;
    entries[i] = &it->second;
    // Put keeps every length equal to its block's size (0 without one).
    size += static_cast<size_t>(it->second.length);
    if (size > kLimit) return false;
  }
  std::unique_ptr<unsigned char[]> block(
      new (std::nothrow) unsigned char[size]);
  if (block == nullptr) return false;
  std::memset(block.get(), 0, room);
  unsigned char* at = block.get() + room;
  for (size_t i = 0; i < fields.size(); ++i) {
    const TDFEntry& entry = *entries[i];
    if (entry.length == 0) continue;
    std::memcpy(at, entry.block->data(), static_cast<size_t>(entry.length));
    at += entry.length;
  }
  header = header_;
  out = Block(std::move(block), static_cast<int32_t>(size));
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
  TDFEntry& entry = fields_[field];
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
