// Starts the shared cluster, prints "PID PORT ROOT" and waits to be killed:
// the process a test kills to show the cluster does not outlive it.
#include <unistd.h>

#include <cstdio>

#include "PgCluster.h"

int main() {
  auto* pg = voro_test::PgCluster::Shared();
  if (pg == nullptr) {
    std::fprintf(stderr, "%s\n", voro_test::PgCluster::StartError().c_str());
    return 1;
  }
  std::printf("%d %d %s\n", static_cast<int>(getpid()), pg->port(), pg->root().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
