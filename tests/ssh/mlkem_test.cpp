// ML-KEM-768 against an independent FIPS 203 implementation (@noble/post-quantum, run with
// node; scripts/setup-deps installs it), plus the input checks of our own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ssh/kex_methods.h"
#include "ssh/mlkem768.h"
#include "support/process.h"

namespace ssh {
namespace {

using testsupport::ProcessOptions;
using testsupport::runProcess;

using Bytes = std::vector<uint8_t>;

std::string toHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string nodeDir() {
  if (const char* d = std::getenv("MASTER_NODE_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x)
    return std::string(x) + "/master/node";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.cache/master/node";
}

// One deterministic case: seeds, message, and where the ciphertext is altered.
struct Case {
  Bytes seed;  // d || z
  Bytes m;
  size_t flipAt;
  uint8_t flipBits;
};

std::vector<Case> makeCases(size_t n) {
  std::mt19937_64 rng(20261216);
  std::vector<Case> cases;
  auto fill = [&](Bytes& b, size_t len) {
    b.resize(len);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
  };
  for (size_t i = 0; i < n; ++i) {
    Case c;
    fill(c.seed, mlkem768::kSeedSize);
    fill(c.m, mlkem768::kMessageSize);
    c.flipAt = rng() % mlkem768::kCiphertextSize;
    c.flipBits = static_cast<uint8_t>(1u << (rng() % 8));
    cases.push_back(std::move(c));
  }
  // Edge seeds and messages: all zero and all ones; the last byte of the ciphertext (in v).
  cases.push_back({Bytes(64, 0), Bytes(32, 0), 0, 1});
  cases.push_back({Bytes(64, 0xff), Bytes(32, 0xff), mlkem768::kCiphertextSize - 1, 0x80});
  return cases;
}

// For each input line "seed m flipAt flipBits": "ek dk ct ss ssOfAlteredCt".
const char* kNodeScript = R"(
import { pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';
const dir = process.argv[2];
const { ml_kem768 } = await import(pathToFileURL(dir + '/node_modules/@noble/post-quantum/ml-kem.js'));
const hex = (b) => Buffer.from(b).toString('hex');
const bin = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const out = [];
for await (const line of createInterface({ input: process.stdin })) {
  if (!line) continue;
  const [seed, m, at, bits] = line.split(' ');
  const { publicKey, secretKey } = ml_kem768.keygen(bin(seed));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, bin(m));
  const altered = cipherText.slice();
  altered[Number(at)] ^= Number(bits);
  const rejected = ml_kem768.decapsulate(altered, secretKey);
  out.push([hex(publicKey), hex(secretKey), hex(cipherText), hex(sharedSecret), hex(rejected)].join(' '));
}
process.stdout.write(out.join('\n') + '\n');
)";

bool nodeModulePresent(const std::string& dir) {
  return std::filesystem::exists(dir + "/node_modules/@noble/post-quantum/ml-kem.js");
}

// The directory holding @noble/post-quantum, installing it there if needed. Empty when the
// npm registry cannot be reached (then the caller skips); a failure otherwise.
std::string ensureNodeModule(std::string& skipReason) {
  const std::string dir = nodeDir();
  if (nodeModulePresent(dir)) return dir;
  // Not installed (setup-deps not run here): install it the same way, and skip only when the
  // npm registry cannot be reached. CI runs setup-deps, so there it is present.
  std::filesystem::create_directories(dir);
  ProcessOptions o;
  o.cwd = dir;
  auto r = runProcess("/bin/sh",
                      {"-c",
                       "npm install --no-audit --no-fund --no-save --silent "
                       "@noble/post-quantum@0.4.1"},
                      o);
  if (nodeModulePresent(dir)) return dir;
  auto ping = runProcess("/bin/sh", {"-c", "npm ping"}, o);
  if (ping.status != 0 && !std::getenv("CI")) {
    skipReason =
        "the npm registry is unreachable, so @noble/post-quantum cannot be installed for the "
        "ML-KEM cross-check (run scripts/setup-deps)";
  } else {
    ADD_FAILURE() << "npm install @noble/post-quantum failed: " << r.err;
  }
  return "";
}

#define REQUIRE_NODE_MODULE(dir)                        \
  std::string skipReason;                               \
  const std::string dir = ensureNodeModule(skipReason); \
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;  \
  if (dir.empty()) return

TEST(MlKem768Test, MatchesIndependentImplementation) {
  REQUIRE_NODE_MODULE(dir);

  const auto cases = makeCases(250);
  std::string input;
  for (const auto& c : cases) {
    input += toHex(c.seed) + " " + toHex(c.m) + " " + std::to_string(c.flipAt) + " " +
             std::to_string(c.flipBits) + "\n";
  }
  testsupport::TempDir tmp;
  testsupport::writeFileText(tmp / "kem.mjs", kNodeScript);
  ProcessOptions o;
  o.input = input;
  auto r = runProcess("/usr/bin/env", {"node", tmp / "kem.mjs", dir}, o);
  ASSERT_EQ(r.status, 0) << r.err;

  std::istringstream lines(r.out);
  size_t compared = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(compared) + " seed " + toHex(c.seed));
    std::string ekHex, dkHex, ctHex, ssHex, rejHex;
    ASSERT_TRUE(lines >> ekHex >> dkHex >> ctHex >> ssHex >> rejHex);

    Bytes ek(mlkem768::kEncapsKeySize), dk(mlkem768::kDecapsKeySize);
    mlkem768::keyGenFromSeed(std::span<const uint8_t, 64>(c.seed.data(), 64),
                             mlkem768::EncapsKey(ek.data(), ek.size()),
                             mlkem768::DecapsKey(dk.data(), dk.size()));
    ASSERT_EQ(toHex(ek), ekHex);
    ASSERT_EQ(toHex(dk), dkHex);

    Bytes ct(mlkem768::kCiphertextSize), ss(32);
    ASSERT_TRUE(mlkem768::encapsulateWithMessage(ek, std::span<const uint8_t, 32>(c.m.data(), 32),
                                                 mlkem768::Ciphertext(ct.data(), ct.size()),
                                                 mlkem768::SharedSecret(ss.data(), 32)));
    ASSERT_EQ(toHex(ct), ctHex);
    ASSERT_EQ(toHex(ss), ssHex);

    Bytes back(32);
    ASSERT_TRUE(mlkem768::decapsulate(dk, ct, mlkem768::SharedSecret(back.data(), 32)));
    EXPECT_EQ(back, ss);

    // Implicit rejection: both give J(z || c') for the altered ciphertext.
    Bytes altered = ct;
    altered[c.flipAt] ^= c.flipBits;
    Bytes rej(32);
    ASSERT_TRUE(mlkem768::decapsulate(dk, altered, mlkem768::SharedSecret(rej.data(), 32)));
    EXPECT_EQ(toHex(rej), rejHex);
    EXPECT_NE(rej, ss);
    ++compared;
  }
  EXPECT_EQ(compared, cases.size());
}

// A key with one coefficient of t_hat equal to q (or above) fails the modulus check; a key of
// the wrong length is refused too. Encapsulation writes nothing for them.
TEST(MlKem768Test, EncapsulationKeyChecks) {
  Bytes ek(mlkem768::kEncapsKeySize), dk(mlkem768::kDecapsKeySize);
  ASSERT_TRUE(mlkem768::keyGen(mlkem768::EncapsKey(ek.data(), ek.size()),
                               mlkem768::DecapsKey(dk.data(), dk.size())));
  EXPECT_TRUE(mlkem768::encapsKeyValid(ek));
  struct Bad {
    size_t at;
    uint16_t value;  // the 12-bit coefficient written at coefficient index `at`
  } bad[] = {{0, 3329}, {1, 3329}, {255, 4095}, {767, 3330}, {300, 0xfff}};
  for (const auto& b : bad) {
    Bytes k = ek;
    // Coefficients 2i and 2i+1 share three bytes.
    size_t byte = (b.at / 2) * 3;
    if (b.at % 2 == 0) {
      k[byte] = static_cast<uint8_t>(b.value);
      k[byte + 1] = static_cast<uint8_t>((k[byte + 1] & 0xf0) | (b.value >> 8));
    } else {
      k[byte + 1] = static_cast<uint8_t>((k[byte + 1] & 0x0f) | ((b.value & 0x0f) << 4));
      k[byte + 2] = static_cast<uint8_t>(b.value >> 4);
    }
    EXPECT_FALSE(mlkem768::encapsKeyValid(k)) << b.at;
    Bytes ct(mlkem768::kCiphertextSize, 0xaa), ss(32, 0xbb);
    EXPECT_FALSE(mlkem768::encapsulate(k, mlkem768::Ciphertext(ct.data(), ct.size()),
                                       mlkem768::SharedSecret(ss.data(), 32)));
    EXPECT_EQ(ss, Bytes(32, 0xbb));
  }
  // q - 1 everywhere is still valid.
  Bytes edge = ek;
  for (size_t i = 0; i + 3 <= 3 * 384; i += 3) {
    edge[i] = 0x00;
    edge[i + 1] = 0x0d;
    edge[i + 2] = 0xd0;  // 0xd00 and 0xd00 = 3328 = q - 1
  }
  EXPECT_TRUE(mlkem768::encapsKeyValid(edge));
  Bytes ct(mlkem768::kCiphertextSize), ss(32);
  for (size_t len : {size_t{0}, mlkem768::kEncapsKeySize - 1, mlkem768::kEncapsKeySize + 1}) {
    Bytes k(ek.begin(), ek.begin() + static_cast<ptrdiff_t>(std::min(len, ek.size())));
    k.resize(len);
    EXPECT_FALSE(mlkem768::encapsulate(k, mlkem768::Ciphertext(ct.data(), ct.size()),
                                       mlkem768::SharedSecret(ss.data(), 32)))
        << len;
  }
}

TEST(MlKem768Test, DecapsulationInputChecks) {
  Bytes ek(mlkem768::kEncapsKeySize), dk(mlkem768::kDecapsKeySize);
  ASSERT_TRUE(mlkem768::keyGen(mlkem768::EncapsKey(ek.data(), ek.size()),
                               mlkem768::DecapsKey(dk.data(), dk.size())));
  Bytes ct(mlkem768::kCiphertextSize), ss(32), back(32);
  ASSERT_TRUE(mlkem768::encapsulate(ek, mlkem768::Ciphertext(ct.data(), ct.size()),
                                    mlkem768::SharedSecret(ss.data(), 32)));
  ASSERT_TRUE(mlkem768::decapsulate(dk, ct, mlkem768::SharedSecret(back.data(), 32)));
  EXPECT_EQ(back, ss);

  // The copy of ek inside dk no longer matches H(ek): the hash check refuses the key.
  Bytes corrupt = dk;
  corrupt[3 * 384 + 10] ^= 1;
  EXPECT_FALSE(mlkem768::decapsulate(corrupt, ct, mlkem768::SharedSecret(back.data(), 32)));
  // Wrong lengths of either input.
  EXPECT_FALSE(mlkem768::decapsulate(dk, Bytes(ct.begin(), ct.end() - 1),
                                     mlkem768::SharedSecret(back.data(), 32)));
  Bytes longer = ct;
  longer.push_back(0);
  EXPECT_FALSE(mlkem768::decapsulate(dk, longer, mlkem768::SharedSecret(back.data(), 32)));
  EXPECT_FALSE(mlkem768::decapsulate(Bytes(dk.begin(), dk.end() - 1), ct,
                                     mlkem768::SharedSecret(back.data(), 32)));
}

// The mlkem768x25519-sha256 exchange with node as the other side (ML-KEM from the package,
// X25519 and SHA-256 from node's crypto): node derives K = SHA-256(ML-KEM secret || X25519
// secret) on its own, and ours must be that digest as an SSH string. As client, node makes
// its keys from given seeds, so that one run prints C_INIT and a second one takes the reply.
const char* kHybridScript = R"(
import { pathToFileURL } from 'node:url';
import crypto from 'node:crypto';
const [dir, role, ...args] = process.argv.slice(2);
const { ml_kem768 } = await import(pathToFileURL(dir + '/node_modules/@noble/post-quantum/ml-kem.js'));
const hex = (h) => Buffer.from(h, 'hex');
const xPriv = crypto.createPrivateKey({ key: Buffer.concat([hex('302e020100300506032b656e04220420'), hex(args[0])]),
                                        format: 'der', type: 'pkcs8' });
const ourX = Buffer.from(crypto.createPublicKey(xPriv).export({ format: 'jwk' }).x, 'base64url');
const agree = (peer) => crypto.diffieHellman({ privateKey: xPriv,
  publicKey: crypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: peer.toString('base64url') }, format: 'jwk' }) });
const k = (ss, peerX) => crypto.createHash('sha256').update(ss).update(agree(peerX)).digest('hex');
if (role === 'server') {  // args: x25519 private, C_INIT
  const peer = hex(args[1]);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(new Uint8Array(peer.subarray(0, 1184)));
  console.log(Buffer.concat([cipherText, ourX]).toString('hex'), k(sharedSecret, peer.subarray(1184)));
} else {  // args: x25519 private, ML-KEM seed, [S_REPLY]
  const { publicKey, secretKey } = ml_kem768.keygen(new Uint8Array(hex(args[1])));
  if (args.length < 3) {
    console.log(Buffer.concat([publicKey, ourX]).toString('hex'));
  } else {
    const reply = hex(args[2]);
    console.log(k(ml_kem768.decapsulate(new Uint8Array(reply.subarray(0, 1088)), secretKey), reply.subarray(1088)));
  }
}
)";

Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(MlKem768HybridTest, SharedSecretMatchesNodeInBothRoles) {
  REQUIRE_NODE_MODULE(dir);
  testsupport::TempDir tmp;
  const std::string script = tmp / "hybrid.mjs";
  testsupport::writeFileText(script, kHybridScript);
  std::mt19937_64 rng(7);
  auto randomHex = [&](size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return toHex(b);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Our client, node's server.
    auto client = makeKex("mlkem768x25519-sha256", KexRole::Client);
    ASSERT_TRUE(client);
    auto r = runProcess("/usr/bin/env", {"node", script, dir, "server", randomHex(32),
                                         toHex((*client)->ourPublic())});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string replyHex, kHex;
    ASSERT_TRUE(in >> replyHex >> kHex);
    auto k = (*client)->sharedSecret(unhex(replyHex));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(toHex(*k), "00000020" + kHex);

    // Node's client, our server.
    const std::string xPriv = randomHex(32), seed = randomHex(64);
    auto init = runProcess("/usr/bin/env", {"node", script, dir, "client", xPriv, seed});
    ASSERT_EQ(init.status, 0) << init.err;
    auto server = makeKex("mlkem768x25519-sha256", KexRole::Server);
    ASSERT_TRUE(server);
    auto ks = (*server)->sharedSecret(unhex(firstLine(init.out)));
    ASSERT_TRUE(ks) << ks.error().message();
    auto fin = runProcess("/usr/bin/env", {"node", script, dir, "client", xPriv, seed,
                                           toHex((*server)->ourPublic())});
    ASSERT_EQ(fin.status, 0) << fin.err;
    EXPECT_EQ(toHex(*ks), "00000020" + firstLine(fin.out));
  }
}

}  // namespace
}  // namespace ssh
