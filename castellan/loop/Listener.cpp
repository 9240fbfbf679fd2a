#include "Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "CastellanSettings.h"
#include "Client.h"
#include "ClientLogin.h"
#include "EpollSet.h"
#include "MessageSocketImpl.h"
#include "ExitValues.h"
#include "Ipv4Text.h"
#include "NetAddress.h"
#include "PortHolder.h"
#include "NetUtils.h"
#include "ServerLog.h"
#include "SignalThread.h"
#include "WorkerRecords.h"
#include "SemaphoreLock.h"

namespace {

constexpr int kBindRetrySeconds = 10;
constexpr int kAcceptBackoffMs = 100;
constexpr unsigned kAcceptFailuresLogged = 10;

// One eventfd that every accept thread watches beside its listener. Once
// written it stays readable, so one write wakes all of them.
int AcceptWakeFd() {
  static int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Waits up to ms for the wake-up; true when woken.
bool WaitForWake(int ms) {
  pollfd p{AcceptWakeFd(), POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

bool IsResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

struct ListenerTexts {
  const char* invalidBindAddress;
  const char* bindFailed;
};

constexpr ListenerTexts kPlainTexts{"ERROR: Invalid bind address: %s, using INADDR_ANY\n",
                                    "Error: Couldn't bind server. %s\n"};
constexpr ListenerTexts kTlsTexts{"ERROR: Invalid SSL bind address: %s, using INADDR_ANY\n",
                                  "Error: Couldn't bind SSL server: %s\n"};

bool SetIntOption(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) == 0) return true;
  writeToLog(true, "Error: setsockopt: %s\n", DavAde::get_strerror(errno).c_str());
  return false;
}

sockaddr_in LocalAddress(const ListenerTexts& texts, uint16_t port) {
  bool bValid = true;
  const sockaddr_in sa = BindAddressFor(sBindAddr, port, &bValid);
  if (!bValid) writeToLog(true, texts.invalidBindAddress, sBindAddr.c_str());
  return sa;
}

// 0 once bound. A port held by another program ends start-up at once, with
// the address and port named on standard error as well, since a server
// started by hand or by a service manager would otherwise wait in silence.
// Other failures (an address not yet up, say) are retried every 10 s,
// looking at the exit flag between tries.
int BindWithRetry(int fd, const sockaddr_in& sa, const ListenerTexts& texts) {
  while (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    writeToLog(true, texts.bindFailed, DavAde::get_strerror(err).c_str());
    if (err == EADDRINUSE) {
      const std::string where = DavAde::Ipv4PortText(sa);
      const std::string holder = PortHolderPhrase(sa.sin_addr.s_addr, ntohs(sa.sin_port), PortKind::kTcp);
      writeToLog(true, "ERROR: %s is already in use%s. castellan quitting.\n", where.c_str(), holder.c_str());
      std::fprintf(stderr, "castellan: %s is already in use%s\n", where.c_str(), holder.c_str());
      return kExitSetupFailed;
    }
    for (int i = 0; i < kBindRetrySeconds * 10; ++i) {
      if (exitRequested) return kExitOrderly;
      usleep(100 * 1000);
    }
  }
  return 0;
}

void HandOff(accept_thread_args* args, int fd, const sockaddr_in& si) {
  int challenge = 0;
  if (args->bChallengeOnAccept) {
    challenge = SendChallengeOnSocket(fd);
    if (challenge == 0) {
      writeToLog(true, "Closing new connection on fd %d: its challenge could not be sent\n", fd);
      close(fd);
      return;
    }
  }
  std::shared_ptr<DavAde::Client> client;
  if (challenge != 0) client = std::make_shared<DavAde::Client>(std::make_unique<DavAde::MessageSocketImpl>(fd, si));
  {
    SemaphoreLock lock(args->vAcceptedClientsLock);
    args->vAcceptedClients.push_back(accepted_client_params{fd, si, challenge, std::move(client)});
  }
  // The connection is taken (and challenged, if not yet) at once rather than
  // after the loop's epoll time-out.
  WakeMainLoop();
}

void AcceptLoop(accept_thread_args* args) {
  unsigned failures = 0;
  auto reportFailure = [&failures](int err) {
    if (failures < kAcceptFailuresLogged) writeToLog(true, "WARNING: accept call failed: %s\n", DavAde::get_strerror(err).c_str());
    ++failures;
  };
  while (!args->requestClose) {
    pollfd p[2] = {{args->inbound_sock, POLLIN, 0}, {AcceptWakeFd(), POLLIN, 0}};
    const int rc = poll(p, 2, -1);
    if (args->requestClose) break;
    if (rc < 0) {
      if (errno == EINTR) continue;
      reportFailure(errno);
      WaitForWake(kAcceptBackoffMs);
      continue;
    }
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    sockaddr_in si{};
    socklen_t len = sizeof si;
    const int fd = accept(args->inbound_sock, reinterpret_cast<sockaddr*>(&si), &len);
    if (fd < 0) {
      const int err = errno;
      // The listener is non-blocking: a connection that went away between
      // the poll and the accept leaves nothing to take.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      reportFailure(err);
      // The connection stays queued, so the listener stays readable: without
      // a pause this would spin until a descriptor comes free.
      if (IsResourceShortage(err)) WaitForWake(kAcceptBackoffMs);
      continue;
    }
    failures = 0;
    (void)makeNonBlocking(fd);
    (void)deNagle(fd);
    HandOff(args, fd, si);
  }
  writeToLog(true, "Accept thread %s closing\n", args->sDescription.c_str());
}

}  // namespace

bool makeNonBlocking(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK) == 0; }

bool deNagle(int fd) {
  const int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool bSetSocketInterface(int fd) {
  if (sBindDev.empty()) {
    writeToLog(true, "Using system default interface\n");
    return true;
  }
  if (!BindToDevice(fd, sBindDev)) {
    writeToLog(true, "Error: couldn't set socket interface to %s\n", sBindDev.c_str());
    return false;
  }
  return true;
}

ListenerOpenResult OpenListener(ListenerKind kind, uint16_t port) {
  const bool bPlain = kind == ListenerKind::kPlain;
  const ListenerTexts& texts = bPlain ? kPlainTexts : kTlsTexts;
  ListenerOpenResult out;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (bPlain) {
      writeToLog(true, "Error: msg_rd_sockfd socket creation failed. %s. castellan quitting.\n", DavAde::get_strerror(err).c_str());
      errno = err;
      std::perror("msg_rd_sockfd socket");
      out.exitValue = kExitNoListenSocket;
    } else {
      writeToLog(true, "Error: SSL socket creation failed. %s. castellan quitting.\n", DavAde::get_strerror(err).c_str());
      out.exitValue = kExitSetupFailed;
    }
    return out;
  }
  auto fail = [&out, fd](int value) {
    close(fd);
    out.exitValue = value;
    return out;
  };
  if (!bSetSocketInterface(fd)) return fail(kExitSetupFailed);
  const sockaddr_in sa = LocalAddress(texts, port);
  if (bPlain && !SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) return fail(kExitSetupFailed);
  if (!SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail(kExitSetupFailed);
  if (const int rc = BindWithRetry(fd, sa, texts); rc != 0) return fail(rc);
  // A negative backlog is raised by the kernel to its configured maximum.
  if (listen(fd, -1) != 0) {
    writeToLog(true, "Error: listen: %s\n", DavAde::get_strerror(errno).c_str());
    return fail(kExitSetupFailed);
  }
  // The accept thread polls before it accepts; a connection reset in between
  // must not leave it blocked in accept where no wake-up reaches it.
  if (!makeNonBlocking(fd)) return fail(kExitSetupFailed);
  out.fd = fd;
  return out;
}

void accept_thread(accept_thread_args* args) {
  try {
    AcceptLoop(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL: Exception in accept_thread %s: %s\n", args->sDescription.c_str(), e.what());
    std::fflush(stderr);
    exitRequested = 1;
  }
}

void WakeAcceptThreads() {
  const uint64_t one = 1;
  (void)!write(AcceptWakeFd(), &one, sizeof one);
}
