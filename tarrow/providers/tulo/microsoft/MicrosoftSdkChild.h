#pragma once
// The speech SDK behind MicrosoftSpeechBackend: the vendor's JavaScript SDK,
// run by Debian's nodejs in a child process that our script
// ms_speech_child.js drives. Each backend call becomes one JSON line on the
// child's standard input; the child's event lines come back on its standard
// output, one socket pair for both. The subscription key travels only in
// those lines, never on the command line, and is cut out of every text the
// child reports.
//
// The configuration calls are kept, so that a child that ended (it crashed
// or was killed) is started anew at the next start of recognition and
// configured as before. Its end is reported as the SDK reports a failure:
// one Canceled event (Error, RuntimeError) to the connected handlers.
//
// Threads: the calls come from the recogniser's audio thread and, for stop,
// the engine's I/O thread; each line is written whole under one lock. The
// events are fired on the backend's reader thread, one at a time, in the
// child's order; the destructor ends that thread before it returns.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MicrosoftSpeechBackend.h"
#include "ScriptChild.h"

namespace Json {
class Value;
}

class MicrosoftSdkChild : public MicrosoftSpeechBackend {
 public:
  // The child has this long to load the SDK and say it is ready.
  static constexpr int kReadyLimitMillis = 30000;
  // A start or stop of recognition has this long to be answered.
  static constexpr int kCallLimitMillis = 20000;
  // A write waits this long for room in the socket before the chunk is lost.
  static constexpr int kWriteLimitMillis = 1000;
  // A longer event line is dropped.
  static constexpr size_t kMaxLineBytes = 1 << 20;

  // MICROSOFT_SPEECH_NODE_INTERPRETER (default "/usr/bin/node") and
  // MICROSOFT_SPEECH_NODE_SCRIPT (default ms_speech_child.js in the
  // package's data folder, share/voro/speechsdk beside the program's bin/).
  [[nodiscard]] static ScriptChildSettings defaultSettings();

  // A started child that said it is ready; null, with `error` saying why,
  // when it could not be started.
  [[nodiscard]] static std::unique_ptr<MicrosoftSdkChild> start(const ScriptChildSettings& settings,
                                                                std::string& error);

  ~MicrosoftSdkChild() override;
  MicrosoftSdkChild(const MicrosoftSdkChild&) = delete;
  MicrosoftSdkChild& operator=(const MicrosoftSdkChild&) = delete;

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

  // The running child's process id (-1 when none); tests end it.
  [[nodiscard]] pid_t childPid() const;
  // How many children were started in all.
  [[nodiscard]] int childStarts() const;

 private:
  explicit MicrosoftSdkChild(ScriptChildSettings settings);

  // Starts a child and waits until it is ready; false with `error`.
  [[nodiscard]] bool _spawn(std::string& error);
  void _stopReader();
  // A configuration call: kept for a new child, then sent.
  void _configure(const std::string& line);
  // One line, whole, to the running child; false when it is gone.
  bool _send(const std::string& line);
  // Waits until `answered` (under _mutex) has grown past `before`, the child
  // ended, or the limit ran out; true when answered.
  bool _awaitAnswer(const int& answered, int before, int limitMillis);

  // Reader thread.
  void _readEvents(int fd, int stopFd);
  void _handleLine(const std::string& line);
  void _handleEvent(const std::string& event, const Json::Value& value);
  void _noteChildEnded();
  [[nodiscard]] std::string _withoutKey(std::string text) const;

  const ScriptChildSettings _settings;
  // Replayed, in order, to every new child.
  std::vector<std::string> _configLines;
  std::string _subscriptionKey;

  // Guards the child, the reader and the answers below.
  mutable std::mutex _mutex;
  std::condition_variable _answered;
  std::unique_ptr<LongLivedScriptChild> _child;
  std::thread _reader;
  int _stopPipe[2] = {-1, -1};
  bool _bChildGone = true;
  bool _bReady = false;
  int _nStarted = 0;
  int _nStopped = 0;
  int _nStartFailed = 0;
  int _nChildStarts = 0;

  // Whole lines: the audio thread and the I/O thread both write.
  std::mutex _writeMutex;

  // Set once, before the first start; read by the reader thread after.
  MsEventHandlers _handlers;
  bool _bHandlersConnected = false;
};
