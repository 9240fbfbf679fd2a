// What the end-to-end tests of the library's role connections share: a
// record of what listeners heard, listeners for the three roles, a log that
// keeps the library's lines, a thread per connection's I/O context and the
// fixture that gives every connection a key directory and its settings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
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

inline std::string Outcome(const char* what, VoroAPI::VoroResponse& r) {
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
    if (s.find("connection attempt after waiting") != std::string::npos) {
      _attempts.push_back({std::chrono::steady_clock::now(), std::this_thread::get_id(), s});
    }
    _text += s;
    if (_text.size() > 200000) _text.erase(0, 100000);
    for (auto& [needle, n] : _counts) {
      if (s.find(needle) != std::string::npos) ++n;
    }
  }
  // Counts the lines holding needle from now on.
  void Watch(const std::string& needle) {
    std::lock_guard<std::mutex> lock(_mutex);
    _counts[needle] = 0;
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(_mutex);
    return _counts[needle];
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
  std::map<std::string, int> _counts;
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

// Runs its task when it goes out of scope.
struct Closer {
  std::function<void()> f;
  ~Closer() { f(); }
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
inline std::string PopOnFeedback(std::string text) {
  if (text.size() % 2 != 0) text += ' ';
  return std::string("\x14\x20\x14\x20\x14\x70\x14\x70") + text + "\x14\x2f\x14\x2f";
}


// Players for the six programs, so that joining a code can start playout.
inline std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> GivePlayers(VoroAPI::VoroConnection& c) {
  std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> players;
  for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
    players.push_back(std::make_unique<VoroAPI::VoroAudioPlayer>());
    c.SetAudioPlayer(i, players.back().get(), nullptr);
  }
  return players;
}

// Polls pred every 20 ms until it holds or the limit passed.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace ferryman_test
