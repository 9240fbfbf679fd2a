// A small command-line client of the library: logs in with the given
// credentials, prints each listener event as one line on standard output
// (the library's own log goes to standard error) and exits non-zero when the
// session fails. The password comes from a file or the environment, never
// from the command line, where any user could read it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "LogPrint.h"
#include "VoroConnection.h"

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
};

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
          "  --bind ADDR          local address to connect from\n"
          "  --blocking           open in blocking mode (default: asynchronous looping)\n"
          "  --timeout N          give up after N seconds (default 30)\n"
          "  --stay N             stay connected N seconds after success\n"
          "  --quiet              no library log on standard error\n",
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
      {"--bind", true, [](Options& o, const char* v) { o.bindAddr = v; return true; }},
      {"--blocking", false, [](Options& o, const char*) { o.bBlocking = true; return true; }},
      {"--timeout", true, [](Options& o, const char* v) { return ParseInt(v, o.timeoutSecs) && o.timeoutSecs > 0; }},
      {"--stay", true, [](Options& o, const char* v) { return ParseInt(v, o.staySecs); }},
      {"--quiet", false, [](Options& o, const char*) { o.bQuiet = true; return true; }},
  };
  return rows;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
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

// One line per event; the outcome decides the exit status.
class PrintingListener : public VoroAPI::VoroEventListener {
 public:
  bool bConnected = false;
  bool bFailed = false;

  void OnConnectionSuccess(VoroAPI::VoroResponse) override {
    bConnected = true;
    Line("connection-success", "");
  }
  void OnConnectionError(VoroAPI::VoroResponse resp) override {
    bFailed = true;
    Line("connection-error", resp._pie ? resp.GetException().what() : "");
  }
  void OnAccessCodeResponse(VoroAPI::VoroResponse resp) override { Response("access-code", resp); }
  void OnCaptionControlChange(VoroAPI::VoroResponse resp) override { Response("caption-control", resp); }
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

  static void Line(const char* event, const std::string& detail) {
    // Control characters from the network never reach the terminal raw.
    std::string clean;
    for (unsigned char c : detail) clean += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    printf("%s%s%s\n", event, clean.empty() ? "" : " ", clean.c_str());
    fflush(stdout);
  }

 private:
  void Response(const char* event, VoroAPI::VoroResponse& resp) {
    Line(event, std::string(resp.bSuccess() ? "ok" : "failed") + (resp._pie ? std::string(" ") + resp.GetException().what() : ""));
  }
  static std::string Hex(const std::string& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  std::string password;
  if (!ReadPassword(o, password)) return 2;

  StderrLog sink(o.bQuiet);
  VoroAPI::SetVoroAPILogPrinter(&sink);
  PrintingListener listener;
  int status = 1;
  {
    VoroAPI::VoroConnection conn(o.keyDir);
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
    conn.SetVoroEventListener(&listener);

    boost::asio::io_context& ios = conn.GetBoostIOService();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSecs);
    if (o.bBlocking) {
      conn.Open(true);
    } else {
      conn.SetAutoAsyncLooping(true);
      conn.Open(false);
      while (!listener.bConnected && !listener.bFailed && std::chrono::steady_clock::now() < deadline) {
        if (ios.stopped()) ios.restart();
        ios.run_for(100ms);
      }
    }
    if (listener.bConnected && !listener.bFailed) {
      PrintingListener::Line("logged-in", "id=" + std::to_string(conn.GetCurrentID()) +
                                              " relay=" + std::to_string(conn.GetCurrentRelayID()));
      status = 0;
      if (o.staySecs > 0) {
        // After a blocking open the session goes on in asynchronous looping.
        if (o.bBlocking) {
          conn.SetAutoAsyncLooping(true);
          (void)conn.BeginAsyncRead();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.staySecs);
        while (!listener.bFailed && std::chrono::steady_clock::now() < until) {
          if (ios.stopped()) ios.restart();
          ios.run_for(100ms);
        }
        if (listener.bFailed) status = 1;
      }
    } else if (!listener.bFailed) {
      PrintingListener::Line("connection-error", "timed out");
    }
    conn.SetVoroEventListener(nullptr);
    conn.Close();
  }
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  return status;
}
