#include "CastellanMain.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gsl/util>

#include "AutoClearQuery.h"
#include "CS_Group_Member.h"
#include "CastellanConfig.h"
#include "CastellanGlobals.h"
#include "CastellanSettings.h"
#include "ConfigFile.h"
#include "DBConnImpl.h"
#include "EpollSet.h"
#include "ExitValues.h"
#include "Listener.h"
#include "LogInDecrypter.h"
#include "LoginVerifier.h"
#include "SessionWorkers.h"
#include "LoopClock.h"
#include "MainLoop.h"
#include "MessageWorkers.h"
#include "NetAddress.h"
#include "NetMessage.h"
#include "NetUtils.h"
#include "RedundancySpool.h"
#include "ServerLog.h"
#include "SessionUpkeep.h"
#include "SignalThread.h"
#include "SslCtxWrap.h"
#include "ThreadSupervision.h"
#include "TlsSetup.h"
#include "VoroDBConn.h"
#include "vorosql.h"

namespace {

const char* const kLogDirectory = "/var/log/voro/castellan/";
const char* const kKeyFileName = "priv.key";
const char* const kConfigFileName = "voro_cs.conf";
constexpr uint32_t kOwnRowFlag = 16;
constexpr int kOwnRowInsertTries = 5;
// Serve() ran the loop to its end; main finishes the orderly shut-down.
constexpr int kLoopEnded = 1000;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key file has no pass phrase; never prompt on a terminal for one.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return 0; }

PrivateKey ReadPrivateKey(FILE* file) {
  ERR_clear_error();
  PrivateKey key(PEM_read_PrivateKey(file, nullptr, NoPassphrase, nullptr));
  std::string error;
  if (!key) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    error = buf;
  } else if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    error = "not an RSA key";
    key.reset();
  }
  ERR_clear_error();
  if (!key) writeToLog(true, "RSA Key Error: %s. castellan quitting.\n", error.c_str());
  return key;
}

void InitSemaphore(sem_t* s, unsigned value) { sem_init(s, 0, value); }

void DropAllClients() {
  std::vector<int> fds;
  if (ctClients.bBeginTraverse()) {
    do {
      if (auto client = ctClients.current()) fds.push_back(client->getMsgSockFileDesc());
    } while (ctClients.bContinueTraverse());
  }
  for (int fd : fds) ctClients.bRemoveFromTableByFileDesc(fd);
}

// Uses the row of an earlier run when there is one, so relays and clients
// keep seeing the same sender; otherwise makes one under a fresh id.
void AdoptOrCreateSenderId(VoroDBConn& db) {
  {
    AutoClearQuery own(&db, "SELECT cid FROM connclients WHERE connflags & " + std::to_string(kOwnRowFlag) + " > 0");
    if (own.mNumTuples() > 0) {
      const uint32_t id = static_cast<uint32_t>(std::strtoul(own.mGetValue(0, 0).c_str(), nullptr, 10));
      DavAde::nSenderID = id;
      writeToLog(true, "Picking up ID %d for use as our sender\n", static_cast<int>(id));
    }
  }
  if (DavAde::nSenderID != 0) return;
  // A random id may already be a session's: draw again rather than run
  // without a row of our own.
  for (int attempt = 0; attempt < kOwnRowInsertTries; ++attempt) {
    const int id = VoroDBConn::AssignNewID();
    if (id <= 0) continue;
    writeToLog(true, "Randomized new ID %d for use as our sender\n", id);
    AutoClearQuery insert(&db, "INSERT INTO connClients (cid, connflags) VALUES ('" + std::to_string(id) + "','" +
                                   std::to_string(kOwnRowFlag) + "')");
    if (insert.getCallResult() == 1) {
      DavAde::nSenderID = static_cast<uint32_t>(id);
      return;
    }
  }
  writeToLog(true, "ERROR: could not store a session row for this server\n");
}

// Steps 20 to 22 of start-up: the cluster member and its first step.
// *pbPortTaken turns true when another program holds the cluster port: the
// member could never take part, and would retry the bind on every step.
CS_Group_Member* JoinClusterGroup(const CastellanConfig& cfg, bool& bAccepting, int& groupState, bool* pbPortTaken) {
  CS_Group_Member* pGroup = CS_Group_Member::GetInstance();
  pGroup->SetPriority(static_cast<uint8_t>(configured_priority & 0xff));
  if (!sBindDev.empty()) pGroup->SetInterface(sBindDev);
  if (!sBindAddr.empty()) pGroup->SetListenAddress(sBindAddr);
  pGroup->SetPort(cfg.nClusterPort);
  for (const auto& peer : cfg.sPeerList) pGroup->AddDestination(peer, PortInHostOrder(cfg.nClusterPort));
  writeToLog(true, "group priority is %d\n", configured_priority);
  if (cfg.nGroupClockRate > 1) {
    pGroup->SetClockRate(cfg.nGroupClockRate);
    writeToLog(true, "group clock runs %d times as fast as the wall clock\n", cfg.nGroupClockRate);
  }
  bAccepting = false;
  if (cfg.bSkipStandby) {
    pGroup->ForceMaster();
    bAccepting = true;
    writeToLog(true, "Skipping takeover/standby period, entering cluster master state immediately\n");
  } else {
    writeToLog(true, "Beginning in cluster takeover state, standing by and not accepting connections in meantime\n");
  }
  groupState = pGroup->Process();
  if (groupState == -1 && pGroup->LastBindError() == EADDRINUSE) {
    const std::string where = pGroup->LastBindAddress();
    writeToLog(true, "ERROR: cluster port %s (UDP) is already in use. castellan quitting.\n", where.c_str());
    std::fprintf(stderr, "castellan: cluster port %s (UDP) is already in use\n", where.c_str());
    *pbPortTaken = true;
    return pGroup;
  }
  if (groupState == -1) {
    writeToLog(true, "ERROR: Could not join Spread Group!\n");
    pGroup->Reset();
  }
  return pGroup;
}

// The TLS listener when a TLS port is set; 0, or the exit value of the failed step.
[[nodiscard]] int OpenTlsListenerIfSet(const CastellanConfig& cfg, SslCtxWrap& sslCtx) {
  if (cfg.ssl_listen_port <= 0) return 0;
  writeToLog(true, "Initializing SSL listen on port %d\n", cfg.ssl_listen_port);
  InitializeSSL();
  if (!LoadServerTlsContext(sslCtx, cfg.sPemFile, cfg.sKeyFile)) return kExitOrderly;
  const ListenerOpenResult tls = OpenListener(ListenerKind::kTls, cfg.ssl_listen_port);
  if (tls.exitValue != 0) return tls.exitValue;
  ssl_ata.inbound_sock = tls.fd;
  return 0;
}

// The epoll set and the loop's wake-up descriptor, both or neither.
[[nodiscard]] bool OpenEpollSet() {
  ep_fd = epoll_create(kEpollMaxEvents);
  if (ep_fd < 0) {
    std::perror("epoll_create");
    return false;
  }
  if (!OpenMainLoopWake()) {
    close(ep_fd);
    ep_fd = -1;
    return false;
  }
  return true;
}

[[nodiscard]] bool ConnectMainDatabase(VoroDBConn& db) {
  setDefaultDatabaseConnectParams(sPostgresHost, sPostgresDatabaseName, sPostgresUser, sPostgresPassword);
  setDefaultDatabasePort(sPostgresPort);
  if (!db.mConnect(sPostgresHost, sPostgresDatabaseName, sPostgresUser, sPostgresPassword)) {
    writeToLog(true, "Error: could not connect to database for main thread. castellan quitting.\n");
    return false;
  }
  return true;
}

void InitThreadSemaphores() {
  InitSemaphore(&lockedClientSem, 1);
  InitSemaphore(&plain_ata.vAcceptedClientsLock, 1);
  InitSemaphore(&ssl_ata.vAcceptedClientsLock, 1);
  InitSemaphore(&shared_message_answer_inbox_lock, 1);
  InitSemaphore(&shared_message_answer_inbox_msg_waiting, 0);
}

void DestroyThreadSemaphores() {
  sem_destroy(&shared_message_answer_inbox_msg_waiting);
  sem_destroy(&shared_message_answer_inbox_lock);
  sem_destroy(&ssl_ata.vAcceptedClientsLock);
  sem_destroy(&plain_ata.vAcceptedClientsLock);
  sem_destroy(&lockedClientSem);
}

[[nodiscard]] bool StartAcceptThreads() {
  plain_ata.sDescription = "Plain";
  plain_ata.requestClose = false;
  int err = 0;
  if (!plain_accept_thread.Start("accept_thread Plain", [] { accept_thread(&plain_ata); }, &err)) {
    writeToLog(true, "ERROR: Failed to create accept thread: %d\n", err);
    return false;
  }
  ssl_ata.sDescription = "SSL";
  ssl_ata.requestClose = false;
  if (ssl_ata.inbound_sock < 0) {
    writeToLog(true, "Not opening SSL listen socket, no config parameters defined\n");
    return true;
  }
  if (!ssl_accept_thread.Start("accept_thread SSL", [] { accept_thread(&ssl_ata); }, &err)) {
    writeToLog(true, "ERROR: Failed to create accept thread: %d\n", err);
    return false;
  }
  return true;
}

[[nodiscard]] bool StartMessageWorkers(size_t nWorkers) {
  for (unsigned i = 0; i < kMaxMessageWorkerThreads && i < nWorkers; ++i) {
    message_answer_worker_thread_args& args = msg_worker_args[i];
    args.inbox_ptr = &shared_message_answer_inbox;
    args.inbox_lock_ptr = &shared_message_answer_inbox_lock;
    args.inbox_msg_waiting_ptr = &shared_message_answer_inbox_msg_waiting;
    args.requestClose = false;
    args.thread_num = i;
    int err = 0;
    if (!msg_worker_thread[i].Start("message_answer_worker_thread", [&args] { message_answer_worker_thread(&args); },
                                    &err)) {
      writeToLog(true, "ERROR: Failed to create message answer worker thread: %d\n", err);
      return false;
    }
  }
  return true;
}

[[nodiscard]] bool StartLoginVerifiers(const CastellanConfig& cfg) {
  const unsigned nVerifiers =
      cfg.nLoginVerifierThreads != 0 ? cfg.nLoginVerifierThreads : DefaultLoginVerifierThreads();
  int err = 0;
  loginVerifier.SetIdleRelease(std::chrono::seconds(cfg.nLoginVerifierIdleReleaseSecs));
  if (!loginVerifier.Start(nVerifiers, &err)) {
    writeToLog(true, "ERROR: Failed to create log-in verifier thread: %d\n", err);
    return false;
  }
  writeToLog(true, "Checking log-in passwords on %u threads\n", nVerifiers);
  const unsigned nSessionWorkers = DefaultSessionWorkerThreads();
  if (!sessionWorkers.Start(nSessionWorkers, &err)) {
    writeToLog(true, "ERROR: Failed to create session worker thread: %d\n", err);
    return false;
  }
  writeToLog(true, "Making the sessions of log-ins on %u threads\n", nSessionWorkers);
  return true;
}

[[nodiscard]] bool StartLogInDecrypters(EVP_PKEY* privateKey) {
  const unsigned n = DefaultLogInDecrypterThreads();
  int err = 0;
  if (!logInDecrypter.Start(n, privateKey, &err)) {
    writeToLog(true, "ERROR: Failed to create log-in decrypter thread: %d\n", err);
    return false;
  }
  writeToLog(true, "Decrypting log-ins on %u threads\n", n);
  return true;
}

// A faster group clock steps as often per group second as the normal one.
[[nodiscard]] bool StartHeartbeat(CS_Group_Member* pGroup, int clockRate) {
  hb_args.pGroup = pGroup;
  hb_args.period = std::chrono::milliseconds(200 / std::max(clockRate, 1));
  hb_args.requestClose = false;
  int err = 0;
  if (!heartbeat_thread.Start("heartbeat_thread", [] { heartbeat_thread_func(&hb_args); }, &err)) {
    writeToLog(true, "ERROR: Failed to create heartbeat thread: %d\n", err);
    return false;
  }
  writeToLog(true, "Heartbeat thread created successfully\n");
  return true;
}

// Everything from reading the configuration to the end of the main loop.
// Returns kLoopEnded after the loop, or the exit value of a failed step.
// *pbAllJoined turns false when a thread outlived its shut-down deadline.
int Serve(time_t ttStart, FILE* keyFile, bool* pbAllJoined) {
  if (::access(kConfigFileName, R_OK) != 0) {
    // Every setting then takes its default, the database's among them: an
    // operator in the wrong folder must hear why nothing is as configured.
    const std::string why = DavAde::get_strerror(errno);
    writeToLog(true, "WARNING: %s cannot be read in the working folder (%s): every setting takes its default\n",
               kConfigFileName, why.c_str());
    std::fprintf(stderr, "castellan: %s cannot be read in the working folder (%s); every setting takes its default\n",
                 kConfigFileName, why.c_str());
  }
  const CastellanConfig cfg = ReadCastellanConfig(ConfigFile(kConfigFileName));
  ApplyCastellanConfig(cfg);
  if (cfg.nLoopClockRate > 1) {
    SetLoopClockRate(cfg.nLoopClockRate);
    writeToLog(true, "loop clock runs %d times as fast as the wall clock\n", cfg.nLoopClockRate);
  }
  writeToLog(true, "binding to device %s\n", sBindDev.empty() ? "*" : sBindDev.c_str());
  if (!sBindAddr.empty()) writeToLog(true, "binding to address %s\n", sBindAddr.c_str());

  PrivateKey privateKey = ReadPrivateKey(keyFile);
  if (!privateKey) return kExitBadKey;

  const ListenerOpenResult plain = OpenListener(ListenerKind::kPlain, cfg.listen_port);
  if (plain.exitValue != 0) return plain.exitValue;
  plain_ata.inbound_sock = plain.fd;
  ssl_ata.inbound_sock = -1;
  // Until the thread shut-down takes them over (and closes them itself).
  const auto sgListeners = gsl::finally([] {
    if (plain_ata.inbound_sock >= 0 && !plain_accept_thread.Running()) close(plain_ata.inbound_sock);
    if (ssl_ata.inbound_sock >= 0 && !ssl_accept_thread.Running()) close(ssl_ata.inbound_sock);
  });

  SslCtxWrap sslCtx;
  if (const int rc = OpenTlsListenerIfSet(cfg, sslCtx); rc != 0) return rc;

  if (!OpenEpollSet()) return kExitSetupFailed;
  const auto sgEP = gsl::finally([] {
    CloseMainLoopWake();
    close(ep_fd);
    ep_fd = -1;
  });

  // Clients hold TLS sessions; they go before the TLS library's own clean-up
  // at exit, and after the threads that look them up have stopped.
  bool& bAllJoined = *pbAllJoined;
  const auto sgClients = gsl::finally([&bAllJoined] {
    if (bAllJoined) DropAllClients();
  });

  FileSystemOpsImpl fileOps;
  // Short limits: the loop serves every client between its statements, and a
  // statement that runs out takes the usual failure path.
  auto mainConn = DBConnImpl::Create();
  mainConn->SetStatementTimeouts({cfg.nMainStatementTimeoutMs, cfg.nMainLockTimeoutMs});
  VoroDBConn db_mainthread(mainConn, &fileOps);
  if (!ConnectMainDatabase(db_mainthread)) return kExitOrderly;

  // Every lock and semaphore a thread uses exists before the first thread
  // starts, and is destroyed only when every thread has been joined.
  InitThreadSemaphores();
  const auto sgSemaphores = gsl::finally([&bAllJoined] {
    if (bAllJoined) DestroyThreadSemaphores();
  });

  const size_t nWorkers = cfg.nMessageWorkerThreads;
  // Registered before the first thread starts, so that a start-up step that
  // fails after it still stops every thread already running.
  const auto sgThr = gsl::finally([nWorkers, &bAllJoined] { bAllJoined = thread_wait_close(nWorkers); });

  if (!StartAcceptThreads() || !StartMessageWorkers(nWorkers) || !StartLoginVerifiers(cfg) ||
      !StartLogInDecrypters(privateKey.get())) {
    return kExitOrderly;
  }

  AdoptOrCreateSenderId(db_mainthread);

  bool bAccepting = false;
  int groupState = 0;
  bool bClusterPortTaken = false;
  CS_Group_Member* pGroup = JoinClusterGroup(cfg, bAccepting, groupState, &bClusterPortTaken);
  if (bClusterPortTaken) return kExitSetupFailed;
  // A server that stands by first does this when it is promoted.
  if (bAccepting) MarkOrphanedSessionsLost(db_mainthread, DavAde::nSenderID);

  if (!StartHeartbeat(pGroup, cfg.nGroupClockRate)) return kExitOrderly;

  MainLoopSetup setup;
  setup.context.db_mainthread = &db_mainthread;
  setup.context.pSslCtx = sslCtx.get();
  setup.context.pPrivateKey = privateKey.get();
  setup.pGroup = pGroup;
  setup.plain_ata = &plain_ata;
  setup.ssl_ata = &ssl_ata;
  setup.nMessageWorkerThreads = nWorkers;
  MainLoop loop(setup, ttStart, bAccepting, groupState);
  loop.Run();
  return kLoopEnded;
}

}  // namespace

int RunCastellan(int argc, char* argv[]) {
  const time_t ttStart = MonotonicSeconds();
  std::printf("%s\n", versionStr);
  std::fflush(stdout);
  const CommandLineOptions opts = ParseCommandLine(argc, argv);
  if (!opts.sUnknown.empty()) {
    std::fprintf(stderr, "castellan: unknown option or argument '%s'\n%s", opts.sUnknown.c_str(),
                 CastellanHelpText().c_str());
    return kExitUsage;
  }
  if (opts.bHelp) {
    std::fputs(CastellanHelpText().c_str(), stdout);
    return kExitVersionOnly;
  }
  if (opts.bVersion) return kExitVersionOnly;
  std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(getpid()));

  if (!setupSignalHandler()) return kExitOrderly;
  const auto sgSH = gsl::finally([] { closeSignalHandler(); });
  bSimpleLogging = opts.bDebug;
  if (!setupLogging(bSimpleLogging, kLogDirectory)) return kExitOrderly;
  const auto sgLog = gsl::finally([] { closeLog(); });
  if (!bSimpleLogging) writeToLog(true, "%s\n", versionStr);

  std::unique_ptr<FILE, int (*)(FILE*)> keyFile(std::fopen(kKeyFileName, "rb"), &std::fclose);
  if (!keyFile) {
    writeToLog(true, "Could not open private key file\n");
    return kExitNoKeyFile;
  }

  bool bAllJoined = true;
  bool bFault = false;
  int rc = kExitOrderly;
  try {
    rc = Serve(ttStart, keyFile.get(), &bAllJoined);
    if (rc == kLoopEnded) {
      writeToLog(true, "Cleaning up main method\n");
      CS_Group_Member::GetInstance()->Reset();
      rc = kExitOrderly;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL: Exception in main thread: %s\n", e.what());
    std::fprintf(stderr, "Initiating emergency shutdown\n");
    std::fflush(stderr);
    exitRequested = 1;
    bFault = true;
    rc = kExitOrderly;
  } catch (...) {
    std::fprintf(stderr, "FATAL: Unknown exception in main thread\n");
    std::fprintf(stderr, "Initiating emergency shutdown\n");
    std::fflush(stderr);
    exitRequested = 1;
    bFault = true;
    rc = kExitOrderly;
  }
  // The operator's stop (also while start-up waits for the port) is no failure.
  if (rc == kExitOrderly && stopSignalled && !bFault) rc = kExitRequestedStop;
  if (!bAllJoined) {
    // A thread is still running: leave before the process's own objects are
    // destroyed under it.
    closeLog();
    closeSignalHandler();
    std::fflush(nullptr);
    _exit(rc);
  }
  return rc;
}
