// The DES key schedule the encoder keeps is of the deprecated single-DES API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "LibraryClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "ACInfoResponseNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "AudioConfirmNetMessage.h"
#include "CaptionCommandNetMessage.h"
#include "CaptionNetMessage.h"
#include "DesWrap.h"
#include "NetMessageType.h"
#include "TestSupport.h"

namespace ferryman_test {

using DavAde::NetMessageType;

// ---------------------------------------------------------------- KeyedEncoder

std::string KeyedEncoder::BlockUnderAudioKey(const unsigned char* block) {
  // A DES block is 8 bytes, so block must point to at least 8 and the result has 16 hex digits.
  // Equal hex for the same block lets a test compare keys without reading the key itself.
  unsigned char out[8];
  DES_wrap(block, out, _dksAudioDESKey, true);
  return voro_test::Hex(out, 8);
}

// ---------------------------------------------------------------- Heard

void Heard::Add(const std::string& what) {
  std::lock_guard<std::mutex> lock(_mutex);
  _events.push_back(what);
  // Wakes every waiter, since tests may wait on different conditions over the same data.
  _cv.notify_all();
}

void Heard::Append(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(_mutex);
  _bytes += bytes;
  // Counts calls, not bytes, so a test can tell one large delivery from several small ones.
  ++_nPieces;
  _cv.notify_all();
}

std::string Heard::WaitPrefix(const std::string& prefix, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(_mutex);
  std::string found;
  // The predicate is checked under the lock before the first sleep, so an event heard earlier is
  // found at once. With prefix "text:" the event "text:HELLO" returns "HELLO". An event equal to
  // the prefix returns an empty string, just as a timeout does.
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

bool Heard::WaitEvent(const std::string& what, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(_mutex);
  // Compares the whole event; WaitPrefix is the one for events with a variable tail.
  return _cv.wait_for(lock, limit, [&] { return std::find(_events.begin(), _events.end(), what) != _events.end(); });
}

bool Heard::WaitCount(const std::string& what, int n, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(_mutex);
  // Events are never removed, so n counts from the start of the connection. To wait for one more,
  // pass the earlier Count plus one.
  return _cv.wait_for(lock, limit, [&] { return std::count(_events.begin(), _events.end(), what) >= n; });
}

bool Heard::WaitBytes(size_t n, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _cv.wait_for(lock, limit, [&] { return _bytes.size() >= n; });
}

int Heard::Count(const std::string& what) {
  std::lock_guard<std::mutex> lock(_mutex);
  return static_cast<int>(std::count(_events.begin(), _events.end(), what));
}

std::string Heard::Bytes() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _bytes;
}

int Heard::Pieces() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _nPieces;
}

std::string Heard::All() {
  std::lock_guard<std::mutex> lock(_mutex);
  std::string s;
  for (const auto& e : _events) s += e + "|";
  return s;
}

// ---------------------------------------------------------------- listeners

namespace {

// The suffixes are part of what tests wait for: Open waits for "connected:ok", and Join counts
// "access:ok" and "access:fail".
std::string Outcome(const char* what, VoroAPI::VoroResponse& r) {
  return std::string(what) + (r.bSuccess() ? ":ok" : ":fail");
}

std::string ErrorText(VoroAPI::VoroResponse& r) {
  // The exception is read only when the response holds one; otherwise the event is a bare
  // "error:".
  return std::string("error:") + (r._pie ? r.GetException().what() : "");
}

}  // namespace

void CaptionerListener::OnReconnectComplete() { _h.Add("reconnected"); }
void CaptionerListener::OnConnectionSuccess(VoroAPI::VoroResponse r) { _h.Add(Outcome("connected", r)); }
void CaptionerListener::OnConnectionError(VoroAPI::VoroResponse r) { _h.Add(ErrorText(r)); }
void CaptionerListener::OnAccessCodeResponse(VoroAPI::VoroResponse r) { _h.Add(Outcome("access", r)); }
void CaptionerListener::OnCaptionControlChange(VoroAPI::VoroResponse r) { _h.Add(Outcome("control", r)); }
void CaptionerListener::OnCaptionFeedbackFormatted(VoroAPI::VoroData d) { _h.Add("text:" + d.GetDataStr()); }
void CaptionerListener::On608FeedbackData(VoroAPI::VoroData d) {
  // Keeps only the size, so 12 bytes of data become "raw:12".
  _h.Add("raw:" + std::to_string(d.GetDataStr().size()));
}

void EncoderListener::OnReconnectComplete() { _h.Add("reconnected"); }
void EncoderListener::OnConnectionSuccess(VoroAPI::VoroResponse r) { _h.Add(Outcome("connected", r)); }
void EncoderListener::OnConnectionError(VoroAPI::VoroResponse r) { _h.Add(ErrorText(r)); }
void EncoderListener::OnCaptionRcv(int nService, VoroAPI::VoroData d) {
  // Other services are dropped, so the collected bytes form the stream of service 1 alone.
  if (nService == 1) _h.Append(d.GetDataStr());
}

void MonitorListener::OnConnectionSuccess(VoroAPI::VoroResponse r) { _h.Add(Outcome("connected", r)); }
void MonitorListener::OnConnectionError(VoroAPI::VoroResponse r) { _h.Add(ErrorText(r)); }
void MonitorListener::OnCaptionFeedbackRcv(std::string sAC, VoroAPI::VoroData d) {
  // The access code comes before the text, so waiting for the prefix "feedback:CODE:" picks out
  // one code's feedback.
  _h.Add("feedback:" + sAC + ":" + d.GetDataStr());
}

// ---------------------------------------------------------------- QuietLog

void QuietLog::printToLog_str(const std::string& s) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (s.find("connection attempt after waiting") != std::string::npos) {
    // The thread id is that of the caller. With one I/O thread per connection, this is how
    // Attempts tells the connections apart.
    _attempts.push_back({std::chrono::steady_clock::now(), std::this_thread::get_id(), s});
  }
  _text += s;
  // Drops the oldest 100000 characters in one go once the text passes 200000, so memory stays
  // bounded. The counts and attempts are kept apart from the text and lose nothing.
  if (_text.size() > 200000) _text.erase(0, 100000);
  for (auto& [needle, n] : _counts) {
    // Adds one per printed string, however often the needle occurs in it.
    if (s.find(needle) != std::string::npos) ++n;
  }
}

void QuietLog::Watch(const std::string& needle) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Watching a needle again sets its count back to zero.
  _counts[needle] = 0;
}

int QuietLog::Count(const std::string& needle) {
  std::lock_guard<std::mutex> lock(_mutex);
  return _counts[needle];
}

std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> GivePlayers(VoroAPI::VoroConnection& c) {
  std::vector<std::unique_ptr<VoroAPI::VoroAudioPlayer>> players;
  for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
    players.push_back(std::make_unique<VoroAPI::VoroAudioPlayer>());
    // The connection gets a bare pointer while the returned vector owns the player. The players
    // live on the heap, so these pointers stay valid while the vector grows or is moved.
    c.SetAudioPlayer(i, players.back().get(), nullptr);
  }
  return players;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // pred runs on the calling thread, unlike in LibraryClient::WaitUntil. It is tested before the
  // clock, so even a limit of zero gives it one try.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<QuietLog::Stamped> QuietLog::Attempts(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<Stamped> out;
  for (const auto& a : _attempts) {
    if (a.thread == thread) out.push_back(a);
  }
  return out;
}

std::string QuietLog::Tail() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _text.size() > 8000 ? _text.substr(_text.size() - 8000) : _text;
}

// ---------------------------------------------------------------- IoThread

IoThread::IoThread(boost::asio::io_context& ios) : _ios(ios), _thread([this] { Loop(); }) {}

IoThread::~IoThread() {
  // Loop looks at the flag between slices of 20 ms, so the join waits for the current slice and
  // whatever handler is running in it.
  _bStop = true;
  _thread.join();
}

void IoThread::Call(std::function<void()> f) {
  std::promise<void> done;
  // Capturing by reference works because Call does not return before f has run. It must not be
  // called from the I/O thread itself: that thread would wait for a task only it can run.
  boost::asio::post(_ios, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void IoThread::Loop() {
  while (!_bStop) {
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // running handlers posted later.
    if (_ios.stopped()) _ios.restart();
    _ios.run_for(20ms);
  }
}

// ---------------------------------------------------------------- Arrivals

void Arrivals::Add(Arrival a) {
  std::lock_guard<std::mutex> lock(_mutex);
  _all.push_back(std::move(a));
  _cv.notify_all();
}

int Arrivals::Count(const std::function<bool(const Arrival&)>& pred) {
  std::lock_guard<std::mutex> lock(_mutex);
  // pred runs with the mutex held, so it must not call back into this object. The same goes for
  // WaitCount.
  return static_cast<int>(std::count_if(_all.begin(), _all.end(), pred));
}

bool Arrivals::WaitCount(const std::function<bool(const Arrival&)>& pred, int n, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _cv.wait_for(lock, limit, [&] { return std::count_if(_all.begin(), _all.end(), pred) >= n; });
}

std::vector<Arrival> Arrivals::All() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _all;
}

Arrival ArrivalOf(DavAde::NetMessage& msg) {
  Arrival a;
  // Type, sender and destination are filled in for every message. The text stays empty for types
  // without a case below and for messages that cannot be converted to their typed form.
  a.type = msg.GetNetMsgType().lValue;
  msg.GetSenderID(a.sender);
  msg.GetDestID(a.dest);
  char buf[4096];
  int len = 0;
  switch (a.type) {
    case NetMessageType::lCAPTION: {
      DavAde::CaptionNetMessage m;
      if (m.bCreateFromNetMsg(msg)) {
        m.GetCaption(buf, len);
        // A negative length counts as an empty caption instead of turning into a huge size_t.
        a.text.assign(buf, static_cast<size_t>(std::max(len, 0)));
      }
      break;
    }
    case NetMessageType::lCAP_COMMAND: {
      DavAde::CaptionCommandNetMessage m;
      if (m.bCreateFromNetMsg(msg)) {
        m.GetCaptionCommand(buf, len);
        a.text.assign(buf, static_cast<size_t>(std::max(len, 0)));
      }
      break;
    }
    case NetMessageType::lACC_RESP: {
      DavAde::AccessResponseNetMessage m;
      if (m.bCreateFromNetMsg(msg)) a.text = m.GetAccessCode();
      break;
    }
    case NetMessageType::lAC_INFO_RESP: {
      DavAde::ACInfoResponseNetMessage m;
      if (m.bCreateFromNetMsg(msg)) {
        // Each name is followed by a space, so members cap1 and enc1 give "cap1 enc1 ".
        for (const auto& u : m.GetUserList()) a.text += u.username + " ";
      }
      break;
    }
    case NetMessageType::lAUD_CONF: {
      DavAde::AudioConfirmNetMessage m;
      if (m.bCreateFromNetMsg(msg)) a.text = std::to_string(m.GetProgramIdx());
      break;
    }
    default:
      break;
  }
  return a;
}

// ---------------------------------------------------------------- fixture

void LibraryRelayTest::SetUp() {
  RelayTest::SetUp();
  // A fatal assertion leaves only the function it is in, so without this check the set-up would go
  // on with a server that may not be there.
  if (HasFatalFailure()) return;
  _dataDir = server.files.WriteClientKeyDir("client");
  ASSERT_FALSE(_dataDir.empty());
  _dataDir += "/";
  VoroAPI::SetVoroAPILogPrinter(&_log);
}

void LibraryRelayTest::TearDown() {
  // The library holds a pointer to _log, which dies with the fixture, so the default printer has
  // to be back before then.
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  if (HasFailure()) std::printf("---- library log (end) ----\n%s\n", _log.Tail().c_str());
  RelayTest::TearDown();
}

std::unique_ptr<LibraryRelayTest::Encoder> LibraryRelayTest::OpenEncoder(const std::string& user) {
  auto e = std::make_unique<Encoder>(_dataDir);
  Configure(e->conn, user);
  e->conn.SetVoroEncoderEventListener(&e->listener);
  e->conn.SetLocalAudioPort(0, QuietAudioPort());
  // Listener, audio port and RTP transmission are set up before Open. The checks are EXPECTs, so
  // the caller gets a client object even when one of them failed.
  EXPECT_TRUE(e->conn.InitRTPTransmit()) << user;
  EXPECT_TRUE(e->Open()) << user << ": " << e->heard.All();
  return e;
}

std::unique_ptr<LibraryRelayTest::Captioner> LibraryRelayTest::OpenCaptioner(const std::string& user,
                                                                             const std::string& source) {
  auto c = std::make_unique<Captioner>(_dataDir);
  Configure(c->conn, user, source);
  c->conn.SetVoroCaptionerEventListener(&c->listener);
  // Every program gets a player, but only program 0 gets a local audio port of its own choice.
  for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
    c->conn.SetAudioPlayer(i, c->players[i].get(), nullptr);
  }
  c->conn.SetLocalAudioPort(0, QuietAudioPort());
  c->conn.EnableAudio();
  EXPECT_TRUE(c->Open()) << user << ": " << c->heard.All();
  return c;
}

void EncoderCaptionerMonitorTest::SetUp() {
  LibraryRelayTest::SetUp();
  if (HasFatalFailure()) return;
  enc = std::make_unique<LibraryClient<KeyedEncoder, EncoderListener>>(_dataDir);
  Configure(enc->conn, "enc1");
  enc->conn.SetVoroEncoderEventListener(&enc->listener);
  cap = std::make_unique<Captioner>(_dataDir);
  Configure(cap->conn, "cap1");
  cap->conn.SetVoroCaptionerEventListener(&cap->listener);
  if (CaptionerPlays()) {
    for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
      cap->conn.SetAudioPlayer(i, cap->players[i].get(), nullptr);
    }
  }
  mon = std::make_unique<Monitor>(_dataDir);
  Configure(mon->conn, "mon1");
  mon->conn.SetVoroMultiMonEventListener(&mon->listener);
  // Start only runs the I/O threads. It is needed before a test calls Open on a client, because
  // Call posts to that thread.
  enc->Start();
  cap->Start();
  mon->Start();
}

void EncoderCaptionerMonitorTest::TearDown() {
  // Destroying a client closes its session on its I/O thread, then stops that thread before the
  // connection goes, since io is the last member. This must come before the base TearDown, which
  // takes the servers away. After an early return from SetUp the pointers are null and reset does
  // nothing.
  mon.reset();
  cap.reset();
  enc.reset();
  LibraryRelayTest::TearDown();
}

void LibraryRelayTest::Join(Captioner& c, const std::string& code) {
  // Both counts are taken before the request, so answers from earlier joins are not mistaken for
  // this one. If one "access:ok" was heard before, at least two are expected afterwards.
  const int before = c.heard.Count("access:ok");
  const int refusedBefore = c.heard.Count("access:fail");
  c.Call([&] { c.conn.ChangeAccessCode(code); });
  ASSERT_TRUE(c.WaitUntil([&] { return c.conn.GetCurrentAccessCode() == code; })) << c.heard.All();
  // At least our own answer; castellan answers again, for the same code,
  // when an encoder joins it at the same moment (new keys, encoder present).
  EXPECT_GE(c.heard.Count("access:ok"), before + 1) << c.heard.All();
  EXPECT_EQ(c.heard.Count("access:fail"), refusedBefore) << c.heard.All();
}

std::string PopOnFeedback(std::string text) {
  if (text.size() % 2 != 0) text += ' ';
  return std::string("\x14\x20\x14\x20\x14\x70\x14\x70") + text + "\x14\x2f\x14\x2f";
}

int QuietAudioPort() {
  static std::mt19937 draw(std::random_device{}());
  // Gives even ports from 61000 to 64798; a draw of 5 modulo 1900 gives 61010. Even numbers follow
  // the RTP custom of leaving the odd port above for RTCP. The port is drawn, not reserved.
  return 61000 + static_cast<int>(draw() % 1900) * 2;
}

uint16_t LocalPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  // The port is stored in network byte order. The address structure is the IPv4 one, so this is
  // for IPv4 sockets.
  return ntohs(a.sin_port);
}

std::string LocalAddressOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  char text[INET_ADDRSTRLEN] = {};
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr) {
    return "";
  }
  return text;
}

// ---------------------------------------------------------------- capture

LoopbackCapture::LoopbackCapture(const std::string& filter)
    : _tshark("exec tshark -n -i lo -l -f " + voro_test::ShellQuote(filter) +
              " -T fields -e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e udp.payload") {}

// Offsets count from the start of the UDP header, which is 8 bytes long. So 8, 12 and 16 are
// payload bytes 0-3, 4-7 and 8-11, and a datagram is left out only when all three groups are zero.
std::string LoopbackCapture::NoRegistrations() { return "not (udp[8:4] = 0 and udp[12:4] = 0 and udp[16:4] = 0)"; }

bool LoopbackCapture::Started(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The notice is not a datagram line, so ReadSome puts it into _log. Traffic sent before this
  // returns true may be missing from the capture.
  while (_log.find("Capture started") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !ReadSome(200)) return false;
  }
  return true;
}

bool LoopbackCapture::WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred,
                              std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // pred sees everything captured since the start, not just what is new. _seen grows only inside
  // ReadSome, so Seen() does not advance unless a test waits here or in Started.
  while (!pred(_seen)) {
    if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) return false;
  }
  return true;
}

bool LoopbackCapture::ReadSome(int waitMs) {
  pollfd p{_tshark.stdoutFd(), POLLIN, 0};
  // No output within the wait is not an end, so the callers go on until their own deadline.
  if (poll(&p, 1, waitMs) <= 0) return true;
  char buf[65536];
  const ssize_t n = read(_tshark.stdoutFd(), buf, sizeof buf);
  if (n <= 0) return false;
  _pending.append(buf, static_cast<size_t>(n));
  // A read may end in the middle of a line. Whole lines are taken off the front and the rest waits
  // for the next read: "ab\ncd" handles "ab" and keeps "cd".
  for (size_t eol; (eol = _pending.find('\n')) != std::string::npos; _pending.erase(0, eol + 1)) {
    const std::string line = _pending.substr(0, eol);
    unsigned from = 0, to = 0;
    char src[64] = {}, dst[64] = {}, hex[4096] = {};
    // The five fields come in the order of the -e options, and the widths leave room for the
    // closing zero. A line with fewer fields, such as a notice or a datagram without payload, goes
    // to the log instead.
    if (std::sscanf(line.c_str(), "%63s\t%63s\t%u\t%u\t%4095s", src, dst, &from, &to, hex) == 5) {
      Datagram d{src, dst, static_cast<uint16_t>(from), static_cast<uint16_t>(to), {}};
      // Two hex digits make one byte, so "1f" becomes 0x1f. The loop stops at the closing zero and
      // ignores a single digit left over.
      for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        d.payload += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
      }
      _seen.push_back(std::move(d));
    } else {
      _log += line + "\n";
    }
  }
  return true;
}

}  // namespace ferryman_test
