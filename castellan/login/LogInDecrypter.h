// The RSA decryption of log-in messages, off the main loop: at a reconnect
// storm's rate it took the main thread more time than everything else it
// does for a log-in. The main loop posts the message as received and keeps
// the connection unread meanwhile; a few threads decrypt and hand back what
// it says through a queue that the main loop drains every pass (woken
// through WakeMainLoop).
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SupervisedThread.h"

// What a log-in message says once decrypted.
struct DecryptedLogIn {
  std::string name;
  std::string company;
  std::string password;
  long function = 0;
  int loginNumber = 0;     // the challenge the client answered
  uint32_t senderId = 0;   // the session a continuation asks for
  unsigned char key[8] = {};  // the client's personal DES key, as sent

  void Wipe();
};

// Decrypts one log-in message with the server's private key; false when it
// is no log-in this key can read.
[[nodiscard]] bool DecryptLogIn(EVP_PKEY* privateKey, const char* msg, int len, DecryptedLogIn& out);

// Threads by default: a quarter of the cores, 1 to 4.
[[nodiscard]] unsigned DefaultLogInDecrypterThreads();

class LogInDecrypter {
 public:
  struct Job {
    uint64_t serial = 0;
    std::string message;  // the log-in message as received
  };
  struct Result {
    uint64_t serial = 0;
    bool bDecrypted = false;
    DecryptedLogIn logIn;
  };

  LogInDecrypter() = default;
  LogInDecrypter(const LogInDecrypter&) = delete;
  LogInDecrypter& operator=(const LogInDecrypter&) = delete;
  ~LogInDecrypter();

  // Starts n threads decrypting with privateKey, which must outlive them.
  // False (with the system's error number in *errorNumber) when a thread
  // cannot be created; those started keep running until Stop.
  [[nodiscard]] bool Start(unsigned n, EVP_PKEY* privateKey, int* errorNumber = nullptr);
  [[nodiscard]] bool Running() const;

  // Main thread.
  void Post(Job job);
  // Every result that has arrived, in arrival order. Main thread.
  [[nodiscard]] std::deque<Result> TakeResults();

  // Asks every thread to end; jobs not yet taken are dropped undone.
  void RequestStop();
  // Joins every thread against the deadline; false when one did not end.
  [[nodiscard]] bool JoinUntil(SupervisedThread::Clock::time_point deadline);

 private:
  void RunJobs(unsigned number);

  mutable std::mutex _mutex;
  std::condition_variable _cvJobs;
  std::deque<Job> _jobs;
  std::deque<Result> _results;
  bool _bStop = false;
  EVP_PKEY* _key = nullptr;
  std::vector<std::unique_ptr<SupervisedThread>> _threads;
};

// The process's one pool, started by main.
extern LogInDecrypter logInDecrypter;
