// SSH throughput, handshake time and client memory of our library against OpenSSH, measured
// in one run over loopback so the figures are comparable as ratios. A plain program rather
// than a Google Benchmark suite: each figure needs external processes and a fixed 1 GiB
// transfer, not an iteration count chosen by the framework.
//
//   ssh_throughput_bench [--size MiB] [--reps N] [--handshakes N] [--paths P,...]
//
// --paths times only the listed paths (ours>sshd, ssh>sshd, ours>ours, ssh>ours, nested,
// ssh-J) and skips the memory and handshake runs.
//
// Bulk paths (the remote side produces the bytes with "head -c N /dev/zero", the local side
// throws them away), each with chacha20-poly1305@openssh.com and aes128-gcm@openssh.com:
//   ours -> sshd, ssh -> ours, ours -> ours, ours inside ours via sshd (direct-tcpip) against
//   ssh -J, and the baseline ssh -> sshd. Every run uses curve25519-sha256 and Ed25519 keys.
// OpenSSH's time for the data is the median process time less the median time of the same
// command line running "true" (which pays for the same handshake, session and shell start);
// ours is timed from the first byte of data to the last.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "ssh_bench_peers.h"

namespace sshbench {
namespace {

constexpr const char* kKex = "curve25519-sha256";
const std::vector<std::string> kCiphers = {"chacha20-poly1305@openssh.com",
                                           "aes128-gcm@openssh.com"};

struct Options {
  uint64_t bytes = uint64_t(1) << 30;
  int reps = 3;
  int handshakes = 10;
  // Paths to time (keys of the throughput table); empty means all, plus the memory and
  // handshake runs. A subset is for profiling one path at a time.
  std::set<std::string> paths;
  bool wants(const std::string& path) const { return paths.empty() || paths.count(path); }
};

const std::vector<std::string> kPaths = {"ours>sshd", "ssh>sshd", "ours>ours",
                                         "ssh>ours",  "nested",   "ssh-J"};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string headCommand(uint64_t bytes) {
  return "head -c " + std::to_string(bytes) + " /dev/zero";
}

ssh::ClientConfig clientConfig(const ssh::Signer& key, const std::string& cipher) {
  ssh::ClientConfig cc;
  cc.user = userName();
  cc.auth = {ssh::AuthMethod::publicKeys({key})};
  cc.hostKeyCallback = [](const ssh::PublicKey&) { return base::Error(); };
  cc.algorithms.kex = {kKex};
  cc.algorithms.ciphers = {cipher};
  return cc;
}

std::shared_ptr<ssh::Client> connectOurs(uint16_t port, const ssh::Signer& key,
                                         const std::string& cipher) {
  auto s = ssh::dialTCP("127.0.0.1", port, std::chrono::seconds(5));
  if (!s) die("dial: " + s.error().message());
  auto c = ssh::Client::connect(std::move(*s), clientConfig(key, cipher));
  if (!c) die("connect: " + c.error().message());
  return *c;
}

// A second client inside a direct-tcpip channel of `outer` to 127.0.0.1:port.
std::shared_ptr<ssh::Client> connectNested(ssh::Client& outer, uint16_t port,
                                           const ssh::Signer& key, const std::string& cipher) {
  auto ch = outer.dialDirectTcpip("127.0.0.1", port);
  if (!ch) die("direct-tcpip: " + ch.error().message());
  auto c = ssh::Client::connect(std::make_shared<ssh::Channel>(std::move(*ch)),
                                clientConfig(key, cipher));
  if (!c) die("nested connect: " + c.error().message());
  return *c;
}

// Runs `cmd` on `client`, discarding its output; returns the seconds from the first byte of
// output to its end (the remote command's start-up is left out, as for OpenSSH) and checks
// the byte count.
double runOurs(ssh::Client& client, const std::string& cmd, uint64_t wantBytes) {
  auto s = client.newSession();
  if (!s) die("session: " + s.error().message());
  if (base::Error err = s->exec(cmd)) die("exec: " + err.message());
  static std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  double t0 = 0;
  for (;;) {
    auto n = s->stdoutStream().read(buf);
    if (!n) die("read: " + n.error().message());
    if (*n == 0) break;
    if (total == 0) t0 = now();
    total += *n;
  }
  double t1 = now();
  if (total == 0) t0 = t1;
  auto st = s->wait();
  if (!st || st->status != 0u) die("remote command failed: " + cmd);
  if (total != wantBytes) die("got " + std::to_string(total) + " bytes from " + cmd);
  return t1 - t0;
}

std::vector<std::string> sshArgs(const std::string& config, uint16_t port, const std::string& cmd,
                                 uint16_t jumpPort = 0) {
  std::vector<std::string> a = {"/usr/bin/ssh", "-F", config, "-p", std::to_string(port)};
  if (jumpPort) {
    a.push_back("-J");
    a.push_back(userName() + "@127.0.0.1:" + std::to_string(jumpPort));
  }
  a.push_back("127.0.0.1");
  a.push_back(cmd);
  return a;
}

ProcessRun runSsh(const Setup& s, const std::vector<std::string>& args) {
  ProcessRun r = runProcess(args, s.dir / "ssh.log");
  if (r.status != 0) {
    die("ssh exited with " + std::to_string(r.status) + ": " + readText(s.dir / "ssh.log"));
  }
  return r;
}

// Throughput in MB/s (10^6 bytes per second).
double mbps(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

struct Row {
  std::string path;
  std::string cipher;
  double ours = 0;      // MB/s
  double openssh = 0;   // MB/s of the OpenSSH counterpart
  std::string against;  // what `openssh` measured
};

void printThroughput(const std::vector<Row>& rows) {
  std::printf("\n%-28s %-30s %10s %10s %7s  %s\n", "path", "cipher", "ours MB/s", "ref MB/s",
              "ratio", "reference");
  for (const auto& r : rows) {
    if (r.ours == 0) continue;  // not timed in this run
    std::printf("%-28s %-30s %10.1f %10.1f %6.0f%%  %s\n", r.path.c_str(), r.cipher.c_str(), r.ours,
                r.openssh, r.openssh > 0 ? 100 * r.ours / r.openssh : 0, r.against.c_str());
  }
}

void throughput(Setup& s, const Options& o, Sshd& sshd, Sshd& jumpSshd, OurServer& ours) {
  const std::string cmd = headCommand(o.bytes);
  std::vector<Row> rows;
  std::vector<std::tuple<std::string, double, double, double, double>> cpuRows;
  // Our client and our server in this process: their CPU time together, the cost per byte
  // with nothing of OpenSSH in it (the remote command runs in a child, not counted).
  std::vector<std::pair<std::string, double>> pairCpu;
  for (const auto& cipher : kCiphers) {
    const std::string cfg = s.sshConfig(cipher, kKex);
    // Connections of our client stay up across repetitions; each repetition is a new session.
    std::shared_ptr<ssh::Client> toSshd, toOurs, jump, nested;
    if (o.wants("ours>sshd")) toSshd = connectOurs(sshd.port(), s.key, cipher);
    if (o.wants("ours>ours")) toOurs = connectOurs(ours.port(), s.key, cipher);
    if (o.wants("nested")) {
      jump = connectOurs(jumpSshd.port(), s.key, cipher);
      nested = connectNested(*jump, sshd.port(), s.key, cipher);
    }

    std::map<std::string, std::vector<double>> t, cpu, sw;
    // OpenSSH runs: the bulk command and the same command line with "true", kept apart so
    // the medians of each are subtracted (sshd's start-up time varies a lot under load).
    std::map<std::string, std::vector<double>> idleT, idleCpu, idleSw;
    auto sshTime = [&](const std::string& name, const std::vector<std::string>& bulk,
                       const std::vector<std::string>& idle) {
      ProcessRun b = runSsh(s, bulk), i = runSsh(s, idle);
      t[name].push_back(b.seconds);
      cpu[name].push_back(b.cpuSeconds);
      sw[name].push_back(double(b.switches));
      idleT[name].push_back(i.seconds);
      idleCpu[name].push_back(i.cpuSeconds);
      idleSw[name].push_back(double(i.switches));
    };
    // The median of `m[k]` less the median of the matching idle runs, if any.
    auto net = [](std::map<std::string, std::vector<double>>& m,
                  std::map<std::string, std::vector<double>>& idle, const std::string& k) {
      return median(m[k]) - (idle.count(k) ? median(idle[k]) : 0.0);
    };
    for (int rep = 0; rep < o.reps; ++rep) {
      std::fprintf(stderr, "  %s: repetition %d of %d\n", cipher.c_str(), rep + 1, o.reps);
      if (toSshd) {
        const auto c0 = selfCpu();
        t["ours>sshd"].push_back(runOurs(*toSshd, cmd, o.bytes));
        const auto c1 = selfCpu();
        cpu["ours>sshd"].push_back(c1.first - c0.first);
        sw["ours>sshd"].push_back(double(c1.second - c0.second));
      }
      if (o.wants("ssh>sshd")) {
        sshTime("ssh>sshd", sshArgs(cfg, sshd.port(), cmd), sshArgs(cfg, sshd.port(), "true"));
      }
      if (toOurs) {
        const auto c0 = selfCpu();
        t["ours>ours"].push_back(runOurs(*toOurs, cmd, o.bytes));
        cpu["ours>ours"].push_back(selfCpu().first - c0.first);
      }
      if (o.wants("ssh>ours")) {
        sshTime("ssh>ours", sshArgs(cfg, ours.port(), cmd), sshArgs(cfg, ours.port(), "true"));
      }
      if (nested) t["nested"].push_back(runOurs(*nested, cmd, o.bytes));
      if (o.wants("ssh-J")) {
        sshTime("ssh-J", sshArgs(cfg, sshd.port(), cmd, jumpSshd.port()),
                sshArgs(cfg, sshd.port(), "true", jumpSshd.port()));
      }
    }
    // Paths not timed in this run show as 0.
    auto rate = [&](const std::string& k) {
      return t.count(k) ? mbps(o.bytes, net(t, idleT, k)) : 0.0;
    };
    const double base = rate("ssh>sshd");
    rows.push_back({"our client -> sshd", cipher, rate("ours>sshd"), base, "ssh -> sshd"});
    rows.push_back({"ssh -> our server", cipher, rate("ssh>ours"), base, "ssh -> sshd"});
    rows.push_back({"our client -> our server", cipher, rate("ours>ours"), base, "ssh -> sshd"});
    rows.push_back({"nested: ours in ours", cipher, rate("nested"), rate("ssh-J"), "ssh -J"});
    rows.push_back({"baseline ssh -> sshd", cipher, base, base, "itself"});
    const double gib = double(o.bytes) / (uint64_t(1) << 30);
    cpuRows.push_back({cipher, net(cpu, idleCpu, "ours>sshd") / gib,
                       net(cpu, idleCpu, "ssh>sshd") / gib, net(sw, idleSw, "ours>sshd") / gib,
                       net(sw, idleSw, "ssh>sshd") / gib});
    pairCpu.emplace_back(cipher, median(cpu["ours>ours"]) / gib);
    for (auto* c : {&nested, &jump, &toOurs, &toSshd}) {
      if (*c) (*c)->close();
    }
  }
  printThroughput(rows);
  std::printf("\nclient cost per GiB received from sshd (median)\n");
  std::printf("  %-30s %12s %12s %14s %14s\n", "cipher", "ours CPU s", "ssh CPU s", "ours switches",
              "ssh switches");
  for (const auto& [cipher, ours, theirs, oursSw, theirSw] : cpuRows) {
    std::printf("  %-30s %12.2f %12.2f %14.0f %14.0f\n", cipher.c_str(), ours, theirs, oursSw,
                theirSw);
  }
  std::printf("\nour client and our server together, CPU s per GiB (median)\n");
  for (const auto& [cipher, seconds] : pairCpu) {
    std::printf("  %-30s %12.2f\n", cipher.c_str(), seconds);
  }
}

void handshakes(Setup& s, const Options& o, Sshd& sshd, OurServer& ours) {
  const std::string cipher = kCiphers[0];
  const std::string cfg = s.sshConfig(cipher, kKex);
  std::map<std::string, std::vector<double>> t;
  auto ourLogin = [&](uint16_t port) {
    double t0 = now();
    auto c = connectOurs(port, s.key, cipher);
    runOurs(*c, "true", 0);
    double t1 = now();
    c->close();
    return t1 - t0;
  };
  for (int i = 0; i < o.handshakes; ++i) {
    t["ours>sshd"].push_back(ourLogin(sshd.port()));
    t["ssh>sshd"].push_back(runSsh(s, sshArgs(cfg, sshd.port(), "true")).seconds);
    t["ours>ours"].push_back(ourLogin(ours.port()));
    t["ssh>ours"].push_back(runSsh(s, sshArgs(cfg, ours.port(), "true")).seconds);
  }
  auto ms = [&](const std::string& k) { return 1000 * median(t[k]); };
  std::printf("\nhandshake: connect + auth + exec \"true\" (median of %d, ms)\n", o.handshakes);
  std::printf("  our client -> sshd        %7.1f   (ssh -> sshd %7.1f)\n", ms("ours>sshd"),
              ms("ssh>sshd"));
  std::printf("  ssh -> our server         %7.1f   (ssh -> sshd %7.1f)\n", ms("ssh>ours"),
              ms("ssh>sshd"));
  std::printf("  our client -> our server  %7.1f\n", ms("ours>ours"));
}

// --- memory, measured in a fresh child process so nothing else shares its heap ---

long statusKiB(const char* field) {
  std::string s = readText("/proc/self/status");
  size_t at = s.find(field);
  return at == std::string::npos
             ? 0
             : std::strtol(s.c_str() + at + std::strlen(field) + 1, nullptr, 10);
}

// Child: baseline, idle connection with an open session, then a transfer; prints KiB.
int memoryChild(uint16_t port, const std::string& keyPath, const std::string& cipher,
                uint64_t bytes) {
  auto key = ssh::parsePrivateKey(readText(keyPath));
  if (!key) return 1;
  const long base = statusKiB("VmRSS:");
  auto c = connectOurs(port, *key, cipher);
  auto idle = c->newSession();
  if (!idle) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idleRss = statusKiB("VmRSS:");
  runOurs(*c, headCommand(bytes), bytes);
  const long peak = statusKiB("VmHWM:");
  std::printf("%ld %ld %ld\n", base, idleRss - base, peak - base);
  std::fflush(stdout);
  c->close();
  return 0;
}

void memory(Setup& s, const Options& o, Sshd& sshd) {
  const std::string cipher = kCiphers[0];
  const uint64_t bytes = std::min<uint64_t>(o.bytes, uint64_t(256) << 20);
  const std::string out = s.dir / "memory.txt";
  // The child writes its figures to standard output; run it through a shell-free redirect.
  std::vector<std::string> args = {"/proc/self/exe", "--memory-child", std::to_string(sshd.port()),
                                   s.keyPath,        cipher,           std::to_string(bytes)};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn child");
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  long base = 0, idle = 0, busy = 0;
  if (std::sscanf(readText(out).c_str(), "%ld %ld %ld", &base, &idle, &busy) != 3) {
    die("memory child failed");
  }
  ProcessRun ssh = runSsh(s, sshArgs(s.sshConfig(cipher, kKex), sshd.port(), headCommand(bytes)));
  std::printf("\nclient memory (our client -> sshd, %s, %llu MiB moved)\n", cipher.c_str(),
              static_cast<unsigned long long>(bytes >> 20));
  std::printf("  process baseline VmRSS            %7.1f MiB\n", base / 1024.0);
  std::printf("  idle connection + session, above  %7.2f MiB\n", idle / 1024.0);
  std::printf("  peak while moving data, above     %7.2f MiB (VmHWM - baseline)\n", busy / 1024.0);
  std::printf("  for reference, ssh's whole-process max RSS: %.1f MiB\n", ssh.maxRssKiB / 1024.0);
}

int run(const Options& o) {
  Setup s;
  Sshd sshd(s.dir, "sshd", s.authorized);
  Sshd jump(s.dir, "jump", s.authorized);
  OurServer ours(s.key.publicKey());
  std::printf("ssh_throughput_bench: %llu MiB per transfer, median of %d, loopback\n",
              static_cast<unsigned long long>(o.bytes >> 20), o.reps);
  double t0 = now();
  if (o.paths.empty()) {
    memory(s, o, sshd);
    handshakes(s, o, sshd, ours);
  }
  throughput(s, o, sshd, jump, ours);
  std::printf("\ntotal bench time %.0f s\n", now() - t0);
  return 0;
}

}  // namespace
}  // namespace sshbench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    if (argc == 6 && std::string(argv[1]) == "--memory-child") {
      return sshbench::memoryChild(static_cast<uint16_t>(std::stoi(argv[2])), argv[3], argv[4],
                                   std::stoull(argv[5]));
    }
    sshbench::Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
      std::string a = argv[i];
      if (a == "--size") {
        o.bytes = std::stoull(argv[i + 1]) << 20;
      } else if (a == "--reps") {
        o.reps = std::stoi(argv[i + 1]);
      } else if (a == "--handshakes") {
        o.handshakes = std::stoi(argv[i + 1]);
      } else if (a == "--paths") {
        std::string list = argv[i + 1];
        for (size_t at = 0; at <= list.size();) {
          size_t comma = std::min(list.find(',', at), list.size());
          std::string p = list.substr(at, comma - at);
          if (std::find(sshbench::kPaths.begin(), sshbench::kPaths.end(), p) ==
              sshbench::kPaths.end()) {
            std::fprintf(stderr, "%s: unknown path '%s'\n", argv[0], p.c_str());
            return 2;
          }
          o.paths.insert(p);
          at = comma + 1;
        }
      } else {
        std::fprintf(stderr, "usage: %s [--size MiB] [--reps N] [--handshakes N] [--paths P,...]\n",
                     argv[0]);
        return 2;
      }
    }
    return sshbench::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ssh_throughput_bench: %s\n", e.what());
    return 1;
  }
}
