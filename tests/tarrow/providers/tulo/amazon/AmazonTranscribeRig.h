#pragma once
// The streaming recogniser against the loopback wss stand-in of the
// recogniser rig: the stand-in answers handshakes with a request id (see
// service_headers/), the test authority is trusted, the clock is run by
// hand, and every result and error report is kept.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AmazonTestSupport.h"
#include "AmazonTranscribeWebSocket.h"
#include "FakeWsServer.h"
#include "ManualAsrClock.h"
#include "SupervisorStandIn.h"
#include "TestCertificates.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace amazon_test {

inline constexpr const char* kAccessKeyId = "AKIDTESTONLY";
inline constexpr const char* kSecretKey = "test/Secret+Key/never-shown";

// A chunk of PCM: `millis` of audio, every byte `fill`.
inline std::string Pcm(size_t millis, char fill = 1) { return std::string(millis * 32, fill); }

class TestableAmazon : public AmazonTranscribeWebSocket {
 public:
  using AmazonTranscribeWebSocket::AmazonTranscribeWebSocket;
  connection_hdl currentHandle() { return _hdl; }
  ptime audioStart() const { return _getAudioStart(); }
  // Counts the messages the WebSocket delivered, taken or not.
  void on_message(connection_hdl hdl, message_ptr msg) override {
    AmazonTranscribeWebSocket::on_message(hdl, msg);
    ++messagesSeen;
  }
  // Every connection made ends in exactly one fail or close event; the
  // endpoint's handlers hold the recogniser until then.
  int startNewConnection() override {
    const int rc = AmazonTranscribeWebSocket::startNewConnection();
    if (rc == 0) ++connectionsMade;
    return rc;
  }
  void on_fail(connection_hdl hdl) override {
    AmazonTranscribeWebSocket::on_fail(hdl);
    ++connectionsEnded;
  }
  void on_close(connection_hdl hdl) override {
    AmazonTranscribeWebSocket::on_close(hdl);
    ++connectionsEnded;
  }
  size_t messagesSeen = 0;
  std::atomic<int> connectionsMade{0};
  std::atomic<int> connectionsEnded{0};
};

struct ErrorReport {
  asr_error_code code;
  size_t channel;
};

class AmazonRigTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the stand-in (with a script when given) and a recogniser for it.
  void start(const std::string& script = "", const std::string& vocabulary = "");

  // Runs the I/O context until `done`, then runs what became ready.
  bool runUntil(const std::function<bool()>& done);
  void settle();
  // One chunk, then what became ready on the I/O context.
  void send(const std::string& pcm);
  // One chunk, nothing run after it (the state it leaves is seen as is).
  void sendNow(const std::string& pcm) { _provider->sendAudio(pcm.data(), pcm.size()); }
  void sendSeconds(size_t seconds);
  // Moves the clock on to when the next attempt may begin: every stream
  // that ended before it was healthy is followed by a wait.
  void waitOutRetry();
  // A chunk that starts connection number `conn` of the stand-in (once the
  // wait after the last failed one is over), and once
  // it opened the chunk that starts its audio clock; true when that arrived.
  bool openConnection(int conn);
  // Sends the frame on the stand-in's connection and runs until the
  // recogniser has read it.
  void serverSends(int conn, const std::string& frame);
  // The query values of connection `conn`'s request, by key.
  std::string queryValue(int conn, const std::string& key);
  // The stand-in's connection whose request id the recogniser holds.
  int currentConn();
  // Status packets go to a supervisor stand-in from here on.
  void startSupervisor();
  // Every packet the supervisor received since the last call.
  std::vector<Json::Value> packets();

  voro_test::TempDir _dir;
  asr_test::TestCertificates _certs{_dir.path()};
  RecordingLog _log;
  asr_test::ScopedEnv _pythonPath{"PYTHONPATH", voro_test::SourcePath("tests/tarrow/providers/tulo/amazon/service_headers")};
  asr_test::ManualAsrClock _clock;
  boost::asio::io_context _ioc;
  std::optional<asr_test::FakeWsServer> _server;
  AmazonInitParams _params;
  std::unique_ptr<TestableAmazon> _provider;
  std::vector<AsrMessage> _results;
  std::vector<ErrorReport> _errors;
  std::unique_ptr<tarrow_test::SupervisorStandIn> _supervisor;
};

}  // namespace amazon_test
