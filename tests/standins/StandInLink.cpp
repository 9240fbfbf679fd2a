/*
 * Speaks a length-framed binary protocol over an IPv4 TCP socket and turns the messages into
 * records that can be waited for and printed. FramedLink must be connected first; LogIn then
 * expects the next message on it to be the challenge, so nothing else may read before that.
 * Received::From splits the header off the raw bytes, and Describe, ChatText and Inbox work on the
 * result. Writers on a link are serialised by a mutex, but its read buffer has no lock, so one
 * thread at a time may read. Inbox locks its own state, so one thread can push while others wait.
 */
#include "StandInLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "AccessResponseNetMessage.h"
#include "CaptionResponseNetMessage.h"
#include "ChallengeNetMessage.h"
#include "ChatNetMessage.h"
#include "ConnectOrderNetMessage.h"
#include "ListenStatusNetMessage.h"
#include "LogInNetMessage.h"
#include "MultiACResponseNetMessage.h"
#include "MultiServiceCaptionCommandNetMessage.h"
#include "NetMessageType.h"
#include "RSACrypt.h"
#include "ResponseNetMessage.h"
#include "RoutingUpdateNetMessage.h"

namespace voro_standins {

using DavAde::NetMessageType;
using Clock = std::chrono::steady_clock;

namespace {

// Reads four bytes, least significant first, starting at the highest so that each shift makes room
// for the next: 02 01 00 00 gives 258. The caller must make sure that at + 4 does not pass the end
// of the string.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

std::string TypeName(uint8_t type) {
  static const std::map<uint8_t, const char*> kNames = {
      {0, "Response"},          {2, "LogOut"},          {3, "Chat"},
      {5, "Caption"},           {6, "CaptionCommand"},  {7, "EncoderResponse"},
      {8, "AccessControl"},     {9, "AccessResponse"},  {10, "CaptionControl"},
      {11, "CaptionResponse"},  {12, "Heartbeat"},      {13, "EncoderStatus"},
      {14, "Challenge"},        {15, "ConnectOrder"},   {16, "ConnectConfirm"},
      {17, "RoutingUpdate"},    {18, "LostConnection"}, {20, "TicketRequest"},
      {24, "RelayIdentify"},    {99, "ServerList"},     {101, "ListenStatus"},
      {102, "MultiACResponse"}, {104, "ACInfoResponse"}, {107, "ProxyConnect"},
      {160, "MultiServiceCaptionCommand"}, {225, "RelayPort"}, {227, "MultiACControl"},
      {229, "ACInfoRequest"},
  };
  auto it = kNames.find(type);
  // A type missing from the table still gets a readable name, such as "type 200".
  return it != kNames.end() ? it->second : "type " + std::to_string(type);
}

std::string Word(const DavAde::ReturnCode& rc) {
  std::string w;
  rc.ToString(w);
  return w;
}

// Makes message bytes fit for one line of output: CR and LF become \r and \n, other bytes outside
// 0x20 to 0x7e become hex, so 0x01 prints as \x01. A backslash in the text is not escaped.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// The header is nine bytes: type at 0, sender at 1 to 4, destination at 5 to 8. A shorter message
// keeps its bytes, and its type if it has one, but sender and dest stay as Received initialises
// them.
Received Received::From(const std::string& message) {
  Received r;
  r.bytes = message;
  if (!message.empty()) r.type = static_cast<uint8_t>(message[0]);
  if (message.size() >= 9) {
    r.sender = Le32(message, 1);
    r.dest = Le32(message, 5);
  }
  return r;
}

std::string ChatText(const Received& m) {
  if (m.type != NetMessageType::lCHAT) return "";
  auto chat = m.As<DavAde::ChatNetMessage>();
  char text[512];
  int len = 0;
  chat.GetChat(text, len);
  // A negative length would turn into a huge size_t, so it counts as empty text.
  return std::string(text, static_cast<size_t>(len > 0 ? len : 0));
}

std::string Describe(const Received& m) {
  std::string out = TypeName(m.type) + " from " + std::to_string(m.sender) + " to " + std::to_string(m.dest);
  switch (m.type) {
    case NetMessageType::lRESPONSE: {
      auto r = m.As<DavAde::ResponseNetMessage>();
      out += ": id " + std::to_string(r.GetClientID()) + ", " + Word(r.GetReturnCode());
      break;
    }
    case NetMessageType::lCHAT: {
      auto c = m.As<DavAde::ChatNetMessage>();
      out += ": " + c.GetName() + " says \"" + Printable(ChatText(m)) + "\"";
      break;
    }
    case NetMessageType::lACC_RESP: {
      auto a = m.As<DavAde::AccessResponseNetMessage>();
      out += ": " + a.GetAgency() + " " + a.GetAccessCode() + ", " + Word(a.GetReturnCode());
      break;
    }
    case NetMessageType::lCAP_RESP: {
      auto c = m.As<DavAde::CaptionResponseNetMessage>();
      out += ": " + c.GetAgency() + " " + c.GetAccessCode() + ", " + Word(c.GetReturnCode());
      break;
    }
    case NetMessageType::lMULTI_AC_RESP: {
      auto c = m.As<DavAde::MultiACResponseNetMessage>();
      out += ": " + c.GetAccessCode() + ", " + Word(c.GetReturnCode()) + ", primary encoder " +
             std::to_string(c.GetPrimaryEncoderID());
      break;
    }
    case NetMessageType::lROUTE_UPDATE: {
      auto u = m.As<DavAde::RoutingUpdateNetMessage>();
      uint32_t from = 0, to = 0;
      u.GetFromID(from);
      u.GetToID(to);
      // Any request code other than CONNECT is printed as DISCONNECT.
      out += std::string(": ") + (u.GetRequestCode().lValue == DavAde::RequestCode::lCONNECT ? "CONNECT" : "DISCONNECT") +
             " " + std::to_string(from) + " -> " + std::to_string(to) + " class 0x" +
             [&] {
               char buf[8];
               std::snprintf(buf, sizeof buf, "%02x", u.GetMsgClass());
               return std::string(buf);
             }();
      break;
    }
    case NetMessageType::lCONN_ORDER: {
      auto o = m.As<DavAde::ConnectOrderNetMessage>();
      out += ": relay " + std::to_string(o.GetToID());
      break;
    }
    case NetMessageType::lLISTEN: {
      auto l = m.As<DavAde::ListenStatusNetMessage>();
      out += ": " + std::to_string(l.GetNumListeners()) + " listening";
      break;
    }
    case NetMessageType::lCAP_COMMAND:
    case NetMessageType::lMULTILANGCAP_COMMAND: {
      // The text starts after the nine-byte header. Trailing '~' and NUL bytes are cut so that
      // they do not clutter the line; those in the middle stay.
      std::string body = m.bytes.size() > 9 ? m.bytes.substr(9) : "";
      while (!body.empty() && (body.back() == '~' || body.back() == '\0')) body.pop_back();
      out += ": " + Printable(body);
      break;
    }
    default:
      break;
  }
  return out;
}

// Maps a message type to its routing class, the form in which a routing update names what it
// covers. Types without a case use their own top three bits: 99 (0x63) gives 0x60, which is 96,
// and 14 gives 0. The result is an int so that -1, for type 1, cannot be mistaken for a class
// byte.
int RoutingClassOf(uint8_t type) {
  switch (type) {
    case 1: return -1;
    case 2: case 8: case 10: case 13: return 224;
    case 9: case 11: return 96;
    case 3: return 128;
    case 5: case 7: return 192;
    case 6: return 160;
    default: return type & 0xE0;
  }
}

// ---------------------------------------------------------------------------

void Inbox::Push(Received m) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Both vectors grow under the same lock, so _taken[i] belongs to _messages[i] whenever another
    // method looks.
    _messages.push_back(std::move(m));
    _taken.push_back(false);
  }
  _arrived.notify_all();
}

std::vector<Received> Inbox::All() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _messages;
}

// Hands out the oldest matching message that was not taken yet and marks it, so two calls never
// return the same entry. The messages are scanned before the first wait, so with 0 seconds it
// still finds one that has already arrived. The match function runs with the mutex held and must
// not call back into this Inbox, or it would deadlock.
std::optional<Received> Inbox::Take(const Match& match, int seconds) {
  std::unique_lock<std::mutex> lock(_mutex);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  size_t looked = 0;
  for (;;) {
    for (size_t i = 0; i < _messages.size(); ++i) {
      if (!_taken[i] && match(_messages[i])) {
        _taken[i] = true;
        return _messages[i];
      }
    }
    looked = _messages.size();
    // The predicate is checked once more at the deadline, so a message that came in just in time
    // is still scanned. The size only grows, which makes it enough to detect news.
    if (!_arrived.wait_until(lock, deadline, [&] { return _messages.size() > looked; })) return std::nullopt;
  }
}

std::optional<Received> Inbox::TakeType(uint8_t type, int seconds) {
  return Take([type](const Received& m) { return m.type == type; }, seconds);
}

// Unlike Take, this ignores the taken marks and sets none: a message that was taken or skipped
// earlier satisfies it at once. Messages that failed the match are not tested again, so each pass
// starts where the last one stopped.
bool Inbox::WaitFor(const Match& match, int seconds) const {
  std::unique_lock<std::mutex> lock(_mutex);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  size_t looked = 0;
  for (;;) {
    for (size_t i = looked; i < _messages.size(); ++i) {
      if (match(_messages[i])) return true;
    }
    looked = _messages.size();
    if (!_arrived.wait_until(lock, deadline, [&] { return _messages.size() > looked; })) return false;
  }
}

// Counts taken and skipped messages too.
int Inbox::Count(const Match& match) const {
  std::lock_guard<std::mutex> lock(_mutex);
  int n = 0;
  for (const auto& m : _messages) n += match(m) ? 1 : 0;
  return n;
}

// Hides what has arrived so far from Take, which then finds only later messages. Nothing is
// erased, so All, Count and WaitFor still see them.
void Inbox::Skip() {
  std::lock_guard<std::mutex> lock(_mutex);
  for (size_t i = 0; i < _taken.size(); ++i) _taken[i] = true;
}

// ---------------------------------------------------------------------------

FramedLink::~FramedLink() {
  if (_fd >= 0) close(_fd);
}

bool FramedLink::Connect(const std::string& address, uint16_t port, const std::string& source) {
  _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The source address is bound before connecting, with port 0 so that the system picks one; an
  // empty source leaves the address to the system as well. Addresses must be numeric, since
  // inet_pton resolves no host names.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      (!source.empty() && (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                           bind(_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) ||
      connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(_fd);
    // Keeps the destructor from closing the descriptor a second time, and makes later sends and
    // reads fail straight away.
    _fd = -1;
    return false;
  }
  const int one = 1;
  // Frames are small, and without this the kernel might hold one back to merge it with the next.
  setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that stops reading must not block a writer for ever.
  timeval tv{5, 0};
  setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

bool FramedLink::Send(DavAde::NetMessage& msg) {
  std::string frame;
  msg.GetSendBuffer(true, frame);
  return SendFrame(frame);
}

bool FramedLink::SendFrame(const std::string& frame) {
  // Held for the whole frame: send may accept only part of it, and another thread's bytes in
  // between would break the framing for the peer.
  std::lock_guard<std::mutex> lock(_writeMutex);
  if (_fd < 0 || _bClosed) return false;
  size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = send(_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends whatever one recv delivers, which may be part of a frame or several. False means either
// that nothing came in time or that the link has ended; _bClosed tells the two apart.
bool FramedLink::Fill(int millis) {
  if (_fd < 0 || _bClosed) return false;
  pollfd p{_fd, POLLIN, 0};
  // A negative timeout would make poll wait without limit, so it becomes 0.
  const int r = poll(&p, 1, millis < 0 ? 0 : millis);
  if (r <= 0) return false;
  char buf[4096];
  const ssize_t n = recv(_fd, buf, sizeof buf, 0);
  if (n <= 0) {
    _bClosed = true;
    return false;
  }
  _buffer.append(buf, static_cast<size_t>(n));
  return true;
}

// Returns one message without its length byte. A frame already buffered is returned even when
// millis is 0, and an incomplete one stays in the buffer for the next call. No value means a
// timeout or a closed link, which closed() distinguishes.
std::optional<std::string> FramedLink::Read(int millis) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(millis);
  for (;;) {
    if (!_buffer.empty()) {
      const size_t n = static_cast<uint8_t>(_buffer[0]);
      if (n == 0) {
        // Not a frame this side ever expects; the stream is lost.
        _bClosed = true;
        return std::nullopt;
      }
      // The length byte counts pairs of bytes and includes itself: 5 means 10 bytes on the wire
      // and a 9-byte message, just the header. As n is at least 1 here, a returned message is
      // never empty, which LogIn relies on when it looks at the first byte.
      const size_t len = 2 * n - 1;
      if (_buffer.size() >= 1 + len) {
        std::string message = _buffer.substr(1, len);
        _buffer.erase(0, 1 + len);
        return message;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || _bClosed) return std::nullopt;
    (void)Fill(static_cast<int>(left));
    if (_bClosed) return std::nullopt;
  }
}

// Ends the traffic but keeps the descriptor open until the destructor. A thread waiting in Read
// wakes up and sees the end of the stream, and the number cannot be reused under it.
void FramedLink::Shutdown() {
  if (_fd >= 0) shutdown(_fd, SHUT_RDWR);
}

// ---------------------------------------------------------------------------

std::shared_ptr<PublicKey> PublicKey::FromPemFile(const std::string& path, std::string* err) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    if (err) *err = "cannot open " + path;
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) {
    if (err) *err = "no public key in " + path;
    return nullptr;
  }
  // The PublicKey now owns the key, and its destructor frees it.
  return std::shared_ptr<PublicKey>(new PublicKey(key));
}

PublicKey::~PublicKey() { EVP_PKEY_free(_key); }

void RandomDesKey(unsigned char key[8]) {
  RAND_bytes(key, 8);
  for (int i = 0; i < 8; ++i) {
    // DES keeps seven key bits per byte and uses the lowest for odd parity. 0x07 becomes 0x06,
    // which has two bits set, so the low bit is set again; 0x03 becomes 0x02, already odd, and
    // stays 0x02.
    const unsigned char b = key[i] & 0xfe;
    key[i] = static_cast<unsigned char>(b | (__builtin_popcount(b) % 2 == 0 ? 1 : 0));
  }
}

// The pointer refers into messages, so it is valid only while this outcome lives and its messages
// are left unchanged.
const Received* LogInOutcome::First(uint8_t type) const {
  for (const auto& m : messages) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// Answers the challenge with an encrypted log-in, then collects messages until a server list, a
// refusal, a closed link or the deadline. The challenge and the answer each get the full time, so
// a call can last about twice the given seconds. A refusal leaves error empty; callers must look
// at returnCode.
LogInOutcome LogIn(FramedLink& link, const PublicKey& key, const Account& account, long function,
                   const unsigned char desKey[8], int seconds, uint32_t continueId) {
  LogInOutcome out;
  const auto challengeMsg = link.Read(seconds * 1000);
  if (!challengeMsg || static_cast<uint8_t>((*challengeMsg)[0]) != NetMessageType::lCHALLENGE) {
    out.error = "no challenge from the server";
    out.bClosed = link.closed();
    return out;
  }
  DavAde::ChallengeNetMessage challenge(challengeMsg->data(), static_cast<int>(challengeMsg->size()));
  DavAde::LogInNetMessage login(account.name, account.password, DavAde::Function(function), account.company, desKey,
                                challenge.GetLoginNumber());
  // A continueId of 0 means a fresh log-in, and the message keeps the sender it was built with.
  if (continueId != 0) login.ChangeSenderID(continueId);
  DavAde::RSAEncrypterImpl enc(key.get());
  if (!login.RSAEncrypt(&enc) || !link.Send(login)) {
    out.error = "could not send the log-in";
    return out;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      out.error = out.bAnswered ? "no server list after the log-in" : "no answer to the log-in";
      return out;
    }
    auto msg = link.Read(static_cast<int>(left));
    if (!msg) {
      if (link.closed()) {
        out.bClosed = true;
        // After an answer, a close is reported through bClosed alone, with error left empty.
        if (!out.bAnswered) out.error = "the server closed the connection";
        return out;
      }
      // The time ran out inside Read; the check at the top of the loop then sets the matching
      // error.
      continue;
    }
    Received r = Received::From(*msg);
    out.messages.push_back(r);
    // Only the first response settles the log-in; later ones are just recorded.
    if (!out.bAnswered && r.type == NetMessageType::lRESPONSE) {
      auto response = r.As<DavAde::ResponseNetMessage>();
      out.bAnswered = true;
      out.returnCode = response.GetReturnCode().lValue;
      if (out.returnCode == DavAde::ReturnCode::lOK) {
        out.id = response.GetClientID();
      } else {
        // A refusal ends the exchange (a new challenge may follow).
        return out;
      }
    }
    // The list ends the wait even if no response came before it, in which case bAnswered is still
    // false.
    if (r.type == NetMessageType::lSERVER_LIST) return out;
  }
}

}  // namespace voro_standins
