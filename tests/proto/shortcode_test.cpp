/*
 * Checks how the bytes of an SSH public key become a short code of two groups of four characters,
 * how typed codes are brought into that form, and how text loses its unprintable characters and is
 * cut to a length. The key with bytes 00..1F is coded from its wire encoding and again from a
 * parsed key line; both paths must agree.
 */
#include "proto/shortcode.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "proto/text.h"
#include "ssh/wire.h"

namespace {

TEST(ShortCode, WorkedExamples) {
  EXPECT_EQ(proto::shortCode(ssh::asBytes("abc")), "Q9W1-DFWF");

  // The wire encoding of an Ed25519 key whose 32 key bytes are 00..1F.
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  ssh::Writer w;
  w.string("ssh-ed25519").string(key);
  // A 4-byte length and 11 bytes of name, then a 4-byte length and 32 key bytes, make 51.
  ASSERT_EQ(w.size(), 51u);
  EXPECT_EQ(proto::shortCode(w.bytes()), "CS02-S538");
}

TEST(ShortCode, Encode40) {
  // Five bits make one character, highest bits first: 0x12 0x34 0x56 starts 00010 01000 11010
  // 00101, which is 2, 8, 26 and 5, written 28T5.
  EXPECT_EQ(proto::encode40({0x12, 0x34, 0x56, 0x78, 0x9A}), "28T5-CY4T");
  EXPECT_EQ(proto::encode40({0, 0, 0, 0, 0}), "0000-0000");
  EXPECT_EQ(proto::encode40({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "ZZZZ-ZZZZ");
}

TEST(NormalizeCode, AcceptedForms) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"K7QM-42XP", "K7QM-42XP"},
      {"k7qm42xp", "K7QM-42XP"},
      {"k7qm 42xp", "K7QM-42XP"},
      {"K7-QM-42-XP", "K7QM-42XP"},
      {"  K7QM42XP  ", "K7QM-42XP"},
      {"--k7qm--42xp--", "K7QM-42XP"},
      {"oiLO-0000", "0110-0000"},
      {"\u0131111-1111", "1111-1111"},  // dotless i upper-cases to I, read as 1
      {"\u017f000-0000", "S000-0000"},  // long s upper-cases to S
  };
  for (const auto& c : cases) {
    auto r = proto::NormalizeCode(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(NormalizeCode, RejectedForms) {
  // U is no code character in either case. Tabs, dots and underscores are not dropped the way
  // blanks and hyphens are.
  const char* cases[] = {
      "K7QM-42XU",      "k7qm-42xu",      "K7QM\t42XP",    "K7QM_42XP",
      "K7QM.42XP",      "K7QM-42X",       "K7QM-42XPA",    "",
      " - - ",          "\u00df000-0000", "K7QM-42XP\xff", "K7QM-42XPK7QM-42XP",
      "\uff2b7QM-42XP",  // full-width K is not ASCII
  };
  for (const char* c : cases) {
    auto r = proto::NormalizeCode(c);
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_TRUE(base::is(r.error(), proto::ErrInvalidCode)) << c;
    EXPECT_EQ(r.error().message(), "invalid short code");
  }
}

TEST(NormalizeCode, DerivedCodesRoundTrip) {
  for (int i = 0; i < 200; ++i) {
    uint8_t buf[32];
    ASSERT_EQ(RAND_bytes(buf, sizeof buf), 1);
    std::string code = proto::shortCode(buf);
    auto r = proto::NormalizeCode(code);
    ASSERT_TRUE(r.ok()) << code;
    // A derived code is already in normal form, so it must come back unchanged.
    EXPECT_EQ(*r, code);
  }
}

TEST(CleanText, DropsWhatIsNotPrintable) {
  // The limit counts characters, not bytes: "äbc" cut to 1 keeps the two-byte ä. Dropped
  // characters do not use it up, so the nine digits after the bell all fit into 9.
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"pc-01\x1b[2J", 24, "pc-01[2J"},
      {"0123456789", 9, "012345678"},
      {"\x07"
       "123456789",
       9, "123456789"},
      {"ä\xff", 2, "ä\uFFFD"},
      {"äbc", 1, "ä"},
      {"a\tb\r\nc\u00a0d\u200ee", 24, "abcde"},
      {"name \u00e9", 24, "name \u00e9"},
      {"\xe2\x80", 5, "\uFFFD\uFFFD"},
      {"anything", 0, ""},
      {"\U000F0000x", 5, "x"},  // private use dropped
  };
  for (const auto& c : cases) EXPECT_EQ(proto::CleanText(c.in, c.max), c.want) << c.in;
}

}  // namespace

namespace {

TEST(ShortCode, OfAParsedPublicKey) {
  // The Ed25519 key with key bytes 00..1F, as an authorized-keys line.
  auto parsed = ssh::parseAuthorizedKey(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(proto::ShortCode(parsed->key), "CS02-S538");
}

}  // namespace
