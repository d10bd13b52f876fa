// Private key files written by ssh-keygen (and openssl) in every format we read, with and
// without passphrases; signatures checked both ways against OpenSSH's own.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <cctype>
#include <string>

#include "keys_test_util.h"
#include "ssh/key_internal.h"
#include "ssh/keys.h"

namespace ssh {
namespace {

using keytest::readFile;
using keytest::run;
using keytest::TempDir;
using keytest::typeAndKey;
using keytest::writeFile;

constexpr std::string_view kPass = "open sesame";  // a blank inside, to test quoting too

struct KeyKindCase {
  const char* name;
  const char* keygenArgs;
  std::string_view type;
};
const KeyKindCase kKinds[] = {
    {"ed25519", "-t ed25519", kKeyEd25519},         {"ecdsa256", "-t ecdsa -b 256", kKeyEcdsaP256},
    {"ecdsa384", "-t ecdsa -b 384", kKeyEcdsaP384}, {"ecdsa521", "-t ecdsa -b 521", kKeyEcdsaP521},
    {"rsa2048", "-t rsa -b 2048", kKeyRsa},
};

// One key per kind from ssh-keygen, shared by the tests of this file (RSA generation is slow).
class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const auto& k : kKinds) {
      auto r = run(std::string("ssh-keygen -q -N '' -C 'test key' ") + k.keygenArgs + " -f " +
                   dir_->file(k.name));
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A copy of the key of `kind` rewritten by `ssh-keygen -p` with the given extra arguments
  // (format, cipher, rounds) and passphrase.
  static std::string variant(const KeyKindCase& kind, const std::string& tag,
                             const std::string& args, std::string_view pass) {
    std::string path = dir_->file(std::string(kind.name) + "." + tag);
    writeFile(path, readFile(dir_->file(kind.name)));
    auto r = run("ssh-keygen -q -p -P '' -N '" + std::string(pass) + "' " + args + " -f " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    return path;
  }
  static std::string publicLine(const KeyKindCase& kind) {
    return typeAndKey(readFile(dir_->file(std::string(kind.name) + ".pub")));
  }
  static TempDir* dir_;
};
TempDir* KeyFiles::dir_ = nullptr;

void expectSignsAndVerifies(const Signer& s) {
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const auto& alg : s.algorithms()) {
    SCOPED_TRACE(alg);
    auto sig = s.sign(data, alg);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    Reader r(*sig);
    std::string name;
    ASSERT_TRUE(r.string(name));
    EXPECT_EQ(name, alg);
    EXPECT_TRUE(s.publicKey().verify(data, *sig, {.algorithm = alg}).ok());
    Bytes other = data;
    other.back() ^= 0x80;
    EXPECT_TRUE(base::is(s.publicKey().verify(other, *sig), ErrBadSignature));
    Bytes bent = *sig;
    bent[bent.size() - 3] ^= 0x10;
    EXPECT_FALSE(s.publicKey().verify(data, bent).ok());
  }
}

TEST_F(KeyFiles, EveryFormatAndPassphrase) {
  struct Format {
    const char* tag;
    const char* args;
    bool ed25519;  // ssh-keygen writes Ed25519 keys in its own format only
    const char* header;
  } formats[] = {
      {"openssh", "", true, "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"pem", "-m PEM", false, "-----BEGIN "},
      {"pkcs8", "-m PKCS8", false, "-----BEGIN "},
  };
  for (const auto& kind : kKinds) {
    for (const auto& f : formats) {
      if (kind.type == kKeyEd25519 && !f.ed25519) continue;
      for (std::string_view pass : {std::string_view(), kPass}) {
        SCOPED_TRACE(std::string(kind.name) + " " + f.tag + (pass.empty() ? "" : " encrypted"));
        // Few bcrypt rounds keep the test quick; Ed25519 keeps ssh-keygen's default (16).
        std::string args = std::string(f.args) + (kind.type == kKeyEd25519 ? "" : " -a 2");
        std::string path =
            variant(kind, std::string(f.tag) + (pass.empty() ? "" : ".enc"), args, pass);
        std::string file = readFile(path);
        EXPECT_TRUE(file.starts_with(f.header)) << file.substr(0, 40);
        auto keygenPub = run("ssh-keygen -y -P '" + std::string(pass) + "' -f " + path);
        ASSERT_EQ(keygenPub.status, 0) << keygenPub.out;
        ASSERT_EQ(typeAndKey(keygenPub.out), publicLine(kind));

        auto s = parsePrivateKey(
            file, pass.empty() ? std::nullopt : std::optional<std::string_view>(pass));
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->publicKey().type(), kind.type);
        EXPECT_EQ(authorizedKeyLine(s->publicKey()), publicLine(kind));
        expectSignsAndVerifies(*s);

        if (!pass.empty()) {
          auto missing = parsePrivateKey(file);
          ASSERT_FALSE(missing.ok());
          EXPECT_TRUE(base::is(missing.error(), ErrPassphraseMissing)) << missing.error().message();
          auto wrong = parsePrivateKey(file, "open sesamE");
          ASSERT_FALSE(wrong.ok());
          EXPECT_TRUE(base::is(wrong.error(), ErrWrongPassphrase)) << wrong.error().message();
        } else {
          // A passphrase for an unencrypted key is ignored.
          EXPECT_TRUE(parsePrivateKey(file, "anything").ok());
        }
      }
    }
  }
}

// Every cipher ssh-keygen can protect a key with, and the bcrypt round cap.
TEST_F(KeyFiles, OpenSSHCiphers) {
  const KeyKindCase& kind = kKinds[0];
  for (const char* cipher :
       {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc",
        "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    SCOPED_TRACE(cipher);
    std::string path = variant(kind, cipher, std::string("-a 2 -Z ") + cipher, kPass);
    std::string file = readFile(path);
    auto s = parsePrivateKey(file, kPass);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(authorizedKeyLine(s->publicKey()), publicLine(kind));
    EXPECT_TRUE(base::is(parsePrivateKey(file, "Open sesame").error(), ErrWrongPassphrase));
    EXPECT_TRUE(base::is(parsePrivateKey(file).error(), ErrPassphraseMissing));
  }
  std::string path = variant(kind, "rounds", "-a 3", kPass);
  auto capped = parsePrivateKey(readFile(path), kPass, 2);
  ASSERT_FALSE(capped.ok());
  EXPECT_NE(capped.error().message().find("rounds 3"), std::string::npos)
      << capped.error().message();
  EXPECT_TRUE(parsePrivateKey(readFile(path), kPass, 3).ok());
}

// Keys from ssh-keygen, written back by us, must read the same in ssh-keygen.
TEST_F(KeyFiles, MarshalRoundTripsThroughSshKeygen) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto s = parsePrivateKey(readFile(dir_->file(kind.name)));
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto text = marshalOpenSSHPrivateKey(*s, "again");
    ASSERT_TRUE(text.ok()) << text.error().message();
    std::string path = dir_->file(std::string(kind.name) + ".ours");
    writeFile(path, *text);
    auto pub = run("ssh-keygen -y -f " + path);
    ASSERT_EQ(pub.status, 0) << pub.out;
    EXPECT_EQ(pub.out, publicLine(kind) + " again\n");
    // ssh-keygen re-encrypting our file proves it parsed the private half too.
    auto re = run("ssh-keygen -q -p -a 2 -P '' -N 'xyzzy1' -f " + path);
    ASSERT_EQ(re.status, 0) << re.out;
    auto back = parsePrivateKey(readFile(path), "xyzzy1");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(back->publicKey() == s->publicKey());
    expectSignsAndVerifies(*back);
  }
}

// SSHSIG (OpenSSH's PROTOCOL.sshsig): ssh-keygen -Y sign signs
//   "SSHSIG" || string namespace || string reserved || string hash_alg || string H(message)
// with the key's usual SSH signature; our verify must accept it for every key type.
TEST_F(KeyFiles, VerifiesSignaturesMadeByOpenSSH) {
  std::string msgPath = dir_->file("message.txt");
  writeFile(msgPath, "the quick brown fox\n");
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto r = run("ssh-keygen -Y sign -f " + dir_->file(kind.name) + " -n test " + msgPath);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string armored = readFile(msgPath + ".sig");
    std::remove((msgPath + ".sig").c_str());
    std::string b64;
    for (std::string_view rest = armored; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.starts_with("-----")) b64 += line;
    }
    auto blob = keyimpl::base64Decode(b64);
    ASSERT_TRUE(blob.has_value());

    std::span<const uint8_t> magic, pubBlob, sig;
    std::string ns, reserved, hashAlg;
    uint32_t version = 0;
    Reader rd(*blob);
    ASSERT_TRUE(rd.raw(6, magic) && rd.u32(version) && rd.string(pubBlob) && rd.string(ns) &&
                rd.string(reserved) && rd.string(hashAlg) && rd.string(sig) && rd.empty());
    ASSERT_EQ(asText(magic), "SSHSIG");
    ASSERT_EQ(hashAlg, "sha512");
    auto pub = parsePublicKey(pubBlob);
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    EXPECT_EQ(authorizedKeyLine(*pub), publicLine(kind));

    auto signedData = [&](std::string_view message) {
      uint8_t digest[64];
      unsigned len = 0;
      EVP_Digest(message.data(), message.size(), digest, &len, EVP_sha512(), nullptr);
      Writer w;
      w.raw("SSHSIG").string(ns).string(reserved).string(hashAlg).string(
          std::span<const uint8_t>(digest, len));
      return std::move(w).take();
    };
    base::Error err = pub->verify(signedData("the quick brown fox\n"), sig);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(base::is(pub->verify(signedData("the quick brown fox!"), sig), ErrBadSignature));
  }
}

// SHA-1 RSA signatures ("ssh-rsa"), made here with the openssl tool, are refused unless
// allowed explicitly.
TEST_F(KeyFiles, Sha1RsaSignaturesNeedOptIn) {
  const KeyKindCase& rsa = kKinds[4];
  std::string pem = variant(rsa, "sha1", "-m PEM", "");
  std::string dataPath = dir_->file("sha1.data");
  writeFile(dataPath, "payload");
  auto r = run("openssl dgst -sha1 -sign " + pem + " -out " + dataPath + ".sig " + dataPath);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string raw = readFile(dataPath + ".sig");
  Bytes sig = std::move(Writer().string(kSigRsaSha1).string(raw)).take();
  auto s = parsePrivateKey(readFile(pem));
  ASSERT_TRUE(s.ok());
  base::Error refused = s->publicKey().verify(asBytes("payload"), sig);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("SHA-1"), std::string::npos) << refused.message();
  EXPECT_TRUE(s->publicKey().verify(asBytes("payload"), sig, {.allowSha1 = true}).ok());
  EXPECT_TRUE(base::is(s->publicKey().verify(asBytes("payloaD"), sig, {.allowSha1 = true}),
                       ErrBadSignature));
  EXPECT_FALSE(s->sign(asBytes("payload"), kSigRsaSha1).ok());
  // An algorithm other than the one required is refused before any arithmetic.
  auto sha256 = s->sign(asBytes("payload"), kSigRsaSha256);
  ASSERT_TRUE(sha256.ok());
  EXPECT_FALSE(
      s->publicKey().verify(asBytes("payload"), *sha256, {.algorithm = kSigRsaSha512}).ok());
}

// Ed25519 and ECDSA keys in PKCS#8 from openssl, plain and encrypted (ssh-keygen writes
// Ed25519 only in its own format).
TEST_F(KeyFiles, OpenSSLPkcs8Keys) {
  struct Case {
    const char* name;
    const char* genArgs;
    std::string_view type;
  } cases[] = {
      {"ossl-ed25519", "-algorithm ed25519", kKeyEd25519},
      {"ossl-p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", kKeyEcdsaP384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain = dir_->file(c.name), enc = plain + ".enc";
    ASSERT_EQ(run(std::string("openssl genpkey ") + c.genArgs + " -out " + plain).status, 0);
    ASSERT_EQ(run("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + plain + " -out " + enc +
                  " -passout 'pass:" + std::string(kPass) + "'")
                  .status,
              0);
    // OpenSSH 9.2 cannot read Ed25519 PKCS#8, so openssl tells the public key: the raw key
    // or point ends both its SubjectPublicKeyInfo and our blob.
    auto spki = run("openssl pkey -in " + plain + " -pubout -outform DER | od -An -v -tx1");
    ASSERT_EQ(spki.status, 0) << spki.out;
    std::string spkiHex;
    for (char ch : spki.out) {
      if (std::isxdigit(static_cast<unsigned char>(ch))) spkiHex += ch;
    }
    auto s = parsePrivateKey(readFile(plain));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->publicKey().type(), c.type);
    std::string blobHex;
    for (uint8_t b : s->publicKey().blob()) blobHex += fmt::format("{:02x}", b);
    size_t tail = c.type == kKeyEd25519 ? 64 : 2 * 97;
    ASSERT_GT(spkiHex.size(), tail);
    EXPECT_EQ(blobHex.substr(blobHex.size() - tail), spkiHex.substr(spkiHex.size() - tail));
    expectSignsAndVerifies(*s);

    std::string encText = readFile(enc);
    ASSERT_TRUE(encText.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_TRUE(base::is(parsePrivateKey(encText).error(), ErrPassphraseMissing));
    EXPECT_TRUE(base::is(parsePrivateKey(encText, "nope").error(), ErrWrongPassphrase));
    auto dec = parsePrivateKey(encText, kPass);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_TRUE(dec->publicKey() == s->publicKey());
  }
}

TEST(PrivateKey, RefusesGarbage) {
  struct Case {
    const char* name;
    std::string in;
    std::string_view want;
  } cases[] = {
      {"empty", "", "no PEM-armored private key"},
      {"public key file", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB8diX8NhOJP+qHtX72U9NUm8xHF x",
       "no PEM-armored private key"},
      {"unknown label", "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n",
       "unsupported private key format"},
      {"openssh without end", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "malformed PEM"},
      {"openssh bad Base64",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nAA!A\n-----END OPENSSH PRIVATE KEY-----\n",
       "bad Base64"},
      {"openssh wrong magic",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
       "malformed OpenSSH private key"},
      {"pem garbage", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "malformed PEM private key"},
  };
  for (const auto& c : cases) {
    auto s = parsePrivateKey(c.in);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().message().find(c.want), std::string::npos)
        << c.name << ": " << s.error().message();
  }
}

// OpenSSL loads a PKCS#8 EC key whose stored public point belongs to another key without
// complaint; such a file must be refused rather than give a signer that makes bad signatures.
TEST(PrivateKey, RefusesPemKeyWithForeignPublicHalf) {
  EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_TRUE(a && b);
  BIGNUM* d = nullptr;
  uint8_t point[65];
  size_t pointLen = 0;
  ASSERT_EQ(EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  ASSERT_EQ(
      EVP_PKEY_get_octet_string_param(b, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen),
      1);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, pointLen);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* mixed = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx, &mixed, EVP_PKEY_KEYPAIR, params), 1);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, mixed, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* pemData = nullptr;
  long pemLen = BIO_get_mem_data(bio, &pemData);
  std::string pem(pemData, static_cast<size_t>(pemLen));
  BIO_free(bio);
  EVP_PKEY_free(mixed);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);

  ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem.substr(0, 40);
  auto s = parsePrivateKey(pem);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("does not match"), std::string::npos) << s.error().message();
}

// Every truncation and many single-byte changes of a real unencrypted file fail cleanly or
// still give the right key (changes in the comment or padding area are caught by checks).
TEST(PrivateKey, DamagedOpenSSHFilesNeverGiveAWrongKey) {
  Signer s = generateEd25519();
  auto text = marshalOpenSSHPrivateKey(s, "c");
  ASSERT_TRUE(text.ok());
  std::string b64;
  for (char ch : *text) {
    if (ch != '\n') b64 += ch;
  }
  b64 = b64.substr(35, b64.size() - 35 - 33);
  Bytes bin = *keyimpl::base64Decode(b64);
  auto armor = [](const Bytes& b) {
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + keyimpl::base64Encode(b) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
  };
  ASSERT_TRUE(parsePrivateKey(armor(bin)).ok());
  for (size_t n = 0; n < bin.size(); ++n) {
    EXPECT_FALSE(parsePrivateKey(armor(Bytes(bin.begin(), bin.begin() + long(n)))).ok()) << n;
  }
  for (size_t i = 0; i < bin.size(); ++i) {
    Bytes b = bin;
    b[i] ^= 0x01;
    auto got = parsePrivateKey(armor(b));
    if (got.ok()) {
      EXPECT_TRUE(got->publicKey() == s.publicKey()) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace ssh
