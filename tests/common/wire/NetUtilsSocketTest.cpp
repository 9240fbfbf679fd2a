/*
 * Exercises the socket helpers of NetUtils against real loopback connections, plain and TLS. A
 * test usually builds a Python script from the shared prologue and a short body, starts it as a
 * child process, reads the port it prints, connects, and calls the helper under test. Where data
 * was written, the child reports a byte count and a SHA-256 digest that must match what the helper
 * claimed to have sent. The connect and accept tests use listeners in this process instead. The
 * fixture holds one certificate and key for the whole suite, which the TLS cases need before they
 * start a peer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "NetUtils.h"
#include "PeerProcess.h"
#include "TestSupport.h"

using voro_test::ConnectLoopback;
using voro_test::Hex;
using voro_test::Loopback;
using voro_test::PeerProcess;

namespace {

// A peer that closes makes our writes fail with EPIPE; the process must live on.
const bool kSigpipeIgnored = [] {
  // Set while the program's statics are initialised, so no test has to do it for itself.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, because an empty one matches at every position.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

bool IsBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Reads the flags first and adds one bit, so other status flags on the descriptor survive.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A linear congruential generator with a fixed seed: the same size gives the same bytes on every
// run, and data that is lost, repeated or reordered changes the digest. The top byte of the state
// is used because the low bits of such a generator repeat after short periods.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The result is compared as text with Python's hexdigest, so Hex has to produce the same lowercase
// digits.
std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// The peer prints its port after listen, so once this returns a connection can be queued even if
// the peer has not reached accept. A line that does not start with a number gives 0.
uint16_t ReadPort(PeerProcess& peer) {
  const std::string line = peer.ReadLine();
  return static_cast<uint16_t>(std::atoi(line.c_str()));
}

// A listening socket on 127.0.0.1 with the given backlog.
int ListenLoopback(uint16_t& port, int backlog) {
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. On
  // failure the result is -1 and port keeps its old value; on success the caller owns the
  // descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// The common prologue of the Python peers: a listener with a small receive
// buffer (so that a peer that stops reading fills up soon), TLS when asked.
const char kPeerPrologue[] = R"(
import hashlib, signal, socket, ssl, sys, time
signal.alarm(60)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
srv.bind(('127.0.0.1', 0))
srv.listen(4)
print(srv.getsockname()[1])
data, _ = srv.accept()
if '@CERT@':
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain('@CERT@', '@KEY@')
    # Tickets the test never reads would turn its close into a reset that
    # discards data still in flight.
    ctx.num_tickets = 0
    data = ctx.wrap_socket(data, server_side=True)
def drain():
    h = hashlib.sha256()
    total = 0
    while True:
        try:
            b = data.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not b:
            break
        h.update(b)
        total += len(b)
    print(total, h.hexdigest())
)";

// Stops reading until the test's control connection closes, then drains.
const char kStalledReader[] = R"(
ctl, _ = srv.accept()
ctl.recv(1)
drain()
)";

// Starts reading after a pause, then drains.
const char kLateReader[] = R"(
time.sleep(0.3)
drain()
)";

// Closes at once without reading.
const char kCloser[] = R"(
data.close()
print('closed')
)";

// Joins prologue and body, then fills in the paths. When no certificate path is given, the
// prologue's check on it is false and the peer stays on plain TCP.
std::string PeerScript(const char* body, const std::string& cert = "", const std::string& key = "") {
  return Replace(Replace(std::string(kPeerPrologue) + body, "@CERT@", cert), "@KEY@", key);
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A TLS client link to the peer, checking the peer's certificate.
class TlsLink {
 public:
  // Any failure leaves up() false, and a failure before SSL_new also leaves get() null, so callers
  // check up() first. The descriptor stays with the caller: SSL_set_fd does not make the SSL
  // object close it.
  TlsLink(int fd, const std::string& certPath) : _ctx(SSL_CTX_new(TLS_client_method())) {
    if (!_ctx || SSL_CTX_load_verify_locations(_ctx.get(), certPath.c_str(), nullptr) != 1) return;
    SSL_CTX_set_verify(_ctx.get(), SSL_VERIFY_PEER, nullptr);
    _ssl.reset(SSL_new(_ctx.get()));
    // The name has to match the subjectAltName in the certificate made by SetUpTestSuite, or the
    // handshake fails.
    SSL_set1_host(_ssl.get(), "localhost");
    SSL_set_fd(_ssl.get(), fd);
    // The descriptor is still blocking here, so this waits until the peer has done its half of the
    // handshake in wrap_socket.
    _bUp = SSL_connect(_ssl.get()) == 1;
  }
  bool up() const { return _bUp; }
  SSL* get() const { return _ssl.get(); }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> _ctx;
  std::unique_ptr<SSL, SslFree> _ssl;
  bool _bUp = false;
};

class SocketHelpers : public ::testing::Test {
 protected:
  // Makes a self-signed certificate once for all tests of the suite. The peer presents it as its
  // server certificate and TlsLink loads the same file as its trust root, so no separate authority
  // is needed.
  static void SetUpTestSuite() {
    _pDir = new voro_test::TempDir();
    const auto r = voro_test::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                         " -addext subjectAltName=DNS:localhost -keyout " +
                                         voro_test::ShellQuote(KeyPath()) + " -out " +
                                         voro_test::ShellQuote(CertPath()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete _pDir;
    _pDir = nullptr;
  }
  static std::string CertPath() { return _pDir->file("cert.pem"); }
  static std::string KeyPath() { return _pDir->file("key.pem"); }

  static voro_test::TempDir* _pDir;
};

voro_test::TempDir* SocketHelpers::_pDir = nullptr;

// The peer accepts the data connection but does not read from it, so the write has to stop at its
// time limit and return the number of bytes that did go out. The peer's later report shows whether
// that number was exact.
TEST_F(SocketHelpers, TimedWriteToStalledPeerReturnsWhatWentOut) {
  struct Case {
    const char* name;
    bool tls;
    int secs, micros;
    int sendBuffer;  // TLS needs room for whole 16 KB records
  };
  // 999 and 1000 microseconds lie on either side of one millisecond: 999 is less than a whole
  // millisecond and means no waiting, while 1000 is the shortest real wait.
  const Case kCases[] = {
      {"plain, 500 ms", false, 0, 500000, 4096},
      {"plain, 1 ms", false, 0, 1000, 4096},
      {"plain, below 1 ms waits not at all", false, 0, 999, 4096},
      {"TLS, 500 ms", true, 0, 500000, 65536},
      {"TLS, below 1 ms", true, 0, 999, 65536},
  };
  // 4 MB is far more than the small send and receive buffers can take, so the write cannot finish
  // while the peer is stalled.
  const std::string payload = Payload(4 << 20);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer(c.tls ? PeerScript(kStalledReader, CertPath(), KeyPath()) : PeerScript(kStalledReader));
    const uint16_t port = ReadPort(peer);
    ASSERT_NE(port, 0);
    const int fd = ConnectLoopback(port, c.sendBuffer);
    ASSERT_GE(fd, 0);
    std::unique_ptr<TlsLink> tls;
    if (c.tls) {
      tls = std::make_unique<TlsLink>(fd, CertPath());
      ASSERT_TRUE(tls->up());
    }
    // The peer accepts this connection second and blocks in recv on it. It must come after the
    // data connection, because the peer tells the two apart only by the order in which it accepts
    // them.
    const int ctl = ConnectLoopback(port);
    ASSERT_GE(ctl, 0);

    SSL* ssl = tls ? tls->get() : nullptr;
    const int n = static_cast<int>(payload.size());
    // The helper reports a timeout on standard output, so the text is captured and compared.
    // Nothing may assert between the capture and its end, or the capture would stay open for later
    // tests.
    testing::internal::CaptureStdout();
    const int first = DavAde::write_n_with_timeout_ssl(fd, payload.data(), n, c.secs, c.micros, ssl);
    std::string expectedOut = "davade write msg to TCP buffer timed out\n";
    int second = 0;
    // Only the two 500 ms rows get here. After a wait of 1 ms or less the kernel may still be
    // moving bytes towards the peer, and a second write could find room again.
    if (c.secs > 0 || c.micros >= 200000) {
      // The long wait left the connection settled and full: a wait below
      // 1 ms now times out before any byte. (The same bytes again, as a
      // TLS retry must be.)
      second = DavAde::write_n_with_timeout_ssl(fd, payload.data() + first, n - first, 0, 999, ssl);
      // Two timed-out calls print the same line twice.
      expectedOut += expectedOut;
    }
    const std::string out = testing::internal::GetCapturedStdout();

    // Even without any wait, what fits into the buffers at once is sent and counted.
    EXPECT_GT(first, 0);
    EXPECT_LT(first, n);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(out, expectedOut);
    // Whatever mode the helper uses while it waits, the caller gets a blocking descriptor back.
    EXPECT_TRUE(IsBlocking(fd));

    // Closing the data connection gives the peer an end of stream to drain to, and closing the
    // control connection wakes it from ctl.recv. Without the second close it would sit there until
    // its alarm ends it. Its report is the count, a space and the digest.
    close(fd);
    close(ctl);
    const std::string report = peer.ReadLine();
    EXPECT_EQ(peer.Wait(), 0);
    // The peer got exactly the bytes reported as written.
    EXPECT_EQ(report, std::to_string(first) + " " + Sha256Hex(payload.substr(0, static_cast<size_t>(first))));
  }
}

TEST_F(SocketHelpers, TimedWriteDeliversEverythingToSlowReader) {
  struct Case {
    const char* name;
    bool tls;
    size_t size;
  };
  // A TLS record carries at most 16384 bytes of plaintext, so 16385 bytes need a second record.
  // The zero-byte row expects 0 as a success, with the peer reporting no data.
  const Case kCases[] = {
      {"plain, nothing", false, 0},        {"plain, one byte", false, 1},
      {"plain, 2 MB", false, 2 << 20},     {"TLS, one byte", true, 1},
      {"TLS, one record", true, 16384},    {"TLS, a record and a byte", true, 16385},
      {"TLS, 2 MB", true, 2 << 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string payload = Payload(c.size);
    PeerProcess peer(c.tls ? PeerScript(kLateReader, CertPath(), KeyPath()) : PeerScript(kLateReader));
    const uint16_t port = ReadPort(peer);
    // The small send buffer makes the 2 MB rows fill up while the peer sleeps, so the helper has
    // to wait for room and go on from where it stopped.
    const int fd = ConnectLoopback(port, 4096);
    ASSERT_GE(fd, 0);
    std::unique_ptr<TlsLink> tls;
    if (c.tls) {
      tls = std::make_unique<TlsLink>(fd, CertPath());
      ASSERT_TRUE(tls->up());
    }
    testing::internal::CaptureStdout();
    // The plain rows go through the variant without an SSL argument, so both entry points are
    // covered. The 30 second limit is far beyond the peer's 0.3 second pause and should never run
    // out.
    const int n = c.tls ? DavAde::write_n_with_timeout_ssl(fd, payload.data(), static_cast<int>(c.size), 30, 0, tls->get())
                        : DavAde::write_n_with_timeout(fd, payload.data(), static_cast<int>(c.size), 30, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(n, static_cast<int>(c.size));
    EXPECT_TRUE(IsBlocking(fd));
    // Sends the TLS close alert before the descriptor goes, so the peer sees a regular end of the
    // stream.
    if (tls) SSL_shutdown(tls->get());
    close(fd);
    EXPECT_EQ(peer.ReadLine(), std::to_string(c.size) + " " + Sha256Hex(payload));
    EXPECT_EQ(peer.Wait(), 0);
  }
}

TEST_F(SocketHelpers, TimedWriteFailsOnBrokenConnection) {
  struct Case {
    const char* name;
    bool tls;
  };
  const Case kCases[] = {{"plain", false}, {"TLS", true}};
  const std::string payload = Payload(1 << 20);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer(c.tls ? PeerScript(kCloser, CertPath(), KeyPath()) : PeerScript(kCloser));
    const uint16_t port = ReadPort(peer);
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    std::unique_ptr<TlsLink> tls;
    if (c.tls) {
      tls = std::make_unique<TlsLink>(fd, CertPath());
      ASSERT_TRUE(tls->up());
    }
    // Waiting for the line and for the process to exit makes sure that the peer's end is closed
    // before the write starts. Otherwise the write would race with the close.
    EXPECT_EQ(peer.ReadLine(), "closed");
    EXPECT_EQ(peer.Wait(), 0);
    testing::internal::CaptureStdout();
    // The first bytes may still enter the local send buffer before the peer's reset arrives. The
    // result must be -1 all the same, not a partial count, and 1 MB is enough for the failure to
    // show before everything is handed over.
    const int n = DavAde::write_n_with_timeout_ssl(fd, payload.data(), static_cast<int>(payload.size()), 5, 0,
                                                   tls ? tls->get() : nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, -1);
    EXPECT_NE(out.find(c.tls ? "ssl error from write: " : "davade msg write - errno = "), std::string::npos) << out;
    EXPECT_NE(out.find("davade write msg returning error - strerror="), std::string::npos) << out;
    EXPECT_TRUE(IsBlocking(fd));
    close(fd);
  }
}

TEST_F(SocketHelpers, TimedWriteOnBadDescriptorIsAnError) {
  testing::internal::CaptureStdout();
  // The expected text names epoll_ctl: a bad descriptor is caught when it is registered for
  // waiting, and the call returns an error without using up its one second.
  const int n = DavAde::write_n_with_timeout(-1, "abc", 3, 1, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(out, "davade write_n_with_timeout_ssl, epoll_ctl returning error - strerror=Bad file descriptor\n");
}

// Sends the chunks (hex) one by one with a pause before each, then closes.
std::string SenderScript(const std::vector<std::string>& chunks, double pause) {
  std::string list;
  // Hex lets any byte value stand in a Python literal; "abc" becomes '616263'. The trailing comma
  // is legal in a Python list, and no chunks at all give an empty list, so the peer just closes.
  for (const auto& ch : chunks) list += "'" + Hex(ch) + "',";
  return PeerScript(("\nfor ch in [" + list + "]:\n    time.sleep(" + std::to_string(pause) +
                     ")\n    data.sendall(bytes.fromhex(ch))\ndata.close()\n")
                        .c_str());
}

TEST_F(SocketHelpers, ReadAllStopsAtEndOfStream) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    double pause;
    bool nonBlocking;
    int want;
    std::string expected;
  };
  // The expected count is the smaller of what was asked for and what came before the close. With
  // 15 bytes sent and 10 wanted, the last five stay unread.
  const Case kCases[] = {
      {"3 of 10 then close", {"abc"}, 0, false, 10, "abc"},
      {"exactly 10", {"0123456789"}, 0, false, 10, "0123456789"},
      {"more than asked", {"0123456789ABCDE"}, 0, false, 10, "0123456789"},
      {"nothing then close", {}, 0, false, 10, ""},
      {"byte by byte", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 0.01, false, 10, "abcdefghij"},
      {"non-blocking, data arrives late", {"late", "r!"}, 0.2, true, 6, "later!"},
      {"non-blocking, 3 of 10 then close", {"abc"}, 0.2, true, 10, "abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer(SenderScript(c.chunks, c.pause));
    const int fd = ConnectLoopback(ReadPort(peer));
    ASSERT_GE(fd, 0);
    // The peer waits 0.2 seconds before each chunk in these rows, so an early read finds nothing.
    // The helper must wait for data then and not take that for an error or the end of the stream.
    if (c.nonBlocking) SetNonBlocking(fd);
    // The buffer has exactly the wanted size, so there is no room for a helper that reads further.
    std::string buf(static_cast<size_t>(c.want), '\0');
    const int n = DavAde::util_read_n(fd, buf.data(), c.want);
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    if (n >= 0) {
      EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.expected);
    }
    close(fd);
    EXPECT_EQ(peer.Wait(), 0);
  }
}

TEST_F(SocketHelpers, WriteAllDeliversEverything) {
  struct Case {
    const char* name;
    size_t size;
    bool nonBlocking;
  };
  const Case kCases[] = {
      {"blocking, one byte", 1, false},
      {"blocking, 2 MB to a late reader", 2 << 20, false},
      {"non-blocking, 2 MB to a late reader", 2 << 20, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string payload = Payload(c.size);
    PeerProcess peer(PeerScript(kLateReader));
    const int fd = ConnectLoopback(ReadPort(peer), 4096);
    ASSERT_GE(fd, 0);
    if (c.nonBlocking) SetNonBlocking(fd);
    // In the 2 MB rows the buffers are full long before the peer wakes up. A blocking descriptor
    // then sleeps in the kernel, while a non-blocking one reports that it has no room, and the
    // helper has to try again until all is out.
    EXPECT_EQ(DavAde::util_write_n(fd, payload.data(), static_cast<int>(c.size)), static_cast<int>(c.size));
    close(fd);
    EXPECT_EQ(peer.ReadLine(), std::to_string(c.size) + " " + Sha256Hex(payload));
    EXPECT_EQ(peer.Wait(), 0);
  }
}

TEST_F(SocketHelpers, ReadAndWriteAllFailures) {
  char buf[8] = {};
  struct Case {
    const char* name;
    int got, expected;
  };
  // The calls run while this table is built; the loop only compares their results. A count of zero
  // or less gives 0 even with descriptor -1, so the count decides before the descriptor matters.
  const Case kCases[] = {
      {"write nothing", DavAde::util_write_n(-1, buf, 0), 0},
      {"write negative count", DavAde::util_write_n(-1, buf, -5), 0},
      {"write to a bad descriptor", DavAde::util_write_n(-1, buf, 8), -1},
      {"read nothing", DavAde::util_read_n(-1, buf, 0), 0},
      {"read from a bad descriptor", DavAde::util_read_n(-1, buf, 8), -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }

  // A peer that has gone: the write fails instead of hanging.
  PeerProcess peer(PeerScript(kCloser));
  const int fd = ConnectLoopback(ReadPort(peer));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peer.ReadLine(), "closed");
  EXPECT_EQ(peer.Wait(), 0);
  // A peer that closed without sending anything is an end of stream, so the result is 0 and not
  // -1.
  EXPECT_EQ(DavAde::util_read_n(fd, buf, 8), 0);
  const std::string payload = Payload(1 << 20);
  EXPECT_EQ(DavAde::util_write_n(fd, payload.data(), static_cast<int>(payload.size())), -1);
  close(fd);
}

TEST_F(SocketHelpers, ConnectWithTimeout) {
  uint16_t listenPort = 0;
  const int listener = ListenLoopback(listenPort, 8);
  ASSERT_GE(listener, 0);
  // A listener whose queue is full drops further handshakes unanswered.
  uint16_t fullPort = 0;
  // On Linux the accept queue holds one connection more than the backlog, so with a backlog of 0
  // the single filler connection below fills it. The filler is never accepted and stays open until
  // the end, which keeps the queue full for the timeout row.
  const int full = ListenLoopback(fullPort, 0);
  ASSERT_GE(full, 0);
  const int filler = ConnectLoopback(fullPort);
  ASSERT_GE(filler, 0);

  struct Case {
    const char* name;
    uint16_t port;
    int result;
    int err;  // errno after a failure
  };
  const Case kCases[] = {
      {"listening port", listenPort, 0, 0},
      {"refused port", voro_test::FreeLoopbackPort(), -1, ECONNREFUSED},
      {"no answer within 300 ms", fullPort, -1, ETIMEDOUT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa = Loopback(c.port);
    // errno is cleared before the call and saved right after it, because the expectations and
    // calls that follow may change it.
    errno = 0;
    const int r = DavAde::connect_with_timeout(fd, reinterpret_cast<sockaddr*>(&sa), 0, 300000);
    const int err = errno;
    EXPECT_EQ(r, c.result);
    if (c.result != 0) {
      EXPECT_EQ(err, c.err) << DavAde::get_strerror(err);
    }
    EXPECT_TRUE(IsBlocking(fd));
    if (r == 0) {
      // Asking for the peer's address proves that the connection is established: getpeername fails
      // on a socket that is still connecting.
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
      EXPECT_EQ(ntohs(peer.sin_port), c.port);
    }
    close(fd);
  }
  close(filler);
  close(full);
  close(listener);
}

TEST_F(SocketHelpers, AcceptNonblock) {
  struct Case {
    const char* name;
    bool pending;
    bool listenerNonBlocking;
    bool wantAddress;
    bool onStdin;  // the new connection gets descriptor 0
  };
  // Without a pending connection the call must return at once with EAGAIN, even on a blocking
  // listener, where a plain accept would hang.
  const Case kCases[] = {
      {"nothing pending", false, false, true, false},
      {"nothing pending, listener already non-blocking", false, true, true, false},
      {"pending", true, false, true, false},
      {"pending, no address wanted", true, false, false, false},
      {"pending, lands on descriptor 0", true, false, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    const int listener = ListenLoopback(port, 8);
    ASSERT_GE(listener, 0);
    if (c.listenerNonBlocking) SetNonBlocking(listener);
    int client = -1;
    sockaddr_in local{};
    if (c.pending) {
      client = ConnectLoopback(port);
      ASSERT_GE(client, 0);
      socklen_t len = sizeof local;
      getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    }
    // A new descriptor gets the lowest free number, so closing 0 makes the accepted connection
    // land there. This checks that 0 counts as a valid descriptor and not as a failure. The saved
    // copy puts standard input back afterwards.
    int savedStdin = -1;
    if (c.onStdin) {
      savedStdin = dup(0);
      close(0);
    }
    sockaddr_in from{};
    errno = 0;
    const int fd = DavAde::accept_nonblock(listener, c.wantAddress ? reinterpret_cast<sockaddr*>(&from) : nullptr);
    const int err = errno;
    if (c.onStdin) {
      EXPECT_EQ(fd, 0);
    }
    if (c.pending) {
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(IsBlocking(fd));
      if (c.wantAddress) {
        EXPECT_EQ(from.sin_family, AF_INET);
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        // Both ports are in network byte order, so they compare without conversion.
        EXPECT_EQ(from.sin_port, local.sin_port);
      }
      // The accepted descriptor is the connection.
      ASSERT_EQ(write(client, "x", 1), 1);
      char ch = 0;
      EXPECT_EQ(read(fd, &ch, 1), 1);
      EXPECT_EQ(ch, 'x');
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << DavAde::get_strerror(err);
    }
    if (c.onStdin) {
      dup2(savedStdin, 0);
      close(savedStdin);
    }
    // The listener must leave the call in the mode it came in with, whether that was blocking or
    // not.
    EXPECT_EQ(IsBlocking(listener), !c.listenerNonBlocking);
    if (client >= 0) close(client);
    close(listener);
  }
}

}  // namespace
