// A small command-line client of the library. It logs in with the given
// credentials, prints each listener event as one line on standard output
// (the library's own log goes to standard error) and exits non-zero when the
// session fails. The password comes from a file or the environment, never
// from the command line, where any user could read it.
//
// With --role it takes a part in the network: a captioner joins an access
// code, takes caption control and sends each line of standard input as a
// pop-on caption (lines typed while it is out of caption control wait a few
// seconds for the reconnection; older ones are dropped, counted, and fail
// the run), then reports the program audio it heard (and fails when the
// server said no encoder was online to receive them); an encoder prints
// each caption it receives as text, echoes it back as caption feedback and
// can send a WAV file as its program audio; a monitor follows access codes
// and prints their caption feedback.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/algorithm/hex.hpp>

#include <atomic>
#include <algorithm>
#include <iterator>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "CaptionRows.h"
#include "EncoderCommandParser.h"
#include "HeldLines.h"
#include "LogPrint.h"
#include "PopOnCaptionEncoder.h"
#include "VoroCaptionerConnection.h"
#include "VoroConnection.h"
#include "VoroEncoderConnection.h"
#include "VoroMultiMonConnection.h"
#include "VoroOpusCodecV1.h"
#include "WavAudio.h"

namespace {

using namespace std::chrono_literals;

struct Options {
  std::string host = "127.0.0.1";
  int port = VoroAPI::VoroConnectionInfo::CS_SSL_DEFAULT_PORT;
  bool bPortGiven = false;
  int sslMask = VoroAPI::VoroConnectionInfo::kUseSSLDefault;
  std::string caFile;
  std::string verifyName;
  std::string company;
  std::string user;
  std::string passwordFile;
  std::string keyDir;
  std::string bindAddr;
  bool bBlocking = false;
  bool bQuiet = false;
  int timeoutSecs = 30;
  int staySecs = 0;
  bool bStayGiven = false;
  std::string role = "login";
  std::vector<std::string> accessCodes;
  std::string wavFile;
  bool bLoop = false;
  int leadInSecs = 0;
  int programs = 1;
  int gapMillis = 1000;
  int holdMillis = 5000;
  bool bTimestamps = false;
  int audioPort = 0;
};

const char* const kRoles[] = {"login", "captioner", "encoder", "monitor"};

const char* const kPasswordEnv = "VORO_PASSWORD";

void Usage(FILE* to) {
  fprintf(to,
          "usage: voro-client --company NAME --user NAME [options]\n"
          "  --host ADDR          connection server (default 127.0.0.1)\n"
          "  --port N             its port (default 9738 with TLS, 9736 without)\n"
          "  --tls | --no-tls     TLS to the connection server and the relay (default: TLS,\n"
          "                       relay on TLS when it offers it)\n"
          "  --ssl-mask N         the TLS mask itself (1 server, 2 relay always, 4 relay when offered)\n"
          "  --ca-file FILE       authorities trusted besides the system's\n"
          "  --verify-name NAME   the name the servers' certificates carry\n"
          "  --password-file F    first line of F is the password (else $%s)\n"
          "  --key-dir DIR        directory of pub.key and voro_servers.conf\n"
          "  --bind ADDR          local IPv4 address to connect from and to receive audio on\n"
          "  --blocking           open in blocking mode (default: asynchronous looping)\n"
          "  --timeout N          give up after N seconds (default 30); a refused log-in is\n"
          "                       said and tried again (2, 4, 8 ... s apart) until then\n"
          "  --stay N             stay connected N seconds after success (captioner: after\n"
          "                       its last caption, default 3; encoder, monitor: 0 = until\n"
          "                       SIGINT or SIGTERM)\n"
          "  --quiet              no library log on standard error\n"
          "  --timestamps         start each event line with the seconds since the start\n"
          "  --role R             login (default), captioner, encoder or monitor\n"
          "  --access-code CODE   captioner: the code to join; monitor: a code to follow\n"
          "                       (give it once for each code)\n"
          "  --gap MS             captioner: milliseconds between captions (default 1000)\n"
          "  --hold MS            captioner: how long a line typed out of caption control\n"
          "                       waits for the reconnection (default 5000)\n"
          "  --wav FILE           encoder: send this 16-bit PCM WAV file as program audio,\n"
          "                       then silence while it stays\n"
          "  --lead-in N          encoder: N seconds of silence before the file (default 0)\n"
          "  --programs N         encoder: on programs 1..N (default 1)\n"
          "  --loop               encoder: start the file again when it ends\n"
          "  --audio-port N       first local UDP audio port (programs take N, N+2, ..)\n"
          "  --version            print the version and exit\n"
          "  --help, -h           print this text and exit\n",
          kPasswordEnv);
}

bool ParseInt(const char* text, int& out) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535 * 1000L) return false;
  out = static_cast<int>(v);
  return true;
}

// Each option: its name, whether it takes a value, and what it does.
struct OptionRow {
  const char* name;
  bool bValue;
  std::function<bool(Options&, const char*)> apply;
};

const std::vector<OptionRow>& OptionTable() {
  static const std::vector<OptionRow> rows = {
      {"--host", true, [](Options& o, const char* v) { o.host = v; return true; }},
      {"--port", true, [](Options& o, const char* v) { o.bPortGiven = true; return ParseInt(v, o.port); }},
      {"--tls", false, [](Options& o, const char*) { o.sslMask = VoroAPI::VoroConnectionInfo::kUseSSLDefault; return true; }},
      {"--no-tls", false, [](Options& o, const char*) { o.sslMask = 0; return true; }},
      {"--ssl-mask", true, [](Options& o, const char* v) { return ParseInt(v, o.sslMask) && o.sslMask < 8; }},
      {"--ca-file", true, [](Options& o, const char* v) { o.caFile = v; return true; }},
      {"--verify-name", true, [](Options& o, const char* v) { o.verifyName = v; return true; }},
      {"--company", true, [](Options& o, const char* v) { o.company = v; return true; }},
      {"--user", true, [](Options& o, const char* v) { o.user = v; return true; }},
      {"--password-file", true, [](Options& o, const char* v) { o.passwordFile = v; return true; }},
      {"--key-dir", true, [](Options& o, const char* v) { o.keyDir = v; return true; }},
      {"--bind", true, [](Options& o, const char* v) {
         in_addr a{};
         o.bindAddr = v;
         return inet_pton(AF_INET, v, &a) == 1;
       }},
      {"--blocking", false, [](Options& o, const char*) { o.bBlocking = true; return true; }},
      {"--timeout", true, [](Options& o, const char* v) { return ParseInt(v, o.timeoutSecs) && o.timeoutSecs > 0; }},
      {"--stay", true, [](Options& o, const char* v) { o.bStayGiven = true; return ParseInt(v, o.staySecs); }},
      {"--quiet", false, [](Options& o, const char*) { o.bQuiet = true; return true; }},
      {"--timestamps", false, [](Options& o, const char*) { o.bTimestamps = true; return true; }},
      {"--role", true, [](Options& o, const char* v) {
         o.role = v;
         for (const char* r : kRoles) {
           if (o.role == r) return true;
         }
         return false;
       }},
      {"--access-code", true, [](Options& o, const char* v) {
         o.accessCodes.emplace_back(v);
         return !o.accessCodes.back().empty() && o.accessCodes.back().size() <= 64;
       }},
      {"--gap", true, [](Options& o, const char* v) { return ParseInt(v, o.gapMillis); }},
      {"--hold", true, [](Options& o, const char* v) { return ParseInt(v, o.holdMillis); }},
      {"--wav", true, [](Options& o, const char* v) { o.wavFile = v; return true; }},
      {"--programs", true, [](Options& o, const char* v) {
         return ParseInt(v, o.programs) && o.programs >= 1 && o.programs <= VoroAPI::VoroConnection::kNumAudioPrograms;
       }},
      {"--loop", false, [](Options& o, const char*) { o.bLoop = true; return true; }},
      {"--lead-in", true, [](Options& o, const char* v) { return ParseInt(v, o.leadInSecs) && o.leadInSecs <= 3600; }},
      {"--audio-port", true, [](Options& o, const char* v) {
         return ParseInt(v, o.audioPort) && o.audioPort >= 1024 && o.audioPort <= 65535 - 12;
       }},
  };
  return rows;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      exit(0);
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("voro-client %s\n", VORO_CLIENT_VERSION);
      exit(0);
    }
    if (strcmp(argv[i], "--password") == 0) {
      fprintf(stderr, "voro-client: give the password in a file (--password-file) or in $%s\n", kPasswordEnv);
      return false;
    }
    const OptionRow* row = nullptr;
    for (const auto& r : OptionTable()) {
      if (strcmp(argv[i], r.name) == 0) row = &r;
    }
    if (row == nullptr) {
      fprintf(stderr, "voro-client: unknown option %s\n", argv[i]);
      return false;
    }
    const char* value = nullptr;
    if (row->bValue) {
      if (i + 1 >= argc) {
        fprintf(stderr, "voro-client: %s needs a value\n", argv[i]);
        return false;
      }
      value = argv[++i];
    }
    if (!row->apply(o, value)) {
      fprintf(stderr, "voro-client: bad value for %s\n", row->name);
      return false;
    }
  }
  if (!o.bPortGiven) {
    o.port = (o.sslMask & VoroAPI::VoroConnectionInfo::kSSLModeCS) != 0
                 ? VoroAPI::VoroConnectionInfo::CS_SSL_DEFAULT_PORT
                 : VoroAPI::VoroConnectionInfo::LEGACY_CS_DEFAULT_PORT;
  }
  if (o.company.empty() || o.user.empty()) {
    Usage(stderr);
    return false;
  }
  if (o.role == "captioner" && o.accessCodes.size() != 1) {
    fprintf(stderr, "voro-client: a captioner needs one --access-code\n");
    return false;
  }
  if (o.role == "monitor" && o.accessCodes.empty()) {
    fprintf(stderr, "voro-client: a monitor needs at least one --access-code\n");
    return false;
  }
  if (!o.wavFile.empty() && o.role != "encoder") {
    fprintf(stderr, "voro-client: --wav is for the encoder role\n");
    return false;
  }
  if (o.leadInSecs > 0 && o.wavFile.empty()) {
    fprintf(stderr, "voro-client: --lead-in goes with --wav\n");
    return false;
  }
  if (o.role == "captioner" && !o.bStayGiven) o.staySecs = 3;
  return true;
}

bool ReadPassword(const Options& o, std::string& out) {
  if (!o.passwordFile.empty()) {
    std::ifstream in(o.passwordFile);
    if (!in || !std::getline(in, out)) {
      fprintf(stderr, "voro-client: cannot read the password file %s\n", o.passwordFile.c_str());
      return false;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
  }
  if (const char* env = getenv(kPasswordEnv); env != nullptr) {
    out = env;
    return true;
  }
  fprintf(stderr, "voro-client: no password: give --password-file or set $%s\n", kPasswordEnv);
  return false;
}

class StderrLog : public VoroAPI::LogPrint {
 public:
  explicit StderrLog(bool bQuiet) : _bQuiet(bQuiet) {}
  void printToLog_str(const std::string& sMsg) override {
    if (!_bQuiet) fwrite(sMsg.data(), 1, sMsg.size(), stderr);
  }

 private:
  bool _bQuiet;
};

// Event lines come from the I/O thread and the main thread alike.
std::mutex g_lineMutex;
// With --timestamps each line starts with the seconds since the program
// started, so that what arrived can be set against what was sent.
bool g_bTimestamps = false;
const std::chrono::steady_clock::time_point g_ptStart = std::chrono::steady_clock::now();

void Line(const char* event, const std::string& detail) {
  // Control characters from the network never reach the terminal raw.
  std::string clean;
  for (unsigned char c : detail) clean += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  std::lock_guard<std::mutex> lock(g_lineMutex);
  if (g_bTimestamps) {
    printf("@%.3f ", std::chrono::duration<double>(std::chrono::steady_clock::now() - g_ptStart).count());
  }
  printf("%s%s%s\n", event, clean.empty() ? "" : " ", clean.c_str());
  fflush(stdout);
}

std::string Hex(const std::string& bytes) {
  std::string out;
  boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

// Set by SIGINT and SIGTERM: the roles finish their work and log off.
std::atomic<bool> g_bStop{false};

void OnStopSignal(int) { g_bStop = true; }

void InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a read of standard input returns, so the captioner ends.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// A yes/no answer the I/O thread gives and the main thread waits for.
class Outcome {
 public:
  void Set(bool b) {
    std::lock_guard<std::mutex> lock(_mutex);
    _value = b ? 1 : 0;
    _cv.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _value = -1;
  }
  // 1 yes, 0 no, -1 no answer within the time (or stopped by a signal).
  int Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(_mutex);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (_value < 0 && !g_bStop && std::chrono::steady_clock::now() < until) {
      _cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return _value;
  }
  int Value() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _value;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  int _value = -1;
};

// One line per event; the outcome decides the exit status. Shared by the
// listeners of every role.
template <class Base>
class PrintingListener : public Base {
 public:
  Outcome connected;
  Outcome accessCode;
  Outcome captionControl;
  std::atomic<bool> bFailed{false};
  // Set by an opener that tries a refused log-in again: such a refusal
  // only counts the opens refused.
  std::atomic<bool> bRetryRefusedOpens{false};
  std::atomic<int> nRefusedOpens{0};
  // The session's own account of a missing key (the file it looked at).
  std::function<std::string()> keyProblem;
  // When set and true, a connection error is one failed attempt of a
  // recovery that goes on, not the end of the session.
  std::function<bool()> recovering;

  void OnConnectionSuccess(VoroAPI::VoroResponse) override {
    connected.Set(true);
    Line("connection-success", "");
  }
  void OnConnectionError(VoroAPI::VoroResponse resp) override {
    std::string why = resp._pie ? resp.GetException().what() : "";
    const bool bRefused = dynamic_cast<VoroAPI::VoroUnauthorizedException*>(resp._pie.get()) != nullptr;
    // The server cannot tell a password from a key that is not its own:
    // a pub.key left from an earlier key is refused the same way. It also
    // refuses every log-in while its database fails, so a refusal is said
    // with what to check and tried again, never the end of the run.
    if (bRefused) {
      why += " (or the key in pub.key does not match the connection server's current key)"
             " Check --company, --user and the password, or the server's database may be failing.";
    }
    if (recovering && recovering()) {
      // The library tries again by itself.
    } else if (bRefused && bRetryRefusedOpens && connected.Value() < 0) {
      ++nRefusedOpens;
    } else {
      bFailed = true;
      if (connected.Value() < 0) connected.Set(false);
    }
    if (dynamic_cast<VoroAPI::VoroInvalidKeyException*>(resp._pie.get()) != nullptr && keyProblem) {
      const std::string problem = keyProblem();
      if (!problem.empty()) why += " (" + problem + ")";
    }
    Line("connection-error", why);
  }
  void OnAccessCodeResponse(VoroAPI::VoroResponse resp) override {
    accessCode.Set(resp.bSuccess());
    Response("access-code", resp);
  }
  void OnCaptionControlChange(VoroAPI::VoroResponse resp) override {
    captionControl.Set(resp.bSuccess());
    Response("caption-control", resp);
  }
  void OnChatFormatted(VoroAPI::VoroData data) override { Line("chat", data.sMsgData); }
  void OnEncoderResponse(VoroAPI::VoroData data) override { Line("encoder-response", Hex(data.sMsgData)); }
  bool OnReconnectAttempt() override {
    Line("reconnect-attempt", "");
    return false;
  }
  void OnReconnectComplete() override { Line("reconnect-complete", ""); }
  void OnNewVersionNotice(VoroAPI::VoroData data) override { Line("version-notice", data.sMsgData); }
  void OnNewOutboundAttempt(VoroAPI::VoroData data) override { Line("outbound-attempt", data.sMsgData); }
  void OnNewStatusMessage(std::string sKey, std::string sValue) override { Line("status", sKey + "=" + sValue); }

 private:
  static void Response(const char* event, VoroAPI::VoroResponse& resp) {
    Line(event, std::string(resp.bSuccess() ? "ok" : "failed") + (resp._pie ? std::string(" ") + resp.GetException().what() : ""));
  }
};

// ---- the captioner

// Stands in for a sound card: takes frames at the rate they would play and
// measures what it was given. Frames of zeros are the playout's own filler
// for gaps, not received audio. Called on the program's playout thread.
class MeasuringPlayer : public VoroAPI::VoroAudioPlayer {
 public:
  static constexpr int kRate = VoroAPI::VoroOpusCodecV1::kSampleRate;

  bool LoadPacket(const char* input, int inputLen) override {
    if (input == nullptr || inputLen < 2) return false;
    const size_t n = static_cast<size_t>(inputLen) / 2;
    double sumSquares = 0;
    int peak = 0;
    for (size_t i = 0; i < n; ++i) {
      int16_t v;
      memcpy(&v, input + 2 * i, 2);
      sumSquares += static_cast<double>(v) * v;
      peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _nQueued += n;
    if (peak == 0) return true;
    _nHeard += n;
    _sumSquares += sumSquares;
    _peak = std::max(_peak, peak);
    return true;
  }
  bool BelowMaxPreload() override { return Buffered() < kRate / 5; }
  bool AboveMinBuffer() override { return Buffered() > kRate / 20; }
  bool Initialize() override {
    std::lock_guard<std::mutex> lock(_mutex);
    _started = std::chrono::steady_clock::now();
    _nQueued = 0;
    return true;
  }

  struct Heard {
    size_t samples = 0;
    double sumSquares = 0;
    int peak = 0;
  };
  Heard Total() {
    std::lock_guard<std::mutex> lock(_mutex);
    return {_nHeard, _sumSquares, _peak};
  }

 private:
  // Samples given but not yet "played" by the clock.
  size_t Buffered() {
    std::lock_guard<std::mutex> lock(_mutex);
    const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count() * kRate;
    return static_cast<double>(_nQueued) > played ? static_cast<size_t>(static_cast<double>(_nQueued) - played) : 0;
  }

  std::mutex _mutex;
  std::chrono::steady_clock::time_point _started = std::chrono::steady_clock::now();
  size_t _nQueued = 0;
  size_t _nHeard = 0;
  double _sumSquares = 0;
  int _peak = 0;
};

// Decoded feedback as a reader sees it: a backspace (an extended character
// replacing its stand-in) removes the character before it; other control
// characters and the blanks around the text go.
std::string ReadableText(const std::string& decoded) {
  std::string out;
  for (unsigned char c : decoded) {
    if (c == '\b') {
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty()) out.pop_back();
    } else if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    }
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

class CaptionerListener : public PrintingListener<VoroAPI::VoroCaptionerEventListener> {
 public:
  void OnCaptionFeedbackFormatted(VoroAPI::VoroData data) override {
    const std::string text = ReadableText(data.sMsgData);
    if (!text.empty()) Line("feedback", text);
  }
};

// ---- the encoder

// What an encoder does with the caption commands of one service: its
// command port answers them and yields the CEA-608 pairs it would insert,
// which a decoder turns back into what a viewer reads.
class ServiceCaptions {
 public:
  std::string reply;
  std::string inserted;
  std::vector<CaptionRows::Event> Take(const std::string& commands) {
    reply = _port.sendCommand(commands);
    inserted = _port.getOutput608Buffer();
    return _rows.Decode(inserted);
  }

 private:
  EncoderCommandParser _port;
  CaptionRows _rows{1};
};

class EncoderListener : public PrintingListener<VoroAPI::VoroEncoderEventListener> {
 public:
  VoroAPI::VoroEncoderConnection* conn = nullptr;

  // Runs on the connection's I/O thread, as the answers it sends must.
  void OnCaptionRcv(int nCCService, VoroAPI::VoroData data) override {
    ServiceCaptions& service = _services[nCCService];
    for (const CaptionRows::Event& e : service.Take(data.sMsgData)) {
      const char* event = e.kind == CaptionRows::Event::Kind::kCaption ? "caption"
                          : e.kind == CaptionRows::Event::Kind::kTyped ? "typed"
                                                                       : "row";
      Line(event, nCCService == 1 ? e.text : "service " + std::to_string(nCCService) + ": " + e.text);
    }
    if (conn == nullptr) return;
    // A caption encoder answers its port and echoes what it inserted.
    if (!service.reply.empty()) {
      conn->SendEncoderResponse(nCCService, service.reply.data(), static_cast<int>(service.reply.size()));
    }
    if (!service.inserted.empty()) {
      // On the network bit 7 marks field 2, so the port's parity null that
      // pads field-1 pairs goes out as a plain zero byte.
      std::string feedback = service.inserted;
      for (char& c : feedback) {
        if (static_cast<unsigned char>(c) == 0x80) c = '\0';
      }
      conn->SendCaptionFeedback(feedback.data(), static_cast<int>(feedback.size()));
    }
  }
  void OnListenersChange(int nNumListening) override { Line("listeners", std::to_string(nNumListening)); }

 private:
  std::map<int, ServiceCaptions> _services;
};

// ---- the monitor

class MonitorListener : public PrintingListener<VoroAPI::VoroMultiMonEventListener> {
 public:
  void OnCaptionFeedbackRcv(std::string sAC, VoroAPI::VoroData data) override {
    const std::string text = ReadableText(data.sMsgData);
    if (!text.empty()) Line("feedback", sAC + " " + text);
  }
  void OnCaptionCommandRcv(int nSender, int nCCService, VoroAPI::VoroData data) override {
    Line("command", "from " + std::to_string(nSender) + " service " + std::to_string(nCCService) + " " +
                        std::to_string(data.sMsgData.size()) + " bytes");
  }
};

// ---- running a session

// Runs a connection's I/O context on a thread of its own, so that the main
// thread may block on standard input or pace audio.
class IoThread {
 public:
  explicit IoThread(boost::asio::io_context& ios) : _ios(ios), _thread([this] { Loop(); }) {}
  ~IoThread() {
    _bStop = true;
    _thread.join();
  }
  // Runs f on the I/O thread and waits for it.
  void Call(const std::function<void()>& f) {
    std::promise<void> done;
    boost::asio::post(_ios, [&] {
      try {
        f();
      } catch (const std::exception& e) {
        Line("error", e.what());
      }
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void Loop() {
    while (!_bStop) {
      if (_ios.stopped()) _ios.restart();
      _ios.run_for(std::chrono::milliseconds(20));
    }
  }
  boost::asio::io_context& _ios;
  std::atomic<bool> _bStop{false};
  std::thread _thread;
};

template <class Listener>
void Configure(VoroAPI::VoroConnection& conn, Listener& listener, const Options& o, const std::string& password) {
  listener.keyProblem = [&conn] { return conn.GetPublicKeyProblem(); };
  // A session the library recovers keeps trying, in every role: a failed
  // attempt of its recovery is reported, not the end of the run.
  // Called on the I/O thread, which owns the session's state.
  listener.recovering = [&conn] {
    return conn.GetRecoveryPhase() == VoroAPI::SessionRecovery::Phase::kRecovering;
  };
  VoroAPI::VoroLoginInfo login(o.company, o.user, password);
  VoroAPI::VoroConnectionInfo server(o.host, o.port);
  server.SetSSLMode(o.sslMask);
  server.SetRemotePort(o.port);
  server.SetLocalBindAddr(o.bindAddr);
  conn.SetLoginInfo(login);
  conn.SetConnectionInfo(server);
  conn.EnableAlternateServerUse(false);
  if (!o.caFile.empty()) conn.SetTrustedCAFile(o.caFile);
  if (!o.verifyName.empty()) conn.SetVerifyHostName(o.verifyName);
  conn.SetBlockingOpenTimeout(std::chrono::seconds(o.timeoutSecs));
  if (o.audioPort != 0) {
    for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
      conn.SetLocalAudioPort(i, o.audioPort + 2 * static_cast<int>(i));
    }
  }
  // The audio sockets take the same local address as the links.
  if (!o.bindAddr.empty()) {
    for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) conn.AudioProgram(i).SetLocalAddress(o.bindAddr);
  }
}

// Opens on the I/O thread and waits for the outcome; false after printing why.
// A refused log-in is tried again, 2 s later, then twice as long each time
// (at most two minutes), until the time-out.
template <class Listener>
bool OpenAndWait(VoroAPI::VoroConnection& conn, IoThread& io, Listener& listener, const Options& o) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSecs);
  listener.bRetryRefusedOpens = true;
  const auto open = [&] {
    io.Call([&] {
      conn.SetAutoAsyncLooping(true);
      conn.Open(false);
    });
  };
  open();
  int got = -1;
  int nRefusals = 0;
  auto wait = std::chrono::seconds(2);
  while (!g_bStop) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    got = listener.connected.Wait(std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), 200ms));
    if (got >= 0) break;
    if (listener.nRefusedOpens == nRefusals) continue;
    nRefusals = listener.nRefusedOpens;
    Line("retry", "log-in refused " + std::to_string(nRefusals) + " time(s) in a row; trying again in " +
                      std::to_string(wait.count()) + " s");
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!g_bStop && std::chrono::steady_clock::now() < std::min(until, deadline)) {
      std::this_thread::sleep_for(50ms);
    }
    wait = std::min(wait * 2, std::chrono::seconds(120));
    if (!g_bStop && std::chrono::steady_clock::now() < deadline) open();
  }
  if (got != 1) {
    if (got < 0) Line("connection-error", g_bStop ? "stopped" : "timed out");
    return false;
  }
  io.Call([&] {
    Line("logged-in", "id=" + std::to_string(conn.GetCurrentID()) + " relay=" + std::to_string(conn.GetCurrentRelayID()));
  });
  return true;
}

// Waits `secs` seconds (0: until a signal) or until a signal or a failure.
template <class Listener>
void StayFor(int secs, Listener& listener, bool bZeroMeansForever) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!g_bStop && !listener.bFailed) {
    if (!(bZeroMeansForever && secs == 0) && std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Decibels(double ratio) {
  if (ratio <= 0) return "-inf dBFS";
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f dBFS", 20 * std::log10(ratio));
  return buf;
}


// Standard input read a line at a time without blocking: the sending loop
// goes on noticing a reconnection while nothing is typed.
class InputLines {
 public:
  // Waits at most `ms` for input; the complete lines that came.
  std::vector<std::string> Read(int ms) {
    std::vector<std::string> out;
    if (_bEnded) return out;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return out;
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) return out;  // a signal; the caller checks it
    if (n == 0) {
      _bEnded = true;
      if (!_partial.empty()) out.push_back(std::move(_partial));
      _partial.clear();
      return out;
    }
    _partial.append(buf, static_cast<size_t>(n));
    for (size_t nl = _partial.find('\n'); nl != std::string::npos; nl = _partial.find('\n')) {
      std::string line = _partial.substr(0, nl);
      _partial.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  bool ended() const { return _bEnded; }

 private:
  std::string _partial;
  bool _bEnded = false;
};

// Each line of standard input becomes one or more pop-on captions, sent to
// the encoder's command port as raw CEA-608 blocks, `--gap` apart. A line
// that comes while the session is out of caption control (its relay lost,
// control not yet restored) is held and sent once control is back, unless
// it has waited `--hold` ms by then: a caption that late is a wrong
// caption, so it is dropped, and the run fails.
int SendCaptionsFromStdin(const Options& o, VoroAPI::VoroConnection& conn, IoThread& io,
                          PrintingListener<VoroAPI::VoroCaptionerEventListener>& listener) {
  using Clock = HeldLines::Clock;
  const PopOnCaptionEncoder encoder(1);
  InputLines input;
  HeldLines held{std::chrono::milliseconds(o.holdMillis)};
  int nSent = 0;
  int nUnheard = 0;  // sent while the server said the code's encoder is not online
  const auto inControl = [&] {
    bool b = false;
    io.Call([&] { b = conn.IsActiveCaptioner(); });
    return b;
  };
  // Sends what is left of the line; false when control went on the way.
  const auto send = [&](HeldLines::Line& l) {
    while (!l.captions.empty()) {
      const std::string block = "\x01" "3\r" + l.captions.front() + "\x03";
      bool bSent = false;
      bool bHeard = false;
      io.Call([&] {
        if (!conn.IsActiveCaptioner()) return;
        try {
          conn.SendCaptionCommands(block.data(), static_cast<int>(block.size()));
          bSent = true;
          bHeard = conn.IsConnectedToEnc();
        } catch (const VoroAPI::VoroException&) {
          // The relay link is down: the caption waits with its line.
        }
      });
      if (!bSent) return false;
      l.captions.erase(l.captions.begin());
      ++nSent;
      if (!bHeard) ++nUnheard;
      Line("sent", l.text);
      const auto until = Clock::now() + std::chrono::milliseconds(o.gapMillis);
      while (!g_bStop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  const auto hold = [&](HeldLines::Line l, bool bFront) {
    if (bFront) {
      held.PutBack(std::move(l));
      return;
    }
    Line("held", l.text);
    held.Hold(std::move(l));
    for (const std::string& t : held.TakeCrowdedOut()) Line("dropped", t);
  };
  while (!g_bStop && !listener.bFailed) {
    for (const std::string& t : held.DropExpired(Clock::now())) Line("dropped", t);
    bool bControl = inControl();
    // What waited goes first, once control is back.
    while (bControl && !held.empty() && !g_bStop) {
      HeldLines::Line l = held.TakeOldest();
      if (!send(l)) {
        hold(std::move(l), true);
        bControl = false;
      }
    }
    if (input.ended()) {
      if (held.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (std::string& text : input.Read(held.empty() ? 100 : 20)) {
      HeldLines::Line l{text, encoder.EncodeLine(text), Clock::now()};
      if (l.captions.empty()) continue;
      if (bControl && held.empty() && send(l)) continue;
      bControl = false;
      hold(std::move(l), false);
    }
  }
  // Stopped or failed with lines still waiting: they are lost too.
  int nLeft = 0;
  for (; !held.empty(); ++nLeft) Line("dropped", held.TakeOldest().text);
  const int nDropped = held.dropped() + nLeft;
  Line("captions-sent", std::to_string(nSent));
  int status = listener.bFailed ? 1 : 0;
  if (nUnheard > 0) {
    Line("error", "no encoder is online on " + o.accessCodes.front() + ": " + std::to_string(nUnheard) +
                      " caption(s) reached no encoder");
    status = 1;
  }
  if (nDropped > 0) {
    Line("lines-dropped", std::to_string(nDropped));
    Line("error", std::to_string(nDropped) + " line(s) typed out of caption control were not sent in time");
    status = 1;
  }
  return status;
}

void ReportAudio(const std::vector<std::unique_ptr<MeasuringPlayer>>& players) {
  MeasuringPlayer::Heard total;
  for (const auto& p : players) {
    const MeasuringPlayer::Heard h = p->Total();
    total.samples += h.samples;
    total.sumSquares += h.sumSquares;
    total.peak = std::max(total.peak, h.peak);
  }
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(total.samples) / MeasuringPlayer::kRate);
  const double rms = total.samples == 0 ? 0 : std::sqrt(total.sumSquares / static_cast<double>(total.samples)) / 32768.0;
  Line("audio-received", std::string(seconds) + " s, level " + Decibels(rms) + " rms, peak " +
                             Decibels(total.peak / 32768.0));
}

int RunCaptioner(const Options& o, const std::string& password) {
  CaptionerListener listener;
  // Declared before the connection, which uses them until it goes.
  std::vector<std::unique_ptr<MeasuringPlayer>> players;
  std::vector<std::unique_ptr<VoroAPI::VoroOpusCodecV1>> codecs;
  VoroAPI::VoroCaptionerConnection conn(o.keyDir);
  Configure(conn, listener, o, password);
  conn.SetVoroCaptionerEventListener(&listener);
  conn.SetDecoderOutputEncoding(VoroAPI::DOE_UTF8);
  // Every program has a player, so that whichever the service names plays.
  for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
    players.push_back(std::make_unique<MeasuringPlayer>());
    codecs.push_back(std::make_unique<VoroAPI::VoroOpusCodecV1>(true));
    (void)codecs.back()->SetOutputFormat(MeasuringPlayer::kRate, 1, 16);
    conn.SetAudioPlayer(i, players.back().get(), codecs.back().get());
  }
  int status = 1;
  {
    IoThread io(conn.GetBoostIOService());
    if (OpenAndWait(conn, io, listener, o)) {
      const std::string& code = o.accessCodes.front();
      io.Call([&] {
        conn.EnableAudioRx(0);
        conn.ChangeAccessCode(code);
      });
      if (listener.accessCode.Wait(std::chrono::seconds(o.timeoutSecs)) != 1) {
        Line("error", "could not join " + code);
      } else {
        int nStart = -1;
        io.Call([&] { nStart = conn.StartCaptionControl(); });
        if (nStart != 0 || listener.captionControl.Wait(std::chrono::seconds(o.timeoutSecs)) != 1) {
          Line("error", "caption control refused");
        } else {
          status = SendCaptionsFromStdin(o, conn, io, listener);
          StayFor(o.staySecs, listener, false);
          ReportAudio(players);
          io.Call([&] { (void)conn.EndCaptionControl(); });
        }
      }
    }
    if (listener.bFailed) status = 1;
    io.Call([&] {
      conn.SetVoroCaptionerEventListener(nullptr);
      conn.Close();
    });
  }
  return status;
}

// Sends the file's audio in 20 ms frames at the pace it plays, on each of
// the first `programs` programs, until it ends (or, looping, until stopped);
// before it `--lead-in` seconds of silence and after it silence for `stay`
// seconds (0: until stopped), at the same pace, as a live programme feed is
// on air around an item. A receiver's recogniser thus hears the first words
// whole and never waits for audio behind the last ones.
void SendWav(const Options& o, VoroAPI::VoroEncoderConnection& conn, const std::vector<int16_t>& mono,
             PrintingListener<VoroAPI::VoroEncoderEventListener>& listener) {
  const size_t frame = static_cast<size_t>(conn.GetAudioFrameSize()) / 2;
  if (frame == 0 || mono.empty()) {
    StayFor(o.staySecs, listener, true);
    return;
  }
  const auto period = std::chrono::microseconds(1000000LL * static_cast<long long>(frame) / VoroAPI::VoroOpusCodecV1::kSampleRate);
  auto next = std::chrono::steady_clock::now();
  size_t at = 0;
  size_t nFrames = 0;
  std::vector<int16_t> buffer(frame);
  const auto push = [&] {
    for (int p = 0; p < o.programs; ++p) {
      conn.PushAudioFrame(static_cast<unsigned>(p), reinterpret_cast<const char*>(buffer.data()),
                          static_cast<unsigned>(frame * 2));
    }
    next += period;
    std::this_thread::sleep_until(next);
  };
  const auto leadInEnd = std::chrono::steady_clock::now() + std::chrono::seconds(o.leadInSecs);
  while (!g_bStop && !listener.bFailed && std::chrono::steady_clock::now() < leadInEnd) push();
  // The file's time 0 goes out now: a word that ends t seconds into it has
  // been sent whole t seconds after this line.
  Line("audio-start", std::to_string(mono.size()) + " samples");
  while (!g_bStop && !listener.bFailed) {
    if (at >= mono.size()) {
      if (!o.bLoop) break;
      at = 0;
    }
    for (size_t i = 0; i < frame; ++i) buffer[i] = at + i < mono.size() ? mono[at + i] : 0;
    at += frame;
    ++nFrames;
    push();
  }
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(nFrames * frame) / VoroAPI::VoroOpusCodecV1::kSampleRate);
  Line("audio-sent", std::string(seconds) + " s on " + std::to_string(o.programs) + " program(s)");
  std::fill(buffer.begin(), buffer.end(), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.staySecs);
  while (!g_bStop && !listener.bFailed && (o.staySecs == 0 || std::chrono::steady_clock::now() < until)) push();
}

int RunEncoder(const Options& o, const std::string& password) {
  std::vector<int16_t> mono;
  if (!o.wavFile.empty()) {
    WavAudio wav;
    std::string why;
    if (!ReadWavFile(o.wavFile, wav, &why)) {
      fprintf(stderr, "voro-client: %s: %s\n", o.wavFile.c_str(), why.c_str());
      return 2;
    }
    mono = MonoAtRate(wav, VoroAPI::VoroOpusCodecV1::kSampleRate);
  }
  EncoderListener listener;
  VoroAPI::VoroEncoderConnection conn(o.keyDir);
  Configure(conn, listener, o, password);
  listener.conn = &conn;
  conn.SetVoroEncoderEventListener(&listener);
  int status = 1;
  {
    IoThread io(conn.GetBoostIOService());
    bool bTransmit = true;
    if (!mono.empty()) {
      // Set up before the log-in, so that the relay's registration covers them.
      io.Call([&] {
        for (int p = 0; p < o.programs; ++p) {
          bTransmit = conn.InitRTPTransmit(static_cast<unsigned>(p), std::make_shared<VoroAPI::VoroOpusCodecV1>(true)) &&
                      bTransmit;
        }
      });
    }
    if (!bTransmit) {
      Line("error", "cannot set up audio transmission");
    } else if (OpenAndWait(conn, io, listener, o)) {
      status = 0;
      if (mono.empty()) {
        StayFor(o.staySecs, listener, true);
      } else {
        SendWav(o, conn, mono, listener);
      }
      if (listener.bFailed) status = 1;
    }
    io.Call([&] {
      listener.conn = nullptr;
      conn.SetVoroEncoderEventListener(nullptr);
      conn.Close();
    });
  }
  return status;
}

int RunMonitor(const Options& o, const std::string& password) {
  MonitorListener listener;
  VoroAPI::VoroMultiMonConnection conn(o.keyDir);
  Configure(conn, listener, o, password);
  conn.SetVoroMultiMonEventListener(&listener);
  int status = 1;
  {
    IoThread io(conn.GetBoostIOService());
    if (OpenAndWait(conn, io, listener, o)) {
      status = 0;
      // A join sent before the server has placed us in the lobby would be
      // undone by that placement.
      bool bInLobby = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSecs);
      while (!bInLobby && !g_bStop && std::chrono::steady_clock::now() < deadline) {
        io.Call([&] { bInLobby = conn.GetCurrentAccessCode() == VoroAPI::VoroConnection::kDefaultChatAC; });
        if (!bInLobby) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Each code is asked for again every second until answered.
      std::vector<std::string> waiting = o.accessCodes;
      auto lastAsked = std::chrono::steady_clock::time_point{};
      while (!waiting.empty() && !g_bStop && !listener.bFailed && std::chrono::steady_clock::now() < deadline) {
        const bool bAsk = std::chrono::steady_clock::now() - lastAsked >= std::chrono::seconds(1);
        if (bAsk) lastAsked = std::chrono::steady_clock::now();
        io.Call([&] {
          for (auto it = waiting.begin(); it != waiting.end();) {
            auto found = conn.FindACInSet(*it);
            if (found != conn.AccessCodeSet().end()) {
              Line("following", *it + " encoder=" + std::to_string(found->nAudioSourceID));
              it = waiting.erase(it);
            } else {
              if (bAsk) conn.AddAccessCode(*it);
              ++it;
            }
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (const std::string& code : waiting) Line("not-following", code);
      StayFor(o.staySecs, listener, true);
      if (listener.bFailed) status = 1;
    }
    io.Call([&] {
      conn.SetVoroMultiMonEventListener(nullptr);
      conn.Close();
    });
  }
  return status;
}

// The plain log-in: open (blocking or looping on this thread), report, stay.
int RunLogin(const Options& o, const std::string& password) {
  PrintingListener<VoroAPI::VoroEventListener> listener;
  int status = 1;
  VoroAPI::VoroConnection conn(o.keyDir);
  Configure(conn, listener, o, password);
  conn.SetVoroEventListener(&listener);
  boost::asio::io_context& ios = conn.GetBoostIOService();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSecs);
  if (o.bBlocking) {
    conn.Open(true);
  } else {
    conn.SetAutoAsyncLooping(true);
    conn.Open(false);
    while (listener.connected.Value() < 0 && std::chrono::steady_clock::now() < deadline) {
      if (ios.stopped()) ios.restart();
      ios.run_for(std::chrono::milliseconds(100));
    }
  }
  if (listener.connected.Value() == 1 && !listener.bFailed) {
    Line("logged-in", "id=" + std::to_string(conn.GetCurrentID()) + " relay=" + std::to_string(conn.GetCurrentRelayID()));
    status = 0;
    if (o.staySecs > 0) {
      // After a blocking open the session goes on in asynchronous looping.
      if (o.bBlocking) {
        conn.SetAutoAsyncLooping(true);
        (void)conn.BeginAsyncRead();
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.staySecs);
      while (!listener.bFailed && !g_bStop && std::chrono::steady_clock::now() < until) {
        if (ios.stopped()) ios.restart();
        ios.run_for(std::chrono::milliseconds(100));
      }
      if (listener.bFailed) status = 1;
    }
  } else if (!listener.bFailed) {
    Line("connection-error", "timed out");
  }
  conn.SetVoroEventListener(nullptr);
  conn.Close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  std::string password;
  if (!ReadPassword(o, password)) return 2;
  InstallStopSignals();
  g_bTimestamps = o.bTimestamps;

  StderrLog sink(o.bQuiet);
  VoroAPI::SetVoroAPILogPrinter(&sink);
  int status = 1;
  if (o.role == "captioner") {
    status = RunCaptioner(o, password);
  } else if (o.role == "encoder") {
    status = RunEncoder(o, password);
  } else if (o.role == "monitor") {
    status = RunMonitor(o, password);
  } else {
    status = RunLogin(o, password);
  }
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  return status;
}
