/*
 * Keeps a malloc-backed byte block that grows in whole steps as text is appended at a write
 * position. Append works out the room it needs, Reserve moves the bytes to a larger block when the
 * capacity falls short, and GetText terminates them in place. Pointers into the storage go stale
 * whenever Reserve replaces the block.
 */
#include "http/mem_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace bek {

CMemBuffer::CMemBuffer(uint32_t initial_capacity, uint32_t grow_step)
    : grow_step_(grow_step) {
  if (initial_capacity != 0) {
    data_ = CMemBuffer::Alloc(initial_capacity);
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = initial_capacity;
  }
}

void CMemBuffer::Reset() {
  position_ = 0;
  size_ = 0;
}

CMemBuffer::~CMemBuffer() {
  // Virtual dispatch is already back at this class here, which is the
  // allocator every block of a plain CMemBuffer came from.
  if (data_ != nullptr) CMemBuffer::Free(data_);
}

void CMemBuffer::ReleaseStorage() {
  if (data_ != nullptr) Free(data_);
  // Null here keeps ~CMemBuffer from freeing the same block again.
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  position_ = 0;
}

unsigned char* CMemBuffer::Alloc(uint32_t count) {
  // malloc(0) may return null, which callers would take for a failure.
  return static_cast<unsigned char*>(std::malloc(count == 0 ? 1 : count));
}

unsigned char* CMemBuffer::Realloc(unsigned char* block, uint32_t count) {
  return static_cast<unsigned char*>(
      std::realloc(block, count == 0 ? 1 : count));
}

void CMemBuffer::Copy(unsigned char* destination, const unsigned char* source,
                      uint32_t count) {
  if (count != 0) std::memcpy(destination, source, count);
}

void CMemBuffer::Free(unsigned char* block) { std::free(block); }

void CMemBuffer::Reserve(uint32_t needed) {
  if (needed <= capacity_) return;
  if (grow_step_ == 0) grow_step_ = kDefaultGrowStep;
  // Smallest whole number of steps that reaches `needed`, computed in 64 bits
  // so that a capacity past 4 GiB is refused instead of wrapping.
  const uint64_t missing = uint64_t{needed} - capacity_;
  // Rounds up: with capacity 1024, step 1024 and needed 2049, missing is 1025, so 2 steps give
  // 3072.
  const uint64_t steps = (missing + grow_step_ - 1) / grow_step_;
  const uint64_t new_capacity = capacity_ + steps * grow_step_;
  if (new_capacity > UINT32_MAX) throw std::bad_alloc();
  unsigned char* block = Alloc(static_cast<uint32_t>(new_capacity));
  if (block == nullptr) throw std::bad_alloc();
  if (data_ != nullptr) {
    Copy(block, data_, size_);
    Free(data_);
  }
  data_ = block;
  capacity_ = static_cast<uint32_t>(new_capacity);
}

void CMemBuffer::Append(const char* text, int32_t length) {
  if (length == 0 || text == nullptr) return;
  const size_t count =
      length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  const uint64_t needed = uint64_t{position_} + count + 1;
  if (needed > UINT32_MAX) throw std::bad_alloc();
  // May free the old block, so `text` must not point into this buffer.
  Reserve(static_cast<uint32_t>(needed));
  Copy(data_ + position_, reinterpret_cast<const unsigned char*>(text),
       static_cast<uint32_t>(count));
  position_ += static_cast<uint32_t>(count);
  if (position_ > size_) size_ = position_;
}

char* CMemBuffer::GetText() {
  if (capacity_ <= position_) {
    // position_ + 1 would wrap to 0 and Reserve would return without growing.
    if (position_ == UINT32_MAX) throw std::bad_alloc();
    Reserve(position_ + 1);
  }
  // Lies at the write position, so the next Append overwrites it.
  data_[position_] = 0;
  return reinterpret_cast<char*>(data_);
}

}  // namespace bek
