// Public key blobs, authorized_keys lines, signatures and generated keys.
#include <gtest/gtest.h>

#include <string>

#include "keys_test_util.h"
#include "ssh/key_internal.h"
#include "ssh/keys.h"

namespace ssh {
namespace {

using keytest::readFile;
using keytest::run;
using keytest::TempDir;
using keytest::writeFile;

// Real keys made by ssh-keygen (public halves only).
constexpr std::string_view kEd25519 =
    "AAAAC3NzaC1lZDI1NTE5AAAAIB8diX8NhOJP+qHtX72U9NUm8xHFqDRHgP/Lq9EyuD7Z";
constexpr std::string_view kP256 =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJe0vW1H6GnTzE7RwXAWkb2Ger+nU0JTVwi4QVAw"
    "n7LMlxziNOVmXq+DRS+o0y8nsSH4SRAHJyYkX1tmI/JYqec=";
constexpr std::string_view kP384 =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBNYrEx+JLiJ+kAQUop1o8qrSVaaq9QMFcRQvTdB6"
    "sJGy4dTJ/h7fY85TWrKm4KSUW9Fv1GtCKpnWxGdTQK5QVirPXT0SX3GhpGHvCEXY9iK9IAxWr14l5HK1dpQA0UTCgw==";

Bytes decode(std::string_view b64) {
  auto b = keyimpl::base64Decode(b64);
  EXPECT_TRUE(b.has_value()) << b64;
  return b.value_or(Bytes{});
}

std::string text(std::span<const uint8_t> b) { return std::string(asText(b)); }

// An RSA blob with the given exponent and a modulus of `bits` bits (0xc0..01: odd, top set).
Bytes rsaBlob(Bytes e, int bits, bool extraZero = false) {
  Bytes n(static_cast<size_t>(bits / 8), 0);
  n.front() = 0xc0;
  n.back() = 0x01;
  Writer w;
  w.string(kKeyRsa).mpint(e);
  if (extraZero) {
    Bytes padded{0, 0};
    padded.insert(padded.end(), n.begin(), n.end());
    w.string(padded);
  } else {
    w.mpint(n);
  }
  return std::move(w).take();
}

TEST(PublicKey, ParsesRealKeysAndRoundTrips) {
  struct Case {
    std::string_view b64;
    std::string_view type;
    std::vector<std::string> algs;
  } cases[] = {
      {kEd25519, kKeyEd25519, {"ssh-ed25519"}},
      {kP256, kKeyEcdsaP256, {"ecdsa-sha2-nistp256"}},
      {kP384, kKeyEcdsaP384, {"ecdsa-sha2-nistp384"}},
  };
  for (const auto& c : cases) {
    auto key = parsePublicKey(decode(c.b64));
    ASSERT_TRUE(key.ok()) << c.type << ": " << key.error().message();
    EXPECT_EQ(key->type(), c.type);
    EXPECT_EQ(key->signatureAlgorithms(), c.algs);
    EXPECT_EQ(authorizedKeyLine(*key, "a b"),
              std::string(c.type) + " " + std::string(c.b64) + " a b");
    EXPECT_EQ(authorizedKeyLine(*key), std::string(c.type) + " " + std::string(c.b64));
    auto again = parsePublicKey(key->blob());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again == *key);
  }
  EXPECT_FALSE(*parsePublicKey(decode(kP256)) == *parsePublicKey(decode(kP384)));
}

TEST(PublicKey, RefusesMalformedBlobs) {
  Bytes ed = decode(kEd25519), p256 = decode(kP256);
  Bytes trailing = ed;
  trailing.push_back(0);
  Bytes offCurve = p256;
  offCurve.back() ^= 1;
  Bytes compressed = p256;  // claims the compressed form
  compressed[4 + 19 + 4 + 8 + 4] = 0x02;
  Bytes wrongCurve;
  {
    Reader r(p256);
    std::string t, c;
    std::span<const uint8_t> q;
    r.string(t);
    r.string(c);
    r.string(q);
    wrongCurve = std::move(Writer().string(kKeyEcdsaP256).string("nistp384").string(q)).take();
  }
  Bytes shortEd = std::move(Writer().string(kKeyEd25519).string(Bytes(31, 7))).take();
  Bytes dss = std::move(Writer().string("ssh-dss").string(Bytes(20, 1))).take();

  struct Case {
    const char* name;
    Bytes blob;
    std::string_view wantText;
  } cases[] = {
      {"trailing byte", trailing, "malformed"},
      {"short ed25519", shortEd, "malformed"},
      {"point off the curve", offCurve, "invalid"},
      {"compressed point", compressed, "invalid"},
      {"curve does not match type", wrongCurve, "does not match"},
      {"unknown type", dss, "unsupported key type"},
      {"rsa 512 bits", rsaBlob({1, 0, 1}, 512), "invalid"},
      {"rsa even exponent", rsaBlob({1, 0, 2}, 2048), "invalid"},
      {"rsa exponent one", rsaBlob({1}, 2048), "invalid"},
      {"rsa non-canonical mpint", rsaBlob({1, 0, 1}, 2048, true), "malformed"},
      {"empty", {}, "malformed"},
  };
  for (const auto& c : cases) {
    auto key = parsePublicKey(c.blob);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_NE(key.error().message().find(c.wantText), std::string::npos)
        << c.name << ": " << key.error().message();
  }
  EXPECT_TRUE(parsePublicKey(rsaBlob({1, 0, 1}, 2048)).ok());
  EXPECT_TRUE(parsePublicKey(rsaBlob({1, 0, 1}, 1024)).ok());
}

TEST(PublicKey, EveryTruncationFails) {
  for (auto b64 : {kEd25519, kP256, kP384}) {
    Bytes blob = decode(b64);
    for (size_t n = 0; n < blob.size(); ++n) {
      EXPECT_FALSE(parsePublicKey(std::span<const uint8_t>(blob).first(n)).ok()) << n;
    }
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;
  } cases[] = {
      {"", true, ""},        {"Zg==", true, "f"},        {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"}, {"Zm9vYg==", true, "foob"}, {"Zg=", false, ""},
      {"Zg", false, ""},     {"Zh==", false, ""},  // stray bits
      {"Z===", false, ""},   {"Zg==Zg==", false, ""},    {"Zm9v\n", false, ""},
      {"Zm-v", false, ""},   {"=Zg=", false, ""},
  };
  for (const auto& c : cases) {
    auto got = keyimpl::base64Decode(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(text(*got), c.out);
      EXPECT_EQ(keyimpl::base64Encode(*got), c.in);
    }
  }
  EXPECT_EQ(keyimpl::base64Encode(asBytes("fo"), false), "Zm8");
}

TEST(AuthorizedKey, ParsesLines) {
  const std::string ed = "ssh-ed25519 " + std::string(kEd25519);
  const std::string p256 = "ecdsa-sha2-nistp256 " + std::string(kP256);
  struct Case {
    const char* name;
    std::string in;
    std::string_view type;  // empty: an error is expected
    std::string comment;
    std::vector<std::string> options;
    std::string rest;
    std::string_view wantError;
  } cases[] = {
      {"plain", ed + " user@host\n", kKeyEd25519, "user@host", {}, "", ""},
      {"no comment, no line end", ed, kKeyEd25519, "", {}, "", ""},
      {"blank and comment lines, CRLF, blanks around",
       "\n   \r\n# a comment ssh-ed25519 AAAA\r\n\t " + ed + "  my  key \r\nnext line\n",
       kKeyEd25519,
       "my  key",
       {},
       "next line\n",
       ""},
      {"tabs between fields",
       "ssh-ed25519\t" + std::string(kEd25519) + "\tc",
       kKeyEd25519,
       "c",
       {},
       "",
       ""},
      {"options with quoted commas, blanks and escaped quotes",
       R"(command="echo \"hi, there\" x",no-pty,from="10.0.0.1, 10.0.0.2" )" + ed + " c",
       kKeyEd25519,
       "c",
       {R"(command="echo \"hi, there\" x")", "no-pty", R"(from="10.0.0.1, 10.0.0.2")"},
       "",
       ""},
      {"known_hosts style host patterns",
       "host1,[host2]:2222 " + p256,
       kKeyEcdsaP256,
       "",
       {"host1", "[host2]:2222"},
       "",
       ""},
      {"garbage line before the key",
       "garbage here\n" + p256 + " x",
       kKeyEcdsaP256,
       "x",
       {},
       "",
       ""},
      {"only garbage and comments",
       "hello world\n# ssh-ed25519\n\n",
       "",
       "",
       {},
       "",
       "ssh: no key found"},
      {"empty text", "", "", "", {}, "", "ssh: no key found"},
      {"unknown key type", "ssh-dss AAAAB3NzaC1kc3MAAACBAP x", "", "", {}, "", "no key found"},
      {"unterminated quote in options", "command=\"x " + ed, "", "", {}, "", "no key found"},
      {"bad Base64", "ssh-ed25519 AAAA!!!! c", "", "", {}, "", "bad Base64"},
      {"Base64 cut mid-group", ed.substr(0, ed.size() - 3), "", "", {}, "", "bad Base64"},
      {"Base64 cut at a group", ed.substr(0, ed.size() - 4), "", "", {}, "", "bad key"},
      {"type does not match blob",
       "ssh-rsa " + std::string(kEd25519),
       "",
       "",
       {},
       "",
       "key line says ssh-rsa but the key is ssh-ed25519"},
      {"key data missing", "ssh-ed25519   \n", "", "", {}, "", "key data missing"},
      {"empty option entry", "no-pty,,x " + ed, "", "", {}, "", "empty entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseAuthorizedKey(c.in);
    if (c.type.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.wantError), std::string::npos)
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->key.type(), c.type);
    EXPECT_EQ(got->comment, c.comment);
    EXPECT_EQ(got->options, c.options);
    EXPECT_EQ(got->rest, c.rest);
  }
}

TEST(AuthorizedKey, WholeFile) {
  std::string file = "# keys\nssh-ed25519 " + std::string(kEd25519) + " one\n\nnot a key\r\n" +
                     "no-pty ecdsa-sha2-nistp256 " + std::string(kP256) + " two\n";
  auto keys = parseAuthorizedKeys(file);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].comment, "one");
  EXPECT_EQ((*keys)[1].key.type(), kKeyEcdsaP256);
  EXPECT_EQ((*keys)[1].options, std::vector<std::string>{"no-pty"});

  auto bad = parseAuthorizedKeys(file + "ssh-ed25519 AAAA%\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "ssh: line 6: bad Base64 in ssh-ed25519 key");
  EXPECT_TRUE(parseAuthorizedKeys("# nothing\n")->empty());
}

// Flips each part of a signature blob in turn; every change must be refused.
void expectTamperingFails(const PublicKey& key, const Bytes& data, const Bytes& sig) {
  EXPECT_TRUE(key.verify(data, sig).ok());
  Bytes otherData = data;
  otherData[0] ^= 1;
  EXPECT_TRUE(base::is(key.verify(otherData, sig), ErrBadSignature));
  for (size_t i : {sig.size() - 1, sig.size() / 2 + 10, sig.size() - 20}) {
    Bytes s = sig;
    s[i] ^= 0x40;
    EXPECT_FALSE(key.verify(data, s).ok()) << "byte " << i;
  }
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(key.verify(data, longer).ok());
  EXPECT_FALSE(key.verify(data, Bytes(sig.begin(), sig.end() - 1)).ok());
}

TEST(Signer, GeneratedEd25519SignsAndVerifies) {
  Signer s = generateEd25519();
  ASSERT_TRUE(s);
  EXPECT_EQ(s.publicKey().type(), kKeyEd25519);
  EXPECT_EQ(s.algorithms(), std::vector<std::string>{"ssh-ed25519"});
  Bytes data(100, 0x5a);
  auto sig = s.sign(data);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  expectTamperingFails(s.publicKey(), data, *sig);

  Signer other = generateEd25519();
  EXPECT_FALSE(other.publicKey() == s.publicKey());
  EXPECT_TRUE(base::is(other.publicKey().verify(data, *sig), ErrBadSignature));
  EXPECT_FALSE(s.publicKey().verify(data, *sig, {.algorithm = "rsa-sha2-256"}).ok());
  EXPECT_FALSE(s.sign(data, "rsa-sha2-256").ok());
}

// Our generated key, written in openssh-key-v1, read by ssh-keygen and by us.
TEST(Signer, MarshalledKeyReadsBackInOpenSSH) {
  TempDir dir;
  Signer s = generateEd25519();
  auto text = marshalOpenSSHPrivateKey(s, "made by us");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_TRUE(text->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  writeFile(dir.file("id"), *text);

  auto pub = run("ssh-keygen -y -f " + dir.file("id"));
  ASSERT_EQ(pub.status, 0) << pub.out;
  EXPECT_EQ(pub.out, authorizedKeyLine(s.publicKey(), "made by us") + "\n");

  auto back = parsePrivateKey(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->publicKey() == s.publicKey());
  auto sig = back->sign(asBytes("x"));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(s.publicKey().verify(asBytes("x"), *sig).ok());

  writeFile(dir.file("id.pub"), authorizedKeyLine(s.publicKey()) + "\n");
  auto fp = run("ssh-keygen -l -E sha256 -f " + dir.file("id.pub"));
  ASSERT_EQ(fp.status, 0) << fp.out;
  EXPECT_NE(fp.out.find(" " + fingerprintSHA256(s.publicKey()) + " "), std::string::npos) << fp.out;
}

}  // namespace
}  // namespace ssh
