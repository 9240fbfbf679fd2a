#pragma once
// scripts/local-recogniser.py run for a test: started on a free loopback
// port, stopped with SIGTERM when the object goes. Also speech made with
// flite's "slt" voice as 16 kHz mono PCM.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace sm_test {

class LocalRecogniserProcess {
 public:
  LocalRecogniserProcess();
  ~LocalRecogniserProcess();
  LocalRecogniserProcess(const LocalRecogniserProcess&) = delete;
  LocalRecogniserProcess& operator=(const LocalRecogniserProcess&) = delete;

  [[nodiscard]] bool ok() const { return _nPort != 0; }
  [[nodiscard]] uint16_t port() const { return _nPort; }
  // Sends SIGTERM.
  void terminate();
  // Waits for the end; the exit status, or -1 when it was signalled.
  int wait();
  // The same, waiting at most `limit`: -2 when it has not ended by then
  // (it is then killed).
  int waitFor(std::chrono::milliseconds limit);
  // Both.
  int stop();

 private:
  pid_t _pid = -1;
  int _outFd = -1;
  uint16_t _nPort = 0;
};

// The PCM samples of `text` spoken by flite's slt voice (16 kHz mono 16-bit);
// empty when flite failed.
std::string SpeakWithFlite(const std::string& text, const std::string& dir);

// The samples of a 16-bit PCM WAV file's data chunk; empty when unreadable.
std::string WavSamples(const std::string& wavBytes);

// Word error rate of `heard` against `said`, both lower-cased words
// separated by blanks: edit distance over the number of words said.
double WordErrorRate(const std::string& said, const std::string& heard);

}  // namespace sm_test
