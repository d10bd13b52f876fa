// A byte buffer for secrets (shared secrets, derived keys): fixed size once made, move-only,
// wiped when dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace ssh {

// Overwrites `n` bytes at `p` in a way the compiler may not optimise away.
void wipeMemory(void* p, size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  // `n` zero bytes. The size never grows later, so no stale copy is left behind by a
  // reallocation.
  explicit SecretBytes(size_t n) : b_(n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // A separate copy (explicit, so copies of secrets are visible in the code).
  SecretBytes clone() const {
    SecretBytes c(b_.size());
    std::copy(b_.begin(), b_.end(), c.b_.begin());
    return c;
  }
  // Wipes the contents and leaves the buffer empty.
  void wipe() {
    if (!b_.empty()) wipeMemory(b_.data(), b_.size());
    b_.clear();
    b_.shrink_to_fit();
  }
  // Wipes the bytes past `n` and shrinks to `n` (never grows).
  void truncate(size_t n) {
    if (n >= b_.size()) return;
    wipeMemory(b_.data() + n, b_.size() - n);
    b_.resize(n);
  }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  uint8_t operator[](size_t i) const { return b_[i]; }
  std::span<uint8_t> span() { return b_; }
  std::span<const uint8_t> span() const { return b_; }
  operator std::span<const uint8_t>() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace ssh
