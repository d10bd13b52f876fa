/*
 * Appends fill the tail block before opening a new one and reads drain the head, while size_
 * follows the unread bytes and held_ the block capacity. There is no lock here, so callers must
 * serialise access.
 */
#include "ssh/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace ssh {

void ByteQueue::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (!blocks_.empty()) {
    Block& tail = blocks_.back();
    // With 10 bytes free in the tail, a 25-byte append puts 10 here and the other 15 in a new
    // block.
    const size_t n = std::min(tail.capacity - tail.end, data.size());
    std::memcpy(tail.data.get() + tail.end, data.data(), n);
    tail.end += n;
    size_ += n;
    data = data.subspan(n);
    if (data.empty()) return;
  }
  Block b;
  b.capacity = std::max(kBlockSize, data.size());
  b.data = std::make_unique_for_overwrite<uint8_t[]>(b.capacity);
  std::memcpy(b.data.get(), data.data(), data.size());
  b.end = data.size();
  held_ += b.capacity;
  size_ += data.size();
  blocks_.push_back(std::move(b));
}

size_t ByteQueue::read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !blocks_.empty()) {
    Block& head = blocks_.front();
    const size_t k = std::min(out.size() - n, head.end - head.begin);
    std::memcpy(out.data() + n, head.data.get() + head.begin, k);
    head.begin += k;
    n += k;
    if (head.begin < head.end) break;
    // Only a block of the standard size is kept; an oversized one is freed, so one large append
    // does not hold its memory after being read.
    if (blocks_.size() == 1 && head.capacity == kBlockSize) {
      head.begin = head.end = 0;  // kept for the next append: a steady stream reuses one block
      break;
    }
    held_ -= head.capacity;
    blocks_.pop_front();
  }
  size_ -= n;
  return n;
}

void ByteQueue::clear() {
  blocks_.clear();
  size_ = 0;
  held_ = 0;
}

}  // namespace ssh
