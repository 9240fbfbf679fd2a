/*
 * Tests message sockets, plain and TLS, over real loopback connections, with a client that is
 * either the other end of the pair in the same process, a Python script or openssl s_client. Bytes
 * travel from the client into the socket's receive buffer through a read call, and a separate
 * dequeue step then cuts whole frames out of it. Tests wait for readiness, read, then dequeue,
 * because reading alone yields no messages and a full buffer takes no more bytes. Where the peer
 * is another process, the server side runs in a thread, and its results are looked at only after
 * the join. The TLS tests share one certificate per suite but build a new context per test.
 */
#include "MessageSocketImpl.h"
#include "MessageSocketSSL.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NetMessage.h"
#include "SslCtxWrap.h"
#include "TestSupport.h"

using DavAde::MessageSocket;
using DavAde::MessageSocketImpl;
using DavAde::MessageSocketSSL;
using voro_test::Hex;
using voro_test::RunCommand;
using voro_test::ShellQuote;
using voro_test::TempDir;

namespace {

// The scripts run under this fixed interpreter path, so the Python-driven tests depend on it being
// present.
constexpr const char* kPython = "/usr/bin/python3";

// Reads the current flags first and adds to them, since F_SETFL replaces the whole set and would
// otherwise drop flags already there.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A listening socket on 127.0.0.1 with a free port.
class Listener {
 public:
  Listener() {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec. A peer process that
    // inherited a socket would hold it open, and the end of the connection would then not be seen
    // when the test closes it.
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(_fd, 4), 0);
    // The address was bound with port 0, so the kernel picked the port; getsockname is how the
    // test learns it. It comes back in network order and is kept in host order.
    getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    _port = ntohs(sa.sin_port);
  }
  ~Listener() { close(_fd); }
  uint16_t port() const { return _port; }
  // Waits up to 20 s for a connection; the accepted descriptor is non-blocking.
  int Accept(sockaddr_in& peer) {
    pollfd p{_fd, POLLIN, 0};
    // The wait bounds a server thread's life: if the peer process never connects, Accept returns
    // -1 after the timeout and the thread can still be joined.
    if (poll(&p, 1, 20000) != 1) return -1;
    socklen_t len = sizeof peer;
    const int fd = accept4(_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // accept4 does not pass on O_NONBLOCK from the listener, so it is set here on the new
    // descriptor.
    if (fd >= 0) SetNonBlocking(fd);
    return fd;
  }

 private:
  int _fd = -1;
  uint16_t _port = 0;
};

// A connected TCP pair over loopback: the server end non-blocking, owned by
// the socket under test; the client end owned here.
struct TcpPair {
  // Connecting before accepting works on a single thread because the kernel completes the TCP
  // handshake through the listen backlog. The listener is closed when the constructor ends; the
  // accepted connection lives on without it.
  TcpPair() {
    Listener l;
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(l.port());
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    server = l.Accept(peer);
    int one = 1;
    // Without TCP_NODELAY a small send could be held back until earlier bytes are acknowledged,
    // which would blur the read boundaries the tests set up.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpPair() {
    // A test that closes the client itself must set it to -1, or this would close the same number
    // again, perhaps after it was handed to another descriptor.
    if (client >= 0) close(client);
  }
  void Send(const std::string& bytes) const {
    // A fatal assertion returns from this helper only; the calling test goes on after it.
    ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Not closed by the destructor: a test hands it to a socket object, which closes it.
  int server = -1;
  int client = -1;
  sockaddr_in peer{};
};

// True also when the connection has ended or failed, because poll reports those states as events
// too. False means the time ran out or poll itself failed.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// One frame: length byte N, then 2N - 1 message bytes.
std::string Frame(const std::string& message) {
  // The message length must be odd and from 1 to 509, as the length byte can express only 2N - 1.
  // For "abc", (3 + 1) / 2 = 2, and a reader gets 2 * 2 - 1 = 3 bytes back; 509 bytes give 255,
  // the largest length byte.
  return std::string(1, static_cast<char>((message.size() + 1) / 2)) + message;
}

// Cuts frames until the socket has no complete one left; the bytes of an unfinished frame stay in
// it for the next read. The buffer needs kDequeueRoom bytes, and messages are built with an
// explicit length because they may hold zero bytes.
std::vector<std::string> DequeueAll(MessageSocket& s) {
  std::vector<std::string> out;
  char buf[MessageSocket::kDequeueRoom];
  int len = 0;
  while (s.bDequeueNetMessage(buf, &len)) out.emplace_back(buf, static_cast<size_t>(len));
  return out;
}

// Random messages of every frame size, with any byte values.
std::vector<std::string> RandomMessages(std::mt19937& rng, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // n is the length byte, 1 to 255, so the message has 1 to 509 bytes and its size is odd, as
    // Frame requires. The caller's seeded generator makes the same messages on each run.
    const int n = 1 + static_cast<int>(rng() % 255);
    std::string m(static_cast<size_t>(2 * n - 1), '\0');
    for (auto& ch : m) ch = static_cast<char>(rng() & 0xFF);
    out.push_back(m);
  }
  return out;
}

// Reads on readiness and cuts frames as the event loop does, echoing each
// frame back, until the peer closes, reading fails, or 20 s pass without data.
struct ServeResult {
  std::vector<std::string> messages;
  std::string error;
  // Set only when the wait gave up, which tells a stalled connection from one that ended with an
  // error text.
  bool bIdle = false;
};

ServeResult ServeAndEcho(MessageSocket& s) {
  ServeResult r;
  const int fd = s.getMsgSockFileDesc();
  for (;;) {
    if (!WaitReadable(fd, 20000)) {
      r.bIdle = true;
      return r;
    }
    const int n = s.nReadNonBlockingSocket();
    // Frames are taken out and echoed before n is checked, so messages that came in just ahead of
    // the end of the stream are not lost when the read reports -1.
    for (auto& m : DequeueAll(s)) {
      const std::string frame = Frame(m);
      EXPECT_EQ(s.write_n_with_timeout(fd, frame.data(), static_cast<int>(frame.size()), 2, 0),
                static_cast<int>(frame.size()));
      r.messages.push_back(std::move(m));
    }
    if (n < 0) {
      r.error = s.getErrorString();
      return r;
    }
  }
}

// Sends a byte stream in the given chunks (as separate writes, so they reach
// the server as separate reads or TLS records), reads the echo back, compares
// and closes (with a TLS close_notify).
constexpr const char* kPeerScript = R"PY(
import socket, ssl, sys, time
mode, port, cafile, stream_path, chunks_path = sys.argv[1:6]
data = open(stream_path, 'rb').read()
chunks = [int(x) for x in open(chunks_path).read().split()]
raw = socket.create_connection(('127.0.0.1', int(port)))
raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s = raw
if mode == 'tls':
    ctx = ssl.create_default_context(cafile=cafile)
    s = ctx.wrap_socket(raw, server_hostname='127.0.0.1')
pos = 0
for i, n in enumerate(chunks):
    s.sendall(data[pos:pos + n])
    pos += n
    if i % 7 == 0:
        time.sleep(0.001)
assert pos == len(data)
echo = b''
while len(echo) < len(data):
    b = s.recv(65536)
    if not b:
        break
    echo += b
if echo != data:
    print('echo differs: got %d bytes of %d' % (len(echo), len(data)))
    sys.exit(3)
if mode == 'tls':
    s.unwrap()
s.close()
print('echo ok', s.version() if mode == 'tls' else 'plain')
)PY";

class TlsFiles {
 public:
  TlsFiles() {
    const auto r = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                              " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                              ShellQuote(key()) + " -out " + ShellQuote(cert()));
    _bOk = r.exitCode == 0;
    // A constructor cannot use fatal assertions, so the failure is recorded here and SetUp stops
    // the test through ok().
    if (!_bOk) ADD_FAILURE() << r.output;
  }
  std::string cert() const { return _dir.file("cert.pem"); }
  std::string key() const { return _dir.file("key.pem"); }
  const TempDir& dir() const { return _dir; }
  bool ok() const { return _bOk; }

 private:
  TempDir _dir;
  bool _bOk = false;
};

class MessageSocketTlsTest : public testing::Test {
 protected:
  // Generating an RSA key is slow, so the files are made once for the suite and freed after its
  // last test.
  static void SetUpTestSuite() { _files = new TlsFiles(); }
  static void TearDownTestSuite() {
    delete _files;
    _files = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(_files->ok());
    // Each test gets its own context, so one that loosens the protocol settings, as
    // ProtocolsBelowTls12AreRefused does, cannot affect another.
    _ctx.set_new(chooseSslMethod());
    ASSERT_NE(_ctx.get(), nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(_ctx.get(), _files->cert().c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(_ctx.get(), _files->key().c_str(), SSL_FILETYPE_PEM), 1);
  }

  // Accepts one connection as the TLS socket under test and drives the
  // server handshake on it, as the event loop does.
  std::unique_ptr<MessageSocketSSL> AcceptTls(Listener& l, bool& bHandshakeOk) {
    sockaddr_in peer{};
    const int fd = l.Accept(peer);
    // Cleared before the early return, so the caller's flag is valid on each path. A failed
    // handshake still returns the socket object; callers therefore check both the pointer and the
    // flag.
    bHandshakeOk = false;
    if (fd < 0) return nullptr;
    SSL* ssl = SSL_new(_ctx.get());
    SSL_set_fd(ssl, fd);
    // From here the socket object owns both the descriptor and the session. The handshake runs on
    // getSSLPtr() after construction, so settings the constructor applies to the session are in
    // force.
    auto s = std::make_unique<MessageSocketSSL>(fd, peer, ssl);
    bHandshakeOk = DriveHandshake(s->getSSLPtr(), fd);
    return s;
  }

  // The event loop drives handshakes with SIGPIPE blocked; an alert written
  // to a peer that already left must not end the test either.
  static bool DriveHandshake(SSL* ssl, int fd) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask is changed for this thread alone, which is enough because SIGPIPE goes to the
    // thread whose write failed.
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const bool bOk = DriveHandshakeBlocked(ssl, fd);
    const timespec zero{0, 0};
    // A SIGPIPE raised while blocked stays pending and would strike as soon as the old mask
    // returns. The zero timeout makes sigtimedwait take a pending one or come back at once.
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return bOk;
  }

  // Repeats SSL_accept on the non-blocking descriptor, waiting in between for the direction
  // OpenSSL asks for. A result other than success or a wish to read or write ends it, as does a
  // silent peer; the round limit stops a peer that keeps sending without finishing.
  static bool DriveHandshakeBlocked(SSL* ssl, int fd) {
    for (int i = 0; i < 200; ++i) {
      // SSL_get_error also looks at the thread's error queue, so an old entry left there could
      // turn a plain wish to read into a failure.
      ERR_clear_error();
      const int r = SSL_accept(ssl);
      if (r == 1) return true;
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (poll(&p, 1, 10000) != 1) return false;
    }
    return false;
  }

  static TlsFiles* _files;
  SslCtxWrap _ctx;
};

TlsFiles* MessageSocketTlsTest::_files = nullptr;

// ---- frame cutting over a real loopback connection ----

TEST(MessageSocketTest, FramesAreCutWholeFromWhatArrived) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // byte strings sent, each read before the next is sent
    std::vector<std::vector<std::string>> messages;  // messages cut after each read
  };
  const std::string m509(509, 'x');
  // The escape \x03 stands in a literal of its own because the letters a and b after it would be
  // read as more hex digits. In that case the first read brings 3 bytes of a 6-byte frame and
  // yields no message; the second brings the other 3 and completes it.
  const Case kCases[] = {
      {"one frame", {Frame("abc")}, {{"abc"}}},
      {"frame split over two reads",
       {std::string("\x03"  // length byte: 5 message bytes
                     "ab",
                     3),
        "cde"},
       {{}, {"abcde"}}},
      {"two frames in one read", {Frame("a") + Frame("xyz")}, {{"a", "xyz"}}},
      {"length byte 1: one message byte", {std::string("\x01Z", 2)}, {{"Z"}}},
      {"length byte 255: 509 message bytes", {Frame(m509)}, {{m509}}},
      {"length byte alone", {std::string("\x02", 1), std::string("abc", 3)}, {{}, {"abc"}}},
      {"frame then the start of the next", {Frame("abc") + std::string("\x02q", 2), "rs"}, {{"abc"}, {"qrs"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    MessageSocketImpl s(p.server, p.peer);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      p.Send(c.reads[i]);
      ASSERT_TRUE(WaitReadable(p.server, 5000));
      // Each piece is sent only after the previous one was read, so the count returned must equal
      // that piece exactly, whether or not it completes a frame.
      EXPECT_EQ(s.nReadNonBlockingSocket(), static_cast<int>(c.reads[i].size()));
      EXPECT_EQ(DequeueAll(s), c.messages[i]);
    }
  }
}

TEST(MessageSocketTest, ZeroLengthByteClosesTheConnection) {
  TcpPair p;
  MessageSocketImpl s(p.server, p.peer);
  // The length 8 covers the zero byte and the seven letters; without it the string would end at
  // the zero and be empty. All of this arrives before any cutting, so the broken byte has bytes
  // waiting both before and after it.
  p.Send(Frame("ok!") + std::string("\x00garbage", 8) + Frame("late"));
  ASSERT_TRUE(WaitReadable(p.server, 5000));
  ASSERT_GT(s.nReadNonBlockingSocket(), 0);
  // Capturing starts after the read, so the log text is shown to come from cutting frames: the
  // read itself takes the zero byte without complaint.
  testing::internal::CaptureStdout();
  EXPECT_EQ(DequeueAll(s), std::vector<std::string>{"ok!"});
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("frame length byte 0 from 127.0.0.1"), std::string::npos);
  // Nothing of the broken stream is read as frames, and the event loop's
  // next read reports the end.
  char buf[MessageSocket::kDequeueRoom];
  int len = 0;
  EXPECT_FALSE(s.bDequeueNetMessage(buf, &len));
  EXPECT_TRUE(WaitReadable(p.server, 0)) << "the descriptor reports the end at once";
  EXPECT_EQ(s.nReadNonBlockingSocket(), -1);
  EXPECT_NE(s.getErrorString().find("length 0"), std::string::npos) << s.getErrorString();
  char b;
  EXPECT_EQ(recv(p.client, &b, 1, 0), 0) << "the peer sees the connection end";
}

TEST(MessageSocketTest, FullReceiveBufferMeansNoRoomYet) {
  TcpPair p;
  MessageSocketImpl s(p.server, p.peer);
  // 30 frames of 509 bytes: three times the receive buffer.
  std::string stream;
  std::vector<std::string> sent;
  // 30 frames of 510 bytes make 15300 bytes. The letter changes from frame to frame, so a lost or
  // swapped frame shows up in the comparison.
  for (int i = 0; i < 30; ++i) {
    sent.push_back(std::string(509, static_cast<char>('A' + i % 26)));
    stream += Frame(sent.back());
  }
  p.Send(stream);
  // Read without cutting frames until the buffer is full.
  int total = 0;
  // The wait inside is valid only while bytes remain in the kernel, which the stream's size
  // ensures; the limit of 20 rounds ends the loop if reads stop making progress.
  for (int i = 0; i < 20 && total < MessageSocketImpl::kNetMsgBufSize; ++i) {
    ASSERT_TRUE(WaitReadable(p.server, 5000));
    const int n = s.nReadNonBlockingSocket();
    ASSERT_GE(n, 0) << s.getErrorString();
    total += n;
  }
  ASSERT_EQ(total, MessageSocketImpl::kNetMsgBufSize);
  // Zero and -1 must stay distinct: a caller that took 0 for the end would drop a healthy
  // connection that only needs its frames cut.
  EXPECT_EQ(s.nReadNonBlockingSocket(), 0) << "a full buffer is not the end of the stream";
  EXPECT_EQ(s.getErrorString(), "");
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    for (auto& m : DequeueAll(s)) got.push_back(std::move(m));
    // Leaves before the wait once the last frame is out, since the client sends nothing more and
    // the wait would time out and fail the test.
    if (got.size() == sent.size()) break;
    ASSERT_TRUE(WaitReadable(p.server, 5000));
    ASSERT_GE(s.nReadNonBlockingSocket(), 0);
  }
  EXPECT_EQ(got, sent);
}

TEST(MessageSocketTest, OneCallReadsAboutTheBudget) {
  TcpPair p;
  MessageSocketImpl s(p.server, p.peer);
  std::string stream;
  // The stream has to be at least kNonBlockingReadMax bytes long, or the lower bound checked below
  // could not be reached.
  for (int i = 0; i < 8; ++i) stream += Frame(std::string(509, 'q'));  // 4080 bytes
  p.Send(stream);
  // Let everything arrive, so one call could take it all.
  for (int i = 0; i < 100; ++i) {
    int pending = 0;
    // FIONREAD gives the number of bytes waiting in the kernel without consuming them.
    ASSERT_EQ(ioctl(p.server, FIONREAD, &pending), 0);
    if (pending == static_cast<int>(stream.size())) break;
    usleep(1000);
  }
  const int n = s.nReadNonBlockingSocket();
  // The budget is a point at which to stop reading, not a cap: one call may return more than it,
  // but with this much waiting it may not return less.
  EXPECT_GE(n, MessageSocketImpl::kNonBlockingReadMax);
  EXPECT_LE(n, static_cast<int>(stream.size()));
}

TEST(MessageSocketTest, PeerCloseAndErrorsAreReported) {
  struct Case {
    const char* name;
    bool reset;  // close with RST instead of FIN
    const char* error;
  };
  const Case kCases[] = {
      {"orderly close", false, "read returned EOF"},
      {"connection reset", true, "read returned error code 104"},  // ECONNRESET
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    MessageSocketImpl s(p.server, p.peer);
    p.Send(Frame("final"));
    if (c.reset) {
      // Linger switched on with zero seconds makes close drop the connection with a reset instead
      // of the normal end.
      linger lg{1, 0};
      setsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(p.client);
    p.client = -1;
    ASSERT_TRUE(WaitReadable(p.server, 5000));
    // The last frame first, whole; the end by the next read at the latest
    // (a read that came back short does not look again).
    int n = s.nReadNonBlockingSocket();
    // Both outcomes of the first read are accepted. With data it must be the whole 6-byte frame, a
    // length byte of 3 and five letters, and the end then has to come from the second read.
    if (n > 0) {
      EXPECT_EQ(n, static_cast<int>(Frame("final").size()));
      EXPECT_EQ(DequeueAll(s), std::vector<std::string>{"final"});
      ASSERT_TRUE(WaitReadable(p.server, 5000)) << "the end keeps the descriptor readable";
      n = s.nReadNonBlockingSocket();
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(s.getErrorString(), c.error);
  }
}

TEST(MessageSocketTest, ReadinessTestWorksAboveDescriptor1024) {
  TcpPair p;
  // select's fd_set holds descriptors below FD_SETSIZE, 1024, so a readiness test built on it
  // cannot handle this number. dup2 fails unless the process may open descriptors above 1500.
  const int high = 1500;
  ASSERT_EQ(dup2(p.server, high), high);
  close(p.server);
  MessageSocketImpl s(high, p.peer);
  EXPECT_FALSE(s.bCheckSocket());
  // With nothing waiting the call must return 0 instead of blocking or reporting an end.
  EXPECT_EQ(s.nReadSocket(false), 0);
  p.Send(Frame("hi!"));
  ASSERT_TRUE(WaitReadable(high, 5000));
  EXPECT_TRUE(s.bCheckSocket());
  EXPECT_EQ(s.nReadSocket(false), 4);
  EXPECT_EQ(DequeueAll(s), std::vector<std::string>{"hi!"});
}

TEST(MessageSocketTest, WriteToAStalledPeerComesBackShort) {
  TcpPair p;
  int small = 4096;
  // Small buffers at both ends let the path fill after a few blocks, as the client never reads.
  setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  MessageSocketImpl s(p.server, p.peer);
  // Fill the path until the kernel takes no more.
  const std::string block(4096, 'f');
  while (send(p.server, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  // Checked straight after the failed send, before another call can change errno. It proves that
  // the loop ended because the buffers were full and not because the connection broke.
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  DavAde::NetMessage m(DavAde::NetMessageType::lCHAT);
  std::string frame;
  m.GetSendBuffer(true, frame);
  testing::internal::CaptureStdout();
  const std::string big(300, 'x');
  EXPECT_LT(s.write_n_with_timeout(p.server, big.data(), 300, 0, 1000), 300);
  EXPECT_EQ(m.Send(true, s), -1) << "the wire layer reports a short write as failure";
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("davade write msg to TCP buffer timed out"), std::string::npos);
}

// Whether a write fits at once, only in part, or goes to a pipe, every byte
// arrives in order and the descriptor's flags stay as the owner set them.
TEST(MessageSocketTest, WritesArriveWholeAndLeaveTheDescriptorFlags) {
  TcpPair p;
  int small = 4096;
  setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  MessageSocketImpl s(p.server, p.peer);
  struct Case {
    const char* what;
    bool bBlocking;
    size_t bytes;
  } const kCases[] = {{"fits, non-blocking", false, 40},
                      {"fits, blocking", true, 40},
                      {"overflows the buffers, non-blocking", false, 256 * 1024},
                      {"overflows the buffers, blocking", true, 256 * 1024}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The base has O_NONBLOCK removed, so each case sets its own mode whatever the one before left
    // behind.
    const int base = fcntl(p.server, F_GETFL) & ~O_NONBLOCK;
    ASSERT_EQ(fcntl(p.server, F_SETFL, c.bBlocking ? base : base | O_NONBLOCK), 0);
    const int flags = fcntl(p.server, F_GETFL);
    std::string data(c.bytes, '\0');
    // The factor 7 is odd, so 256 bytes in a row all differ before the pattern repeats. Bytes
    // shifted by anything but a multiple of 256 no longer match, and a loss of whole repeats shows
    // in the size.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + c.bytes);
    std::string got;
    // The peer has to read while the write is under way: 256 KiB do not fit into the small
    // buffers, so the write can finish only as they drain. The string is compared after the join,
    // when the thread no longer touches it.
    std::thread reader([&] {
      char buf[8192];
      while (got.size() < data.size() && WaitReadable(p.client, 20000)) {
        const ssize_t n = recv(p.client, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    EXPECT_EQ(s.write_n_with_timeout(p.server, data.data(), static_cast<int>(data.size()), 20, 0),
              static_cast<int>(data.size()));
    reader.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or out of order";
    EXPECT_EQ(fcntl(p.server, F_GETFL), flags);
  }
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // send fails with ENOTSOCK on a pipe, so a write path that knew only send would break here. The
  // object takes over the write end, and the test closes just the read end.
  MessageSocketImpl toPipe(pipeFds[1], p.peer);
  EXPECT_EQ(toPipe.write_n_with_timeout(pipeFds[1], "pipe", 4, 1, 0), 4) << "no socket: written all the same";
  char buf[8] = {};
  EXPECT_EQ(read(pipeFds[0], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pipe");
  close(pipeFds[0]);
}

TEST(MessageSocketTest, WriteToAClosedPeerFailsWithoutSignal) {
  TcpPair p;
  MessageSocketImpl s(p.server, p.peer);
  linger lg{1, 0};
  setsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(p.client);
  p.client = -1;
  // Gives the reset time to reach the server side before the first write.
  usleep(10000);
  const std::string data(100, 'x');
  testing::internal::CaptureStdout();
  int r = 0;
  // The first write may still be taken; the reset peer fails the next.
  for (int i = 0; i < 3 && r >= 0; ++i) r = s.write_n_with_timeout(p.server, data.data(), 100, 1, 0);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("davade write msg returning error - strerror="), std::string::npos) << out;
}

TEST(MessageSocketTest, SendThroughTheSocketFramesTheMessage) {
  TcpPair p;
  MessageSocketImpl s(p.server, p.peer);
  DavAde::NetMessage m(DavAde::NetMessageType::lHEARTBEAT);
  std::string expected;
  m.GetSendBuffer(true, expected);
  EXPECT_EQ(m.Send(true, s), static_cast<int>(expected.size()));
  std::string got(expected.size(), '\0');
  // The client end is blocking, and MSG_WAITALL collects the whole frame even if it comes in
  // pieces.
  ASSERT_EQ(recv(p.client, &got[0], got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(Hex(got), Hex(expected));
}

// ---- random splits with independent peers ----

struct SplitCase {
  const char* name;
  unsigned seed;
  // Random messages only; WriteSplitFiles adds two more, so the byte-by-byte case sends 8 frames.
  int frames;
  // Both bounds are inclusive.
  int minChunk, maxChunk;
};

const SplitCase kSplitCases[] = {
    {"byte by byte", 11, 6, 1, 1},
    {"small random chunks", 12, 60, 1, 17},
    {"chunks around a frame", 13, 120, 100, 700},
    {"chunks larger than the read budget", 14, 150, 1500, 6000},
};

// Writes the stream and its chunk sizes for the peer; returns the messages.
std::vector<std::string> WriteSplitFiles(const SplitCase& c, const TempDir& dir) {
  // One generator makes first the messages and then the chunk sizes, so the seed fixes the whole
  // case; drawing in another order would give different data.
  std::mt19937 rng(c.seed);
  std::vector<std::string> messages = RandomMessages(rng, c.frames);
  messages.push_back(std::string(1, '\x01'));   // length byte 1
  messages.push_back(std::string(509, '\xff'));  // length byte 255
  std::string stream;
  for (const auto& m : messages) stream += Frame(m);
  std::string chunks;
  for (size_t pos = 0; pos < stream.size();) {
    // For bounds 1 and 17 the remainder is 0 to 16 and the chunk 1 to 17 bytes. With equal bounds
    // the divisor is 1, so the size is constant.
    size_t n = static_cast<size_t>(c.minChunk + static_cast<int>(rng() % static_cast<unsigned>(c.maxChunk - c.minChunk + 1)));
    // Cuts the last chunk to what is left, so the sizes add up to the stream, which the script
    // asserts. With 3 bytes left, a drawn 9 becomes 3.
    n = std::min(n, stream.size() - pos);
    chunks += std::to_string(n) + " ";
    pos += n;
  }
  voro_test::WriteFile(dir.file("stream.bin"), stream);
  voro_test::WriteFile(dir.file("chunks.txt"), chunks);
  // The script sends the whole stream before it reads any echo. The echo must therefore fit into
  // the socket buffers meanwhile; a far longer stream could fill both directions and stall the
  // server's writes.
  voro_test::WriteFile(dir.file("peer.py"), kPeerScript);
  return messages;
}

TEST(MessageSocketTest, RandomSplitsArriveWholeAndInOrderFromPython) {
  for (const auto& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto messages = WriteSplitFiles(c, dir);
    // Listening starts before the peer process does, so its connection is queued even if the
    // server thread has not reached Accept yet.
    Listener l;
    ServeResult served;
    std::thread server([&] {
      sockaddr_in peer{};
      const int fd = l.Accept(peer);
      if (fd < 0) return;
      MessageSocketImpl s(fd, peer);
      served = ServeAndEcho(s);
    });
    // The word none only fills the place of the CA file, which the script ignores in plain mode.
    const auto r = RunCommand(std::string(kPython) + " " + ShellQuote(dir.file("peer.py")) + " plain " +
                              std::to_string(l.port()) + " none " + ShellQuote(dir.file("stream.bin")) + " " +
                              ShellQuote(dir.file("chunks.txt")));
    server.join();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(served.bIdle);
    EXPECT_EQ(served.messages.size(), messages.size());
    EXPECT_TRUE(served.messages == messages);
    EXPECT_EQ(served.error, "read returned EOF");
  }
}

TEST_F(MessageSocketTlsTest, RandomSplitsArriveWholeAndInOrderFromPythonSsl) {
  for (const auto& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto messages = WriteSplitFiles(c, dir);
    Listener l;
    ServeResult served;
    bool bHandshake = false;
    std::thread server([&] {
      auto s = AcceptTls(l, bHandshake);
      if (s && bHandshake) served = ServeAndEcho(*s);
    });
    const auto r = RunCommand(std::string(kPython) + " " + ShellQuote(dir.file("peer.py")) + " tls " +
                              std::to_string(l.port()) + " " + ShellQuote(_files->cert()) + " " +
                              ShellQuote(dir.file("stream.bin")) + " " + ShellQuote(dir.file("chunks.txt")));
    server.join();
    EXPECT_TRUE(bHandshake);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(served.bIdle);
    EXPECT_EQ(served.messages.size(), messages.size());
    EXPECT_TRUE(served.messages == messages);
    // The TLS peer closes its session with unwrap before the socket, so the end is expected under
    // the TLS read's own text and not as a plain read's end.
    EXPECT_EQ(served.error, "SSL read returned EOF");
  }
}

TEST_F(MessageSocketTlsTest, FramesFromOpensslSClientAreEchoed) {
  TempDir dir;
  std::mt19937 rng(21);
  const auto messages = RandomMessages(rng, 80);
  std::string stream;
  for (const auto& m : messages) stream += Frame(m);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("in.bin"), stream));
  Listener l;
  std::vector<std::string> got;
  bool bHandshake = false;
  std::thread server([&] {
    auto s = AcceptTls(l, bHandshake);
    if (!s || !bHandshake) return;
    const int fd = s->getMsgSockFileDesc();
    // Counts messages instead of waiting for the end of the stream, because s_client does not
    // close first. Frames are echoed before the read result is checked, so those ahead of an end
    // are still answered.
    while (got.size() < messages.size() && WaitReadable(fd, 20000)) {
      const int n = s->nReadNonBlockingSocket();
      for (auto& m : DequeueAll(*s)) {
        const std::string frame = Frame(m);
        EXPECT_EQ(s->write_n_with_timeout(fd, frame.data(), static_cast<int>(frame.size()), 2, 0),
                  static_cast<int>(frame.size()));
        got.push_back(std::move(m));
      }
      if (n < 0) break;
    }
    // Closing ends s_client, which keeps reading after its input ends.
  });
  // With -quiet, s_client prints no session details and does not treat input letters as commands,
  // which random bytes could otherwise trigger. Standard output then holds the echo alone, and
  // messages go to a separate log.
  const auto r = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(l.port()) + " -CAfile " +
                                ShellQuote(_files->cert()) + " -verify_return_error -quiet -ign_eof < " +
                                ShellQuote(dir.file("in.bin")) + " > " + ShellQuote(dir.file("out.bin")) + " 2> " + ShellQuote(dir.file("s_client.log")),
                            false);
  server.join();
  EXPECT_TRUE(bHandshake);
  EXPECT_TRUE(got == messages);
  EXPECT_EQ(Hex(voro_test::ReadFile(dir.file("out.bin"))), Hex(stream));
}

// One TLS record can carry more than one read takes; what the TLS layer has
// decrypted is invisible to poll, so the frames must come out without
// another readiness event.
TEST_F(MessageSocketTlsTest, DecryptedBytesNeverWaitForReadiness) {
  TempDir dir;
  std::mt19937 rng(31);
  std::vector<std::string> messages;
  std::string stream;
  // The loop stops between 12000 and 12509 bytes, as the last frame adds at most 510. That stays
  // below the 16384 bytes one TLS record can hold.
  while (stream.size() < 12000) {
    messages.push_back(RandomMessages(rng, 1).front());
    stream += Frame(messages.back());
  }
  ASSERT_TRUE(voro_test::WriteFile(dir.file("stream.bin"), stream));
  const std::string script = R"PY(
import socket, ssl, sys
port, cafile, path = sys.argv[1:4]
data = open(path, 'rb').read()
ctx = ssl.create_default_context(cafile=cafile)
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(port))), server_hostname='127.0.0.1')
s.sendall(data)   # one record: under the 16 KiB record limit
s.recv(1)         # the server answers once it has every frame
s.close()
)PY";
  ASSERT_TRUE(voro_test::WriteFile(dir.file("one_record.py"), script));
  Listener l;
  std::vector<std::string> got;
  bool bHandshake = false;
  std::thread server([&] {
    auto s = AcceptTls(l, bHandshake);
    if (!s || !bHandshake) return;
    const int fd = s->getMsgSockFileDesc();
    // The client sends nothing after its one record, so bytes left inside the TLS layer would
    // bring no new event: this wait would run out and the message count would fall short.
    while (got.size() < messages.size() && WaitReadable(fd, 10000)) {
      if (s->nReadNonBlockingSocket() < 0) break;
      for (auto& m : DequeueAll(*s)) got.push_back(std::move(m));
    }
    // Sent even if frames are lacking, since the client waits in recv for this byte and the
    // command would not return without it.
    EXPECT_EQ(s->write_n_with_timeout(fd, "k", 1, 2, 0), 1);
  });
  const auto r = RunCommand(std::string(kPython) + " " + ShellQuote(dir.file("one_record.py")) + " " +
                            std::to_string(l.port()) + " " + ShellQuote(_files->cert()) + " " +
                            ShellQuote(dir.file("stream.bin")));
  server.join();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(got.size(), messages.size());
  EXPECT_TRUE(got == messages);
}

TEST_F(MessageSocketTlsTest, ProtocolsBelowTls12AreRefused) {
  // The context allows anything, as a start-up that sets no floor would;
  // the socket itself keeps TLS 1.0 and 1.1 out.
  SSL_CTX_set_security_level(_ctx.get(), 0);
  SSL_CTX_set_min_proto_version(_ctx.get(), TLS1_VERSION);
  struct Case {
    const char* name;
    // Spelled as the attribute of Python's ssl.TLSVersion, such as TLSv1_2, while expected holds
    // what version() prints, such as TLSv1.2.
    const char* version;  // the client's only version
    bool throughSocket;   // handshake on a MessageSocketSSL, or on a bare session
    std::string expected;
  };
  // The control case matters: if the old versions failed for an outside reason, such as a library
  // built without them, both refusals would pass and prove nothing.
  const Case kCases[] = {
      {"TLS 1.0 refused", "TLSv1", true, "refused"},
      {"TLS 1.1 refused", "TLSv1_1", true, "refused"},
      {"TLS 1.2 accepted", "TLSv1_2", true, "TLSv1.2"},
      {"TLS 1.3 accepted", "TLSv1_3", true, "TLSv1.3"},
      {"control: TLS 1.1 passes on a bare session", "TLSv1_1", false, "TLSv1.1"},
  };
  const std::string script = R"PY(
import socket, ssl, sys
port, version = sys.argv[1:3]
v = getattr(ssl.TLSVersion, version)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_ciphers('ALL:@SECLEVEL=0')
ctx.minimum_version = v
ctx.maximum_version = v
try:
    s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(port))))
    print(s.version())
    s.close()
except (ssl.SSLError, OSError):
    print('refused')
)PY";
  TempDir dir;
  ASSERT_TRUE(voro_test::WriteFile(dir.file("version.py"), script));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Listener l;
    std::thread server([&] {
      sockaddr_in peer{};
      const int fd = l.Accept(peer);
      if (fd < 0) return;
      SSL* ssl = SSL_new(_ctx.get());
      SSL_set_fd(ssl, fd);
      if (c.throughSocket) {
        MessageSocketSSL s(fd, peer, ssl);
        (void)DriveHandshake(s.getSSLPtr(), fd);
      } else {
        (void)DriveHandshake(ssl, fd);
        // On a bare session no socket object owns these, so both are released here. SSL_free
        // leaves the descriptor open because SSL_set_fd does not hand it over.
        SSL_free(ssl);
        close(fd);
      }
    });
    const auto r =
        RunCommand(std::string(kPython) + " -W ignore " + ShellQuote(dir.file("version.py")) + " " + std::to_string(l.port()) +
                   " " + c.version,
                   false);
    server.join();
    EXPECT_EQ(r.output, c.expected + "\n");
  }
}

TEST_F(MessageSocketTlsTest, FreeingTheSessionLeavesAPlainlyDescribedSocket) {
  Listener l;
  bool bHandshake = false;
  std::unique_ptr<MessageSocketSSL> s;
  std::thread server([&] { s = AcceptTls(l, bHandshake); });
  TempDir dir;
  const std::string script = R"PY(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))), server_hostname='127.0.0.1')
s.recv(1)
)PY";
  ASSERT_TRUE(voro_test::WriteFile(dir.file("hold.py"), script));
  std::thread client([&] {
    (void)RunCommand(std::string(kPython) + " " + ShellQuote(dir.file("hold.py")) + " " + std::to_string(l.port()) +
                     " " + ShellQuote(_files->cert()));
  });
  server.join();
  ASSERT_TRUE(bHandshake);
  EXPECT_TRUE(s->bUseSSL());
  EXPECT_NE(s->getSSLPtr(), nullptr);
  // Saved now because the object is gone by the time the descriptor is checked at the end.
  const int fd = s->getMsgSockFileDesc();
  s->freeSSL();
  EXPECT_FALSE(s->bUseSSL());
  EXPECT_EQ(s->getSSLPtr(), nullptr);
  // With the session freed the write must fail: sending the bytes in the clear over a connection
  // set up as TLS would be worse than an error.
  EXPECT_EQ(s->write_n_with_timeout(fd, "x", 1, 0, 1000), -1);
  s.reset();  // closes the descriptor: the client's read ends
  // Must follow the reset. The client sits in recv until the connection ends, so joining first
  // would wait forever.
  client.join();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(MessageSocketTlsTest, WriteToAVanishedPeerFailsWithoutSignal) {
  TempDir dir;
  const std::string script = R"PY(
import socket, ssl, struct, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
raw = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s = ctx.wrap_socket(raw, server_hostname='127.0.0.1')
s.recv(1)
raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
raw.close()
)PY";
  ASSERT_TRUE(voro_test::WriteFile(dir.file("vanish.py"), script));
  Listener l;
  bool bHandshake = false;
  std::unique_ptr<MessageSocketSSL> s;
  std::thread server([&] { s = AcceptTls(l, bHandshake); });
  std::thread client([&] {
    (void)RunCommand(std::string(kPython) + " " + ShellQuote(dir.file("vanish.py")) + " " + std::to_string(l.port()) +
                     " " + ShellQuote(_files->cert()));
  });
  server.join();
  ASSERT_TRUE(bHandshake);
  const int fd = s->getMsgSockFileDesc();
  // This byte releases the client from its recv, so it has to be written before the join below.
  EXPECT_EQ(s->write_n_with_timeout(fd, "k", 1, 2, 0), 1);
  client.join();  // the peer has reset the connection
  const std::string data(200, 'x');
  int r = 0;
  // A write that the kernel accepts before it knows the peer is gone still counts as a success,
  // hence several tries. Once one fails, r is negative and the loop stops, which keeps the error
  // text of that failure for the check.
  for (int i = 0; i < 4 && r >= 0; ++i) r = s->write_n_with_timeout(fd, data.data(), 200, 1, 0);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(s->getErrorString(), "SSL lib error on write, unrecoverable");
}

}  // namespace
