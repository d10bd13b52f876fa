// Key exchanges against the real OpenSSH binaries: our client side against `sshd -i`, and our
// server side against `ssh`, for every method. A signature over H that the other side
// accepts proves both computed the same K and the same exchange hash.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ssh/kdf.h"
#include "ssh/kex_methods.h"
#include "ssh/kexinit.h"
#include "ssh/messages.h"

namespace ssh {
namespace {

// execv does not search PATH, and sshd itself insists on being started by an absolute path.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// Plain-text SSH packets over a pair of descriptors (before NEWKEYS nothing is encrypted).
class PacketIo {
 public:
  PacketIo(int in, int out) : in_(in), out_(out) {}

  // A single write may take only part of the data, so the span shrinks by what was accepted until
  // nothing is left.
  bool writeAll(std::span<const uint8_t> data) {
    while (!data.empty()) {
      ssize_t n = ::write(out_, data.data(), data.size());
      if (n <= 0) return false;
      data = data.subspan(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads are repeated until exactly n bytes are in; an end of stream partway counts as failure,
  // so a cut packet is never taken for a whole one.
  bool readExact(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(in_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // The peer's version line without CR LF (lines before it are skipped).
  std::string readVersion() {
    // Bytes are read one at a time because the binary KEXINIT may follow directly, and reading
    // ahead would swallow its start. An empty result means the stream ended before a version line
    // came.
    for (;;) {
      std::string line;
      char c = 0;
      while (line.size() < 255) {
        if (!readExact(reinterpret_cast<uint8_t*>(&c), 1)) return "";
        if (c == '\n') break;
        line += c;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("SSH-", 0) == 0) return line;
    }
  }
  bool sendPacket(const Bytes& payload) {
    // The length field, the padding length byte, the payload and the padding must together be a
    // multiple of 8, with at least 4 bytes of padding. For a one-byte NEWKEYS payload, 6 % 8
    // leaves a pad of 2, which becomes 10; the length field is 12 and the packet takes 16 bytes.
    size_t pad = 8 - (5 + payload.size()) % 8;
    if (pad < 4) pad += 8;
    uint32_t len = static_cast<uint32_t>(1 + payload.size() + pad);
    Writer w;
    w.u32(len).byte(static_cast<uint8_t>(pad)).raw(payload).raw(Bytes(pad, 0));
    return writeAll(w.bytes());
  }
  // The next payload; empty at end of stream or on a malformed packet.
  Bytes readPacket() {
    uint8_t hdr[4];
    if (!readExact(hdr, 4)) return {};
    uint32_t len = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
    // The smallest body is the padding length byte plus four bytes of padding. The upper limit is
    // checked before the buffer is allocated, so a wild length cannot ask for gigabytes.
    if (len < 5 || len > 256 * 1024) return {};
    Bytes body(len);
    // The padding and its length byte must fit in the body, otherwise the iterators below would
    // cross. With a length of 12 and a pad of 10, one payload byte remains.
    if (!readExact(body.data(), len) || body[0] + 1u > len) return {};
    return Bytes(body.begin() + 1, body.end() - body[0]);
  }

 private:
  int in_, out_;
};

// Each list has a single entry, so the negotiation can end only in the method under test with
// fixed companions. The fixed cookie makes the message the same on each run.
KexInit ourKexInit(std::string_view kex) {
  KexInit k;
  for (size_t i = 0; i < k.cookie.size(); ++i) k.cookie[i] = static_cast<uint8_t>(i * 7);
  k.kexAlgorithms = {std::string(kex)};
  k.hostKeyAlgorithms = {"ssh-ed25519"};
  k.ciphersC2S = k.ciphersS2C = {"aes128-ctr"};
  k.macsC2S = k.macsS2C = {"hmac-sha2-256"};
  k.compressionC2S = k.compressionS2C = {"none"};
  return k;
}

Bytes ed25519Blob(std::span<const uint8_t> rawPublic) {
  Writer w;
  w.string("ssh-ed25519").string(rawPublic);
  return std::move(w).take();
}

// Each blob must hold exactly two strings, a type name and raw bytes; leftover bytes or another
// type name are refused before any cryptography is done.
bool verifyEd25519(const Bytes& hostKeyBlob, const Bytes& sigBlob, const Bytes& data) {
  Reader kr(hostKeyBlob), sr(sigBlob);
  std::string kt, st;
  std::span<const uint8_t> pk, sig;
  if (!kr.string(kt) || !kr.string(pk) || !kr.empty() || kt != "ssh-ed25519") return false;
  if (!sr.string(st) || !sr.string(sig) || !sr.empty() || st != "ssh-ed25519") return false;
  // The digest argument below stays null because Ed25519 hashes the message itself and is verified
  // in one call. A key of the wrong length gives a null key here, which the && chain turns into
  // false.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd, int stderrFd) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(stdinFd, 0);
    dup2(stdoutFd, 1);
    dup2(stderrFd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv returns only when it fails. _exit then leaves without running the exit handlers or
    // flushing the buffers that the child copied from the test process.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The parameter is the name of one key exchange method, so each method shows up as a test of its
// own in both directions.
class OpenSshKexTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const char* bin : {kSshd, kSsh, kKeygen}) {
      if (access(bin, X_OK) != 0) GTEST_SKIP() << bin << " is not installed";
    }
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/kex-openssh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string cmd = std::string(kKeygen) + " -q -t ed25519 -N '' -f " + dir_ + "/hk";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    devnull_ = open("/dev/null", O_RDWR);
    ASSERT_GE(devnull_, 0);
  }
  void TearDown() override {
    // gtest calls TearDown even after SetUp skipped or failed, so the defaults of -1 and an empty
    // path tell which resources were really acquired.
    if (devnull_ >= 0) close(devnull_);
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // This blocks until the child exits, so callers first close the descriptors that keep it
  // running.
  static void reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
  }

  std::string dir_;
  int devnull_ = -1;
};

TEST_P(OpenSshKexTest, OurClientSideAgainstSshd) {
  // sshd insists on its privilege separation directory even in inetd mode.
  if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) GTEST_SKIP() << "no /run/sshd";
  const std::string method = GetParam();
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t pid = spawn({kSshd, "-i", "-f", "/dev/null", "-h", dir_ + "/hk", "-o",
                     "KexAlgorithms=" + method, "-o", "LogLevel=QUIET"},
                    toChild[0], fromChild[1], devnull_);
  // The parent gives up its copies of the child's ends; while it held the write end itself, it
  // could not see an end of stream if sshd exited.
  close(toChild[0]);
  close(fromChild[1]);
  PacketIo io(fromChild[0], toChild[1]);

  const std::string clientVersion = "SSH-2.0-kextest";
  ASSERT_TRUE(io.writeAll(asBytes(clientVersion + "\r\n")));
  const std::string serverVersion = io.readVersion();
  ASSERT_EQ(serverVersion.rfind("SSH-2.0-OpenSSH", 0), 0u) << serverVersion;

  KexInit ours = ourKexInit(method);
  // The exchange hash covers both KEXINIT payloads byte for byte, so the exact bytes sent and
  // received are kept instead of being marshalled again later.
  const Bytes ic = ours.marshal();
  ASSERT_TRUE(io.sendPacket(ic));
  const Bytes is = io.readPacket();
  auto theirs = parseKexInit(is);
  ASSERT_TRUE(theirs) << theirs.error().message();
  // The client's message comes first here; the server side test passes the same two roles with
  // ours second.
  auto n = negotiate(ours, *theirs);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->kex, method);
  EXPECT_TRUE(n->serverStrictKex);  // OpenSSH announces kex-strict-s-v00@openssh.com

  auto kex = makeKex(n->kex, KexRole::Client);
  ASSERT_TRUE(kex) << kex.error().message();
  KexMethod& m = **kex;
  ASSERT_TRUE(io.sendPacket(marshalKexDhInit(m.publicEncoding(), m.ourPublic())));
  auto reply = parseKexDhReply(m.publicEncoding(), io.readPacket());
  ASSERT_TRUE(reply) << reply.error().message();
  auto k = m.sharedSecret(reply->serverPublic);
  ASSERT_TRUE(k) << k.error().message();
  Bytes h = exchangeHash(m, clientVersion, serverVersion, ic, is, reply->hostKey, m.ourPublic(),
                         reply->serverPublic, *k);
  EXPECT_TRUE(verifyEd25519(reply->hostKey, reply->signature, h));
  // A single flipped bit must make the verification fail, which shows that the success above
  // really depended on the hash.
  h[0] ^= 1;
  EXPECT_FALSE(verifyEd25519(reply->hostKey, reply->signature, h));
  EXPECT_EQ(io.readPacket(), Bytes{kMsgNewKeys});

  // Both pipe ends are closed before reap so that sshd sees its peer go away and exits instead of
  // waiting for more packets.
  close(toChild[1]);
  close(fromChild[0]);
  reap(pid);
}

TEST_P(OpenSshKexTest, OurServerSideAgainstSsh) {
  const std::string method = GetParam();
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back for the
  // command line. Listening starts before ssh is launched, so its connection cannot arrive too
  // early.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen), 0);

  // The host key is made fresh below, so strict checking is off and known hosts go to /dev/null.
  // BatchMode keeps ssh from stopping at a prompt that nobody would answer.
  pid_t pid = spawn({kSsh, "-F", "/dev/null", "-p", std::to_string(ntohs(addr.sin_port)), "-o",
                     "KexAlgorithms=" + method, "-o", "HostKeyAlgorithms=ssh-ed25519", "-o",
                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                     "BatchMode=yes", "-o", "LogLevel=QUIET", "kextest@127.0.0.1", "true"},
                    devnull_, devnull_, devnull_);
  // Only a guard against a client that never connects; not a timing check.
  pollfd pfd{lfd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 60000), 1);
  int fd = accept(lfd, nullptr, nullptr);
  close(lfd);
  ASSERT_GE(fd, 0);
  PacketIo io(fd, fd);

  EVP_PKEY* hostKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(hostKey, nullptr);
  Bytes rawPub(32);
  size_t publen = rawPub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(hostKey, rawPub.data(), &publen), 1);
  const Bytes hostKeyBlob = ed25519Blob(rawPub);

  const std::string serverVersion = "SSH-2.0-kextest";
  ASSERT_TRUE(io.writeAll(asBytes(serverVersion + "\r\n")));
  const std::string clientVersion = io.readVersion();
  ASSERT_EQ(clientVersion.rfind("SSH-2.0-OpenSSH", 0), 0u) << clientVersion;
  KexInit ours = ourKexInit(method);
  const Bytes is = ours.marshal();
  ASSERT_TRUE(io.sendPacket(is));
  const Bytes ic = io.readPacket();
  auto theirs = parseKexInit(ic);
  ASSERT_TRUE(theirs) << theirs.error().message();
  // Here ssh is the client, so its message is the first argument and ours the second.
  auto n = negotiate(*theirs, ours);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->kex, method);
  EXPECT_TRUE(n->clientStrictKex);
  EXPECT_TRUE(n->clientWantsExtInfo);

  auto kex = makeKex(n->kex, KexRole::Server);
  ASSERT_TRUE(kex) << kex.error().message();
  KexMethod& m = **kex;
  auto e = parseKexDhInit(m.publicEncoding(), io.readPacket());
  ASSERT_TRUE(e) << e.error().message();
  // K is computed before ourPublic() is read, because a hybrid method has no server value until it
  // has processed the client's key.
  auto k = m.sharedSecret(*e);
  ASSERT_TRUE(k) << k.error().message();
  Bytes h =
      exchangeHash(m, clientVersion, serverVersion, ic, is, hostKeyBlob, *e, m.ourPublic(), *k);
  Bytes sig(64);
  size_t siglen = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The hash is signed directly, again with no digest named, and the 64 raw bytes are then wrapped
  // with the type name in the form that ssh expects.
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, hostKey), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &siglen, h.data(), h.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(hostKey);
  Writer sigBlob;
  sigBlob.string("ssh-ed25519").string(sig);

  ASSERT_TRUE(io.sendPacket(
      marshalKexDhReply(m.publicEncoding(), {hostKeyBlob, m.ourPublic(), sigBlob.bytes()})));
  ASSERT_TRUE(io.sendPacket(Bytes{kMsgNewKeys}));
  // ssh sends NEWKEYS only after the host key signature over its own H verified.
  EXPECT_EQ(io.readPacket(), Bytes{kMsgNewKeys});

  // Closing the socket makes ssh give up, since the test goes no further than NEWKEYS, and the
  // wait below can then finish.
  close(fd);
  reap(pid);
}

// Our methods that the installed OpenSSH has too (`ssh -Q kex`): OpenSSH 9.2 lacks
// mlkem768x25519-sha256 and the unsuffixed sntrup761x25519-sha512.
std::vector<std::string> methodsOpenSshHas() {
  // If ssh is missing or does not know the query, the first list stays empty and so does the
  // result. The shared names come back in our own order of preference.
  std::vector<std::string> theirs, shared;
  if (FILE* f = popen("/usr/bin/ssh -Q kex 2>/dev/null", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      theirs.push_back(s);
    }
    pclose(f);
  }
  for (const auto& m : supportedKexAlgorithms()) {
    if (std::find(theirs.begin(), theirs.end(), m) != theirs.end()) shared.push_back(m);
  }
  return shared;
}

// The parameterized suite runs only for shared names, so an empty or shrunken list would quietly
// test less; requiring these two names makes that visible.
TEST(OpenSshKexCoverage, SharedMethodsIncludeTheHybrid) {
  auto shared = methodsOpenSshHas();
  EXPECT_NE(std::find(shared.begin(), shared.end(), "sntrup761x25519-sha512@openssh.com"),
            shared.end());
  EXPECT_NE(std::find(shared.begin(), shared.end(), "curve25519-sha256"), shared.end());
}

INSTANTIATE_TEST_SUITE_P(AllMethods, OpenSshKexTest, ::testing::ValuesIn(methodsOpenSshHas()),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in a parameter's
                           // name, so "curve25519-sha256" becomes "curve25519_sha256".
                           std::string s = info.param;
                           for (char& c : s) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return s;
                         });

}  // namespace
}  // namespace ssh
