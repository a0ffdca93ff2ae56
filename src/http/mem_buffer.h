// A growable byte buffer with a write position.
//
// Storage grows in whole grow steps from the current capacity, never by
// doubling and never shrinking; callers that know the final size pass it as
// the initial capacity so that no copy is made. The allocation steps are
// virtual so that a derived buffer may supply its own memory; the base class
// uses malloc/free. Note that the constructor allocates through the base
// class's Alloc, since a derived override is not yet in place then.
//
// A buffer belongs to the function that created it, usually on its stack: it
// has no lock and is never shared between threads.
#ifndef BEKOBJ_HTTP_MEM_BUFFER_H_
#define BEKOBJ_HTTP_MEM_BUFFER_H_

#include <cstdint>

namespace bek {

class CMemBuffer {
 public:
  // Grow step used when the constructor was given 0; stored in the buffer on
  // its first growth.
  static constexpr uint32_t kDefaultGrowStep = 1024;

  // Allocates initial_capacity bytes when it is not 0.
  // Throws std::bad_alloc when that allocation fails.
  explicit CMemBuffer(uint32_t initial_capacity = 0, uint32_t grow_step = 0);
  CMemBuffer(const CMemBuffer&) = delete;
  CMemBuffer& operator=(const CMemBuffer&) = delete;

  // Empties the buffer (write position and size 0); storage is kept.
  virtual void Reset();
  // Releases the storage through Free.
  virtual ~CMemBuffer();

  // Heap primitives. Alloc and Realloc return nullptr on failure.
  virtual unsigned char* Alloc(uint32_t count);
  // Not used by the buffer itself; kept for derived buffers.
  virtual unsigned char* Realloc(unsigned char* block, uint32_t count);
  virtual void Copy(unsigned char* destination, const unsigned char* source,
                    uint32_t count);
  virtual void Free(unsigned char* block);

  // Makes the capacity at least `needed`, growing by the smallest whole
  // number of grow steps. Throws std::bad_alloc when the block cannot be
  // obtained or the capacity would not fit 32 bits; the buffer is then
  // unchanged.
  virtual void Reserve(uint32_t needed);

  // Appends `length` bytes of `text`; a negative length takes the text up to
  // its terminating zero, 0 (or a null text) appends nothing and changes
  // nothing. Always leaves room for one byte behind the written bytes, so
  // that GetText never grows after an Append. Throws std::bad_alloc (buffer
  // unchanged) when the storage cannot grow.
  void Append(const char* text, int32_t length);

  // Writes a zero byte at the write position and returns the storage, which
  // then reads as a terminated text of GetPosition() bytes. The write
  // position and size are not moved. A buffer that has no room for the
  // terminator (constructed with capacity 0 and never appended to) first
  // grows by one step, so the zero byte is never written out of bounds; this
  // may throw std::bad_alloc.
  char* GetText();

  unsigned char* GetData() const { return data_; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetCapacity() const { return capacity_; }
  uint32_t GetGrowStep() const { return grow_step_; }
  uint32_t GetPosition() const { return position_; }

 protected:
  // For a derived buffer whose Free differs from the heap's: its destructor
  // calls this so that the storage goes back through its own Free (by the
  // time ~CMemBuffer runs, only the base Free is reachable).
  void ReleaseStorage();

 private:
  unsigned char* data_ = nullptr;  // owned; from Alloc, released with Free
  // Largest write position reached since construction or the last Reset.
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t grow_step_ = 0;
  uint32_t position_ = 0;
};

}  // namespace bek

#endif  // BEKOBJ_HTTP_MEM_BUFFER_H_
