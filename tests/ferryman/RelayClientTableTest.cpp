// The relay's client tables and message socket over real loopback sockets:
// records stay put while others come and go, only removal closes a
// descriptor, and frames too short for a header are dropped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HeartbeatNetMessage.h"
#include "RelayClientTable.h"

namespace DavAde {
namespace {

struct Pair {
  int relayEnd = -1;
  int peerEnd = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      relayEnd = fds[0];
      peerEnd = fds[1];
      fcntl(relayEnd, F_SETFL, O_NONBLOCK);
    }
  }
  ~Pair() {
    if (peerEnd >= 0) close(peerEnd);
  }
};

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

RelayClient ClientOn(int fd) { return RelayClient(RelayMessageSocket(fd, sockaddr_in{})); }

TEST(RelayClientTable, RecordsStayPutAndOnlyRemovalCloses) {
  Pair a, b, c;
  RelayClientTable table;
  RelayClient* pa = table.Add(ClientOn(a.relayEnd));
  ASSERT_NE(pa, nullptr);
  table.SetClientID(*pa, 7);
  // Growth of the table moves no record.
  std::vector<Pair> more(50);
  for (auto& p : more) ASSERT_NE(table.Add(ClientOn(p.relayEnd)), nullptr);
  EXPECT_EQ(table.FindID(7), pa);
  EXPECT_EQ(table.Find(a.relayEnd), pa);
  EXPECT_EQ(table.getFileDescFromID(7), a.relayEnd);

  // Moving a record to another table keeps its descriptor open.
  RelayClientTable other;
  RelayClient moved;
  ASSERT_TRUE(table.bTakeOut(a.relayEnd, moved));
  EXPECT_EQ(table.FindID(7), nullptr);
  RelayClient* pm = other.Add(std::move(moved));
  ASSERT_NE(pm, nullptr);
  other.SetClientID(*pm, 7);
  EXPECT_TRUE(IsOpen(a.relayEnd));

  EXPECT_TRUE(other.bDelete(a.relayEnd));
  EXPECT_FALSE(IsOpen(a.relayEnd)) << "removal closes the descriptor";
  EXPECT_FALSE(other.bDelete(a.relayEnd));
  EXPECT_EQ(other.FindID(7), nullptr);
}

TEST(RelayClientTable, WalksSurviveRemovalOfAnyRecord) {
  std::vector<Pair> pairs(5);
  RelayClientTable table;
  for (auto& p : pairs) ASSERT_NE(table.Add(ClientOn(p.relayEnd)), nullptr);
  std::vector<int> seen;
  for (const int fd : table.Descriptors()) {
    RelayClient* c = table.Find(fd);
    if (c == nullptr) continue;
    seen.push_back(fd);
    // The current record and the one after it go.
    table.bDelete(fd);
    if (fd == pairs[1].relayEnd) table.bDelete(pairs[2].relayEnd);
  }
  EXPECT_EQ(seen, (std::vector<int>{pairs[0].relayEnd, pairs[1].relayEnd, pairs[3].relayEnd, pairs[4].relayEnd}));
  EXPECT_EQ(table.GetSize(), 0u);
}

TEST(RelayMessageSocket, FramesOfEveryShapeFromOneStream) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> lengths;  // of the messages taken
    uint32_t dropped;          // bytes of dropped frames, length bytes included
    bool bMalformedRun;        // the drops end a run of malformed frames
  };
  HeartbeatNetMessage beat;
  std::string frame;
  beat.GetSendBuffer(true, frame);
  std::string shortRun;
  for (unsigned i = 0; i < RelayMessageSocket::kMalformedRunLimit; ++i) shortRun += std::string("\x01x", 2);
  const Case kCases[] = {
      {"one heartbeat", frame, {9}, 0, false},
      {"two in one write", frame + frame, {9, 9}, 0, false},
      {"length byte 1 dropped, the next kept", std::string("\x01x", 2) + frame, {9}, 2, false},
      {"length byte 4 dropped", std::string("\x04") + std::string(7, 'x') + frame, {9}, 8, false},
      {"a frame that promises more than came", std::string("\xff") + std::string(20, 'x'), {}, 0, false},
      {"a run of short frames", shortRun, {}, 2 * RelayMessageSocket::kMalformedRunLimit, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    RelayMessageSocket s(p.relayEnd, sockaddr_in{});
    ASSERT_EQ(write(p.peerEnd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_EQ(s.nReadNonBlockingSocket(), static_cast<int>(c.bytes.size()));
    std::vector<int> got;
    char buf[RelayMessageSocket::kDequeueRoom];
    int len = 0;
    while (s.bDequeueNetMessage(buf, &len)) got.push_back(len);
    EXPECT_EQ(got, c.lengths);
    EXPECT_EQ(s.TakeDroppedBytes(), c.dropped);
    EXPECT_EQ(s.TakeDroppedBytes(), 0u) << "taken once";
    EXPECT_EQ(s.bTooManyMalformed(), c.bMalformedRun);
  }
}

// Peers are kept apart from the other records, in the order they became
// peers, and leave with their record however it goes.
TEST(RelayClientTable, PeersAreKeptApartAndLeaveWithTheirRecord) {
  Pair a, b, c, d;
  RelayClientTable table;
  for (int fd : {a.relayEnd, b.relayEnd, c.relayEnd}) ASSERT_NE(table.Add(ClientOn(fd)), nullptr);
  table.MarkRelayPeer(*table.Find(c.relayEnd));
  table.MarkRelayPeer(*table.Find(a.relayEnd));
  table.MarkRelayPeer(*table.Find(a.relayEnd));
  EXPECT_EQ(table.PeerDescriptors(), (std::vector<int>{c.relayEnd, a.relayEnd}));
  // One that is a peer already when added is indexed as one.
  RelayClient dialled = ClientOn(d.relayEnd);
  dialled.MarkRelayPeer();
  ASSERT_NE(table.Add(std::move(dialled)), nullptr);
  EXPECT_EQ(table.PeerDescriptors(), (std::vector<int>{c.relayEnd, a.relayEnd, d.relayEnd}));
  ASSERT_TRUE(table.bDelete(c.relayEnd));
  RelayClient out;
  ASSERT_TRUE(table.bTakeOut(d.relayEnd, out));
  EXPECT_EQ(table.PeerDescriptors(), (std::vector<int>{a.relayEnd}));
  ASSERT_TRUE(table.bDelete(b.relayEnd));
  EXPECT_EQ(table.PeerDescriptors(), (std::vector<int>{a.relayEnd}));
}

TEST(RelayMessageSocket, LengthByteZeroEndsTheStream) {
  Pair p;
  RelayMessageSocket s(p.relayEnd, sockaddr_in{});
  const char zero[] = {0, 1, 2, 3};
  ASSERT_EQ(write(p.peerEnd, zero, sizeof zero), 4);
  ASSERT_EQ(s.nReadNonBlockingSocket(), 4);
  char buf[RelayMessageSocket::kDequeueRoom];
  int len = 0;
  EXPECT_FALSE(s.bDequeueNetMessage(buf, &len));
  EXPECT_LT(s.nReadNonBlockingSocket(), 0) << "the next read reports the end";
}

// A connected loopback TCP pair with small buffers, the relay's end
// non-blocking as the relay keeps its clients.
struct TcpPair {
  int relayEnd = -1;
  int peerEnd = -1;
  TcpPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    peerEnd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(peerEnd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(peerEnd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relayEnd = accept(listener, nullptr, nullptr);
    close(listener);
    if (relayEnd < 0) return;
    setsockopt(relayEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(relayEnd, F_SETFL, O_NONBLOCK);
  }
  ~TcpPair() {
    if (peerEnd >= 0) close(peerEnd);
  }
};

// Writes past the room the peer's buffers leave: the socket takes part at
// once, and the rest is written as the peer reads, or the write reports
// fewer bytes when the peer never reads, so the relay drops it.
TEST(RelayMessageSocket, WritesBeyondTheRoomFinishOrComeUpShort) {
  const std::string big(1 << 20, 'x');
  const int n = static_cast<int>(big.size());
  struct Case {
    const char* name;
    bool bPeerReads;
  } const cases[] = {{"peer reads after a while", true}, {"peer never reads", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    ASSERT_GE(p.relayEnd, 0);
    RelayMessageSocket s(p.relayEnd, sockaddr_in{});
    size_t got = 0;
    std::thread reader;
    if (c.bPeerReads) {
      reader = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<char> buf(65536);
        while (got < big.size()) {
          const ssize_t r = read(p.peerEnd, buf.data(), buf.size());
          if (r <= 0) break;
          got += static_cast<size_t>(r);
        }
      });
    }
    const int written = s.write_n_with_timeout(s.getMsgSockFileDesc(), big.data(), n, c.bPeerReads ? 20 : 0,
                                               c.bPeerReads ? 0 : 200000);
    if (reader.joinable()) reader.join();
    if (c.bPeerReads) {
      EXPECT_EQ(written, n);
      EXPECT_EQ(got, big.size()) << "every byte arrived";
    } else {
      EXPECT_GT(written, 0) << "the socket took part of it at once";
      EXPECT_LT(written, n);
    }
  }
}

// The descriptor travels with the socket: a moved-from or closed socket has
// none, and a write through it fails instead of reaching another connection.
TEST(RelayMessageSocket, DescriptorFollowsMovesAndClose) {
  Pair p;
  RelayMessageSocket a(p.relayEnd, sockaddr_in{});
  RelayMessageSocket b(std::move(a));
  EXPECT_EQ(a.getMsgSockFileDesc(), -1);
  EXPECT_EQ(b.getMsgSockFileDesc(), p.relayEnd);
  RelayMessageSocket c;
  c = std::move(b);
  EXPECT_EQ(b.getMsgSockFileDesc(), -1);
  ASSERT_EQ(c.getMsgSockFileDesc(), p.relayEnd);
  EXPECT_EQ(c.write_n_with_timeout(c.getMsgSockFileDesc(), "ab", 2, 1, 0), 2);
  char buf[2];
  EXPECT_EQ(read(p.peerEnd, buf, sizeof buf), 2);
  c.Close();
  EXPECT_EQ(c.getMsgSockFileDesc(), -1);
  EXPECT_FALSE(IsOpen(p.relayEnd));
  EXPECT_LT(c.write_n_with_timeout(c.getMsgSockFileDesc(), "ab", 2, 0, 1000), 2);
}

}  // namespace
}  // namespace DavAde
