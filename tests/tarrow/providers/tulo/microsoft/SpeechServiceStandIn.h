#pragma once
// The loopback stand-in for the vendor's speech service
// (speech_service_standin.py, Debian's python3-websockets, over TLS with the
// rig's test certificates for "localhost"), and what the vendor's SDK child
// needs to reach it: the test authority in NODE_EXTRA_CA_CERTS and the
// script's path. The stand-in's reports are collected on a thread of the
// wrapper's own; tests wait for them, bounded.

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestCertificates.h"
#include "TestSupport.h"

namespace ms_test {

// The bound of every wait on the SDK or the stand-in.
inline constexpr std::chrono::seconds kSdkLimit{60};

// The speech SDK child's script in the sources, and whether the SDK was
// installed beside it (scripts/install-deps.sh).
[[nodiscard]] std::string SdkChildScript();
[[nodiscard]] bool SdkInstalled();
inline constexpr const char* kSdkMissing =
    "the speech SDK is not installed beside ms_speech_child.js: run scripts/install-deps.sh";

struct StandInOptions {
  // The subscription key the stand-in accepts.
  std::string key;
  // One phrase per entry, each answered after `bytesPerPhrase` of audio.
  std::vector<std::string> phrases;
  size_t bytesPerPhrase = 16000;
  // Spoken through the end of the audio: its first half is a hypothesis
  // once bytesPerPhrase of audio came, the whole a phrase only when the
  // client ends its audio (then turn.end). Empty: none.
  std::string endPhrase{};
  // The end of the audio goes unanswered.
  bool bSilentAtEnd = false;
  // The first this many connections are closed with 1011 (a server error)
  // after half a phrase of audio; the later ones are answered.
  int nFailedConnections = 0;
};

class SpeechServiceStandIn {
 public:
  explicit SpeechServiceStandIn(StandInOptions options);
  ~SpeechServiceStandIn();
  SpeechServiceStandIn(const SpeechServiceStandIn&) = delete;
  SpeechServiceStandIn& operator=(const SpeechServiceStandIn&) = delete;

  [[nodiscard]] bool ok() const { return _nPort != 0; }
  // "localhost:port": the speech host setting.
  [[nodiscard]] std::string host() const { return "localhost:" + std::to_string(_nPort); }
  [[nodiscard]] const std::string& caFile() const { return _certs.caFile(); }

  // Reports of one kind ("connect", "text", "audio", "sent", ...).
  [[nodiscard]] std::vector<Json::Value> eventsOf(const std::string& kind) const;
  [[nodiscard]] size_t count(const std::string& kind) const;
  // Until `done` holds over the reports; false after kSdkLimit.
  bool waitFor(const std::function<bool(const std::vector<Json::Value>&)>& done) const;

 private:
  void readReports(int fd);

  voro_test::TempDir _dir;
  asr_test::TestCertificates _certs{_dir.path()};
  pid_t _pid = -1;
  int _stdinFd = -1;
  int _nPort = 0;
  std::thread _reader;
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Json::Value> _events;
};

}  // namespace ms_test
