/*
 * Encodes and decodes big-endian wire values. On both sides the compound types rest on the small
 * ones: strings are a u32 length plus raw bytes, and name lists are strings split at commas.
 * Writer calls chain by returning the object, while Reader calls advance one shared position and
 * pass failure up through fail(), which makes it permanent.
 */
#include "ssh/wire.h"

namespace ssh {

Writer& Writer::byte(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  buf_.insert(buf_.end(), b, b + 4);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

Writer& Writer::string(std::span<const uint8_t> v) {
  u32(static_cast<uint32_t>(v.size()));
  return raw(v);
}

Writer& Writer::string(std::string_view v) { return string(asBytes(v)); }

// A leading zero byte keeps a value with its top bit set from reading as negative: {0x00, 0x80}
// becomes length 2, then 00 80. Zero, or an empty span, becomes length 0 with no bytes.
Writer& Writer::mpint(std::span<const uint8_t> magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  auto m = magnitude.subspan(i);
  if (m.empty()) return u32(0);
  bool pad = (m[0] & 0x80) != 0;
  u32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) byte(0);
  return raw(m);
}

Writer& Writer::nameList(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ',';
    joined += names[i];
  }
  return string(joined);
}

Writer& Writer::raw(std::span<const uint8_t> v) {
  buf_.insert(buf_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::raw(std::string_view v) { return raw(asBytes(v)); }

bool Reader::byte(uint8_t& v) {
  if (!ok_ || data_.size() - pos_ < 1) return fail();
  v = data_[pos_++];
  return true;
}

bool Reader::boolean(bool& v) {
  uint8_t b;
  if (!byte(b)) return false;
  v = b != 0;
  return true;
}

bool Reader::u32(uint32_t& v) {
  if (!ok_ || data_.size() - pos_ < 4) return fail();
  const uint8_t* p = data_.data() + pos_;
  v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  pos_ += 4;
  return true;
}

bool Reader::u64(uint64_t& v) {
  uint32_t hi, lo;
  if (!u32(hi) || !u32(lo)) return false;
  v = (uint64_t(hi) << 32) | lo;
  return true;
}

bool Reader::raw(size_t n, std::span<const uint8_t>& v) {
  // Subtracting cannot underflow because pos_ never passes the end, whereas pos_ + n could wrap
  // for a huge n.
  if (!ok_ || data_.size() - pos_ < n) return fail();
  v = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

// The view points into the reader's input, so it is valid only as long as that buffer.
bool Reader::string(std::span<const uint8_t>& v) {
  uint32_t n;
  if (!u32(n)) return false;
  return raw(n, v);
}

bool Reader::string(std::string& v) {
  std::span<const uint8_t> s;
  if (!string(s)) return false;
  v.assign(reinterpret_cast<const char*>(s.data()), s.size());
  return true;
}

bool Reader::string(Bytes& v) {
  std::span<const uint8_t> s;
  if (!string(s)) return false;
  v.assign(s.begin(), s.end());
  return true;
}

bool Reader::mpint(Bytes& magnitude) {
  std::span<const uint8_t> s;
  if (!string(s)) return false;
  if (!s.empty() && (s[0] & 0x80)) return fail();  // negative
  // Surplus leading zeros are accepted and dropped, so zero comes back as an empty magnitude.
  size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  magnitude.assign(s.begin() + static_cast<ptrdiff_t>(i), s.end());
  return true;
}

bool Reader::nameList(std::vector<std::string>& names) {
  std::string joined;
  if (!string(joined)) return false;
  names.clear();
  // An empty string is a valid list of no names; without this exit the loop would refuse it as an
  // empty name.
  if (joined.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = joined.find(',', start);
    std::string name =
        joined.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // For "a," the second pass starts at the end of the text, where substr gives an empty string.
    // Names already split off stay in the output on failure.
    if (name.empty()) return fail();  // "a,,b" and trailing commas are malformed
    names.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace ssh
