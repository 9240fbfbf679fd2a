#include "AmazonTranscribeRig.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>

#include "DroverPacket.h"
#include "DroverSocket.h"
#include "TarrowGlobals.h"

namespace amazon_test {


void AmazonRigTest::SetUp() {
  ASSERT_TRUE(_certs.ok());
  TULO_AMAZON_ACCESS_KEY_ID = kAccessKeyId;
  TULO_AMAZON_SECRET_ACCESS_KEY = kSecretKey;
}

void AmazonRigTest::TearDown() {
  if (_provider) {
    // The recogniser goes only once every connection it made has ended.
    _provider->close();
    _server.reset();
    EXPECT_TRUE(runUntil([&] { return _provider->connectionsEnded.load() == _provider->connectionsMade.load(); }));
    _provider.reset();
    // Runs handlers still queued on the context once the recogniser is gone.
    settle();
  }
  _server.reset();
  if (_supervisor) {
    DroverSocket::close();
    _supervisor.reset();
  }
  // Neither key nor signature reaches the log.
  const std::string all = _log.all();
  if (HasFailure()) {
    const auto lines = _log.take();
    // At most 60 lines are printed: with 100 lines logged, printing starts at index 40.
    const size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
    std::cerr << "recogniser log (last lines):\n";
    for (size_t i = from; i < lines.size(); ++i) std::cerr << lines[i];
  }
  for (const char* secret : {kSecretKey, "X-Amz-Signature", "X-Amz-Credential", kAccessKeyId}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in the log:\n" << all;
  }
}

void AmazonRigTest::start(const std::string& script, const std::string& vocabulary) {
  _server.emplace(_ioc, asr_test::FakeWsServerOptions{_certs.serverTls(), script});
  _params.endpointHost = "localhost";
  _params.port = _server->port();
  _params.vocabulary = vocabulary;
  _provider = std::make_unique<TestableAmazon>(_ioc, &_params, 2);
  _provider->setTrustedCAFile(_certs.caFile());
  _provider->set_process_message_handler([this](AsrMessage& m) { _results.push_back(m); });
  _provider->set_error_handler([this](asr_error_code& code, size_t channel) { _errors.push_back({code, channel}); });
}

bool AmazonRigTest::runUntil(const std::function<bool()>& done) {
  const bool ok = asr_test::RunUntil(_ioc, done);
  settle();
  return ok;
}

void AmazonRigTest::settle() {
  // A stopped context runs no handlers until it is restarted, so poll alone would do nothing.
  if (_ioc.stopped()) _ioc.restart();
  _ioc.poll();
}

void AmazonRigTest::send(const std::string& pcm) {
  _provider->sendAudio(pcm.data(), pcm.size());
  settle();
}

void AmazonRigTest::sendSeconds(size_t seconds) {
  for (size_t i = 0; i < seconds; ++i) send(Pcm(1000));
}

void AmazonRigTest::waitOutRetry() {
  const auto notBefore = _provider->nextAttemptNotBefore();
  // A special time means no wait is set; subtracting with it would give no usable duration.
  if (!notBefore.is_special() && notBefore > _clock.now()) _clock.advance(notBefore - _clock.now());
}

bool AmazonRigTest::openConnection(int conn) {
  waitOutRetry();
  send(Pcm(20));
  // The connect count covers the whole server, so connections must be opened in the order 1, 2, 3.
  if (!runUntil([&] { return _provider->isReady() && _server->count("connect") >= static_cast<size_t>(conn); })) {
    return false;
  }
  // The chunk above was spent on starting the connection and is not sent later, so this one is the
  // first audio frame.
  send(Pcm(20));
  return runUntil([&] { return _server->count("binary", conn) >= 1; });
}

void AmazonRigTest::serverSends(int conn, const std::string& frame) {
  // Read before sending, so that a quick delivery cannot be missed.
  const size_t before = _provider->messagesSeen;
  ASSERT_TRUE(_server->sendBinary(conn, frame));
  ASSERT_TRUE(runUntil([&] { return _provider->messagesSeen > before; }));
}

std::string AmazonRigTest::queryValue(int conn, const std::string& key) {
  const auto connects = _server->eventsOf("connect", conn);
  if (connects.empty()) return "(no request)";
  const std::string path = connects[0]["path"].asString();
  const size_t q = path.find('?');
  if (q == std::string::npos) return "(no query)";
  const std::string query = path.substr(q + 1);
  size_t from = 0;
  while (from <= query.size()) {
    // The last pair has no '&', so npos is cut to the query's length. For "a=1&b=2" amp is 3, then
    // 7, and from becomes 8, which ends the loop.
    const size_t amp = std::min(query.find('&', from), query.size());
    const std::string pair = query.substr(from, amp - from);
    // Matching the '=' too keeps a key from matching a longer one. The value is returned still
    // percent-encoded.
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    from = amp + 1;
  }
  return "(absent)";
}

int AmazonRigTest::currentConn() {
  const std::string id = _provider->getSessionId();
  // "request-2" gives 2; an id of another form gives 0, which no connection has.
  return id.rfind("request-", 0) == 0 ? std::stoi(id.substr(8)) : 0;
}

}  // namespace amazon_test

namespace amazon_test {

void AmazonRigTest::startSupervisor() {
  const std::string path = _dir.file("drover.sock");
  _supervisor = std::make_unique<tarrow_test::SupervisorStandIn>(path);
  ASSERT_TRUE(DroverSocket::initDroverIPC("amazon-test", path, _ioc));
  _supervisor->waitFor("accept");
  // Taken off here so that packets() does not return it.
  ASSERT_EQ(_supervisor->nextPayload()["type"].asString(), "STARTUP");
}

std::vector<Json::Value> AmazonRigTest::packets() {
  // Packets are written as they are sent: all are in before the mark.
  DroverPacket::create("MARK")->track("mark")->send();
  std::vector<Json::Value> out;
  for (;;) {
    Json::Value p = _supervisor->nextPayload();
    if (p.isNull() || p["type"].asString() == "MARK") return out;
    out.push_back(p);
  }
}

}  // namespace amazon_test
