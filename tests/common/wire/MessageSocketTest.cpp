#include "MessageSocket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "NetMessage.h"
#include "NetUtils.h"
#include "PeerProcess.h"
#include "PythonPeer.h"
#include "TestSupport.h"
#include "TwoFieldMessage.h"

using voro_test::Hex;
using voro_test::PeerProcess;

namespace {

const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The least message socket a sender needs: a plain descriptor whose timed
// write is the shared helper. Reading is not exercised here.
class PlainSocket : public DavAde::MessageSocket {
 public:
  explicit PlainSocket(int fd) : _nFd(fd) {}
  bool operator==(const MessageSocket& o) const override { return o.getMsgSockFileDesc() == _nFd; }
  bool operator!=(const MessageSocket& o) const override { return !(*this == o); }
  void GetAddress(sockaddr_in& out) const override {
    socklen_t len = sizeof out;
    getpeername(_nFd, reinterpret_cast<sockaddr*>(&out), &len);
  }
  void GetMsgSockFileDesc(int& out) const override { out = _nFd; }
  int getMsgSockFileDesc() const override { return _nFd; }
  bool bUseSSL() const override { return false; }
  SSL* getSSLPtr() const override { return nullptr; }
  bool bCheckSocket() override { return false; }
  int nReadSocket(bool) override { return -1; }
  int nReadNonBlockingSocket() override { return -1; }
  bool bDequeueNetMessage(char*, int*) override { return false; }
  std::string getErrorString() const override { return ""; }
  void freeSSL() override {}
  int write_n_with_timeout(int f, const void* addr, int n, int secs, int micros) override {
    return DavAde::write_n_with_timeout(f, addr, n, secs, micros);
  }

 private:
  int _nFd;
};

class SenderIdScope {
 public:
  explicit SenderIdScope(uint32_t id) : _nSaved(DavAde::nSenderID.load()) { DavAde::nSenderID = id; }
  ~SenderIdScope() { DavAde::nSenderID = _nSaved; }

 private:
  uint32_t _nSaved;
};

// Reads frames until the sender closes: length byte N, then 2N - 1 bytes;
// prints each frame's bytes as hex on one line.
const char kFrameReader[] = R"(
import signal, socket
signal.alarm(60)
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(1)
print(srv.getsockname()[1])
c, _ = srv.accept()
buf = b''
while True:
    b = c.recv(65536)
    if not b:
        break
    buf += b
while buf:
    n = buf[0]
    print(buf[1:2 * n].hex())
    buf = buf[2 * n:]
print('end')
)";

TEST(MessageSocketTest, SendWritesFramesThroughTheSocket) {
  SenderIdScope id(7);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case kCases[] = {
      {"one odd-length message", {{"ab", "cd"}}},
      {"one even-length message gets a pad", {{"ab", "c~"}}},
      {"three messages in one write", {{"ab", "cd"}, {"", ""}, {"name", std::string(490, 'x')}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer(kFrameReader);
    const int fd = voro_test::ConnectLoopback(static_cast<uint16_t>(std::stoi(peer.ReadLine())));
    ASSERT_GE(fd, 0);
    std::vector<std::unique_ptr<voro_test::TwoFieldMessage>> owned;
    std::vector<DavAde::NetMessage*> msgs;
    for (const auto& f : c.fields) {
      owned.push_back(std::make_unique<voro_test::TwoFieldMessage>(f.first, f.second));
      msgs.push_back(owned.back().get());
    }
    std::string expected;
    for (auto* m : msgs) m->GetSendBuffer(true, expected);

    PlainSocket sock(fd);
    const int n = DavAde::NetMessage::Send(msgs.data(), static_cast<int>(msgs.size()), true, sock);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    close(fd);

    // Each frame as the peer cut it: the header Python's struct builds, the
    // body, and a "~" pad when the message length is even.
    for (size_t i = 0; i < msgs.size(); ++i) {
      const std::string message(msgs[i]->Data(), static_cast<size_t>(msgs[i]->Length()));
      const std::string built = voro_test::PythonBytes(
          "import struct, sys\nm = struct.pack('<BII', 3, 7, 0) + bytes.fromhex('" + Hex(message.substr(9)) +
          "')\nsys.stdout.write((m + (b'~' if len(m) % 2 == 0 else b'')).hex())\n");
      EXPECT_EQ(peer.ReadLine(), Hex(built)) << i;
    }
    EXPECT_EQ(peer.ReadLine(), "end");
    EXPECT_EQ(peer.Wait(), 0);
  }
}

TEST(MessageSocketTest, SendReportsShortfallAsFailure) {
  // A connection nobody reads: it sits in the listener's queue.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = voro_test::Loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int fd = voro_test::ConnectLoopback(ntohs(sa.sin_port), 4096);
  ASSERT_GE(fd, 0);

  std::vector<voro_test::TwoFieldMessage> owned(20000, voro_test::TwoFieldMessage("name", std::string(400, 'x')));
  std::vector<DavAde::NetMessage*> msgs;
  for (auto& m : owned) msgs.push_back(&m);
  PlainSocket sock(fd);
  testing::internal::CaptureStdout();
  EXPECT_EQ(DavAde::NetMessage::Send(msgs.data(), static_cast<int>(msgs.size()), true, sock), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "davade write msg to TCP buffer timed out\n");
  close(fd);
  close(listener);
}

}  // namespace
