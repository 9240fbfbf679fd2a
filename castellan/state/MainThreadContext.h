// What the handlers that the main loop calls may use, and the loop's message
// counters; all of it belongs to the main thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <ctime>
#include <map>

class VoroDBConn;

// What the handlers that the loop calls may use; all of it belongs to the
// main thread.
struct MainThreadContext {
  VoroDBConn* db_mainthread = nullptr;
  SSL_CTX* pSslCtx = nullptr;      // null without a TLS listener
  EVP_PKEY* pPrivateKey = nullptr; // the RSA private key of "priv.key"
  // Monotonic seconds at the start of the current pass: the clock of every
  // client's last message time.
  time_t ttThisLoop = 0;
};

// Message counts by type, for the whole run.
extern std::map<uint8_t, uint64_t> msgRxCounters;
void incrementRxCounter(uint8_t type);
