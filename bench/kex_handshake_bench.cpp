// Key-exchange cost per method, ours against OpenSSH's in one run over loopback, so the
// figures compare as ratios:
//   * handshake time (connect + authenticate + exec "true" + exit status, median): ssh to our
//     server against ssh to sshd, and our client to sshd against ssh to sshd;
//   * CPU per handshake of each side: our server (this process, which runs it in-process)
//     against sshd (its per-connection children, read from the listener's reaped-children
//     time), and our client against ssh (wait4 of the child).
// Methods OpenSSH lacks (mlkem768x25519-sha256 in 9.2) run our client against our server only.
//
//   kex_handshake_bench [--handshakes N]
#include <algorithm>
#include <cstdio>
#include <map>

#include "ssh_bench_peers.h"

namespace sshbench {
namespace {

const std::vector<std::string> kMethods = {"mlkem768x25519-sha256",
                                           "sntrup761x25519-sha512@openssh.com",
                                           "curve25519-sha256", "ecdh-sha2-nistp256"};
constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU seconds of a process and of its reaped children (/proc/PID/stat fields 14-17).
double processTreeCpu(pid_t pid) {
  std::string s = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; in >> x;) f.push_back(x);
  // After the command name: field 3 (state) is f[0], so field N is f[N - 3].
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int field = 14; field <= 17; ++field) ticks += std::stod(f[field - 3]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::string> openSshMethods() {
  TempDir d;
  std::string out = d / "kex.txt";
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>("/usr/bin/ssh"), const_cast<char*>("-Q"),
                  const_cast<char*>("kex"), nullptr};
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) die("ssh -Q kex");
  posix_spawn_file_actions_destroy(&fa);
  waitpid(pid, nullptr, 0);
  std::vector<std::string> m;
  std::istringstream in(readText(out));
  for (std::string line; std::getline(in, line);) m.push_back(line);
  return m;
}

// ssh -F config -p port true: wall seconds and ssh's own CPU seconds.
ProcessRun sshTrue(Setup& s, const std::string& cfg, uint16_t port) {
  auto r = runProcess({"/usr/bin/ssh", "-F", cfg, "-p", std::to_string(port), "127.0.0.1", "true"},
                      s.dir / "ssh.log");
  if (r.status != 0) die("ssh failed; see " + (s.dir / "ssh.log"));
  return r;
}

// Our client: connect, exec "true", wait for its status; wall seconds.
double oursTrue(Setup& s, const std::string& kex, uint16_t port) {
  double t0 = now();
  auto st = ssh::dialTCP("127.0.0.1", port, std::chrono::seconds(5));
  if (!st) die("dial: " + st.error().message());
  ssh::ClientConfig cc;
  cc.user = userName();
  cc.auth = {ssh::AuthMethod::publicKeys({s.key})};
  cc.hostKeyCallback = [](const ssh::PublicKey&) { return base::Error(); };
  cc.algorithms.kex = {kex};
  cc.algorithms.ciphers = {kCipher};
  auto c = ssh::Client::connect(std::move(*st), std::move(cc));
  if (!c) die("connect: " + c.error().message());
  if ((*c)->transport().negotiated().kex != kex) die("negotiated another method");
  auto sess = (*c)->newSession();
  if (!sess || sess->exec("true")) die("exec true");
  auto status = sess->wait();
  if (!status || status->status != 0u) die("true failed");
  double t1 = now();
  (*c)->close();
  return t1 - t0;
}

struct Row {
  std::string kex;
  bool openssh;
  double sshToOurs, sshToSshd, oursToSshd, oursToOurs;  // ms
  double ourServerCpu, sshdCpu, ourClientCpu, sshCpu;   // ms per handshake
};

int run(int n) {
  Setup s;
  Sshd sshd(s.dir, "sshd", s.authorized);
  OurServer ours(s.key.publicKey());
  const auto theirs = openSshMethods();
  std::printf("kex_handshake_bench: %d handshakes per path and method, loopback, %s\n", n, kCipher);
  std::vector<Row> rows;
  for (const auto& kex : kMethods) {
    std::fprintf(stderr, "  %s\n", kex.c_str());
    Row r{kex, std::find(theirs.begin(), theirs.end(), kex) != theirs.end()};
    std::map<std::string, std::vector<double>> t;
    double serverCpu = 0, sshdCpu = 0, clientCpu = 0, sshCpu = 0;
    oursTrue(s, kex, ours.port());  // warm-up (first fetches, page faults)
    for (int i = 0; i < n; ++i) {
      t["ours>ours"].push_back(oursTrue(s, kex, ours.port()));
    }
    if (r.openssh) {
      const std::string cfg = s.sshConfig(kCipher, kex);
      for (int i = 0; i < n; ++i) {
        auto c0 = selfCpu().first;
        auto run = sshTrue(s, cfg, ours.port());
        serverCpu += selfCpu().first - c0;
        t["ssh>ours"].push_back(run.seconds);
      }
      // sshd's children are reaped asynchronously: let them go before reading the total.
      double d0 = processTreeCpu(sshd.pid());
      for (int i = 0; i < n; ++i) {
        auto run = sshTrue(s, cfg, sshd.port());
        sshCpu += run.cpuSeconds;
        t["ssh>sshd"].push_back(run.seconds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sshdCpu = processTreeCpu(sshd.pid()) - d0;
      for (int i = 0; i < n; ++i) {
        auto c0 = selfCpu().first;
        t["ours>sshd"].push_back(oursTrue(s, kex, sshd.port()));
        clientCpu += selfCpu().first - c0;
      }
    }
    auto ms = [&](const char* k) { return 1000 * median(t[k]); };
    r.sshToOurs = ms("ssh>ours");
    r.sshToSshd = ms("ssh>sshd");
    r.oursToSshd = ms("ours>sshd");
    r.oursToOurs = ms("ours>ours");
    r.ourServerCpu = 1000 * serverCpu / n;
    r.sshdCpu = 1000 * sshdCpu / n;
    r.ourClientCpu = 1000 * clientCpu / n;
    r.sshCpu = 1000 * sshCpu / n;
    rows.push_back(r);
  }

  std::printf("\nhandshake time, median ms (connect + auth + exec \"true\")\n");
  std::printf("  %-36s %10s %10s %10s %10s\n", "method", "ssh>ours", "ssh>sshd", "ours>sshd",
              "ours>ours");
  for (const auto& r : rows) {
    if (r.openssh) {
      std::printf("  %-36s %10.1f %10.1f %10.1f %10.1f\n", r.kex.c_str(), r.sshToOurs, r.sshToSshd,
                  r.oursToSshd, r.oursToOurs);
    } else {
      std::printf("  %-36s %10s %10s %10s %10.1f\n", r.kex.c_str(), "-", "-", "-", r.oursToOurs);
    }
  }
  std::printf("\nCPU per handshake, ms (mean; 10 ms clock ticks for sshd)\n");
  std::printf("  %-36s %12s %12s %12s %12s\n", "method", "our server", "sshd", "our client", "ssh");
  for (const auto& r : rows) {
    if (!r.openssh) continue;
    std::printf("  %-36s %12.2f %12.2f %12.2f %12.2f\n", r.kex.c_str(), r.ourServerCpu, r.sshdCpu,
                r.ourClientCpu, r.sshCpu);
  }
  return 0;
}

}  // namespace
}  // namespace sshbench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int n = 20;
  if (argc == 3 && std::string(argv[1]) == "--handshakes") {
    n = std::stoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--handshakes N]\n", argv[0]);
    return 2;
  }
  try {
    return sshbench::run(n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kex_handshake_bench: %s\n", e.what());
    return 1;
  }
}
