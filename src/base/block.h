// An owned result block: a new[] array and its length. Inside the engine a
// result travels as a Block; it becomes a raw array only where it leaves the
// engine (the facade's GetData hands it to the host, a delivery lends it to
// the sinks).
#ifndef BEKOBJ_BASE_BLOCK_H_
#define BEKOBJ_BASE_BLOCK_H_

#include <cstdint>
#include <memory>
#include <utility>

namespace bek {

// Move-only; not thread-safe (one owner at a time). An empty block has no
// array and length 0; a block with an array may still have length 0.
class Block {
 public:
  Block() = default;
  // Takes `data` (a new[] array); a null `data` gives an empty block,
  // whatever `length` says.
  Block(std::unique_ptr<unsigned char[]> data, int32_t length) noexcept
      : data_(std::move(data)), length_(data_ != nullptr ? length : 0) {}
  Block(Block&& other) noexcept
      : data_(std::move(other.data_)),
        length_(std::exchange(other.length_, 0)) {}
  Block& operator=(Block&& other) noexcept {
    data_ = std::move(other.data_);
    length_ = std::exchange(other.length_, 0);
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  bool has_data() const { return data_ != nullptr; }
  unsigned char* data() const { return data_.get(); }
  int32_t length() const { return length_; }

  // Hands the array to a caller that frees it with delete[] (null for an
  // empty block); the block is empty afterwards.
  unsigned char* Release() noexcept {
    length_ = 0;
    return data_.release();
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  int32_t length_ = 0;
};

}  // namespace bek

#endif  // BEKOBJ_BASE_BLOCK_H_
