// Posts archive payloads over HTTP, one at a time, on a worker thread of its
// own, so that the relay's event loop only ever appends to a queue and reads
// the queue size and a status text. Connection failures are retried every
// 2 s; after ten in a row the backlog is cut to the newest 20 payloads.
//
// One owner thread calls setDestination, queuePayload, clearQueue and the
// destructor; getPayloadQueueSize, the status and the response may be read
// from any thread. The worker prints its progress on standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// The poster's view of time. Tests give it one that lets pauses pass when
// told, so retry spacing is seen without being waited for.
class PosterClock {
 public:
  virtual ~PosterClock() = default;
  [[nodiscard]] virtual time_t Now() = 0;
  // Waits `length` unless bStop() turns true first; bStop is re-checked on
  // each notification of cv. lock holds the mutex that bStop's state sits under.
  virtual void Pause(std::chrono::seconds length, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     const std::function<bool()>& bStop) = 0;
};

// The system clock; pauses really wait.
PosterClock& SystemPosterClock();

class CaptionPoster {
 public:
  static constexpr size_t kMaxUrlLength = 1023;
  static constexpr size_t kMaxUserPwdLength = 255;
  static constexpr int _kConsecutiveErrorsBeforeDrop = 10;
  static constexpr size_t _kNumToSaveAfterDrop = 20;
  static constexpr size_t kBatchSize = 10;
  static constexpr std::chrono::seconds kRetryPause{2};
  static constexpr long kConnectTimeoutSecs = 15;
  static constexpr long kTransferTimeoutSecs = 60;
  // Of an answer's body only the start is kept (nothing reads more than a
  // log line of it), and a transfer whose answer runs past the limit is
  // ended: an endpoint cannot make the relay hold what it sends.
  static constexpr size_t kAnswerKeptBytes = 4096;
  static constexpr size_t kAnswerLimitBytes = 64 * 1024;

  explicit CaptionPoster(PosterClock& clock = SystemPosterClock());
  ~CaptionPoster();
  CaptionPoster(const CaptionPoster&) = delete;
  CaptionPoster& operator=(const CaptionPoster&) = delete;

  // A new URL stops the worker and takes a fresh transfer handle. A URL longer
  // than kMaxUrlLength is refused and the old one kept.
  void setDestination(std::string url);
  // "host:port/path".
  void setDestination(std::string host, int port, std::string path);
  // Digest authentication on the current handle; the credentials are never printed.
  void setDigestAuth(std::string user, std::string password);
  void setContentType(std::string contentType);
  // Appends "&seq=N" (the attempt counter) to the URL of each new payload.
  void appendSeqToURI(bool bSendSeq) { _bSendSeq = bSendSeq; }

  // Queues a payload to be posted no earlier than nPostDelay seconds from now
  // and starts the worker when there is none. Empty payloads are not queued.
  void queuePayload(std::string payload, unsigned nPostDelay);
  void queuePayload(std::string payload) { queuePayload(std::move(payload), 0); }
  // Drops every queued payload and stops the worker.
  void clearQueue();

  // Payloads not yet taken by the worker.
  [[nodiscard]] size_t getPayloadQueueSize() const;
  [[nodiscard]] std::string getLastStatusCode() const;
  // Time of the last post answered with HTTP 200; 0 before any.
  [[nodiscard]] time_t getLastOK() const;

  // The start of the latest attempt's answer, at most kAnswerKeptBytes.
  [[nodiscard]] std::string getLastResponse() const;
  void setLastResponse(std::string response);
  void addResponse(std::string response);

  // The transfer's body callback; `poster` is the CaptionPoster. Ends the
  // transfer once the answer passes kAnswerLimitBytes.
  static size_t curl_response_callback(void* data, size_t size, size_t nmemb, void* poster);

 private:
  enum class PostOutcome { kSuccess, kRetryable, kNotRetryable };
  struct QueuedPayload {
    std::string payload;
    time_t ttNotBefore;
  };

  void _interruptWorkThread();
  void _workThreadFn();
  [[nodiscard]] PostOutcome _postOne(const std::string& payload, int& nConsecutiveErrors);
  [[nodiscard]] bool _setSeqUrl();
  void _cutBacklog(std::deque<QueuedPayload>& batch);
  void _setStatus(const std::string& status, bool bOK);
  // Waits while nothing interrupts the worker; false once interrupted.
  [[nodiscard]] bool _pauseWorker(std::chrono::seconds length);
  [[nodiscard]] bool _interrupted() const { return _bInterrupt.load(); }
  static int _transferProgress(void* poster, long long, long long, long long, long long);

  PosterClock& _clock;

  mutable std::mutex _mQueue;
  std::condition_variable _cvWake;  // a payload was queued or the worker is to stop
  std::deque<QueuedPayload> _payloadQueue;
  std::atomic<bool> _bInterrupt{false};
  std::thread _workerThread;

  mutable std::mutex _mStatus;
  std::string _sStatus = "Idle";
  time_t _ttLastOK = 0;

  mutable std::mutex _mResponse;
  std::string _sLastResponse;
  unsigned _lastResponseSeq = 0;
  // Bytes of the answer to the attempt under way; the worker's alone.
  size_t _nAnswerBytes = 0;

  // Used by the worker alone while it runs; changed only with it stopped.
  void* _capCurl = nullptr;
  std::string _achBaseURL;
  std::string _achSeqURL;

  // Settings the owner may change while the worker posts; each attempt takes a copy.
  mutable std::mutex _mSettings;
  std::string _achUserPwd;  // empty: no authentication
  std::string _sContentType = "text/json";
  std::atomic<bool> _bSendSeq{false};
  std::atomic<unsigned> _seq{1};
};
