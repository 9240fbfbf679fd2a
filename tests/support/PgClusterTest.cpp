#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "PgCluster.h"
#include "TestSupport.h"

// The holder program, as the build made it.
std::string PgClusterHolderBinary();

namespace {

TEST(PgClusterTest, StartsAndAnswersQueries) {
  auto* pg = voro_test::PgCluster::Shared();
  ASSERT_NE(pg, nullptr) << voro_test::PgCluster::StartError();
  ASSERT_TRUE(pg->CreateDatabase("harness_check"));
  EXPECT_EQ(pg->Scalar("harness_check", "SELECT 40 + 2"), "42");
  EXPECT_FALSE(pg->Psql("harness_check", "SELECT * FROM no_such_table"));
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A test process killed by its time-out must not leave its server running.
TEST(PgClusterTest, ServerAndFolderGoWhenTheOwnerIsKilled) {
  FILE* holder = popen(("exec " + voro_test::ShellQuote(PgClusterHolderBinary())).c_str(), "r");
  ASSERT_NE(holder, nullptr);
  int pid = 0, port = 0;
  char root[256] = {};
  ASSERT_EQ(std::fscanf(holder, "%d %d %255s", &pid, &port, root), 3);
  ASSERT_TRUE(Accepts(port));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  pclose(holder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((Accepts(port) || std::filesystem::exists(root)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(Accepts(port));
  EXPECT_FALSE(std::filesystem::exists(root));
}

// Clusters that start together (the first may be making the template the
// others copy) each get a server and a data folder of their own.
TEST(PgClusterTest, ClustersStartedTogetherShareNothing) {
  struct Holder {
    FILE* pipe = nullptr;
    int pid = 0, port = 0;
    char root[256] = {};
  };
  Holder holders[3];
  for (auto& h : holders) {
    h.pipe = popen(("exec " + voro_test::ShellQuote(PgClusterHolderBinary())).c_str(), "r");
    ASSERT_NE(h.pipe, nullptr);
  }
  for (auto& h : holders) {
    EXPECT_EQ(std::fscanf(h.pipe, "%d %d %255s", &h.pid, &h.port, h.root), 3);
  }
  for (auto& h : holders) {
    EXPECT_TRUE(h.port != 0 && Accepts(h.port)) << h.root;
  }
  EXPECT_NE(std::string(holders[0].root), holders[1].root);
  EXPECT_NE(std::string(holders[1].root), holders[2].root);
  EXPECT_NE(holders[0].port, holders[1].port);
  for (auto& h : holders) {
    if (h.pid > 0) kill(h.pid, SIGKILL);
    pclose(h.pipe);
  }
}

}  // namespace
