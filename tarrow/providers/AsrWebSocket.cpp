#include "AsrWebSocket.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <algorithm>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <streambuf>

#include "DroverPacket.h"
#include "HttpsUrl.h"
#include "LogPrint.h"

namespace {

// Printable ASCII as itself, everything else as \xNN, at most `limit` bytes.
std::string QuoteInput(const std::string& input, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t n = std::min(input.size(), limit);
  out.reserve(n + 16);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  if (input.size() > limit) out += "...";
  return out;
}

// A URI query ("?" up to the next blank or quote) cut out of a log text.
std::string WithoutQueries(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool bQueryStart = c == '?' && i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\n';
    if (!bQueryStart) {
      out.push_back(c);
      continue;
    }
    out += "?(query removed)";
    while (i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\n' && text[i + 1] != '"') ++i;
  }
  return out;
}

}  // namespace

// The endpoint's log stream: whole lines, queries removed, into the library
// log. websocketpp writes each line under its logger's lock.
class AsrWebSocket::QueryFreeLog : public std::ostream {
 public:
  QueryFreeLog() : std::ostream(&_buf) {}

 private:
  class LineBuf : public std::streambuf {
   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      _line.push_back(traits_type::to_char_type(c));
      if (_line.back() == '\n') emit();
      return c;
    }
    int sync() override { return 0; }

   private:
    void emit() {
      VoroAPI::log->printToLog_str("WebSocket: " + WithoutQueries(_line));
      _line.clear();
    }
    std::string _line;
  };
  LineBuf _buf;
};

AsrWebSocket::AsrWebSocket(size_t audioChannelIdx)
    : AsrProvider(audioChannelIdx), _endpointLog(std::make_unique<QueryFreeLog>()) {
  _endpoint.clear_access_channels(websocketpp::log::alevel::all);
  _endpoint.clear_error_channels(websocketpp::log::elevel::all);
  _endpoint.set_error_channels(websocketpp::log::elevel::warn | websocketpp::log::elevel::rerror |
                               websocketpp::log::elevel::fatal);
  _endpoint.get_alog().set_ostream(_endpointLog.get());
  _endpoint.get_elog().set_ostream(_endpointLog.get());
}

AsrWebSocket::~AsrWebSocket() {
  // Nothing may write to the stream once it is gone.
  _endpoint.clear_access_channels(websocketpp::log::alevel::all);
  _endpoint.clear_error_channels(websocketpp::log::elevel::all);
}

void AsrWebSocket::close() {}

int AsrWebSocket::startNewConnection() { return 0; }

void AsrWebSocket::closeAll() {}

context_ptr AsrWebSocket::on_tls_init(connection_hdl hdl) {
  (void)hdl;
  try {
    const std::string sHost = _sTlsHost;
    if (sHost.empty()) throw std::runtime_error("no host name to check the certificate against");
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // Verification first: whatever fails after this leaves no context that
    // would trust an unchecked peer.
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
      throw std::runtime_error("cannot require TLS 1.2");
    }
    ctx->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                     boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                     boost::asio::ssl::context::no_tlsv1_1);
    // The system's authorities, or those SSL_CERT_FILE / SSL_CERT_DIR name.
    ctx->set_default_verify_paths();
    if (!_sTrustedCAFile.empty()) ctx->load_verify_file(_sTrustedCAFile);
    ctx->set_verify_callback(boost::asio::ssl::host_name_verification(sHost));
    _sslContext = ctx;
    return _sslContext;
  } catch (const std::exception& e) {
    VoroAPI::log->printToLog("AsrWS: SSL Exception %s\n", e.what());
    setAsrStatus(e.what());
    _sslContext.reset();
    return nullptr;
  }
}

void AsrWebSocket::on_open(connection_hdl hdl) { (void)hdl; }

void AsrWebSocket::on_fail(connection_hdl hdl) { (void)hdl; }

void AsrWebSocket::on_close(connection_hdl hdl) { (void)hdl; }

void AsrWebSocket::on_message(connection_hdl hdl, message_ptr msg) {
  (void)hdl;
  (void)msg;
}

int AsrWebSocket::_sendStart() { return 0; }

int AsrWebSocket::_sendStart(connection_hdl hdl) {
  (void)hdl;
  return 0;
}

int AsrWebSocket::_sendStop() { return 0; }

int AsrWebSocket::_sendStop(connection_hdl hdl) {
  (void)hdl;
  return 0;
}

void AsrWebSocket::_close(connection_hdl hdl) { (void)hdl; }

void AsrWebSocket::setTrustedCAFile(std::string sPath) { _sTrustedCAFile = std::move(sPath); }

void AsrWebSocket::_initEndpoint(boost::asio::io_context& ioc) {
  if (_bEndpointReady) return;
  _endpoint.init_asio(&ioc);
  _bEndpointReady = true;

  _endpoint.set_tls_init_handler([this](connection_hdl hdl) -> context_ptr {
    try {
      return on_tls_init(hdl);
    } catch (const std::exception& e) {
      _logDroppedInput("TLS set-up", e.what(), "");
      return nullptr;
    }
  });
  _installEventHandlers(_endpoint);
}

int AsrWebSocket::_openConnection(const std::string& sUri, const Headers& headers) {
  auto location = std::make_shared<websocketpp::uri>(sUri);
  if (!location->get_valid() || !location->get_secure()) {
    VoroAPI::log->printToLog("%s: refusing a connection that is not a valid wss URI\n", _sLogName.c_str());
    return -1;
  }
  _sTlsHost = location->get_host();
  websocketpp::lib::error_code ec;
  WebSockClient::connection_ptr con = _endpoint.get_connection(location, ec);
  _sTlsHost.clear();
  if (ec || !con) {
    // The URI itself may carry a token: say only why it was refused.
    VoroAPI::log->printToLog("%s: cannot make a connection: %s\n", _sLogName.c_str(), ec.message().c_str());
    return -1;
  }
  try {
    for (const auto& header : headers) con->append_header(header.first, header.second);
  } catch (const std::exception& e) {
    VoroAPI::log->printToLog("%s: cannot set a request header: %s\n", _sLogName.c_str(), e.what());
    return -1;
  }
  _hdl = con->get_handle();
  VoroAPI::log->printToLog("%s: connecting to %s:%u\n", _sLogName.c_str(), con->get_host().c_str(),
                           static_cast<unsigned>(con->get_port()));
  _endpoint.connect(con);
  return 0;
}

bool AsrWebSocket::_sendText(connection_hdl hdl, const std::string& sText) {
  websocketpp::lib::error_code ec;
  _endpoint.send(hdl, sText, websocketpp::frame::opcode::text, ec);
  if (!ec) return true;
  _inputLog.printToLog("%s: cannot send a text frame: %s\n", _sLogName.c_str(), ec.message().c_str());
  return false;
}

bool AsrWebSocket::_sendBinary(connection_hdl hdl, const void* data, size_t len) {
  websocketpp::lib::error_code ec;
  _endpoint.send(hdl, data, len, websocketpp::frame::opcode::binary, ec);
  if (!ec) return true;
  _inputLog.printToLog("%s: cannot send a binary frame: %s\n", _sLogName.c_str(), ec.message().c_str());
  return false;
}

bool AsrWebSocket::_closeConnection(connection_hdl hdl, websocketpp::close::status::value code,
                                    const std::string& sReason) {
  websocketpp::lib::error_code ec;
  _endpoint.close(hdl, code, sReason, ec);
  if (!ec) return true;
  VoroAPI::log->printToLog("%s: cannot close the connection: %s\n", _sLogName.c_str(), ec.message().c_str());
  return false;
}

bool AsrWebSocket::_closeCurrentConnection() {
  if (_hdl.expired()) return false;
  websocketpp::lib::error_code ec;
  _endpoint.close(_hdl, websocketpp::close::status::going_away, "", ec);
  if (!ec) return true;
  VoroAPI::log->printToLog("%s: Error closing connection: %s\n", _sLogName.c_str(), ec.message().c_str());
  return false;
}

void AsrWebSocket::_closeGivenUp(connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  _endpoint.close(hdl, websocketpp::close::status::going_away, "", ec);
  if (!ec) VoroAPI::log->printToLog("%s: closing a connection that opened after it was given up\n", _sLogName.c_str());
}

std::string AsrWebSocket::_closeText(uint16_t closeCode, const std::string& sReason) {
  return "close code: " + std::to_string(closeCode) + " (" + websocketpp::close::status::get_string(closeCode) +
         "), close reason: " + sReason;
}

void AsrWebSocket::_logDroppedInput(const char* sWhere, const char* sWhy, const std::string& sInput) {
  _inputLog.printToLog("%s: dropped %s (%s): %s\n", _sLogName.c_str(), sWhere, sWhy,
                       QuoteInput(sInput, kDroppedInputQuoteBytes).c_str());
}

size_t AsrWebSocket::connectionObjectsAlive() {
  std::lock_guard<std::mutex> lock(_connectionsMutex);
  return _keptConnections.alive();
}

size_t AsrWebSocket::connectionHandlesKept() {
  std::lock_guard<std::mutex> lock(_connectionsMutex);
  return _keptConnections.size();
}

void AsrWebSocket::_keepConnection(connection_hdl hdl) {
  std::lock_guard<std::mutex> lock(_connectionsMutex);
  _keptConnections.add(hdl);
}

void AsrWebSocket::_detachConnections() {
  std::lock_guard<std::mutex> lock(_connectionsMutex);
  _keptConnections.forgetAll(_endpoint);
}

AsrWebSocket::HandshakeAnswer AsrWebSocket::_handshakeAnswer(connection_hdl hdl) {
  HandshakeAnswer answer;
  websocketpp::lib::error_code ec;
  const WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
  if (!con) return answer;
  const auto status = con->get_response().get_status_code();
  if (status == websocketpp::http::status_code::uninitialized) return answer;
  answer.status = static_cast<int>(status);
  answer.reason = con->get_response_msg();
  answer.body = con->get_response().get_body();
  return answer;
}

void AsrWebSocket::_setSecretsToMask(std::vector<std::string> secrets) {
  secrets.erase(std::remove_if(secrets.begin(), secrets.end(), [](const std::string& s) { return s.size() < 4; }),
                secrets.end());
  const size_t n = secrets.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string encoded = percentEncode(secrets[i]);
    if (encoded != secrets[i]) secrets.push_back(encoded);
  }
  _vSecrets = std::move(secrets);
}

std::string AsrWebSocket::_masked(const std::string& sText) const {
  std::string out = sText;
  for (const std::string& secret : _vSecrets) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), "(hidden)");
    }
  }
  return out;
}

void AsrWebSocket::_logRefusal(const HandshakeAnswer& answer) {
  if (answer.status == 0) return;
  // Masked before it is cut: a cut would leave part of a secret unmatched.
  const std::string body = QuoteInput(_masked(answer.body), kRefusalBodyBytes);
  const std::string reason = QuoteInput(_masked(answer.reason), 60);
  _refusalLog.printToLog("%s: the service refused the connection: HTTP %d %s: %s\n", _sLogName.c_str(), answer.status,
                         reason.c_str(), body.empty() ? "(no body)" : body.c_str());
}

void AsrWebSocket::_logRefusal(const std::string& sWhat, const std::string& sDetail) {
  const std::string detail = QuoteInput(_masked(sDetail), kRefusalBodyBytes);
  _refusalLog.printToLog("%s: the service refused the session: %s: %s\n", _sLogName.c_str(), sWhat.c_str(),
                         detail.empty() ? "(no reason given)" : detail.c_str());
}

bool AsrWebSocket::_jobRefused(JobRefusal kind, const std::string& sWhat) {
  if (_policy.jobEnded()) return false;
  const char* what = kind == JobRefusal::kCredentials ? "the credentials"
                     : kind == JobRefusal::kModel     ? "the model or address"
                                                      : "a parameter";
  if (!_policy.jobRefused()) {
    VoroAPI::log->printToLog("%s: the service refused %s (%s), %d of %d times in a row\n", _sLogName.c_str(), what,
                             sWhat.c_str(), _policy.refusalsInARow(), _policy.rules().jobRefusalLimit);
    return false;
  }
  VoroAPI::log->printToLog("%s: the service refused %s %d times in a row (%s); ending the job\n", _sLogName.c_str(),
                           what, _policy.refusalsInARow(), sWhat.c_str());
  const std::string text = _jobRefusedText(kind, sWhat);
  std::cout << text << std::endl;
  VoroAPI::log->printToLog("%s\n", text.c_str());
  DroverPacket::create()->asrStatus(text)->errorReason(text, true)->send();
  return true;
}

std::string AsrWebSocket::_credentialsRefusedText(const std::string& sWhat) const {
  return "The " + _sLogName + " service refused the credentials " + std::to_string(_policy.refusalsInARow()) +
         " times in a row (" + sWhat + "): check the key or token";
}

std::string AsrWebSocket::_jobRefusedText(JobRefusal kind, const std::string& sWhat) const {
  switch (kind) {
    case JobRefusal::kCredentials:
      return _credentialsRefusedText(sWhat);
    case JobRefusal::kModel:
      return "The " + _sLogName + " service does not know the model or address asked for " +
             std::to_string(_policy.refusalsInARow()) + " times in a row (" + sWhat +
             "): check the model, language and service address settings";
    case JobRefusal::kParameter:
      return "The " + _sLogName + " service refused the request's parameters " +
             std::to_string(_policy.refusalsInARow()) + " times in a row (" + sWhat +
             "): check the recogniser's settings (model, language, vocabulary)";
  }
  return sWhat;
}

AsrWebSocket::HandshakeAnswer AsrWebSocket::_logFailedAttempt(connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  const WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
  const std::string reason = con ? con->get_ec().message() : ec.message();
  _inputLog.printToLog("%s: Web socket connection has failed: %s\n", _sLogName.c_str(), reason.c_str());
  const HandshakeAnswer answer = _handshakeAnswer(hdl);
  _logRefusal(answer);
  return answer;
}

bool AsrWebSocket::_countRefusal(const HandshakeAnswer& answer) {
  const std::string what = "HTTP " + std::to_string(answer.status);
  if (answer.refusesCredentials()) return _jobRefused(JobRefusal::kCredentials, what);
  if (answer.refusesModel()) return _jobRefused(JobRefusal::kModel, what);
  if (answer.refusesParameter()) return _jobRefused(JobRefusal::kParameter, what);
  if (answer.status != 0) _policy.refusedOtherwise();
  return false;
}
