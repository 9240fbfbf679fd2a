// The library's captioner and encoder connections against a real castellan
// and a real ferryman: a captioner joins the access code, takes caption
// control and sends a caption command too long for one message; the encoder
// receives it whole and in order and answers with caption feedback, which
// reaches the captioner's listener as decoded text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogPrint.h"
#include "RelayFixture.h"
#include "TestSupport.h"
#include "VoroCaptionerConnection.h"
#include "VoroEncoderConnection.h"
#include "VoroMultiMonConnection.h"

namespace ferryman_test {
namespace {

using namespace std::chrono_literals;

// What listeners heard, guarded; tests wait on it with a deadline.
class Heard {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(what);
    _cv.notify_all();
  }
  void Append(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    _bytes += bytes;
    ++_nPieces;
    _cv.notify_all();
  }
  // The first event that starts with prefix, or empty after the limit.
  std::string WaitPrefix(const std::string& prefix, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lock(_mutex);
    std::string found;
    _cv.wait_for(lock, limit, [&] {
      for (const auto& e : _events) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
          found = e.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitEvent(const std::string& what, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, limit, [&] {
      for (const auto& e : _events) {
        if (e == what) return true;
      }
      return false;
    });
  }
  bool WaitBytes(size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, limit, [&] { return _bytes.size() >= n; });
  }
  std::string Bytes() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _bytes;
  }
  int Pieces() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _nPieces;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::string s;
    for (const auto& e : _events) s += e + "|";
    return s;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<std::string> _events;
  std::string _bytes;
  int _nPieces = 0;
};

std::string Outcome(const char* what, VoroAPI::VoroResponse& r) {
  return std::string(what) + (r.bSuccess() ? ":ok" : ":fail");
}

class CaptionerListener : public VoroAPI::VoroCaptionerEventListener {
 public:
  explicit CaptionerListener(Heard& h) : _h(h) {}
  void OnReconnectComplete() override { _h.Add("reconnected"); }
  void OnConnectionSuccess(VoroAPI::VoroResponse r) override { _h.Add(Outcome("connected", r)); }
  void OnConnectionError(VoroAPI::VoroResponse r) override {
    _h.Add(std::string("error:") + (r._pie ? r.GetException().what() : ""));
  }
  void OnAccessCodeResponse(VoroAPI::VoroResponse r) override { _h.Add(Outcome("access", r)); }
  void OnCaptionControlChange(VoroAPI::VoroResponse r) override { _h.Add(Outcome("control", r)); }
  void OnCaptionFeedbackFormatted(VoroAPI::VoroData d) override { _h.Add("text:" + d.GetDataStr()); }
  void On608FeedbackData(VoroAPI::VoroData d) override { _h.Add("raw:" + std::to_string(d.GetDataStr().size())); }

 private:
  Heard& _h;
};

class EncoderListener : public VoroAPI::VoroEncoderEventListener {
 public:
  explicit EncoderListener(Heard& h) : _h(h) {}
  void OnConnectionSuccess(VoroAPI::VoroResponse r) override { _h.Add(Outcome("connected", r)); }
  void OnConnectionError(VoroAPI::VoroResponse r) override {
    _h.Add(std::string("error:") + (r._pie ? r.GetException().what() : ""));
  }
  void OnCaptionRcv(int nService, VoroAPI::VoroData d) override {
    if (nService == 1) _h.Append(d.GetDataStr());
  }

 private:
  Heard& _h;
};

class MonitorListener : public VoroAPI::VoroMultiMonEventListener {
 public:
  explicit MonitorListener(Heard& h) : _h(h) {}
  void OnConnectionSuccess(VoroAPI::VoroResponse r) override { _h.Add(Outcome("connected", r)); }
  void OnConnectionError(VoroAPI::VoroResponse r) override {
    _h.Add(std::string("error:") + (r._pie ? r.GetException().what() : ""));
  }
  void OnCaptionFeedbackRcv(std::string sAC, VoroAPI::VoroData d) override {
    _h.Add("feedback:" + sAC + ":" + d.GetDataStr());
  }

 private:
  Heard& _h;
};

class QuietLog : public VoroAPI::LogPrint {
 public:
  struct Stamped {
    std::chrono::steady_clock::time_point at;
    std::thread::id thread;
    std::string line;
  };
  void printToLog_str(const std::string& s) override {
    std::lock_guard<std::mutex> lock(_mutex);
    if (s.find("next connection attempt") != std::string::npos) {
      _attempts.push_back({std::chrono::steady_clock::now(), std::this_thread::get_id(), s});
    }
    _text += s;
    if (_text.size() > 200000) _text.erase(0, 100000);
  }
  // The attempts one connection's I/O thread announced.
  std::vector<Stamped> Attempts(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Stamped> out;
    for (const auto& a : _attempts) {
      if (a.thread == thread) out.push_back(a);
    }
    return out;
  }
  std::string Tail() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _text.size() > 8000 ? _text.substr(_text.size() - 8000) : _text;
  }

 private:
  std::mutex _mutex;
  std::string _text;
  std::vector<Stamped> _attempts;
};

// Runs one connection's I/O context on a thread of its own until stopped.
class IoThread {
 public:
  explicit IoThread(boost::asio::io_context& ios) : _ios(ios), _thread([this] { Loop(); }) {}
  std::thread::id id() const { return _thread.get_id(); }
  ~IoThread() {
    _bStop = true;
    _thread.join();
  }
  // Runs f on the I/O thread and waits for it.
  void Call(std::function<void()> f) {
    std::promise<void> done;
    boost::asio::post(_ios, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void Loop() {
    while (!_bStop) {
      if (_ios.stopped()) _ios.restart();
      _ios.run_for(20ms);
    }
  }
  boost::asio::io_context& _ios;
  std::atomic<bool> _bStop{false};
  std::thread _thread;
};

class ClientRolesTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    if (HasFatalFailure()) return;
    _dataDir = server.files.file("client") + "/";
    ASSERT_EQ(voro_test::RunCommand("mkdir -p " + voro_test::ShellQuote(_dataDir) + " && cp " +
                                    voro_test::ShellQuote(server.files.file("pub.pem")) + " " +
                                    voro_test::ShellQuote(_dataDir + "pub.key"))
                  .exitCode,
              0);
    VoroAPI::SetVoroAPILogPrinter(&_log);
  }
  void TearDown() override {
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
    if (HasFailure()) std::printf("---- library log (end) ----\n%s\n", _log.Tail().c_str());
    RelayTest::TearDown();
  }

  template <class Conn>
  void Configure(Conn& c, const std::string& user) {
    VoroAPI::VoroLoginInfo who(e2e_test::kCompany, user, user + "-pw");
    VoroAPI::VoroConnectionInfo where(server.ep.address, server.ep.plainPort);
    where.SetSSLMode(0);
    where.SetRemotePort(server.ep.plainPort);
    c.SetLoginInfo(who);
    c.SetConnectionInfo(where);
    c.EnableAlternateServerUse(false);
    c.SetAutoAsyncLooping(true);
  }

  std::string _dataDir;
  QuietLog _log;
};

// Pop-on caption bytes for the encoder's feedback: Resume Caption Loading,
// row 15, the text, End of Caption; control codes doubled as encoders send
// them. The network carries field-1 bytes with bit 7 clear (no parity).
std::string PopOnFeedback(std::string text) {
  if (text.size() % 2 != 0) text += ' ';
  return std::string("\x14\x20\x14\x20\x14\x70\x14\x70") + text + "\x14\x2f\x14\x2f";
}

TEST_F(ClientRolesTest, CaptionerCommandsReachEncoderWholeAndFeedbackComesBackAsText) {
  Heard encHeard, capHeard;
  EncoderListener encListener(encHeard);
  CaptionerListener capListener(capHeard);

  VoroAPI::VoroEncoderConnection enc(_dataDir);
  Configure(enc, "enc1");
  enc.SetVoroEncoderEventListener(&encListener);
  VoroAPI::VoroCaptionerConnection cap(_dataDir);
  Configure(cap, "cap1");
  cap.SetVoroCaptionerEventListener(&capListener);
  // The captioner plays its service's program once the encoder is there.
  std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> players;
  for (unsigned i = 0; i < 6; ++i) {
    players.push_back(std::make_unique<VoroAPI::VoroAudioPlayer>());
    cap.SetAudioPlayer(i, players.back().get(), nullptr);
  }

  Heard monHeard;
  MonitorListener monListener(monHeard);
  VoroAPI::VoroMultiMonConnection mon(_dataDir);
  Configure(mon, "mon1");
  mon.SetVoroMultiMonEventListener(&monListener);

  IoThread encIo(enc.GetBoostIOService());
  IoThread capIo(cap.GetBoostIOService());
  encIo.Call([&] { enc.Open(false); });
  ASSERT_TRUE(encHeard.WaitEvent("connected:ok")) << encHeard.All();
  capIo.Call([&] { cap.Open(false); });
  ASSERT_TRUE(capHeard.WaitEvent("connected:ok")) << capHeard.All();

  capIo.Call([&] { cap.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(capHeard.WaitEvent("access:ok")) << capHeard.All();
  EXPECT_TRUE(cap.IsConnectedToEnc());
  int nStart = -1;
  capIo.Call([&] { nStart = cap.StartCaptionControl(); });
  EXPECT_EQ(nStart, 0);
  ASSERT_TRUE(capHeard.WaitEvent("control:ok")) << capHeard.All();

  // 2,000 bytes: a raw-block command line, pairs, ETX.
  std::string command = "\x01" "3 1 1\r";
  while (command.size() < 1999) {
    command += static_cast<char>(0xC1 + command.size() % 20);
    command += static_cast<char>(0xE1 + command.size() % 20);
  }
  command += '\x03';
  command.resize(2000);
  capIo.Call([&] { cap.SendCaptionCommands(command.data(), static_cast<int>(command.size())); });
  ASSERT_TRUE(encHeard.WaitBytes(command.size())) << encHeard.Bytes().size();
  EXPECT_EQ(encHeard.Bytes(), command);
  EXPECT_GE(encHeard.Pieces(), 5);

  // A monitor following the code hears the same feedback, decoded by the
  // code's own decoder once the join answer named the encoder.
  IoThread monIo(mon.GetBoostIOService());
  monIo.Call([&] { mon.Open(false); });
  ASSERT_TRUE(monHeard.WaitEvent("connected:ok")) << monHeard.All();
  monIo.Call([&] { mon.AddAccessCode(e2e_test::kCode); });
  bool bJoined = false;
  for (int i = 0; i < 200 && !bJoined; ++i) {
    monIo.Call([&] {
      auto it = mon.FindACInSet(e2e_test::kCode);
      bJoined = it != mon.AccessCodeSet().end() && it->nAudioSourceID == static_cast<int>(enc.GetCurrentID());
    });
    if (!bJoined) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(bJoined);

  const std::string feedback = PopOnFeedback("HELLO");
  encIo.Call([&] { enc.SendCaptionFeedback(feedback.data(), static_cast<int>(feedback.size())); });
  const std::string text = capHeard.WaitPrefix("text:");
  EXPECT_NE(text.find("HELLO"), std::string::npos) << voro_test::Hex(text);
  const std::string monText = monHeard.WaitPrefix(std::string("feedback:") + e2e_test::kCode + ":");
  EXPECT_NE(monText.find("HELLO"), std::string::npos) << monHeard.All();

  monIo.Call([&] { mon.Close(); });
  capIo.Call([&] { cap.Close(); });
  encIo.Call([&] { enc.Close(); });
}

TEST_F(ClientRolesTest, RelayLostWhileCaptioningReconnectsWithSpacedAttemptsAndRetakesControl) {
  Heard encHeard, capHeard;
  EncoderListener encListener(encHeard);
  CaptionerListener capListener(capHeard);
  VoroAPI::VoroEncoderConnection enc(_dataDir);
  Configure(enc, "enc1");
  enc.SetVoroEncoderEventListener(&encListener);
  VoroAPI::VoroCaptionerConnection cap(_dataDir);
  Configure(cap, "cap1");
  cap.SetVoroCaptionerEventListener(&capListener);
  std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> players;
  for (unsigned i = 0; i < 6; ++i) {
    players.push_back(std::make_unique<VoroAPI::VoroAudioPlayer>());
    cap.SetAudioPlayer(i, players.back().get(), nullptr);
  }
  IoThread encIo(enc.GetBoostIOService());
  IoThread capIo(cap.GetBoostIOService());
  encIo.Call([&] { enc.Open(false); });
  ASSERT_TRUE(encHeard.WaitEvent("connected:ok")) << encHeard.All();
  capIo.Call([&] { cap.Open(false); });
  ASSERT_TRUE(capHeard.WaitEvent("connected:ok")) << capHeard.All();
  capIo.Call([&] { cap.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(capHeard.WaitEvent("access:ok")) << capHeard.All();
  capIo.Call([&] { (void)cap.StartCaptionControl(); });
  ASSERT_TRUE(capHeard.WaitEvent("control:ok")) << capHeard.All();

  // The relay goes away for a while, then comes back.
  const auto lost = std::chrono::steady_clock::now();
  run.Stop();
  bool bDown = false;
  for (int i = 0; i < 200 && !bDown; ++i) {
    capIo.Call([&] { bDown = cap.GetRSState() != VoroAPI::VoroConnection::vrs_ACTIVE; });
    if (!bDown) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(bDown);
  std::this_thread::sleep_for(4s);  // the outage itself: attempts must fail meanwhile
  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;

  ASSERT_TRUE(capHeard.WaitEvent("reconnected", 60s)) << capHeard.All();
  const auto back = std::chrono::steady_clock::now();
  bool bCaptioning = false;
  std::string sAC;
  capIo.Call([&] {
    bCaptioning = cap.IsActiveCaptioner();
    sAC = cap.GetCurrentAccessCode();
  });
  EXPECT_TRUE(bCaptioning);
  EXPECT_EQ(sAC, e2e_test::kCode);
  // A restored session is not reported as a new connection.
  int nConnected = 0;
  for (const std::string& e : {capHeard.All()}) {
    for (size_t at = e.find("connected:ok"); at != std::string::npos; at = e.find("connected:ok", at + 1)) {
      if (at == 0 || e[at - 1] == '|') ++nConnected;
    }
  }
  EXPECT_EQ(nConnected, 1) << capHeard.All();

  // Attempts were spaced by the back-off: each wait at least as long as the
  // one before it, and no two attempts closer than the delay announced.
  const auto attempts = _log.Attempts(capIo.id());
  ASSERT_GE(attempts.size(), 2u);
  long previous = 0;
  for (size_t i = 0; i < attempts.size(); ++i) {
    long ms = 0;
    ASSERT_EQ(std::sscanf(attempts[i].line.c_str(), "TRACE: next connection attempt in %ld ms", &ms), 1);
    EXPECT_GE(ms, previous) << attempts[i].line;
    EXPECT_LE(ms, 30000);
    if (i > 0) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i].at - attempts[i - 1].at);
      EXPECT_GE(gap.count() + 20, previous) << "attempt " << i << " came too soon";
    }
    previous = ms;
  }
  EXPECT_GE(back - lost, 4s);

  capIo.Call([&] { cap.Close(); });
  encIo.Call([&] { enc.Close(); });
}

}  // namespace
}  // namespace ferryman_test
