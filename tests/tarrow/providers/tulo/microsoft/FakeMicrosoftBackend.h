#pragma once
// A stand-in for the speech SDK behind MicrosoftSpeechBackend: it records
// every call and fires scripted events on a thread of its own, as the SDK
// does. A test hands it events with fire() (or has it fire some on every
// start) and waits, bounded, until they have been delivered; the
// provider's handlers run on the fake's thread.
//
// The fake is owned by the provider; tests keep its State, which outlives
// both.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MicrosoftSpeechBackend.h"

namespace ms_test {

struct FakeEvent {
  enum class Kind { kRecognizing, kRecognized, kCanceled, kSessionStarted, kSessionStopped };
  Kind kind = Kind::kRecognizing;
  MsRecognitionResult result;
  MsCancellation cancellation;
  std::string sessionId;
};

FakeEvent Recognizing(const std::string& json, const std::string& text = "");
FakeEvent Recognized(const std::string& json, const std::string& text = "");
FakeEvent NoMatch();
FakeEvent CanceledWithError(int errorCode, const std::string& details);
FakeEvent CanceledAtEndOfStream();
FakeEvent SessionStarted(const std::string& id);
FakeEvent SessionStopped(const std::string& id);

// What the fake saw, and what it fires on each start.
struct FakeBackendState {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Every call by name, in order ("createRecognizer en-US", "write 640").
  std::vector<std::string> calls;
  std::string endpoint;
  std::string subscriptionKey;
  std::vector<std::string> phrases;
  size_t nBytesWritten = 0;
  int nStarts = 0;
  int nStops = 0;
  bool bRecognising = false;
  size_t nFired = 0;
  std::vector<FakeEvent> onStart;

  [[nodiscard]] std::vector<std::string> callsCopy() const;
  [[nodiscard]] size_t count(const std::string& callPrefix) const;
  [[nodiscard]] int starts() const;
  [[nodiscard]] int stops() const;
  [[nodiscard]] size_t bytesWritten() const;
  [[nodiscard]] size_t fired() const;
  void setOnStart(std::vector<FakeEvent> events);
  // Until `n` events in all have been fired; false after the rig's limit.
  bool waitFired(size_t n) const;
};

class FakeMicrosoftBackend : public MicrosoftSpeechBackend {
 public:
  explicit FakeMicrosoftBackend(std::shared_ptr<FakeBackendState> state);
  ~FakeMicrosoftBackend() override;

  void configFromEndpoint(const std::string& endpoint, const std::string& subscriptionKey) override;
  void requestWordLevelTimestamps() override;
  void setStablePartialResultThreshold(const std::string& value) override;
  void setProfanity(MsProfanityOption option) override;
  void createPushStream(uint32_t samplesPerSecond, uint8_t bitsPerSample, uint8_t channels) override;
  void createRecognizer(const std::string& language) override;
  void createPhraseList() override;
  void addPhrase(const std::string& phrase) override;
  void connectHandlers(MsEventHandlers handlers) override;
  void startContinuousRecognition() override;
  void stopContinuousRecognition() override;
  void writeAudio(const uint8_t* data, size_t length) override;
  void closeAudio() override;

  // Queues events for the fake's thread, which fires them in order.
  void fire(std::vector<FakeEvent> events);

 private:
  void record(const std::string& call);
  void run();

  std::shared_ptr<FakeBackendState> _state;
  std::mutex _queueMutex;
  std::condition_variable _queueChanged;
  std::deque<FakeEvent> _queue;
  MsEventHandlers _handlers;
  bool _bStopping = false;
  std::thread _thread;
};

// Hands the next backend the provider factory makes to the caller.
class FakeBackendMaker {
 public:
  FakeBackendMaker();
  ~FakeBackendMaker();
  [[nodiscard]] std::shared_ptr<FakeBackendState> state() const { return _state; }
  [[nodiscard]] FakeMicrosoftBackend* backend() const { return _pLast; }

 private:
  std::shared_ptr<FakeBackendState> _state = std::make_shared<FakeBackendState>();
  FakeMicrosoftBackend* _pLast = nullptr;
};

}  // namespace ms_test
