#include "RelayStartup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>

#include "CastellanLink.h"
#include "ConfigFile.h"
#include "EpollSet.h"
#include "EventLoop.h"
#include "Ipv4Text.h"
#include "NetUtils.h"
#include "PortHolder.h"
#include "RelayArchive.h"
#include "RelayState.h"
#include "Routing.h"
#include "ServerClock.h"
#include "ServerLog.h"
#include "SignalThread.h"
#include "SocketHelpers.h"
#include "TlsSetup.h"
#include "UdpAudio.h"

namespace ferryman {

namespace {

constexpr int kListenBacklog = 500;
constexpr unsigned kUdpBuffer = 2097152;
constexpr unsigned kBindRetrySecs = 10;
// A port another program holds: waiting does not free it, so the service
// manager is told not to restart (castellan uses the same status).
constexpr int kExitPortTaken = 255;

std::string TlsErrorText() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

sockaddr_in BindAddress(const std::string& sBindAddr, int port, const char* invalidFormat) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!sBindAddr.empty() && inet_pton(AF_INET, sBindAddr.c_str(), &a.sin_addr) != 1) {
    writeToLog(true, invalidFormat, sBindAddr.c_str());
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  return a;
}

// Names a port that another program holds, and that program where it can be
// seen, in the log and on standard error, so that an operator sees it
// whatever the log's target.
void ReportPortInUse(const sockaddr_in& a, PortKind kind) {
  const std::string where = DavAde::Ipv4PortText(a);
  const char* proto = kind == PortKind::kTcp ? "TCP" : "UDP";
  const std::string holder = PortHolderPhrase(a.sin_addr.s_addr, ntohs(a.sin_port), kind);
  writeToLog(true, "ERROR: %s (%s) is already in use%s. ferryman quitting.\n", where.c_str(), proto, holder.c_str());
  std::fprintf(stderr, "ferryman: %s (%s) is already in use%s\n", where.c_str(), proto, holder.c_str());
}

// Binds; 0 once bound. A port held by another program ends start-up at once
// (kExitPortTaken); other failures (an address not yet up) are retried every
// 10 s, and a stop asked for meanwhile gives 1.
int BindWithRetry(int fd, const sockaddr_in& a, const char* failureFormat) {
  while (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    writeToLog(true, failureFormat, DavAde::get_strerror(err).c_str());
    if (err == EADDRINUSE) {
      ReportPortInUse(a, PortKind::kTcp);
      return kExitPortTaken;
    }
    for (unsigned i = 0; i < kBindRetrySecs * 10; ++i) {
      if (exitRequested != 0) return 1;
      usleep(100000);
    }
  }
  return 0;
}

void RaiseOpenFileLimit(unsigned want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur >= want) return;
  rlimit wanted = rl;
  wanted.rlim_cur = want;
  if (wanted.rlim_max < want) wanted.rlim_max = want;
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    // Without the right to raise the hard limit, take all of it.
    wanted = rl;
    wanted.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &wanted);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  writeToLog(true, "open file limit is %llu\n", static_cast<unsigned long long>(rl.rlim_cur));
}

int ReadPublicKey(RelayState& rs) {
  FILE* f = std::fopen(kPublicKeyFile, "r");
  if (f == nullptr) {
    writeToLog(true, "ERROR: no public key file to access server. ferryman quitting.\n");
    return 1;
  }
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    writeToLog(true, "RSA key read error: %s\n", key == nullptr ? TlsErrorText().c_str() : "not an RSA key");
    EVP_PKEY_free(key);
    return 1;
  }
  rs.rsaPublicKey.reset(key);
  writeToLog(true, "RSA Size: %d\n", EVP_PKEY_get_size(key));
  return 0;
}

int OpenPlainListener(RelayState& rs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    writeToLog(true, "Error: msg_rd_sockfd socket creation failed. %s. ferryman quitting.\n",
               DavAde::get_strerror(errno).c_str());
    std::perror("msg_rd_sockfd socket");
    return 1;
  }
  rs.connect_listen_sockfd = fd;
  if (!bSetSocketInterface(fd, rs.settings.sBindDev)) return 1;
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    writeToLog(true, "Error: set sockopt: %s. ferryman quitting.\n", DavAde::get_strerror(errno).c_str());
    return 1;
  }
  const sockaddr_in a =
      BindAddress(rs.settings.sBindAddr, rs.settings.msg_port, "ERROR: Invalid TCP bind address: %s, using INADDR_ANY\n");
  if (const int status = BindWithRetry(fd, a, "Error: Couldn't bind server. %s\n"); status != 0) return status;
  listen(fd, kListenBacklog);
  return 0;
}

int OpenTlsListener(RelayState& rs) {
  if (rs.settings.ssl_msg_port <= 0) return 0;
  if (!LoadServerTlsContext(rs.sslctx_server, rs.settings.sCrtFile, rs.settings.sKeyFile)) return 1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    writeToLog(true, "Error: ssl socket creation failed. %s. ferryman quitting.\n", DavAde::get_strerror(errno).c_str());
    return 1;
  }
  rs.ssl_listen_sockfd = fd;
  (void)bSetSocketInterface(fd, rs.settings.sBindDev);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = BindAddress(rs.settings.sBindAddr, rs.settings.ssl_msg_port,
                                    "ERROR: Invalid SSL bind address: %s, using INADDR_ANY\n");
  if (const int status = BindWithRetry(fd, a, "Error: Couldn't bind SSL server: %s\n"); status != 0) return status;
  listen(fd, kListenBacklog);
  return 0;
}

// A UDP socket bound at port; -1 with errno set when it cannot be.
int BoundUdpSocket(const RelaySettings& s, int port, const char* invalidFormat) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = BindAddress(s.sBindAddr, port, invalidFormat);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int OpenUdpSockets(RelayState& rs) {
  RelaySettings& s = rs.settings;
  for (int p = 0; p < kNumAudioPrograms; ++p) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      writeToLog(true, "Error: udp_connect_socket socket creation failed. %s. ferryman quitting.\n",
                 DavAde::get_strerror(errno).c_str());
      std::perror("udp_connect_socket socket");
      return 1;
    }
    rs.udp_listen_sockfd[p] = fd;
    if (!bSetSocketInterface(fd, s.sBindDev)) return 1;
    const sockaddr_in a =
        BindAddress(s.sBindAddr, s.rtp_listen_port[p], "ERROR: Invalid UDP bind address: %s, using INADDR_ANY\n");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      const int err = errno;
      writeToLog(true, "Error: bind udp failed. %s. ferryman quitting.\n", DavAde::get_strerror(err).c_str());
      errno = err;
      std::perror("bind udp");
      if (err == EADDRINUSE) {
        ReportPortInUse(a, PortKind::kUdp);
        return kExitPortTaken;
      }
      return 1;
    }
    bIncreaseSockTxBuf(fd, kUdpBuffer);
    bIncreaseSockRxBuf(fd, kUdpBuffer);
    if (!s.bFecEnable) continue;
    const int fec1 = BoundUdpSocket(s, s.rtp_listen_port[p] + 100, "ERROR: Invalid UDP bind address: %s, using INADDR_ANY\n");
    if (fec1 < 0) {
      writeToLog(true, "WARNING: could not set up udp FEC socket: %s\n", DavAde::get_strerror(errno).c_str());
      s.bFecEnable = false;
      continue;
    }
    const int fec2 = BoundUdpSocket(s, s.rtp_listen_port[p] + 200, "ERROR: Invalid UDP bind address: %s, using INADDR_ANY\n");
    if (fec2 < 0) {
      writeToLog(true, "WARNING: could not set up udp  FEC 2 socket: %s\n", DavAde::get_strerror(errno).c_str());
      close(fec1);
      s.bFecEnable = false;
      continue;
    }
    (void)bSetSocketInterface(fec1, s.sBindDev);
    (void)bSetSocketInterface(fec2, s.sBindDev);
    rs.udp_fec1_sockfd[p] = fec1;
    rs.udp_fec2_sockfd[p] = fec2;
    writeToLog(true, "INFO: FEC sockets set correctly\n");
  }
  return 0;
}

bool PrepareClientTls(RelayState& rs) {
  rs.sslctx_client.set_new(chooseSslMethod());
  SSL_CTX* ctx = rs.sslctx_client.get();
  if (ctx == nullptr) return false;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!rs.settings.sCsCaFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, rs.settings.sCsCaFile.c_str(), nullptr) != 1) {
    writeToLog(true, "ERROR: could not load the trust anchors in %s: %s\n", rs.settings.sCsCaFile.c_str(),
               TlsErrorText().c_str());
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

bool WatchSockets(RelayState& rs) {
  bool ok = makeNonBlocking(rs.connect_listen_sockfd) && addToEpollForRead(rs.connect_listen_sockfd);
  if (rs.ssl_listen_sockfd > 0) ok = ok && makeNonBlocking(rs.ssl_listen_sockfd) && addToEpollForRead(rs.ssl_listen_sockfd);
  for (int p = 0; p < kNumAudioPrograms; ++p) {
    ok = ok && addToEpollForRead(rs.udp_listen_sockfd[p]);
    if (rs.settings.bFecEnable && rs.udp_fec1_sockfd[p] >= 0) {
      ok = ok && addToEpollForRead(rs.udp_fec1_sockfd[p]) && addToEpollForRead(rs.udp_fec2_sockfd[p]);
    }
  }
  return ok;
}

void CloseSockets(RelayState& rs) {
  if (rs.connect_listen_sockfd >= 0) close(rs.connect_listen_sockfd);
  if (rs.ssl_listen_sockfd > 0) close(rs.ssl_listen_sockfd);
  for (int p = 0; p < kNumAudioPrograms; ++p) {
    for (int fd : {rs.udp_listen_sockfd[p], rs.udp_fec1_sockfd[p], rs.udp_fec2_sockfd[p]}) {
      if (fd >= 0) close(fd);
    }
  }
}

// Everything from the configuration file to the running loop; the status.
int Run(RelayState& rs, const RelayOptions& options) {
  ConfigFile file(options.sConfFile);
  std::string logDir = kDefaultLogDir;
  if (auto v = file.OptionalValue("Logging", "folder")) logDir = static_cast<std::string>(*v);
  if (!setupLogging(options.bSimpleLogging, logDir)) return 1;
  if (!options.bSimpleLogging) writeToLog(true, "%s\n", kBanner);

  int status = ReadRelaySettings(file, options, rs.settings);
  if (status != 0) return status;
  StartCaptionArchive(rs.settings);
  RaiseOpenFileLimit(rs.settings.nOpenFileLimit);
  DrawTicketKey(rs.achMyDESKey, rs.dksDESKeySched);
  if ((status = ReadPublicKey(rs)) != 0) return status;
  InitializeSSL();
  if (rs.settings.bCS_ssl && !PrepareClientTls(rs)) return 1;
  if ((status = OpenPlainListener(rs)) != 0) return status;
  if ((status = OpenTlsListener(rs)) != 0) return status;
  if ((status = OpenUdpSockets(rs)) != 0) return status;
  // The route table is emptied only once every port is held: a second relay
  // started by mistake on a running one's ports ends above and leaves the
  // running relay's routes alone.
  if (!OpenRouteDatabase(rs.settings.database)) {
    return 1;
  }
  PrepareUdpReceive();
  PrepareCoreWaitStamp();
  ep_fd = epoll_create(kEpollEvents);
  if (ep_fd < 0) {
    std::perror("epoll_create");
    return 255;
  }
  for (;;) {
    if (exitRequested != 0) return 0;
    const int rc = Link().ConnectToServer(true, nullptr);
    if (rc == kStageActive) break;
    writeToLog(true, "connection to server failed with code %d...\n", rc);
    sleeper(1);
    writeToLog(false, "retrying\n");
  }
  if (!WatchSockets(rs)) return 255;
  rs.ttLastLoop = rs.tLastHeartbeatBurst = rs.ttLastUdpReregister = time(nullptr);
  rs.ttClientClock = rs.ttLastClientClock = rs.ttLastLoop;
  RunEventLoop();
  writeToLog(true, "%u Audio packets forwarded.\n", rs.nAudioPacketsReceived);
  writeToLog(true, "Cleaning up main method\n");
  return 0;
}

}  // namespace

std::string RelayHelpText() {
  return "Usage: ferryman [-d] [-f FILE] [-t PORT] [-r PORT] [-v] [-h]\n"
         "The relay server. It reads its settings from \"voro_rs.conf\" (or -f) and the connection\n"
         "server's public key \"pub.key\" from the working directory, and logs to the folder of\n"
         "Logging/folder (default /var/log/voro/ferryman/), or with -d to standard output.\n"
         "\n"
         "Options:\n"
         "  -d, --debug        log to standard output and open no log file (the mode for a\n"
         "                     terminal or a service manager that keeps the output)\n"
         "  -f, --conf FILE    settings file instead of voro_rs.conf\n"
         "  -t, --tport PORT   plain TCP port for clients (wins over Ports/tcp)\n"
         "  -r, --rport PORT   first of the UDP audio ports (wins over Ports/rtp)\n"
         "  -v, --version      print the version and exit\n"
         "  -h, --help         print this text and exit\n"
         "\n"
         "Exit statuses:\n"
         "  0    -v, -h, or stopped by SIGTERM or SIGINT\n"
         "  1    a start-up step failed: logging, a port option, the route database, \"pub.key\",\n"
         "       TLS files, a socket\n"
         "  2    unknown option or argument\n"
         "  255  a port is taken by another program (named in the message), a Login key or\n"
         "       Servers/primary is missing, or epoll cannot be set up\n";
}

int RunFerryman(int argc, char* argv[]) {
  const RelayOptions options = ParseRelayOptions(argc, argv);
  std::printf("%s\n", kBanner);
  std::fflush(stdout);
  if (!options.sUnknown.empty()) {
    std::fprintf(stderr, "ferryman: unknown option or argument '%s'\n%s", options.sUnknown.c_str(),
                 RelayHelpText().c_str());
    return 2;
  }
  if (options.bHelp) {
    std::fputs(RelayHelpText().c_str(), stdout);
    return 0;
  }
  if (options.bVersion) return 0;
  if (!setupSignalHandler()) return 1;
  RelayState& rs = Relay();
  const int status = Run(rs, options);
  CloseSockets(rs);
  CloseRouteDatabase();
  StopCaptionArchive();
  closeLog();
  closeSignalHandler();
  return status;
}

}  // namespace ferryman
