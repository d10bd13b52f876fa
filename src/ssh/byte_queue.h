// A first-in first-out queue of bytes kept in blocks. Appends copy into the last block while
// it has room, so the memory held follows the bytes queued, however small the pieces: a
// channel's receive buffer is charged by data length against its window, and must not cost a
// packet buffer per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace ssh {

class ByteQueue {
 public:
  // Blocks hold at least this much; a larger append gets a block of its own size.
  static constexpr size_t kBlockSize = 32 * 1024;

  void append(std::span<const uint8_t> data);
  // Moves up to out.size() bytes from the front into `out`; returns how many.
  size_t read(std::span<uint8_t> out);
  // Drops everything and frees the blocks.
  void clear();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The memory the blocks take, at most size() plus two blocks.
  size_t held() const { return held_; }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t begin = 0;
    size_t end = 0;
  };
  std::deque<Block> blocks_;
  size_t size_ = 0;
  size_t held_ = 0;
};

}  // namespace ssh
