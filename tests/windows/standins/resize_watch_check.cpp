// The resize watcher's cases (tests/cmd/resize_watch_cases.h) run by the Windows build of the
// watcher, under wine: wine's console keeps its size, so this is where the Windows build of
// what follows a size change is exercised. Prints each failed case; exit status 1 if any.
#include <cstdio>

#include "cmd/resize_watch_cases.h"

int main() {
  int failed = 0;
  for (const auto& c : resizecases::cases()) {
    if (resizecases::sentFor(c.start, c.readings) != c.sent) {
      std::printf("failed: %s\n", c.name.c_str());
      ++failed;
    }
  }
  std::printf("%zu cases, %d failed\n", resizecases::cases().size(), failed);
  return failed == 0 ? 0 : 1;
}
