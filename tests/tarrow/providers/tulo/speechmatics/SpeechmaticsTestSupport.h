#pragma once
// What the recogniser tests share: a recorder of the track's callbacks and
// service messages in the real-time protocol's form.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AsrProvider.h"
#include "FakeWsServer.h"
#include "PeerBehaviours.h"
#include "SpeechmaticsRecogniser.h"
#include "SpeechmaticsTestLog.h"
#include "WsRecogniserPeerTests.h"

namespace sm_test {

// The four callbacks of a track, recorded. Any thread.
class TrackRecorder {
 public:
  void attach(AsrProvider& provider) {
    provider.set_send_words_handler([](WordList&) {});
    provider.set_process_message_handler([this](AsrMessage& msg) {
      std::lock_guard<std::mutex> lock(_mutex);
      _results.push_back(msg);
    });
    provider.set_new_connection_handler([this] {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_newConnections;
    });
    provider.set_error_handler([this](asr_error_code& code, size_t channel) {
      std::lock_guard<std::mutex> lock(_mutex);
      _errors.emplace_back(code, channel);
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _results.clear();
    _errors.clear();
    _newConnections = 0;
  }
  std::vector<AsrMessage> results() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _results;
  }
  std::vector<std::pair<asr_error_code, size_t>> errors() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _errors;
  }
  int newConnections() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _newConnections;
  }

 private:
  std::mutex _mutex;
  std::vector<AsrMessage> _results;
  std::vector<std::pair<asr_error_code, size_t>> _errors;
  int _newConnections = 0;
};

inline std::string RecognitionStarted(const std::string& id = "job-1") {
  return R"({"message": "RecognitionStarted", "id": ")" + id + "\"}";
}

inline std::string AudioAdded(unsigned seq) {
  return R"({"message": "AudioAdded", "seq_no": )" + std::to_string(seq) + "}";
}

// A transcript of one word.
inline std::string OneWord(const std::string& content, double start, double end) {
  return R"({"message": "AddTranscript", "metadata": {"start_time": )" + std::to_string(start) +
         R"(, "end_time": )" + std::to_string(end) + R"(}, "results": [{"type": "word", "start_time": )" +
         std::to_string(start) + R"(, "end_time": )" + std::to_string(end) +
         R"(, "alternatives": [{"content": ")" + content + R"(", "confidence": 0.9}]}]})";
}

// The service's ways of ending a session (PeerBehaviours.h), hosted or on
// premises: the same real-time protocol, refusals at the handshake.
inline std::optional<asr_test::PeerCase> SpeechmaticsPeer(asr_test::PeerBehaviour b, bool bHosted) {
  using asr_test::CloseWith;
  using asr_test::EveryConnection;
  using asr_test::Expect;
  using asr_test::SendText;
  using asr_test::SessionEnd;
  using B = asr_test::PeerBehaviour;
  const std::string started = SendText(RecognitionStarted());
  switch (b) {
    case B::kCloseAtOnce:
      return asr_test::CloseAtOnceCase("Sushi");
    case B::kAudioThenUnknownError:
      return SessionEnd(
          EveryConnection({Expect("text"), started, Expect("binary"),
                           SendText(R"({"message": "Error", "type": "brand_new_kind", "reason": "a failure no table lists"})"),
                           CloseWith(1011)}),
          "a failure no table lists");
    case B::kOneResultThenClose:
      return SessionEnd(EveryConnection({Expect("text"), started, Expect("binary"), SendText(OneWord("hello", 0.1, 0.4)),
                                         CloseWith(1011, "session ended")}),
                        asr_test::Closed1011("Sushi", "session ended"));
    case B::kUnaskedEndOfTranscript:
      return SessionEnd(EveryConnection({Expect("text"), started, Expect("binary"),
                                         SendText(R"({"message": "EndOfTranscript"})")}),
                        "Sushi: the service ended the transcript without being asked to");
    case B::kRefused401:
    case B::kRefused403: {
      auto c = asr_test::RefusalCase(b, "Sushi");
      if (bHosted) c->endLine = "The Sushi service refused the access token";
      return c;
    }
    case B::kModelNotFound404:
      return asr_test::RefusalCase(b, "Sushi");
  }
  return std::nullopt;
}

// Watches one row of PeerBehaviours.h, `chunk` sending 20 ms of audio, and
// checks what it leaves: a few handshakes at most, the service's words in
// the log, and for a refusal one error and the line that names what to fix.
inline void WatchPeerRow(asr_test::PeerBehaviour b, const asr_test::PeerCase& c, boost::asio::io_context& ioc,
                         const std::function<void()>& chunk, SpeechmaticsRecogniser& rec,
                         asr_test::FakeWsServer& server, RecordingLog& log, TrackRecorder& track) {
  using S = sws_status_type;
  ASSERT_TRUE(asr_test::WatchPeer(
      ioc, chunk, [&] { return rec.getStatus() == S::SWS_IDLE || rec.getStatus() == S::SWS_FAILED; },
      [&] { return rec.getStatus() == S::SWS_READY; }, [&] { return !track.errors().empty(); }));
  // The server may count a handshake after its refusal has reached us.
  if (asr_test::IsRefusal(b)) {
    (void)asr_test::RunUntil(ioc, [&] { return server.count("connect") >= asr_test::kRefusalsThatEndTheJob; },
                             std::chrono::milliseconds(500));
  }
  const size_t handshakes = server.count("connect");
  EXPECT_LE(handshakes, asr_test::kMostHandshakes);
  EXPECT_TRUE(log.contains(c.logText)) << "the service's words in the log";
  if (asr_test::IsRefusal(b)) {
    EXPECT_EQ(handshakes, asr_test::kRefusalsThatEndTheJob);
    ASSERT_EQ(track.errors().size(), 1u);
    EXPECT_EQ(track.errors()[0].first, c.error);
    EXPECT_TRUE(log.contains(c.endLine)) << "the line that names what to fix";
  } else {
    EXPECT_GE(handshakes, 2u) << "tried again";
    EXPECT_TRUE(track.errors().empty()) << "never fatal";
  }
}

}  // namespace sm_test
