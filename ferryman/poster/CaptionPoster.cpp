#include "CaptionPoster.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>

namespace {

class SystemClock final : public PosterClock {
 public:
  time_t Now() override { return std::time(nullptr); }
  void Pause(std::chrono::seconds length, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             const std::function<bool()>& bStop) override {
    cv.wait_for(lock, length, bStop);
  }
};

// curl_global_init is not thread-safe; the first poster runs it once for the process.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* Handle(void* p) { return static_cast<CURL*>(p); }

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

PosterClock& SystemPosterClock() {
  static SystemClock clock;
  return clock;
}

CaptionPoster::CaptionPoster(PosterClock& clock) : _clock(clock) { InitCurlOnce(); }

CaptionPoster::~CaptionPoster() {
  _interruptWorkThread();
  if (_capCurl != nullptr) {
    curl_easy_cleanup(Handle(_capCurl));
  }
}

void CaptionPoster::setDestination(std::string url) {
  if (url == _achBaseURL) {
    return;
  }
  if (url.size() > kMaxUrlLength) {
    std::printf("CURL base destination refused: %zu characters, at most %zu\n", url.size(), kMaxUrlLength);
    std::fflush(stdout);
    return;
  }
  _interruptWorkThread();
  if (_capCurl != nullptr) {
    curl_easy_cleanup(Handle(_capCurl));
  }
  _capCurl = curl_easy_init();
  if (_capCurl == nullptr) {
    Print("Could not initialize CURL\n");
    return;
  }
  _achBaseURL = std::move(url);
  {
    // The credentials belonged to the old handle.
    std::lock_guard<std::mutex> lock(_mSettings);
    _achUserPwd.clear();
  }
  CURL* curl = Handle(_capCurl);
  curl_easy_setopt(curl, CURLOPT_URL, _achBaseURL.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSecs);
  // Lets an interruption end a transfer to a stalled endpoint at once.
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CaptionPoster::_transferProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  std::printf("CURL base destination set to %s\n", _achBaseURL.c_str());
  std::fflush(stdout);
  _seq = 1;
}

void CaptionPoster::setDestination(std::string host, int port, std::string path) {
  setDestination(host + ":" + std::to_string(port) + "/" + path);
}

void CaptionPoster::setDigestAuth(std::string user, std::string password) {
  if (_capCurl == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(_mSettings);
  _achUserPwd = (user + ":" + password).substr(0, kMaxUserPwdLength);
}

void CaptionPoster::setContentType(std::string contentType) {
  std::lock_guard<std::mutex> lock(_mSettings);
  _sContentType = std::move(contentType);
}

void CaptionPoster::queuePayload(std::string payload, unsigned nPostDelay) {
  // Nothing to archive; an empty post would only load the endpoint.
  if (payload.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(_mQueue);
    _payloadQueue.push_back({std::move(payload), _clock.Now() + static_cast<time_t>(nPostDelay)});
  }
  _cvWake.notify_all();
  if (!_workerThread.joinable()) {
    _bInterrupt = false;
    _setStatus("Attempting", false);
    _workerThread = std::thread(&CaptionPoster::_workThreadFn, this);
  }
}

void CaptionPoster::clearQueue() {
  {
    std::lock_guard<std::mutex> lock(_mQueue);
    _payloadQueue.clear();
  }
  _interruptWorkThread();
}

size_t CaptionPoster::getPayloadQueueSize() const {
  std::lock_guard<std::mutex> lock(_mQueue);
  return _payloadQueue.size();
}

std::string CaptionPoster::getLastStatusCode() const {
  std::lock_guard<std::mutex> lock(_mStatus);
  return _sStatus;
}

time_t CaptionPoster::getLastOK() const {
  std::lock_guard<std::mutex> lock(_mStatus);
  return _ttLastOK;
}

std::string CaptionPoster::getLastResponse() const {
  std::lock_guard<std::mutex> lock(_mResponse);
  return _sLastResponse;
}

void CaptionPoster::setLastResponse(std::string response) {
  std::lock_guard<std::mutex> lock(_mResponse);
  response.resize(std::min(response.size(), kAnswerKeptBytes));
  _sLastResponse = std::move(response);
  _lastResponseSeq = _seq;
}

void CaptionPoster::addResponse(std::string response) {
  std::lock_guard<std::mutex> lock(_mResponse);
  if (_lastResponseSeq != _seq) {
    // A new attempt's answer: the old one's room is given back.
    std::string().swap(_sLastResponse);
    _lastResponseSeq = _seq;
  }
  const size_t room = kAnswerKeptBytes - std::min(_sLastResponse.size(), kAnswerKeptBytes);
  _sLastResponse.append(response, 0, std::min(room, response.size()));
}

size_t CaptionPoster::curl_response_callback(void* data, size_t size, size_t nmemb, void* poster) {
  const size_t length = size * nmemb;
  auto* self = static_cast<CaptionPoster*>(poster);
  self->_nAnswerBytes += length;
  if (self->_nAnswerBytes > kAnswerLimitBytes) {
    // Fewer bytes than given ends the transfer.
    return 0;
  }
  if (self->_nAnswerBytes - length < kAnswerKeptBytes) {
    self->addResponse(std::string(static_cast<const char*>(data), std::min(length, kAnswerKeptBytes)));
  }
  return length;
}

int CaptionPoster::_transferProgress(void* poster, long long, long long, long long, long long) {
  return static_cast<CaptionPoster*>(poster)->_interrupted() ? 1 : 0;
}

void CaptionPoster::_interruptWorkThread() {
  if (_workerThread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(_mQueue);
      _bInterrupt = true;
    }
    _cvWake.notify_all();
    _workerThread.join();
    _bInterrupt = false;
  }
  _setStatus("Idle", false);
}

void CaptionPoster::_setStatus(const std::string& status, bool bOK) {
  std::lock_guard<std::mutex> lock(_mStatus);
  _sStatus = status;
  if (bOK) {
    _ttLastOK = _clock.Now();
  }
}

bool CaptionPoster::_pauseWorker(std::chrono::seconds length) {
  std::unique_lock<std::mutex> lock(_mQueue);
  _clock.Pause(length, lock, _cvWake, [this] { return _interrupted(); });
  return !_interrupted();
}

void CaptionPoster::_workThreadFn() {
  for (;;) {
    std::deque<QueuedPayload> batch;
    {
      std::unique_lock<std::mutex> lock(_mQueue);
      _cvWake.wait(lock, [this] { return _interrupted() || !_payloadQueue.empty(); });
      while (!_interrupted() && !_payloadQueue.empty() && batch.size() < kBatchSize) {
        batch.push_back(std::move(_payloadQueue.front()));
        _payloadQueue.pop_front();
      }
    }
    int nConsecutiveErrors = 0;
    for (;;) {
      if (_interrupted()) {
        Print("Post worker thread interrupted\n");
        return;
      }
      if (batch.empty()) {
        break;
      }
      const time_t ttNow = _clock.Now();
      if (batch.front().ttNotBefore > ttNow) {
        // Come back to the interruption check once the pause ends either way.
        static_cast<void>(_pauseWorker(std::chrono::seconds(batch.front().ttNotBefore - ttNow)));
        continue;
      }
      switch (_postOne(batch.front().payload, nConsecutiveErrors)) {
        case PostOutcome::kSuccess:
          nConsecutiveErrors = 0;
          batch.pop_front();
          break;
        case PostOutcome::kNotRetryable:
          Print("Won't retry\n");
          batch.pop_front();
          break;
        case PostOutcome::kRetryable:
          if (nConsecutiveErrors < _kConsecutiveErrorsBeforeDrop) {
            std::printf("Consecutive retry errors: %d\n", nConsecutiveErrors);
            std::fflush(stdout);
          } else {
            _cutBacklog(batch);
            nConsecutiveErrors = _kConsecutiveErrorsBeforeDrop;
          }
          // Every failed attempt waits before the next, also after a cut,
          // so an endpoint that stays down is not hammered.
          static_cast<void>(_pauseWorker(kRetryPause));
          break;
      }
    }
  }
}

void CaptionPoster::_cutBacklog(std::deque<QueuedPayload>& batch) {
  Print("Dropping data packets, max number of connsecutive errors exceeded\n");
  int nDropped = 0;
  {
    std::lock_guard<std::mutex> lock(_mQueue);
    while (batch.size() + _payloadQueue.size() > _kNumToSaveAfterDrop) {
      if (!batch.empty()) {
        batch.pop_front();
      } else {
        _payloadQueue.pop_front();
      }
      ++nDropped;
    }
  }
  std::printf("Dropped %d packets\n", nDropped);
  std::fflush(stdout);
}

bool CaptionPoster::_setSeqUrl() {
  _achSeqURL = _achBaseURL + "&seq=" + std::to_string(_seq.load());
  if (_achSeqURL.size() > kMaxUrlLength) {
    std::printf("ERROR: URL with sequence number is longer than %zu characters\n", kMaxUrlLength);
    std::fflush(stdout);
    return false;
  }
  curl_easy_setopt(Handle(_capCurl), CURLOPT_URL, _achSeqURL.c_str());
  std::printf("TRACE: URL set to %s\n", _achSeqURL.c_str());
  std::fflush(stdout);
  return true;
}

CaptionPoster::PostOutcome CaptionPoster::_postOne(const std::string& payload, int& nConsecutiveErrors) {
  ++_seq;
  const unsigned long nBytes = payload.size();
  if (_capCurl == nullptr) {
    // Archive switched on without a destination: each payload fails once.
    std::printf("ERROR: error sending POST (code %d) for %lu bytes\n", static_cast<int>(CURLE_FAILED_INIT), nBytes);
    std::fflush(stdout);
    ++nConsecutiveErrors;
    _setStatus("Send Error", false);
    return PostOutcome::kNotRetryable;
  }
  CURL* curl = Handle(_capCurl);
  if (nConsecutiveErrors == 0 && _bSendSeq && !_setSeqUrl()) {
    _setStatus("Can't resolve URL", false);
    return PostOutcome::kNotRetryable;
  }

  std::string contentType;
  std::string userPwd;
  {
    std::lock_guard<std::mutex> lock(_mSettings);
    contentType = "Content-type: " + _sContentType + "; charset=utf-8";
    userPwd = _achUserPwd;
  }
  if (!userPwd.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(curl, CURLOPT_USERPWD, userPwd.c_str());  // libcurl keeps its own copy
  }
  curl_slist* headers = curl_slist_append(nullptr, contentType.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CaptionPoster::curl_response_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);

  _nAnswerBytes = 0;
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_WRITE_ERROR && _nAnswerBytes > kAnswerLimitBytes) {
    // The endpoint answered (its status line and headers came) and then
    // sent more than any archive answer needs: judged by its code alone.
    std::printf("WARNING: the answer to a POST of %lu bytes passed %zu bytes; the transfer was ended\n", nBytes,
                kAnswerLimitBytes);
    code = CURLE_OK;
  }
  std::string status;
  PostOutcome outcome = PostOutcome::kNotRetryable;
  if (code != CURLE_OK) {
    std::printf("ERROR: error sending POST (code %d) for %lu bytes\n", static_cast<int>(code), nBytes);
    switch (code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
        status = "Can't connect to server";
        ++nConsecutiveErrors;
        outcome = PostOutcome::kRetryable;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_COULDNT_RESOLVE_HOST:
        status = "Can't resolve URL";
        std::printf("URL was %s\n", _bSendSeq ? _achSeqURL.c_str() : _achBaseURL.c_str());
        break;
      default:
        status = "Send Error";
        ++nConsecutiveErrors;
        break;
    }
    std::fflush(stdout);
  } else {
    long httpCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpCode);
    if (httpCode == 200) {
      status = "HTTP OK";
      outcome = PostOutcome::kSuccess;
    } else {
      status = "HTTP " + std::to_string(static_cast<unsigned long>(httpCode));
    }
  }
  _setStatus(status, outcome == PostOutcome::kSuccess);
  // The list must outlive the transfer only; the handle keeps no copy.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return outcome;
}
