// Encoding of request records and decoding of reply records.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/codec.h"
#include "proto/json_text.h"
#include "proto/records.h"

namespace proto {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Takes the UTC date and the time since its midnight. Expected values for input with a zone offset
// must therefore be converted by hand before they are passed in.
Time utc(year_month_day d, nanoseconds inDay) {
  return Time{sys_time<nanoseconds>(sys_days(d)) + inDay, true};
}

// --- Marshal ------------------------------------------------------------------------------

TEST(Marshal, EncodesRequestsByteForByte) {
  InviteRequest halfHour;
  // The ttl is in seconds: 1800 are the 30 minutes of the case name below.
  halfHour.ttl = 1800;
  halfHour.uses = 1;
  InviteRequest noted;
  noted.ttl = 5430;
  noted.note = "Müller <GmbH> & Co \"Nord\"";
  // -1 asks for any number of agents and is a real value that must be written, unlike the unset
  // uses of the bare request.
  noted.uses = -1;
  InviteRequest bare;  // ttl is always written, even 0; note and uses are left out
  RevokeRequest revoke;
  revoke.code = "K7QM-42XP";
  RevokeRequest revokeRaw;
  revokeRaw.code = "k7qm42xp";
  ConnectRequest first;
  first.code = "K7QM-42XP";
  // A copy of first, so the two connect cases differ in the reconnect flag alone: it is left out
  // while false and written once true.
  ConnectRequest again = first;
  again.reconnect = true;

  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"list", Marshal(ListRequest{}), R"({"version":1})"},
      {"invites", Marshal(InvitesRequest{}), R"({"version":1})"},
      {"resume", Marshal(ResumeRequest{}), R"({"version":1})"},
      {"revoke", Marshal(revoke), R"({"version":1,"code":"K7QM-42XP"})"},
      {"revoke keeps code as given", Marshal(revokeRaw), R"({"version":1,"code":"k7qm42xp"})"},
      {"invite 30 minutes one agent", Marshal(halfHour), R"({"version":1,"ttl":1800,"uses":1})"},
      {"invite with note, any number", Marshal(noted),
       R"({"version":1,"ttl":5430,"note":"Müller \u003cGmbH\u003e \u0026 Co \"Nord\"","uses":-1})"},
      {"invite empty", Marshal(bare), R"({"version":1,"ttl":0})"},
      {"connect first", Marshal(first), R"({"version":1,"code":"K7QM-42XP"})"},
      {"connect again", Marshal(again), R"({"version":1,"code":"K7QM-42XP","reconnect":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Marshal, EscapesTextMembers) {
  RevokeRequest r;
  r.code = std::string("a\n\x01\xff<\0", 6);
  EXPECT_EQ(Marshal(r), R"({"version":1,"code":"a\n\u0001\ufffd\u003c\u0000"})");
}

// marshalFailure has to end the process, so GoogleTest runs the call in a child process and
// matches its stderr. The pattern is anchored at both ends, so nothing but this one line may be
// printed.
TEST(MarshalDeathTest, FailureStopsWithTypeAndCause) {
  EXPECT_DEATH(marshalFailure("proto.InviteRequest", "json: unsupported value: NaN"),
               "^proto: marshal proto\\.InviteRequest: json: unsupported value: NaN\n$");
}

// --- Unmarshal: success -------------------------------------------------------------------

TEST(Unmarshal, EmptyListsAndNull) {
  // A null list, an empty list, a missing member and a top-level null all mean an empty record.
  // The unknown member "other" is skipped along with its value.
  for (std::string_view in : {R"({"sessions":null})", R"({"sessions":[]})", "{}",
                              R"({"other":[1,2]})", "null", " null "}) {
    ListReply r;
    r.sessions.resize(2);  // must be replaced by a fresh record
    // Unmarshal returns a base::Error, which is true when something went wrong, so EXPECT_FALSE
    // means that the decode succeeded.
    EXPECT_FALSE(Unmarshal(in, r)) << in;
    EXPECT_TRUE(r.sessions.empty()) << in;
  }
  for (std::string_view in : {R"({"invites":null})", R"({"invites":[]})", "{}"}) {
    InvitesReply r;
    EXPECT_FALSE(Unmarshal(in, r)) << in;
    EXPECT_TRUE(r.invites.empty()) << in;
  }
}

TEST(Unmarshal, FullListReply) {
  // The null between the two sessions must keep its place as a default SessionInfo, which makes
  // three entries. The unknown member "future" checks that a nested value is skipped as a whole.
  std::string in = R"({
    "sessions": [
      {"code":"K7QM-42XP","hostname":"buero-pc","os":"windows","arch":"amd64","user":"anna",
       "elevated":true,"agent_version":"1.4.2","remote_addr":"203.0.113.7:52110",
       "connected_at":"2026-10-14T09:12:00Z","busy":false},
      null,
      {"code":"ABCD-EFGH","hostname":"srv","os":"linux","arch":"arm64","user":"root",
       "elevated":false,"agent_version":"1.5.0","remote_addr":"[2001:db8::1]:4000",
       "connected_at":"2026-10-14T11:12:00.25+02:00","busy":true,"future":{"x":[1]}}
    ]})";
  ListReply r;
  ASSERT_FALSE(Unmarshal(in, r));
  ASSERT_EQ(r.sessions.size(), 3u);
  SessionInfo a;
  a.code = "K7QM-42XP";
  a.hostname = "buero-pc";
  a.os = "windows";
  a.arch = "amd64";
  a.user = "anna";
  a.elevated = true;
  a.agentVersion = "1.4.2";
  a.remoteAddr = "203.0.113.7:52110";
  a.connectedAt = utc(2026y / 10 / 14, 9h + 12min);
  SessionInfo b;
  b.code = "ABCD-EFGH";
  b.hostname = "srv";
  b.os = "linux";
  b.arch = "arm64";
  b.user = "root";
  b.agentVersion = "1.5.0";
  b.remoteAddr = "[2001:db8::1]:4000";
  // 11:12:00.25 at +02:00 is 09:12:00.25 UTC, and the two fraction digits .25 mean 250 ms.
  b.connectedAt = utc(2026y / 10 / 14, 9h + 12min + 250ms);
  b.busy = true;
  EXPECT_EQ(r.sessions[0], a);
  EXPECT_EQ(r.sessions[1], SessionInfo{});
  EXPECT_EQ(r.sessions[2], b);
}

TEST(Unmarshal, FullInvitesReply) {
  std::string in =
      R"({"invites":[{"code":"INV-1","note":"Kunde Meier","created_by":"tech1",)"
      R"("created":"2026-10-14T08:00:00Z","expires":"2026-10-14T08:30:00.000000001Z",)"
      R"("max_uses":-1,"used":3,"admitted":4,"connected":2},)"
      R"({"code":"INV-2","created_by":"tech2","created":"2026-10-13T23:00:00-02:00",)"
      R"("expires":"2026-10-14T02:00:00+01:00","max_uses":1,"used":0,"admitted":0,"connected":0}]})";
  InvitesReply r;
  ASSERT_FALSE(Unmarshal(in, r));
  ASSERT_EQ(r.invites.size(), 2u);
  InviteInfo a;
  a.code = "INV-1";
  a.note = "Kunde Meier";
  a.createdBy = "tech1";
  a.created = utc(2026y / 10 / 14, 8h);
  // The ninth fraction digit counts: .000000001 must arrive as 1ns and not be rounded away.
  a.expires = utc(2026y / 10 / 14, 8h + 30min + 1ns);
  a.maxUses = -1;
  a.used = 3;
  a.admitted = 4;
  a.connected = 2;
  InviteInfo b;
  b.code = "INV-2";
  b.createdBy = "tech2";
  // 23:00 on the 13th at -02:00 and 02:00 on the 14th at +01:00 are the same instant, 01:00 UTC on
  // the 14th. An offset applied with the wrong sign would shift both values, and in different
  // directions.
  b.created = utc(2026y / 10 / 14, 1h);
  b.expires = utc(2026y / 10 / 14, 1h);
  b.maxUses = 1;
  EXPECT_EQ(r.invites[0], a);
  EXPECT_EQ(r.invites[1], b);
}

TEST(Unmarshal, FullSingleRecordReplies) {
  InviteReply inv;
  ASSERT_FALSE(Unmarshal(
      R"({"code":"QX7P-2M4K","expires":"2026-10-14T09:42:00.123456789+02:00","uses":-1,)"
      R"("windows":"& ([scriptblock]::Create((irm https://dl.example/a.ps1))) -Code 'QX7P-2M4K'",)"
      R"("linux":"curl -fsSL https://dl.example/a.sh | sh -s -- --code QX7P-2M4K"})",
      inv));
  InviteReply want;
  want.code = "QX7P-2M4K";
  // 09:42 at +02:00 is 07:42 UTC, here with all nine fraction digits in use.
  want.expires = utc(2026y / 10 / 14, 7h + 42min + 123456789ns);
  want.uses = -1;
  want.windows = "& ([scriptblock]::Create((irm https://dl.example/a.ps1))) -Code 'QX7P-2M4K'";
  want.linux = "curl -fsSL https://dl.example/a.sh | sh -s -- --code QX7P-2M4K";
  EXPECT_EQ(inv, want);

  InviteReply minimal;  // the commands may be absent
  ASSERT_FALSE(Unmarshal(R"({"code":"A","expires":"2026-10-14T09:42:00Z","uses":1})", minimal));
  EXPECT_TRUE(minimal.windows.empty());
  EXPECT_TRUE(minimal.linux.empty());
  EXPECT_EQ(minimal.uses, 1);

  RevokeReply rev;
  ASSERT_FALSE(Unmarshal(R"({"disconnected":2})", rev));
  EXPECT_EQ(rev.disconnected, 2);

  ResumeReply res;
  ASSERT_FALSE(Unmarshal(R"({"token":"rt_9f8e7d6c5b4a"})", res));
  EXPECT_EQ(res.token, "rt_9f8e7d6c5b4a");
}

// An unknown name is no error: the decode succeeds and the token stays empty. Folding covers more
// than ASCII, since the Kelvin sign and the long s count as k and s, so a plain ASCII lower-casing
// of names would not pass.
TEST(Unmarshal, MemberNamesMatchRegardlessOfCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"Token":"a"})", "a"},
      {R"({"TOKEN":"b"})", "b"},
      {"{\"to\xe2\x84\xaa"
       "en\":\"c\"}",
       "c"},                                               // Kelvin sign folds onto k
      {R"({"token":"exact","TOKEN":"folded"})", "exact"},  // an exact match wins either way
      {R"({"Token":"folded","token":"exact"})", "exact"},
      {R"({"token":"first","token":"last"})", "last"},  // duplicates: the last one counts
      {R"({"TOKEN":"first","Token":"last"})", "last"},
      {R"({"tokens":"x","toke":"y","to ken":"z"})", ""},  // near misses are unknown members
  };
  for (const auto& c : cases) {
    ResumeReply r;
    EXPECT_FALSE(Unmarshal(c.in, r)) << c.in;
    EXPECT_EQ(r.token, c.want) << c.in;
  }
  ListReply l;
  // Folding has to work for members inside list elements too, and a null time is accepted without
  // an error.
  ASSERT_FALSE(Unmarshal(R"({"Sessions":[{"CODE":"K7QM-42XP","Connected_At":null}]})", l));
  ASSERT_EQ(l.sessions.size(), 1u);
  EXPECT_EQ(l.sessions[0].code, "K7QM-42XP");
  ListReply longS;  // U+017F (long s) folds onto s
  // The literal is split after \xbf because the e that follows is a hex digit and would be read as
  // part of the escape.
  ASSERT_FALSE(
      Unmarshal("{\"\xc5\xbf"
                "essions\":[{}]}",
                longS));
  EXPECT_EQ(longS.sessions.size(), 1u);
}

TEST(Unmarshal, IntegerEdges) {
  // Both ends of the int64_t range must be read exactly. Going through a double would not do, as
  // its 53 bits of precision turn 9223372036854775807 into 9223372036854775808. The integer -0 is
  // accepted as 0, whereas -0.0 is refused in TypeFaults.
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    RevokeReply r;
    // The number is pasted in as bare text, so the decoder sees exactly the digits of the table.
    EXPECT_FALSE(Unmarshal(R"({"disconnected":)" + c.in + "}", r)) << c.in;
    EXPECT_EQ(r.disconnected, c.want) << c.in;
  }
}

TEST(Unmarshal, TextsKeepBytesAndDecodeEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"token\":\"a\xff\xfe"
       "b\xc0\x80\"}",
       "a\xff\xfe"
       "b\xc0\x80"},  // kept byte for byte
      {R"({"token":"\u00fc\u003c\ud83d\ude00\n\"\\\/"})", "\xc3\xbc<\xf0\x9f\x98\x80\n\"\\/"},
      {R"({"token":"\u0000x"})", std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    ResumeReply r;
    EXPECT_FALSE(Unmarshal(c.in, r)) << c.in;
    EXPECT_EQ(r.token, c.want) << c.in;
  }
  ListReply l;
  // The byte 0x9B comes through unchanged: decoding does not strip what a terminal may take for
  // the start of a control sequence, so code that shows a host name cannot count on it for that.
  ASSERT_FALSE(Unmarshal("{\"sessions\":[{\"hostname\":\"pc-\x9b[31m\"}]}", l));
  EXPECT_EQ(l.sessions.at(0).hostname, "pc-\x9b[31m");
}

// Whatever jsonQuote writes reads back as the same text (for valid UTF-8).
TEST(Unmarshal, ReadsWhatJsonQuoteWrites) {
  // The samples hold what a JSON writer must escape, such as quotes, backslashes and control
  // characters, and what it may escape, such as <, & and the separators U+2028 and U+2029.
  for (std::string s : {std::string(""), std::string("plain"), std::string("<a href=\"x\">&</a>"),
                        std::string("\t\r\n\x01\x1f\x7f"), std::string("\xe2\x80\xa8\xe2\x80\xa9"),
                        std::string("Grüße \xf0\x9f\x98\x80"), std::string("\\\\\"", 3)}) {
    ResumeReply r;
    ASSERT_FALSE(Unmarshal("{\"token\":" + jsonQuote(s) + "}", r)) << s;
    EXPECT_EQ(r.token, s);
  }
}

TEST(Unmarshal, LargeAndWideInputs) {
  // One string of 8 << 20 = 8388608 bytes.
  std::string big(8 << 20, 'x');
  ResumeReply r;
  ASSERT_FALSE(Unmarshal("{\"token\":\"" + big + "\"}", r));
  EXPECT_EQ(r.token.size(), big.size());

  std::string many = R"({"sessions":[)";
  // Every element but the first gets a leading comma, giving [{},{},...]. All of them sit at the
  // same depth, so the nesting limit must not be touched by their number.
  for (int i = 0; i < 100000; ++i) many += i ? ",{}" : "{}";
  many += "]}";
  ListReply l;
  ASSERT_FALSE(Unmarshal(many, l));
  EXPECT_EQ(l.sessions.size(), 100000u);
}

// --- Unmarshal: failures ------------------------------------------------------------------

using Decoder = std::function<base::Error(std::string_view)>;

// Makes the decoder for one record type, so that rows for different types can share one table. It
// suits inputs that must fail: it compares the record with a default one after each decode, and a
// successful decode that filled a member would trip that check.
template <class R>
Decoder into() {
  return [](std::string_view in) {
    R r;
    base::Error err = Unmarshal(in, r);
    EXPECT_EQ(r, R{}) << "a failed decode must leave the record empty: " << in;
    return err;
  };
}

// A row of a failure table; expectFailures runs in through decode and builds the full message from
// the other two texts. With prefix "*proto.ListReply" and cause "unexpected end of JSON input" it
// expects "proto: decode *proto.ListReply: unexpected end of JSON input".
struct Failure {
  std::string name;
  Decoder decode;
  std::string prefix;  // type name part of the message
  std::string in;
  std::string cause;  // the wrapped cause's exact text
};

// Checks the cause first, then that the outer message is the type prefix followed by that same
// cause. An ASSERT leaves just this function, so a row without an error or without a cause skips
// the remaining rows but does not end the calling test.
void expectFailures(const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    base::Error err = c.decode(c.in);
    ASSERT_TRUE(err) << c.name;
    base::Error cause = err.cause();
    ASSERT_TRUE(cause) << c.name;
    EXPECT_EQ(cause.message(), c.cause) << c.name;
    EXPECT_EQ(err.message(), "proto: decode " + c.prefix + ": " + cause.message()) << c.name;
  }
}

TEST(Unmarshal, SyntaxFaults) {
  const std::string list = "*proto.ListReply";
  // The object is level 1 and the first bracket, at offset 5, opens level 2. The 64th bracket, at
  // offset 5 + 63 = 68, would open level 65, one more than allowed, and that is the offset the
  // message names.
  std::string deep = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  expectFailures({
      {"empty payload", into<ListReply>(), list, "", "unexpected end of JSON input"},
      {"only blanks", into<ListReply>(), list, " \n\t", "unexpected end of JSON input"},
      {"cut off", into<ListReply>(), list, R"({"sessions":[)", "unexpected end of JSON input"},
      {"two values", into<ListReply>(), list, R"({"sessions":[]} {})",
       R"(data after the top-level value at offset 16 near "{}")"},
      {"trailing junk", into<ListReply>(), list, R"({}x)",
       R"(data after the top-level value at offset 2 near "x")"},
      {"bad start", into<ListReply>(), list, "x", R"(syntax error at offset 0 near "x")"},
      {"byte order mark", into<ListReply>(), list, "\xef\xbb\xbf{}",
       R"(syntax error at offset 0 near "\ufeff{}")"},
      {"raw line end in string", into<ResumeReply>(), "*proto.ResumeReply", "{\"token\":\"a\nb\"}",
       R"(syntax error at offset 11 near "\nb\"}")"},
      {"missing colon", into<RevokeReply>(), "*proto.RevokeReply", R"({"disconnected" 1})",
       R"(syntax error at offset 16 near "1}")"},
      {"too deep", into<ListReply>(), list, deep, "nesting deeper than 64 levels at offset 68"},
  });
}

// The inputs here are well-formed JSON whose types or values do not fit the record. The cause
// starts with the path to the bad value, with list indexes from 0: in [{},7] the 7 is sessions[1].
// The path uses the record's own spelling, so the input member "Token" is reported as token.
TEST(Unmarshal, TypeFaults) {
  const std::string list = "*proto.ListReply", invites = "*proto.InvitesReply",
                    invite = "*proto.InviteReply", revoke = "*proto.RevokeReply",
                    resume = "*proto.ResumeReply";
  // A number written with a fraction or exponent is refused even if its value is whole: 1e2 is
  // reported as 100. 9223372036854775808 is one above the largest int64_t but fits an unsigned
  // 64-bit value, and its digits appear in the message. -9223372036854775809 fits neither type,
  // and its message leaves the digits out.
  expectFailures({
      {"top-level list", into<ListReply>(), list, "[]",
       "json: top-level value: want an object, got a list"},
      {"top-level text", into<ResumeReply>(), resume, R"("tok")",
       "json: top-level value: want an object, got a string"},
      {"top-level number", into<RevokeReply>(), revoke, "3",
       "json: top-level value: want an object, got a number"},
      {"sessions as text", into<ListReply>(), list, R"({"sessions":"none"})",
       "json: sessions: want a list, got a string"},
      {"sessions as object", into<ListReply>(), list, R"({"sessions":{}})",
       "json: sessions: want a list, got an object"},
      {"session as number", into<ListReply>(), list, R"({"sessions":[{},7]})",
       "json: sessions[1]: want an object, got a number"},
      {"flag as text", into<ListReply>(), list, R"({"sessions":[{},{"elevated":"yes"}]})",
       "json: sessions[1].elevated: want a flag (true or false), got a string"},
      {"flag as number", into<ListReply>(), list, R"({"sessions":[{"busy":1}]})",
       "json: sessions[0].busy: want a flag (true or false), got a number"},
      {"text as number", into<ListReply>(), list, R"({"sessions":[{"code":5}]})",
       "json: sessions[0].code: want a string, got a number"},
      {"text as list", into<InviteReply>(), invite, R"({"windows":["a"]})",
       "json: windows: want a string, got a list"},
      {"time as number", into<ListReply>(), list, R"({"sessions":[{"connected_at":12}]})",
       "json: sessions[0].connected_at: want an RFC 3339 time string, got a number"},
      {"time in other form", into<ListReply>(), list,
       R"({"sessions":[{"connected_at":"14.10.2026 09:12"}]})",
       "json: sessions[0].connected_at: parsing time \"14.10.2026 09:12\": want RFC 3339 form "
       "2006-01-02T15:04:05Z07:00"},
      {"time without zone", into<InviteReply>(), invite, R"({"expires":"2026-10-14T09:12:00"})",
       "json: expires: parsing time \"2026-10-14T09:12:00\": want RFC 3339 form "
       "2006-01-02T15:04:05Z07:00"},
      {"time lower-case z", into<InviteReply>(), invite, R"({"expires":"2026-10-14T09:12:00z"})",
       "json: expires: parsing time \"2026-10-14T09:12:00z\": want RFC 3339 form "
       "2006-01-02T15:04:05Z07:00"},
      {"impossible date", into<InvitesReply>(), invites,
       R"({"invites":[{"created":"2025-02-29T00:00:00Z"}]})",
       "json: invites[0].created: parsing time \"2025-02-29T00:00:00Z\": day out of range"},
      {"count with fraction", into<InvitesReply>(), invites, R"({"invites":[{"max_uses":2.5}]})",
       "json: invites[0].max_uses: want an integer, got a number with a fraction or exponent "
       "(2.5)"},
      {"count with exponent", into<RevokeReply>(), revoke, R"({"disconnected":1e2})",
       "json: disconnected: want an integer, got a number with a fraction or exponent (100)"},
      {"negative zero with fraction", into<RevokeReply>(), revoke, R"({"disconnected":-0.0})",
       "json: disconnected: want an integer, got a number with a fraction or exponent (-0)"},
      {"count too large", into<RevokeReply>(), revoke, R"({"disconnected":9223372036854775808})",
       "json: disconnected: want an integer, got 9223372036854775808, out of 64-bit range"},
      {"count too small", into<RevokeReply>(), revoke, R"({"disconnected":-9223372036854775809})",
       "json: disconnected: want an integer, got a number out of 64-bit range"},
      {"count overflowing double", into<RevokeReply>(), revoke, R"({"disconnected":1e400})",
       "json: disconnected: want an integer, got a number out of 64-bit range"},
      {"count as text", into<InviteReply>(), invite, R"({"uses":"1"})",
       "json: uses: want an integer, got a string"},
      {"count as flag", into<RevokeReply>(), revoke, R"({"disconnected":true})",
       "json: disconnected: want an integer, got a flag"},
      {"token as object", into<ResumeReply>(), resume, R"({"Token":{"v":"x"}})",
       "json: token: want a string, got an object"},
  });
}

TEST(Unmarshal, FailureEmptiesPrefilledRecordAndKeepsCause) {
  InviteReply r;
  r.code = "old";
  r.uses = 9;
  // The valid code comes before the faulty uses, so a decoder that filled the record as it went
  // would leave "new" behind. Neither that nor the old content may remain.
  base::Error err = Unmarshal(R"({"code":"new","uses":"many"})", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(r, InviteReply{});
  // The cause is a distinct error reachable through the chain.
  EXPECT_TRUE(base::is(err, err.cause()));
  // The chain ends here: the outer error wraps one cause, which wraps nothing further.
  EXPECT_FALSE(err.cause().cause());
}

}  // namespace
}  // namespace proto
