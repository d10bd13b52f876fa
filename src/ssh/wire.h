// Bounds-checked reading and writing of the SSH wire types (RFC 4251 section 5).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

using Bytes = std::vector<uint8_t>;

// Appends SSH wire values to a byte buffer.
class Writer {
 public:
  Writer() = default;
  explicit Writer(Bytes initial) : buf_(std::move(initial)) {}

  Writer& byte(uint8_t v);
  Writer& boolean(bool v) { return byte(v ? 1 : 0); }
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& string(std::span<const uint8_t> v);
  Writer& string(std::string_view v);
  // An mpint from unsigned big-endian magnitude bytes (leading zeros stripped, a zero byte
  // added when the top bit is set).
  Writer& mpint(std::span<const uint8_t> magnitude);
  Writer& nameList(const std::vector<std::string>& names);
  Writer& raw(std::span<const uint8_t> v);
  Writer& raw(std::string_view v);

  const Bytes& bytes() const& { return buf_; }
  Bytes&& take() && { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// Reads SSH wire values from a byte span. Every read checks the remaining length; after the
// first failure `ok()` is false and every later read fails too, so a parser can read a whole
// message and check once.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  explicit Reader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

  bool byte(uint8_t& v);
  bool boolean(bool& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  // A string as a view into the input.
  bool string(std::span<const uint8_t>& v);
  bool string(std::string& v);
  bool string(Bytes& v);
  // An mpint as its unsigned magnitude (negative values are refused).
  bool mpint(Bytes& magnitude);
  bool nameList(std::vector<std::string>& names);
  bool raw(size_t n, std::span<const uint8_t>& v);

  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool empty() const { return remaining() == 0; }
  std::span<const uint8_t> rest() const {
    return ok_ ? data_.subspan(pos_) : std::span<const uint8_t>();
  }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace ssh
