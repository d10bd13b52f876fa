// Packet protection: round trips for every cipher and MAC, tampering, limits, and the wire
// format checked against reference constructions written here from the protocol documents
// (OpenSSH's PROTOCOL.chacha20poly1305, RFC 5647, RFC 4344, RFC 6668, OpenSSH's -etm MACs).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstring>
#include <string>

#include "ssh/cipher.h"

namespace ssh {
namespace {

// Seals and opens packets under each supported cipher and MAC pairing and checks the bytes against
// a second implementation built from OpenSSL calls and a plain ChaCha20. A Combo picks the
// algorithms, keysFor derives repeatable keys from it, and the same Keys feed both the code under
// test and the reference functions. Reading goes in two steps, packetLength and then open, which
// readOne wraps. Sealers and openers for CTR and GCM carry state from packet to packet, so packets
// must be opened in sealing order, and a packet from referenceSealFirst needs a fresh opener.
constexpr std::string_view kChacha = "chacha20-poly1305@openssh.com";

// The mac is left empty for ciphers that authenticate by themselves, so look it up with findMac
// only for the CTR ciphers.
struct Combo {
  std::string_view cipher;
  std::string_view mac;
};

// Three CTR key sizes times four MACs, plus "none" and the three AEAD ciphers, give 16 rows. Each
// row becomes one instance of every parameterised test.
const Combo kCombos[] = {
    {"none", "none"},
    {kChacha, ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha2-512"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes192-ctr", "hmac-sha2-256"},
    {"aes192-ctr", "hmac-sha2-512"},
    {"aes192-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes192-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-512"},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
};

// The family settles whether the length field is encrypted, what the tag covers and whether the
// nonce comes from the sequence number, a packet counter or a running keystream.
enum class Family { None, Chacha, Gcm, Ctr, CtrEtm };

// The order matters: findMac is dereferenced only for CTR ciphers, since the other rows hold a MAC
// name that it need not know.
Family familyOf(const Combo& c) {
  if (c.cipher == "none") return Family::None;
  if (c.cipher == kChacha) return Family::Chacha;
  if (findCipher(c.cipher)->aead) return Family::Gcm;
  return findMac(c.mac)->etm ? Family::CtrEtm : Family::Ctr;
}

size_t macSizeOf(const Combo& c) {
  switch (familyOf(c)) {
    case Family::None:
      return 0;
    case Family::Chacha:
    case Family::Gcm:
      // Poly1305 and GCM tags are both 16 bytes here, whatever MAC is named.
      return 16;
    default:
      return findMac(c.mac)->size;
  }
}

// What this really decides is whether the length field is left out of the alignment.
// ChaCha20-Poly1305 encrypts its length separately and still returns true, while "none" sends it
// readable and returns false.
bool lengthInClear(const Combo& c) {
  return familyOf(c) != Family::None && familyOf(c) != Family::Ctr;
}

// Packets align to at least 8 bytes even if a cipher had a smaller block.
size_t alignOf(const Combo& c) { return std::max<size_t>(findCipher(c.cipher)->blockSize, 8); }

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  // Multiplying by 31 repeats every 256 bytes; adding i >> 8 breaks that period. With salt 1, byte
  // 0 is 1 and byte 256 is 2, so data shifted by 256 bytes is noticed.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + salt + (i >> 8));
  return b;
}

struct Keys {
  Bytes key, iv, macKey;
};

// The offsets 100 and 200 give key, IV and MAC key different contents, so swapping two of them in
// the code under test would show. Sums wrap at 256, which is harmless.
Keys keysFor(const Combo& c, uint8_t salt = 1) {
  auto info = *findCipher(c.cipher);
  Keys k{pattern(info.keySize, salt), pattern(info.ivSize, uint8_t(salt + 100)), {}};
  // The MAC key stays empty where the cipher needs none.
  if (cipherNeedsMac(c.cipher)) k.macKey = pattern(findMac(c.mac)->keySize, uint8_t(salt + 200));
  return k;
}

std::unique_ptr<PacketSealer> sealerFor(const Combo& c, const Keys& k) {
  auto s = makeSealer(c.cipher, c.mac, k.key, k.iv, k.macKey);
  // ASSERT_TRUE can't be used in a function that returns a value, so a failure is recorded here
  // and null is returned for the caller to check.
  EXPECT_TRUE(s.ok()) << base::errorText(s.error());
  return s ? std::move(*s) : nullptr;
}

// Takes the same Keys as sealerFor, so the two ends match; a failure is reported the same way.
std::unique_ptr<PacketOpener> openerFor(const Combo& c, const Keys& k) {
  auto o = makeOpener(c.cipher, c.mac, k.key, k.iv, k.macKey);
  EXPECT_TRUE(o.ok()) << base::errorText(o.error());
  return o ? std::move(*o) : nullptr;
}

// The wire size of a packet for this payload, found by trying padding lengths from 4 up.
size_t expectedWireSize(const Combo& c, size_t payload) {
  // The padding-length byte always counts towards alignment and the 4 length bytes only in some
  // families, hence 1 or 5. For aes128-ctr and 27 payload bytes, 5 + 27 + 4 = 36 grows to 48 with
  // 16 bytes of padding.
  size_t pad = 4;
  while (((lengthInClear(c) ? 1 : 5) + payload + pad) % alignOf(c) != 0) ++pad;
  // Length field, padding-length byte, payload, padding, tag. The example above gives 4 + 1 + 27 +
  // 16 + 32 = 80 with hmac-sha2-256.
  return 4 + 1 + payload + pad + macSizeOf(c);
}

// Reads one packet the way the transport does. A length that points past the end of `stream`
// is served zero bytes, as an attacker could send them.
base::Result<Bytes> readOne(PacketOpener& o, uint32_t seq, Bytes& stream, size_t& pos) {
  // This many bytes must be at hand before the length can be learned; for a cipher that encrypts
  // the length within its first block, that means the block.
  size_t chunk = o.firstChunk();
  if (stream.size() - pos < chunk) return base::Error::New("test: stream ends early");
  auto len = o.packetLength(seq, {stream.data() + pos, chunk});
  if (!len) return len.error();
  size_t total = chunk + o.remainingAfter(*len);
  // The added bytes are zero. Resizing may move the buffer, so the span for open is built afresh
  // from stream.data() afterwards.
  if (stream.size() - pos < total) stream.resize(pos + total);
  auto payload = o.open(seq, {stream.data() + pos, total});
  if (!payload) return payload.error();
  // Moves on only after success, so a failed read leaves pos at the start of the same packet.
  pos += total;
  return Bytes(payload->begin(), payload->end());
}

// --- reference constructions: a plain ChaCha20 and one-shot OpenSSL calls ---

// One ChaCha20 block in the original layout: 64-bit counter in words 12-13, 64-bit nonce
// in words 14-15.
void chachaBlock(const uint8_t* key, uint64_t counter, const uint8_t nonce[8], uint8_t out[64]) {
  // Assembles the word from bytes, so the result doesn't depend on the byte order of the host.
  auto le = [](const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = le(key + 4 * i);
  s[12] = uint32_t(counter);
  s[13] = uint32_t(counter >> 32);
  s[14] = le(nonce);
  s[15] = le(nonce + 4);
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  // One quarter round. The comma operator keeps each addition ahead of the xor and rotation that
  // use its result.
  auto qr = [&x](int a, int b, int c, int d) {
    auto rotl = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
  };
  // Each pass does four column and four diagonal quarter rounds, so ten passes make the 20 rounds
  // of ChaCha20.
  for (int round = 0; round < 10; ++round) {
    qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
    qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    // The starting state is added back because the rounds alone could be run backwards to recover
    // the key. Words are written out little-endian.
    uint32_t v = x[i] + s[i];
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(v >> (8 * j));
  }
}

// ChaCha20 with the sequence number as big-endian 64-bit nonce, from block `counter`.
Bytes chachaXor(std::span<const uint8_t> key, uint64_t counter, uint32_t seq,
                std::span<const uint8_t> data) {
  // The sequence number fills the last four bytes, highest first: 0x01000000 sets nonce[4] to 1
  // and leaves the others zero.
  uint8_t nonce[8] = {
      0, 0, 0, 0, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
  Bytes out(data.begin(), data.end());
  uint8_t block[64];
  for (size_t i = 0; i < out.size(); ++i) {
    // A new block is made every 64 bytes, so byte 64 is the first to use counter + 1. The pass at
    // i = 0 fills the buffer before its first use.
    if (i % 64 == 0) chachaBlock(key.data(), counter + i / 64, nonce, block);
    out[i] ^= block[i % 64];
  }
  return out;
}

Bytes poly1305(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes tag(16);
  size_t n = 0;
  // EVP_Q_mac returns null on failure, which is recorded as a test failure.
  EXPECT_NE(EVP_Q_mac(nullptr, "POLY1305", nullptr, nullptr, nullptr, key.data(), key.size(),
                      data.data(), data.size(), tag.data(), tag.size(), &n),
            nullptr);
  return tag;
}

Bytes hmacOver(const Combo& c, std::span<const uint8_t> key, uint32_t seq,
               std::span<const uint8_t> data) {
  // The sequence number is hashed as four big-endian bytes ahead of the data but is never sent.
  // The caller picks the data: plain text for the ordinary MACs, the encrypted packet for the etm
  // ones.
  Bytes input{uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
  input.insert(input.end(), data.begin(), data.end());
  // The supported MACs differ in tag size, so 64 bytes is enough to tell SHA-512 from SHA-256.
  const EVP_MD* md = findMac(c.mac)->size == 64 ? EVP_sha512() : EVP_sha256();
  Bytes out(EVP_MD_size(md));
  unsigned n = 0;
  HMAC(md, key.data(), int(key.size()), input.data(), input.size(), out.data(), &n);
  return out;
}

// The AES-CTR keystream from the initial IV.
Bytes ctrKeystream(const Keys& k, size_t n) {
  // The key length alone selects the AES variant: 16, 24 or 32 bytes.
  const EVP_CIPHER* cipher = k.key.size() == 16   ? EVP_aes_128_ctr()
                             : k.key.size() == 24 ? EVP_aes_192_ctr()
                                                  : EVP_aes_256_ctr();
  Bytes out(n), zeros(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, k.key.data(), k.iv.data());
  // Encrypting zeros yields the bare keystream, which can then be xored over any stretch of the
  // packets.
  EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), int(n));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// AES-GCM with additional data; returns false when the tag does not verify.
bool gcm(bool encrypt, const Keys& k, const uint8_t iv[12], std::span<const uint8_t> aad,
         Bytes& data, Bytes& tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  uint8_t tail[16];
  tag.resize(16);
  // The additional data goes in first, with a null output pointer; the data is then transformed in
  // place.
  bool ok = EVP_CipherInit_ex(ctx, k.key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(),
                              nullptr, k.key.data(), iv, encrypt) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, data.data(), &n, data.data(), int(data.size())) == 1;
  // When encrypting, the tag exists only after the final call.
  if (ok && encrypt) {
    ok = EVP_CipherFinal_ex(ctx, tail, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
  } else if (ok) {
    // When decrypting, the expected tag must be set before the final call, because that call does
    // the comparison. By then data already holds decrypted bytes, so the return value must be
    // checked before they are used.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
         EVP_CipherFinal_ex(ctx, tail, &n) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The GCM nonce of the n-th packet: fixed field, then the invocation counter plus n.
void gcmIv(const Keys& k, uint64_t n, uint8_t iv[12]) {
  // Bytes 4 to 11 form a big-endian 64-bit counter. Unsigned addition wraps: a counter ending in
  // 0xfe with all other bytes 0xff becomes 0 for n = 2, and nothing carries into the first four
  // bytes.
  uint64_t counter = 0;
  for (int i = 4; i < 12; ++i) counter = counter << 8 | k.iv[i];
  counter += n;
  std::memcpy(iv, k.iv.data(), 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = uint8_t(counter >> (56 - 8 * i));
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// There is no bounds check; callers must make sure that from + n lies within b.
Bytes slice(std::span<const uint8_t> b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// Decodes a stream of packets sealed from fresh keys, starting at sequence number `seq`.
base::Result<std::vector<Bytes>> referenceOpen(const Combo& c, const Keys& k, uint32_t seq,
                                               const Bytes& stream) {
  Family f = familyOf(c);
  size_t macSize = macSizeOf(c);
  // A keystream as long as the whole stream is always enough, since each wire byte is encrypted at
  // most once.
  Bytes ks = f == Family::Ctr || f == Family::CtrEtm ? ctrKeystream(k, stream.size()) : Bytes{};
  size_t ksUsed = 0;
  auto xorKs = [&](Bytes& b, size_t from) {
    // ksUsed lives across packets because CTR mode runs on without restarting. Bytes before `from`
    // use up no keystream.
    for (size_t i = from; i < b.size(); ++i) b[i] ^= ks[ksUsed++];
  };
  std::vector<Bytes> payloads;
  // The unsigned seq wraps from 0xffffffff to 0, as the sealing side's does.
  for (size_t pos = 0; pos < stream.size(); ++seq) {
    // The smallest possible packet is 16 bytes, so the length field can be read after this check.
    if (stream.size() - pos < 16) return base::Error::New("reference: truncated stream");
    Bytes plain;  // length field through padding
    // The length is widened before adding, so a huge value can't wrap in 32 bits and appear to
    // fit.
    auto fits = [&](uint32_t len) { return stream.size() - pos >= 4 + size_t(len) + macSize; };
    if (f == Family::Chacha) {
      // The 64-byte key is two keys: the last 32 bytes encrypt only the length, the first 32 serve
      // the body and the tag.
      plain = chachaXor(std::span(k.key).subspan(32), 0, seq, slice(stream, pos, 4));
      uint32_t len = be32(plain.data());
      if (!fits(len)) return base::Error::New("reference: truncated packet");
      Bytes packet = slice(stream, pos, 4 + len);
      // The one-time Poly1305 key is the start of keystream block 0. The body starts at block 1,
      // so the two never share keystream.
      Bytes polyKey = chachaXor(std::span(k.key).first(32), 0, seq, Bytes(32));
      // The tag covers the length and body in their encrypted form.
      if (poly1305(polyKey, packet) != slice(stream, pos + 4 + len, 16)) {
        return base::Error::New("reference: poly1305 tag mismatch");
      }
      Bytes body = chachaXor(std::span(k.key).first(32), 1, seq, slice(packet, 4, len));
      plain.insert(plain.end(), body.begin(), body.end());
    } else if (f == Family::Gcm) {
      uint8_t iv[12];
      // The number of packets decoded so far is the invocation count, so seq plays no part in the
      // nonce.
      gcmIv(k, payloads.size(), iv);
      uint32_t len = be32(stream.data() + pos);
      if (!fits(len)) return base::Error::New("reference: truncated packet");
      Bytes body = slice(stream, pos + 4, len), tag = slice(stream, pos + 4 + len, 16);
      // The readable length is passed as additional data, which makes the tag cover it.
      if (!gcm(false, k, iv, slice(stream, pos, 4), body, tag)) {
        return base::Error::New("reference: gcm tag mismatch");
      }
      plain = slice(stream, pos, 4);
      plain.insert(plain.end(), body.begin(), body.end());
    } else if (f == Family::CtrEtm) {
      uint32_t len = be32(stream.data() + pos);
      if (!fits(len)) return base::Error::New("reference: truncated packet");
      Bytes packet = slice(stream, pos, 4 + len);
      // The MAC is checked over the encrypted bytes, before any of them is decrypted.
      if (hmacOver(c, k.macKey, seq, packet) != slice(stream, pos + 4 + len, macSize)) {
        return base::Error::New("reference: etm mac mismatch");
      }
      plain = packet;
      // Skips the 4 length bytes, which are not encrypted here.
      xorKs(plain, 4);
    } else {
      // The length is inside the encrypted first block: peek through the keystream.
      Bytes head = slice(stream, pos, 4);
      // Reads the keystream without advancing ksUsed, because xorKs goes over these four bytes
      // again below. For "none" the loop doesn't run, as ks is empty.
      for (size_t i = 0; f == Family::Ctr && i < 4; ++i) head[i] ^= ks[ksUsed + i];
      uint32_t len = be32(head.data());
      if (!fits(len)) return base::Error::New("reference: truncated packet");
      plain = slice(stream, pos, 4 + len);
      if (f == Family::Ctr) {
        xorKs(plain, 0);
        // Here the MAC covers the plain text, so the packet has to be decrypted first.
        if (hmacOver(c, k.macKey, seq, plain) != slice(stream, pos + 4 + len, macSize)) {
          return base::Error::New("reference: mac mismatch");
        }
      }
    }
    uint32_t len = be32(plain.data());
    uint8_t pad = plain[4];
    bool aligned = (lengthInClear(c) ? len : len + 4) % alignOf(c) == 0;
    // The length counts the padding-length byte, so padding can be at most len - 1. This keeps the
    // subtraction below from going under zero.
    if (pad < 4 || pad >= len || !aligned) return base::Error::New("reference: bad framing");
    // Drops the length field and padding-length byte in front and the padding behind. With len 16
    // and pad 10, the payload is 5 bytes.
    payloads.push_back(slice(plain, 5, len - 1 - pad));
    pos += 4 + len + macSize;
  }
  return payloads;
}

// The first packet sealed under fresh keys, built from its plain text (length field through
// padding) without any of the code under test.
Bytes referenceSealFirst(const Combo& c, const Keys& k, uint32_t seq, const Bytes& plain) {
  Bytes out, mac;
  switch (familyOf(c)) {
    case Family::None:
      // Without a cipher the wire form is the plain text, with no tag.
      return plain;
    case Family::Chacha: {
      out = chachaXor(std::span(k.key).subspan(32), 0, seq, slice(plain, 0, 4));
      Bytes body = chachaXor(std::span(k.key).first(32), 1, seq, slice(plain, 4, plain.size() - 4));
      out.insert(out.end(), body.begin(), body.end());
      // Computed over `out`, which at this point holds the encrypted length and body.
      mac = poly1305(chachaXor(std::span(k.key).first(32), 0, seq, Bytes(32)), out);
      break;
    }
    case Family::Gcm: {
      uint8_t iv[12];
      // Index 0, because only the first packet under these keys is built.
      gcmIv(k, 0, iv);
      Bytes body = slice(plain, 4, plain.size() - 4);
      EXPECT_TRUE(gcm(true, k, iv, slice(plain, 0, 4), body, mac));
      out = slice(plain, 0, 4);
      out.insert(out.end(), body.begin(), body.end());
      break;
    }
    case Family::CtrEtm: {
      Bytes ks = ctrKeystream(k, plain.size());
      out = plain;
      // The keystream starts with the byte after the length field, hence i - 4.
      for (size_t i = 4; i < out.size(); ++i) out[i] ^= ks[i - 4];
      mac = hmacOver(c, k.macKey, seq, out);
      break;
    }
    case Family::Ctr: {
      Bytes ks = ctrKeystream(k, plain.size());
      // The MAC is taken over the plain text, before encryption.
      mac = hmacOver(c, k.macKey, seq, plain);
      out = plain;
      for (size_t i = 0; i < out.size(); ++i) out[i] ^= ks[i];
      break;
    }
  }
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// A plain packet with the given fields; `pad` random-looking padding bytes follow the payload.
Bytes plainPacket(uint32_t length, uint8_t padLength, const Bytes& payload, size_t pad) {
  // Both fields are written as given and not compared with the real sizes, so tests can build
  // packets whose length or padding field lies.
  Bytes p{uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
          padLength};
  p.insert(p.end(), payload.begin(), payload.end());
  Bytes padding = pattern(pad, 77);
  p.insert(p.end(), padding.begin(), padding.end());
  return p;
}

// --- tests over every combination ---

class CipherComboTest : public testing::TestWithParam<Combo> {};

TEST_P(CipherComboTest, RoundTripsPayloadsOfEverySizeAcrossSequenceWrap) {
  const Combo& c = GetParam();
  Keys k = keysFor(c);
  auto sealer = sealerFor(c, k);
  auto opener = openerFor(c, k);
  ASSERT_TRUE(sealer && opener);
  // Sizes around the 16-byte block edge, two large ones, then a small one that opens only if the
  // state carried past the large packets is right.
  const size_t sizes[] = {0, 1, 15, 16, 17, 32768, 200000, 5};
  // The third packet gets 0xffffffff and the fourth gets 0.
  const uint32_t firstSeq = 0xfffffffd;  // the sequence number wraps inside the stream
  Bytes stream;
  uint32_t seq = firstSeq;
  for (size_t n : sizes) {
    size_t before = stream.size();
    ASSERT_FALSE(sealer->seal(seq++, pattern(n, uint8_t(n)), stream));
    EXPECT_EQ(stream.size() - before, expectedWireSize(c, n)) << "payload " << n;
  }
  // Opening may decrypt inside the stream, so the reference decoder needs its own copy of the wire
  // bytes.
  Bytes copy = stream;
  seq = firstSeq;
  size_t pos = 0;
  for (size_t n : sizes) {
    auto payload = readOne(*opener, seq++, stream, pos);
    ASSERT_TRUE(payload.ok()) << "payload " << n << ": " << base::errorText(payload.error());
    EXPECT_EQ(*payload, pattern(n, uint8_t(n)));
  }
  // Every byte was consumed, so no packet was read short.
  EXPECT_EQ(pos, stream.size());

  // The same bytes decode under the reference construction.
  auto ref = referenceOpen(c, k, firstSeq, copy);
  ASSERT_TRUE(ref.ok()) << base::errorText(ref.error());
  ASSERT_EQ(ref->size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ((*ref)[i], pattern(sizes[i], uint8_t(sizes[i])));
}

TEST_P(CipherComboTest, OpensReferencePacketsAndChecksPadding) {
  const Combo& c = GetParam();
  Keys k = keysFor(c, 9);
  const uint32_t seq = 0x01020304;
  Bytes hello = pattern(5, 3);
  // The 4 length bytes are added only where they count towards alignment.
  size_t inClear = lengthInClear(c) ? 0 : 4;
  // Smallest aligned packet holding `payload` and `pad` padding bytes.
  auto build = [&](const Bytes& payload, int padField, size_t pad) {
    // padField and pad are separate, so a case can claim a wrong padding length while the packet
    // keeps its aligned size.
    size_t len = 1 + payload.size() + pad;
    EXPECT_EQ((len + inClear) % alignOf(c), 0u);
    return plainPacket(uint32_t(len), uint8_t(padField), payload, pad);
  };
  // Starts at the minimum of 4. For the 5-byte payload this ends at 6 when the length field counts
  // and at 10 when it doesn't.
  size_t goodPad = 4;
  while ((1 + hello.size() + goodPad + inClear) % alignOf(c) != 0) ++goodPad;
  size_t emptyPad = 4;
  while ((1 + emptyPad + inClear) % alignOf(c) != 0) ++emptyPad;
  struct Case {
    std::string name;
    Bytes plain;
    base::Error want;  // empty: opens to `payload`
    Bytes payload;
  };
  // The limit is tested from both sides. With 10 real padding bytes the length is 16: a padding
  // field of 15 leaves an empty payload, and 16 is refused.
  const Case cases[] = {
      {"valid", build(hello, int(goodPad), goodPad), {}, hello},
      {"all padding", build({}, int(emptyPad), emptyPad), {}, {}},
      // Padding that swallows everything but its own length byte leaves an empty payload.
      {"padding covers payload", build(hello, int(goodPad + hello.size()), goodPad), {}, {}},
      {"padding below 4", build(hello, 3, goodPad), ErrBadPadding, {}},
      {"padding beyond packet",
       build(hello, int(goodPad + hello.size() + 1), goodPad),
       ErrBadPadding,
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // referenceSealFirst builds only a first packet, so each case needs an opener that has read
    // nothing yet.
    auto opener = openerFor(c, k);
    ASSERT_TRUE(opener);
    Bytes wire = referenceSealFirst(c, k, seq, tc.plain);
    size_t pos = 0;
    auto payload = readOne(*opener, seq, wire, pos);
    if (!tc.want) {
      ASSERT_TRUE(payload.ok()) << base::errorText(payload.error());
      EXPECT_EQ(*payload, tc.payload);
    } else {
      EXPECT_TRUE(base::is(payload.error(), tc.want)) << base::errorText(payload.error());
    }
  }
}

TEST_P(CipherComboTest, DetectsAnyChangedByte) {
  const Combo& c = GetParam();
  // Without a MAC, a changed byte can go unnoticed.
  if (familyOf(c) == Family::None) GTEST_SKIP() << "no integrity before keys";
  Keys k = keysFor(c, 5);
  for (size_t n : {size_t(0), size_t(17)}) {
    Bytes packet;
    ASSERT_FALSE(sealerFor(c, k)->seal(7, pattern(n, 1), packet));
    for (size_t i = 0; i < packet.size(); ++i) {
      // A low, a middle and a high bit. A flip in the length field may move the packet's end past
      // the data, which readOne fills with zeros.
      for (uint8_t flip : {0x01, 0x10, 0x80}) {
        Bytes tampered = packet;
        tampered[i] ^= flip;
        // A new opener for each attempt keeps one failure from influencing the next.
        auto opener = openerFor(c, k);
        ASSERT_TRUE(opener);
        size_t pos = 0;
        auto payload = readOne(*opener, 7, tampered, pos);
        EXPECT_FALSE(payload.ok()) << "payload " << n << " byte " << i << " flip " << int(flip);
      }
    }
    // Unchanged, it opens.
    size_t pos = 0;
    EXPECT_TRUE(readOne(*openerFor(c, k), 7, packet, pos).ok());
  }
}

TEST_P(CipherComboTest, WrongSequenceNumberIsDetected) {
  const Combo& c = GetParam();
  Family f = familyOf(c);
  // GCM takes its nonce from its own packet counter, and "none" has no tag, so a wrong number
  // can't be noticed in either.
  if (f == Family::None || f == Family::Gcm) GTEST_SKIP() << "sequence number not authenticated";
  Keys k = keysFor(c, 6);
  Bytes packet;
  ASSERT_FALSE(sealerFor(c, k)->seal(41, pattern(100, 2), packet));
  // Both neighbours, and a number that differs only in its top bit, which would pass if only the
  // lower bits were used.
  for (uint32_t seq : {40u, 42u, 41u + (1u << 31)}) {
    Bytes copy = packet;
    size_t pos = 0;
    EXPECT_FALSE(readOne(*openerFor(c, k), seq, copy, pos).ok()) << seq;
  }
  size_t pos = 0;
  EXPECT_TRUE(readOne(*openerFor(c, k), 41, packet, pos).ok());
}

TEST_P(CipherComboTest, RefusesOutOfRangeAndMisalignedLengths) {
  const Combo& c = GetParam();
  Keys k = keysFor(c, 8);
  size_t inClear = lengthInClear(c) ? 0 : 4;
  uint32_t step = uint32_t(alignOf(c));
  // One padding-length byte plus 4 bytes of padding is the least a packet can hold. Rounded up,
  // this gives 12 for aes128-ctr with a plain MAC and 16 with an etm one.
  uint32_t minOk = 5;
  while ((minOk + inClear) % step != 0) ++minOk;
  uint32_t maxOk = kMaxPacketLength;
  while ((maxOk + inClear) % step != 0) --maxOk;
  struct Case {
    uint32_t length;
    base::Error want;
  };
  // For "none", minOk - step is 12 - 8 = 4, which is aligned but too short. The two huge values
  // are misaligned as well as too large, so the size error must take priority.
  const Case cases[] = {
      {minOk, {}},
      {maxOk, {}},
      {0, ErrBadPacketLength},
      {minOk >= step ? minOk - step : 0, ErrBadPacketLength},
      {minOk + 1, ErrBadPacketLength},
      {maxOk - 3, ErrBadPacketLength},
      {maxOk + step, ErrPacketTooLarge},
      {0x7fffffff, ErrPacketTooLarge},
      {0xffffffff, ErrPacketTooLarge},
  };
  const uint32_t seq = 3;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.length);
    auto opener = openerFor(c, k);
    ASSERT_TRUE(opener);
    // Only 16 bytes exist, whatever length is claimed. That is enough, since only the length is
    // decoded and no tag is checked.
    Bytes plain = plainPacket(tc.length, 4, {}, 11);
    Bytes wire = referenceSealFirst(c, k, seq, plain);
    auto len = opener->packetLength(seq, std::span(wire).first(opener->firstChunk()));
    if (tc.want) {
      EXPECT_TRUE(base::is(len.error(), tc.want)) << base::errorText(len.error());
      continue;
    }
    ASSERT_TRUE(len.ok()) << base::errorText(len.error());
    EXPECT_EQ(*len, tc.length);
    // The first chunk and the remainder must add up to the whole packet, tag included.
    EXPECT_EQ(opener->firstChunk() + opener->remainingAfter(*len), 4 + tc.length + macSizeOf(c));
  }
}

TEST_P(CipherComboTest, SealRefusesPayloadsThatDoNotFit) {
  const Combo& c = GetParam();
  Keys k = keysFor(c);
  auto sealer = sealerFor(c, k);
  ASSERT_TRUE(sealer);
  Bytes out = {1, 2, 3};
  // With the padding-length byte and 4 bytes of padding this comes to kMaxPacketLength + 1, one
  // too many in every family.
  auto err = sealer->seal(0, Bytes(kMaxPacketLength - 4), out);
  EXPECT_TRUE(base::is(err, ErrPacketTooLarge)) << base::errorText(err);
  // A refused seal must leave the bytes already in the buffer as they were.
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  // The sealer is still usable and the largest payload seals.
  size_t largest = kMaxPacketLength - 5 - (lengthInClear(c) ? 0 : 4);
  while (((lengthInClear(c) ? 1 : 5) + largest + 4) % alignOf(c) != 0) --largest;
  // This size fills its last block with exactly 4 bytes of padding, so one more payload byte needs
  // a whole further block and passes the limit.
  EXPECT_FALSE(sealer->seal(0, Bytes(largest), out));
  EXPECT_EQ(out.size(), 3 + expectedWireSize(c, largest));
  size_t before = out.size();
  EXPECT_TRUE(base::is(sealer->seal(0, Bytes(largest + 1), out), ErrPacketTooLarge));
  EXPECT_EQ(out.size(), before);
}

TEST_P(CipherComboTest, OpenRequiresLengthFirstAndExactSize) {
  const Combo& c = GetParam();
  Keys k = keysFor(c);
  Bytes packet;
  ASSERT_FALSE(sealerFor(c, k)->seal(0, pattern(40, 1), packet));
  auto opener = openerFor(c, k);
  // The length must be decoded first, even when the complete packet is already there.
  EXPECT_FALSE(opener->open(0, packet).ok());
  // One byte less than the first chunk is refused, while the call below shows that more than the
  // chunk is accepted.
  EXPECT_FALSE(opener->packetLength(0, std::span(packet).first(opener->firstChunk() - 1)).ok());
  auto len = opener->packetLength(0, packet);
  ASSERT_TRUE(len.ok());
  // One byte is missing from the end, so the size no longer matches the decoded length.
  EXPECT_FALSE(opener->open(0, std::span(packet).first(packet.size() - 1)).ok());
}

std::string comboName(const testing::TestParamInfo<Combo>& info) {
  std::string name = std::string(info.param.cipher) + "_" + std::string(info.param.mac);
  for (char& ch : name) {
    // gtest allows only letters, digits and underscores in these names, so "aes128-ctr" becomes
    // "aes128_ctr". The cast avoids passing a negative char to isalnum, which is undefined.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(All, CipherComboTest, testing::ValuesIn(kCombos), comboName);

// --- per-algorithm checks ---

TEST(Chacha20Poly1305, ReferenceBlockMatchesPublishedVector) {
  // RFC 8439 section 2.3.2, in the original layout: its 32-bit counter 1 and first nonce word
  // 0x09000000 form the 64-bit counter; the rest is the 64-bit nonce.
  Bytes key = pattern(32, 0);
  // Replaces the pattern with the bytes 0 to 31, the key of the published vector.
  for (size_t i = 0; i < 32; ++i) key[i] = uint8_t(i);
  const uint8_t nonce[8] = {0, 0, 0, 0x4a, 0, 0, 0, 0};
  uint8_t block[64];
  chachaBlock(key.data(), 0x0900000000000001ull, nonce, block);
  const uint8_t want[16] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15,
                            0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4};
  EXPECT_EQ(0, std::memcmp(block, want, 16));
  // The last byte of the block is checked too, so an error confined to the later words has a
  // chance to show.
  EXPECT_EQ(block[63], 0x4e);
}

TEST(Chacha20Poly1305, SealedPacketMatchesOpenSshConstruction) {
  const Combo c{kChacha, ""};
  Keys k = keysFor(c, 42);
  auto sealer = sealerFor(c, k);
  // Several sequence numbers, including ones whose bytes would be misplaced by a wrong nonce
  // layout, and a payload spanning many ChaCha20 blocks.
  for (uint32_t seq : {0u, 1u, 0x00000100u, 0x01000000u, 0xfffffffeu}) {
    SCOPED_TRACE(seq);
    Bytes payload = pattern(300, uint8_t(seq));
    Bytes wire;
    ASSERT_FALSE(sealer->seal(seq, payload, wire));
    // Decodes the length straight from the wire with the second half of the key, without using an
    // opener.
    uint32_t len = be32(chachaXor(std::span(k.key).subspan(32), 0, seq, slice(wire, 0, 4)).data());
    ASSERT_EQ(len, 312u);  // 1 + 300 + 11: padding 3 would align but is below the minimum
    Bytes polyKey = chachaXor(std::span(k.key).first(32), 0, seq, Bytes(32));
    EXPECT_EQ(poly1305(polyKey, slice(wire, 0, 4 + len)), slice(wire, 4 + len, 16));
    Bytes body = chachaXor(std::span(k.key).first(32), 1, seq, slice(wire, 4, len));
    // The first decrypted body byte is the padding length: 1 + 300 + 11 = 312, a multiple of 8.
    EXPECT_EQ(body[0], 11);
    EXPECT_EQ(slice(body, 1, 300), payload);
  }
}

TEST(Chacha20Poly1305, TagIsCheckedBeforeDecrypting) {
  const Combo c{kChacha, ""};
  Keys k = keysFor(c, 43);
  Bytes wire;
  ASSERT_FALSE(sealerFor(c, k)->seal(9, pattern(64, 1), wire));
  // Damages only the tag. The length still decodes correctly, so the failure has to come from the
  // tag comparison.
  wire.back() ^= 1;
  Bytes before = wire;
  auto opener = openerFor(c, k);
  size_t pos = 0;
  auto payload = readOne(*opener, 9, wire, pos);
  EXPECT_TRUE(base::is(payload.error(), ErrMacMismatch));
  EXPECT_EQ(wire, before);  // nothing was decrypted in place
}

TEST(AesGcm, InvocationCounterAdvancesPerPacket) {
  const Combo c{"aes256-gcm@openssh.com", ""};
  Keys k = keysFor(c, 50);
  // The counter wraps within its 8 bytes; the fixed field never changes.
  for (int i = 4; i < 12; ++i) k.iv[i] = 0xff;
  // The counter starts two below its wrap, so the three packets use ...fe, ...ff and 0.
  k.iv[11] = 0xfe;
  auto sealer = sealerFor(c, k);
  Bytes payload = pattern(40, 9);
  Bytes p1, p2, p3;
  ASSERT_FALSE(sealer->seal(0, payload, p1));
  ASSERT_FALSE(sealer->seal(0, payload, p2));
  ASSERT_FALSE(sealer->seal(0, payload, p3));
  ASSERT_EQ(p1.size(), p2.size());
  // Payload and sequence number are the same, so only the counter can make the bodies differ. The
  // readable length is left out because it is equal in both.
  EXPECT_NE(slice(p1, 4, p1.size() - 4), slice(p2, 4, p2.size() - 4));

  Bytes stream = p1;
  stream.insert(stream.end(), p2.begin(), p2.end());
  stream.insert(stream.end(), p3.begin(), p3.end());
  auto ref = referenceOpen(c, k, 0, stream);
  ASSERT_TRUE(ref.ok()) << base::errorText(ref.error());
  ASSERT_EQ(ref->size(), 3u);
  EXPECT_EQ((*ref)[2], payload);

  // Out of order fails; the rejected packet does not move the counter, so order then works.
  // The sequence number is not part of the construction.
  auto opener = openerFor(c, k);
  const std::pair<Bytes, bool> attempts[] = {
      {p2, false}, {p1, true}, {p3, false}, {p2, true}, {p3, true}};
  // The binding makes a copy of each packet, so opening p2 in place during the failed first try
  // doesn't spoil its later one.
  for (auto [packet, ok] : attempts) {
    size_t pos = 0;
    // Differs from the 0 used for sealing, and must make no difference.
    auto got = readOne(*opener, 12345, packet, pos);
    EXPECT_EQ(got.ok(), ok);
    if (!ok) {
      EXPECT_TRUE(base::is(got.error(), ErrMacMismatch));
    }
  }
}

TEST(PacketSize, MatchesHandComputedSizes) {
  struct Case {
    Combo combo;
    size_t payload, wire;
  };
  // For ChaCha20, 3 payload bytes give 4 + 1 + 3 + 4 + 16 = 28. A fourth would leave 3 bytes of
  // padding, so it grows by 8 and the packet is 36 bytes.
  const Case cases[] = {
      {{"none", ""}, 0, 16},
      {{"none", ""}, 15, 24},
      {{"none", ""}, 16, 32},
      {{kChacha, ""}, 0, 28},
      {{kChacha, ""}, 3, 28},
      {{kChacha, ""}, 4, 36},
      {{"aes128-gcm@openssh.com", ""}, 0, 36},
      {{"aes128-gcm@openssh.com", ""}, 16, 52},
      {{"aes128-ctr", "hmac-sha2-256"}, 0, 48},
      {{"aes128-ctr", "hmac-sha2-256"}, 27, 80},
      {{"aes128-ctr", "hmac-sha2-512-etm@openssh.com"}, 11, 84},
      {{"aes128-ctr", "hmac-sha2-512-etm@openssh.com"}, 12, 100},
  };
  for (const Case& tc : cases) {
    Bytes out;
    ASSERT_FALSE(sealerFor(tc.combo, keysFor(tc.combo))->seal(1, Bytes(tc.payload), out));
    EXPECT_EQ(out.size(), tc.wire) << tc.combo.cipher << " " << tc.combo.mac << " " << tc.payload;
  }
}

TEST(CipherTables, SizesAndNames) {
  struct Case {
    std::string_view name;
    size_t key, iv, block;
    bool aead, needsMac;
  };
  const Case cases[] = {
      {kChacha, 64, 0, 8, true, false},
      {"aes128-gcm@openssh.com", 16, 12, 16, true, false},
      {"aes256-gcm@openssh.com", 32, 12, 16, true, false},
      {"aes128-ctr", 16, 16, 16, false, true},
      {"aes192-ctr", 24, 16, 16, false, true},
      {"aes256-ctr", 32, 16, 16, false, true},
      {"none", 0, 0, 8, false, false},
  };
  for (const Case& tc : cases) {
    auto info = findCipher(tc.name);
    ASSERT_TRUE(info) << tc.name;
    EXPECT_EQ(info->keySize, tc.key) << tc.name;
    EXPECT_EQ(info->ivSize, tc.iv) << tc.name;
    EXPECT_EQ(info->blockSize, tc.block) << tc.name;
    EXPECT_EQ(info->aead, tc.aead) << tc.name;
    EXPECT_EQ(cipherNeedsMac(tc.name), tc.needsMac) << tc.name;
  }
  // Unsupported names come back empty, so callers must test the result before dereferencing it.
  EXPECT_FALSE(findCipher("aes128-cbc"));
  EXPECT_FALSE(findMac("hmac-sha1"));
  // Six names are listed although the seven above can be found, so the list and the lookup don't
  // cover the same set.
  EXPECT_EQ(cipherNames().size(), 6u);
  // The position is checked as well as the presence, so reordering the list breaks this test.
  EXPECT_EQ(cipherNames().front(), kChacha);
  EXPECT_EQ(macNames().size(), 4u);
  // Each MAC's key is as long as its full tag: 32 or 64 bytes.
  for (auto m : macNames()) EXPECT_EQ(findMac(m)->keySize, findMac(m)->size) << m;
}

TEST(MakeSealer, RefusesBadArguments) {
  Bytes k16(16), k32(32), k64(64), iv12(12), iv16(16);
  struct Case {
    std::string_view cipher, mac;
    Bytes key, iv, macKey;
    std::string_view text;
  };
  // Each row is refused for one reason, and its text names that reason, so a row can't pass
  // because some other check happened to fail.
  const Case cases[] = {
      {"aes128-cbc", "hmac-sha2-256", k16, iv16, k32, "unsupported cipher \"aes128-cbc\""},
      {"aes128-ctr", "hmac-sha1", k16, iv16, k32, "unsupported MAC \"hmac-sha1\""},
      {"aes128-ctr", "", k16, iv16, {}, "unsupported MAC"},
      {"aes128-ctr", "hmac-sha2-256", k32, iv16, k32, "16-byte key"},
      {"aes128-ctr", "hmac-sha2-256", k16, iv12, k32, "16-byte IV"},
      {"aes128-ctr", "hmac-sha2-512", k16, iv16, k32, "64-byte key"},
      {"aes256-gcm@openssh.com", "", k16, iv12, {}, "32-byte key"},
      {kChacha, "", k32, {}, {}, "64-byte key"},
      {"none", "hmac-sha2-256", {}, {}, k32, "without a cipher"},
  };
  for (const Case& tc : cases) {
    // The sealer and the opener get the same arguments, as both must refuse them.
    auto s = makeSealer(tc.cipher, tc.mac, tc.key, tc.iv, tc.macKey);
    auto o = makeOpener(tc.cipher, tc.mac, tc.key, tc.iv, tc.macKey);
    ASSERT_FALSE(s.ok()) << tc.cipher << " " << tc.mac;
    ASSERT_FALSE(o.ok()) << tc.cipher << " " << tc.mac;
    EXPECT_NE(s.error().message().find(tc.text), std::string::npos) << s.error().message();
  }
  // AEAD ciphers ignore whatever MAC was negotiated alongside.
  EXPECT_TRUE(makeSealer(kChacha, "hmac-sha2-256", k64, {}, {}).ok());
}

}  // namespace
}  // namespace ssh
