// Faults on an emulated wide-area link between master and the stand-in relay (and between
// the relay and the agent): an outage during a download, resets of the operator's link under
// running share sessions, and an outage longer than the relay keepalive tolerates.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/share.h"
#include "wan/wan_test_support.h"

namespace {

using wantest::randomBytes;
using wantest::startProxy;

using namespace std::chrono_literals;
using testsupport::ProcessResult;

size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// What each open descriptor of a process refers to, one per line (for failure messages).
std::string descriptorsOf(pid_t pid) {
  std::string out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    out += e.path().filename().string() + " -> " +
           std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

// Open descriptors and threads of a process.
struct Footprint {
  size_t fds = 0, threads = 0;
};

Footprint footprintOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entriesIn(proc + "/fd"), entriesIn(proc + "/task")};
}

// Waits until `pid` is back within `slack` of `before` (threads and descriptors of ended
// sessions go away a little after the sessions), at most `limit`; gives the last reading.
Footprint settledFootprint(pid_t pid, Footprint before, size_t slack,
                           std::chrono::seconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  Footprint now = footprintOf(pid);
  while (std::chrono::steady_clock::now() < end &&
         (now.fds > before.fds + slack || now.threads > before.threads + slack)) {
    std::this_thread::sleep_for(200ms);
    now = footprintOf(pid);
  }
  return now;
}

class WanFaults : public testsupport::ShareFixture {
 protected:
  // master reaches the relay through the operator's link.
  void SetUp() override {
    ShareFixture::SetUp();
    if (HasFatalFailure()) return;
    operatorLink_ = startProxy(static_cast<uint16_t>(relay_->intField("ssh")));
    relayAddr_ = "127.0.0.1:" + std::to_string(operatorLink_->port());
    writeConfig(dir_ / "master.json", testsupport::readFileText(dir_ / "relay_host.pub"));
  }

  // An agent that the relay reaches through a link of its own.
  std::unique_ptr<testsupport::Child> startAgentBehindLink() {
    agentLink_ = startProxy(0);
    auto agent = startAgent({"-announce", "127.0.0.1:" + std::to_string(agentLink_->port())});
    agentLink_->setTarget(static_cast<uint16_t>(agent->intField("port")));
    return agent;
  }

  // Waits until `link` has carried `bytes` toward the operator.
  static bool waitDelivered(wan::WanProxy& link, uint64_t bytes, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (link.delivered(wan::Dir::Down) < bytes) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<wan::WanProxy> operatorLink_;
  std::unique_ptr<wan::WanProxy> agentLink_;
};

TEST_F(WanFaults, DownloadOutlastsAFiveSecondOutageOnEitherLeg) {
  auto agent = startAgentBehindLink();
  const std::string code = agent->field("code");
  const std::string data = randomBytes(48 << 20, 48);
  testsupport::writeFileText(dir_ / "blob", data);
  for (auto* link : {operatorLink_.get(), agentLink_.get()}) {
    // Slow enough that the outage falls into the middle of the download.
    link->setDelay(10ms);
    link->setRate(16'000'000);
  }
  struct Case {
    const char* leg;
    wan::WanProxy* link;
  } cases[] = {{"operator", operatorLink_.get()}, {"relay-agent", agentLink_.get()}};
  for (const auto& c : cases) {
    const uint64_t start = c.link->delivered(wan::Dir::Down);
    ProcessResult r;
    std::thread download([&] {
      testsupport::ProcessOptions opts;
      opts.input = "123456\n";
      opts.env = masterEnv();
      opts.limit = 120s;
      r = testsupport::runProcess(testsupport::kBinDir + "/master",
                                  masterArgs({"connect", code, "cat '" + (dir_ / "blob") + "'"}),
                                  opts);
    });
    const bool midway = waitDelivered(*c.link, start + (12 << 20), 60s);
    c.link->outage(true);
    std::this_thread::sleep_for(5s);
    c.link->outage(false);
    download.join();
    ASSERT_TRUE(midway) << c.leg << ": the download did not start\n" << r.err;
    EXPECT_EQ(r.status, 0) << c.leg << "\n" << r.err;
    EXPECT_EQ(r.out.size(), data.size()) << c.leg;
    EXPECT_TRUE(r.out == data) << c.leg << ": bytes differ";
    EXPECT_EQ(r.err.find("verbinde neu"), std::string::npos) << c.leg << "\n" << r.err;
  }
}

TEST_F(WanFaults, ResetsOfTheOperatorsLinkNeverYieldWrongBytes) {
  auto agent = startAgent();
  auto share = startShare(agent->field("code"));
  ASSERT_FALSE(sshConfig_.empty()) << share->err();
  const std::string data = randomBytes(12 << 20, 12);
  testsupport::writeFileText(dir_ / "blob", data);
  const std::vector<std::string> download = {"agent", "cat '" + (dir_ / "blob") + "'"};
  operatorLink_->setRate(16'000'000);

  // A download once the link is back (sessions are refused while it reconnects).
  auto downloadWhenBack = [&] {
    ProcessResult r;
    for (int i = 0; i < 100; ++i) {
      r = ssh(download, "", 60s);
      if (r.status == 0) break;
      std::this_thread::sleep_for(200ms);
    }
    return r;
  };
  // The run keeps its first relay session referenced until it ends, so the footprint is taken
  // after a first reconnection: what must stay flat is what each further one costs.
  ASSERT_EQ(operatorLink_->resetAll(), 1u);
  ASSERT_TRUE(share->waitForErr("Wieder verbunden.")) << share->err();
  auto warmup = downloadWhenBack();
  ASSERT_EQ(warmup.status, 0) << warmup.err;
  ASSERT_TRUE(warmup.out == data);
  std::this_thread::sleep_for(500ms);
  const Footprint before = footprintOf(share->pid());
  const std::string fdsBefore = descriptorsOf(share->pid());

  std::atomic<bool> stop = false;
  std::atomic<int> complete = 0, cut = 0, wrong = 0;
  auto loop = [&] {
    while (!stop) {
      auto r = ssh(download, "", 60s);
      if (r.status != 0) {
        ++cut;
        std::this_thread::sleep_for(100ms);
      } else if (r.out == data) {
        ++complete;
      } else {
        ++wrong;
      }
    }
  };
  std::thread a(loop), b(loop);
  int resets = 0;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(2500ms);
    resets += operatorLink_->resetAll() > 0 ? 1 : 0;
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0) << complete << " complete, " << cut << " cut";
  EXPECT_GT(cut, 0) << "no download was cut by the resets";
  EXPECT_EQ(resets, 6);

  // The share serves again without a restart.
  auto after = downloadWhenBack();
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(after.out == data);

  const Footprint now = settledFootprint(share->pid(), before, 2);
  EXPECT_LE(now.fds, before.fds + 2) << "before:\n"
                                     << fdsBefore << "after:\n"
                                     << descriptorsOf(share->pid());
  EXPECT_LE(now.threads, before.threads + 2) << "threads before: " << before.threads;
  EXPECT_EQ(share->waitExit(0ms), std::nullopt) << share->err();
}

TEST_F(WanFaults, OutageBeyondTheKeepaliveEndsInAReconnection) {
  auto agent = startAgent();
  auto share = startShare(agent->field("code"));
  ASSERT_FALSE(sshConfig_.empty()) << share->err();
  ASSERT_EQ(ssh({"agent", "true"}).status, 0);

  operatorLink_->outage(true);
  // The keepalive gives up on the silent relay after three unanswered requests.
  ASSERT_TRUE(share->waitForErr("verbinde neu", 60s)) << share->err();
  auto during = ssh({"agent", "echo during"});
  EXPECT_EQ(during.status, 255);
  EXPECT_NE(during.err.find("connection to the agent is down, reconnecting: "), std::string::npos)
      << during.err;
  // The first attempt meets the dead link too.
  std::this_thread::sleep_for(2s);
  operatorLink_->outage(false);

  ASSERT_TRUE(share->waitForErr("Wieder verbunden.", 60s)) << share->err();
  auto after = ssh({"agent", "echo after"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "after\n");
  EXPECT_EQ(share->waitExit(0ms), std::nullopt) << share->err();
}

}  // namespace
