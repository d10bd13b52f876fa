// The stand-in fixture with a running "master serve": starts the share, types the one-time
// code, reads the address and the generated ssh_config from its banner, and runs OpenSSH's
// ssh through it. Header-only.
#pragma once

#include <regex>

#include "support/background.h"
#include "support/standins.h"

namespace testsupport {

class ShareFixture : public StandIns {
 protected:
  // Starts a share and waits for its banner; the one-time code is typed, input stays open.
  std::unique_ptr<BackgroundProcess> startShare(const std::string& code,
                                                const std::string& listen = "127.0.0.1:0",
                                                const std::string& config = "") {
    auto p = std::make_unique<BackgroundProcess>(
        kBinDir + "/master", masterArgs({"serve", "-listen", listen, code}, config), masterEnv(),
        dir_ / ("serve" + std::to_string(shares_) + ".out"),
        dir_ / ("serve" + std::to_string(shares_) + ".err"));
    ++shares_;
    p->type("123456\n");
    if (p->waitForErr("beendet die Freigabe.\n\n")) {
      std::smatch m;
      const std::string err = p->err();
      if (std::regex_search(err, m,
                            std::regex("freigegeben auf (\\S+)\\. Verbinden mit:\n\n  ssh -F "
                                       "\"([^\"]+)\" agent \\[Befehl\\]"))) {
        addr_ = m[1];
        sshConfig_ = m[2];
      }
    }
    return p;
  }

  // OpenSSH's ssh with the share's generated configuration.
  ProcessResult ssh(std::vector<std::string> args, const std::string& input = "",
                    std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    args.insert(args.begin(), {"-F", sshConfig_, "-o", "BatchMode=yes"});
    ProcessOptions opts;
    opts.input = input;
    opts.limit = limit;
    return runProcess("/usr/bin/ssh", args, opts);
  }

  int shares_ = 0;
  std::string addr_;
  std::string sshConfig_;
};

}  // namespace testsupport
