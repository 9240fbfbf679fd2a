// The client library's own connections as clients of the real ferryman and
// castellan: listeners that keep what they heard, a tap on the messages that
// reach a role's hooks, one I/O thread per connection, a fixture that gives
// the library its data folder and quiet log, and a tshark capture of the
// loopback traffic read as it comes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CastellanHarness.h"
#include "LogPrint.h"
#include "NetMessage.h"
#include "RelayFixture.h"
#include "VoroCaptionerConnection.h"
#include "VoroEncoderConnection.h"
#include "VoroMultiMonConnection.h"

namespace ferryman_test {

using namespace std::chrono_literals;

// What listeners heard, guarded; tests wait on it with a deadline.
class Heard {
 public:
  void Add(const std::string& what);
  void Append(const std::string& bytes);
  // The first event that starts with prefix, or empty after the limit.
  std::string WaitPrefix(const std::string& prefix, std::chrono::seconds limit = 20s);
  bool WaitEvent(const std::string& what, std::chrono::seconds limit = 20s);
  // Waits until the event was heard n times.
  bool WaitCount(const std::string& what, int n, std::chrono::seconds limit = 20s);
  bool WaitBytes(size_t n, std::chrono::seconds limit = 20s);
  int Count(const std::string& what);
  std::string Bytes();
  int Pieces();
  std::string All();

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<std::string> _events;
  std::string _bytes;
  int _nPieces = 0;
};

class CaptionerListener : public VoroAPI::VoroCaptionerEventListener {
 public:
  explicit CaptionerListener(Heard& h) : _h(h) {}
  void OnReconnectComplete() override;
  void OnConnectionSuccess(VoroAPI::VoroResponse r) override;
  void OnConnectionError(VoroAPI::VoroResponse r) override;
  void OnAccessCodeResponse(VoroAPI::VoroResponse r) override;
  void OnCaptionControlChange(VoroAPI::VoroResponse r) override;
  void OnCaptionFeedbackFormatted(VoroAPI::VoroData d) override;
  void On608FeedbackData(VoroAPI::VoroData d) override;

 private:
  Heard& _h;
};

class EncoderListener : public VoroAPI::VoroEncoderEventListener {
 public:
  explicit EncoderListener(Heard& h) : _h(h) {}
  void OnReconnectComplete() override;
  void OnConnectionSuccess(VoroAPI::VoroResponse r) override;
  void OnConnectionError(VoroAPI::VoroResponse r) override;
  void OnCaptionRcv(int nService, VoroAPI::VoroData d) override;

 private:
  Heard& _h;
};

class MonitorListener : public VoroAPI::VoroMultiMonEventListener {
 public:
  explicit MonitorListener(Heard& h) : _h(h) {}
  void OnConnectionSuccess(VoroAPI::VoroResponse r) override;
  void OnConnectionError(VoroAPI::VoroResponse r) override;
  void OnCaptionFeedbackRcv(std::string sAC, VoroAPI::VoroData d) override;

 private:
  Heard& _h;
};

// The library's log, kept (not printed) for a failing test's report; the
// reconnect attempts are stamped with time and thread.
class QuietLog : public VoroAPI::LogPrint {
 public:
  struct Stamped {
    std::chrono::steady_clock::time_point at;
    std::thread::id thread;
    std::string line;
  };
  void printToLog_str(const std::string& s) override;
  // The attempts one connection's I/O thread announced.
  std::vector<Stamped> Attempts(std::thread::id thread);
  std::string Tail();
  // Counts the lines holding needle from now on.
  void Watch(const std::string& needle);
  int Count(const std::string& needle);

 private:
  std::mutex _mutex;
  std::string _text;
  std::vector<Stamped> _attempts;
  std::map<std::string, int> _counts;
};

// Runs one connection's I/O context on a thread of its own until stopped.
class IoThread {
 public:
  explicit IoThread(boost::asio::io_context& ios);
  ~IoThread();
  std::thread::id id() const { return _thread.get_id(); }
  // Runs f on the I/O thread and waits for it.
  void Call(std::function<void()> f);

 private:
  void Loop();
  boost::asio::io_context& _ios;
  std::atomic<bool> _bStop{false};
  std::thread _thread;
};

// Runs its task when it goes out of scope.
struct Closer {
  std::function<void()> f;
  ~Closer() { f(); }
};

// A message as it reached a role's hooks.
struct Arrival {
  long type = 0;
  uint32_t sender = 0;
  uint32_t dest = 0;
  std::string text;  // caption, command, access code, member names or program carried
};

// The arrivals of one connection, guarded.
class Arrivals {
 public:
  void Add(Arrival a);
  int Count(const std::function<bool(const Arrival&)>& pred);
  bool WaitCount(const std::function<bool(const Arrival&)>& pred, int n, std::chrono::seconds limit);
  std::vector<Arrival> All();

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<Arrival> _all;
};

// What a message carries that a test compares: caption bytes, command
// bytes or the access code.
Arrival ArrivalOf(DavAde::NetMessage& msg);

// A role connection whose hooks record every message before the library
// handles it.
template <class Base>
class Tapped : public Base {
 public:
  using Base::Base;
  Arrivals arrivals;
  // The relay link's descriptor, for a test that looks at what waits unread.
  int RelayDescriptor() { return this->_scRelay.GetSocketHandle(); }

  void DoProcessCaptionNetMsg(DavAde::NetMessage msg) override {
    arrivals.Add(ArrivalOf(msg));
    Base::DoProcessCaptionNetMsg(msg);
  }
  void DoProcessAccessRespNetMsg(DavAde::NetMessage msg) override {
    arrivals.Add(ArrivalOf(msg));
    Base::DoProcessAccessRespNetMsg(msg);
  }
  void DoProcessExtendedNetMsg(DavAde::NetMessage msg) override {
    arrivals.Add(ArrivalOf(msg));
    Base::DoProcessExtendedNetMsg(msg);
  }
};

// An encoder connection that shows the audio key it installed.
class KeyedEncoder : public VoroAPI::VoroEncoderConnection {
 public:
  using VoroEncoderConnection::VoroEncoderConnection;
  // One block encrypted under the installed audio DES key, as hex.
  std::string BlockUnderAudioKey(const unsigned char* block);
};

// One library connection with its listener, players and I/O thread. The
// session ends on its own thread before the thread stops.
template <class Conn, class Listener>
class LibraryClient {
 public:
  explicit LibraryClient(const std::string& dataDir) : listener(heard), conn(dataDir) {
    for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
      players.push_back(std::make_unique<VoroAPI::VoroAudioPlayer>());
    }
  }
  ~LibraryClient() {
    if (io) io->Call([this] { conn.Close(); });
  }
  LibraryClient(const LibraryClient&) = delete;
  LibraryClient& operator=(const LibraryClient&) = delete;

  // Runs the client's I/O thread (once).
  void Start() {
    if (!io) io = std::make_unique<IoThread>(conn.GetBoostIOService());
  }
  // Opens on the client's own thread and waits for the session.
  bool Open(std::chrono::seconds limit = 20s) {
    Start();
    io->Call([this] { conn.Open(false); });
    return heard.WaitEvent("connected:ok", limit);
  }
  void Call(std::function<void()> f) { io->Call(std::move(f)); }
  // Polls pred on the I/O thread until it holds or the limit passed.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool b = false;
      io->Call([&] { b = pred(); });
      if (b) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  uint32_t id() {
    uint32_t n = 0;
    io->Call([&] { n = conn.GetCurrentID(); });
    return n;
  }

  Heard heard;
  Listener listener;
  // Declared before the connection, whose playout uses them until it ends.
  std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> players;
  Tapped<Conn> conn;
  std::unique_ptr<IoThread> io;
};

// Against the fixture's castellan and relay: clients log in as themselves
// and follow castellan's connect orders to a relay.
class LibraryRelayTest : public RelayTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // From `source` (a loopback address of its own) when one is given, as a
  // client on a host of its own would connect.
  template <class Conn>
  void Configure(Conn& c, const std::string& user, const std::string& source = "") {
    VoroAPI::VoroLoginInfo who(e2e_test::kCompany, user, user + "-pw");
    VoroAPI::VoroConnectionInfo where(server.ep.address, server.ep.plainPort);
    if (!source.empty()) where.SetLocalBindAddr(source);
    where.SetSSLMode(0);
    where.SetRemotePort(server.ep.plainPort);
    c.SetLoginInfo(who);
    c.SetConnectionInfo(where);
    c.EnableAlternateServerUse(false);
    c.SetAutoAsyncLooping(true);
  }

  using Encoder = LibraryClient<VoroAPI::VoroEncoderConnection, EncoderListener>;
  using Captioner = LibraryClient<VoroAPI::VoroCaptionerConnection, CaptionerListener>;
  // An encoder set up to send program 0, logged in and on its relay.
  std::unique_ptr<Encoder> OpenEncoder(const std::string& user);
  // A captioner that plays program 0, logged in and on its relay; its
  // links from `source` when one is given.
  std::unique_ptr<Captioner> OpenCaptioner(const std::string& user, const std::string& source = "");
  // Joins the access code and waits for the positive answer.
  void Join(Captioner& c, const std::string& code);

  std::string _dataDir;
  QuietLog _log;
};

// The encoder, captioner and monitor the role tests share: enc1, cap1 and
// mon1, each configured with its listener and its I/O thread running, none
// open yet. The captioner has a player for every program unless the
// fixture says otherwise. The sessions end, the monitor's first, before the
// relay and castellan stop.
class EncoderCaptionerMonitorTest : public LibraryRelayTest {
 protected:
  using Monitor = LibraryClient<VoroAPI::VoroMultiMonConnection, MonitorListener>;
  void SetUp() override;
  void TearDown() override;
  virtual bool CaptionerPlays() const { return true; }

  // Opens c on its own thread and waits for the session.
  template <class Client>
  static bool Open(Client& c, std::chrono::seconds limit = 20s) {
    c.Call([&] { c.conn.Open(false); });
    return c.heard.WaitEvent("connected:ok", limit);
  }

  std::unique_ptr<LibraryClient<KeyedEncoder, EncoderListener>> enc;
  std::unique_ptr<Captioner> cap;
  std::unique_ptr<Monitor> mon;
};

// Players for the six programs of c, so that joining a code can start
// playout; they must outlive the session.
std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> GivePlayers(VoroAPI::VoroConnection& c);

// Polls pred every 20 ms until it holds or the limit passed.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s);

// Pop-on caption bytes for the encoder's feedback: Resume Caption Loading,
// row 15, the text, End of Caption; control codes doubled as encoders send
// them. The network carries field-1 bytes with bit 7 clear (no parity).
std::string PopOnFeedback(std::string text);

// A local audio base port above the ephemeral range, where only explicit
// binds go, so other programs on a shared machine do not take it first.
int QuietAudioPort();

// The local port of a bound socket, 0 when unknown.
uint16_t LocalPortOf(int fd);
// The local address of a bound socket, empty when unknown.
std::string LocalAddressOf(int fd);

// UDP datagrams crossing the loopback, from a tshark capture read live.
class LoopbackCapture {
 public:
  struct Datagram {
    std::string fromAddress, toAddress;
    uint16_t from = 0;
    uint16_t to = 0;
    std::string payload;
  };
  // Captures what the filter (capture-filter syntax) lets through.
  explicit LoopbackCapture(const std::string& filter);
  // Waits until tshark says it captures (it starts slowly on a busy machine).
  bool Started(std::chrono::seconds limit = 90s);
  // Waits until pred holds for what was captured so far.
  bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred, std::chrono::seconds limit);
  const std::vector<Datagram>& Seen() const { return _seen; }
  // What tshark printed besides the datagrams.
  const std::string& Log() const { return _log; }
  // The capture filter that leaves out UDP registrations (twelve zero
  // bytes first).
  static std::string NoRegistrations();

 private:
  // Reads what tshark printed within the wait; false once it ended.
  bool ReadSome(int waitMs);
  castellan_test::ChildProcess _tshark;
  std::string _pending;
  std::string _log;
  std::vector<Datagram> _seen;
};

}  // namespace ferryman_test
