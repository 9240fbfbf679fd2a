#pragma once
// The base of every recogniser that talks to its service over a secure
// WebSocket: one websocketpp client endpoint on the engine's I/O context,
// the current connection, and the TLS context of that connection.
//
// A provider calls _initEndpoint once with its I/O context; from then on the
// endpoint's events reach the virtual on_* operations on the I/O thread.
// Every event and message handler is wrapped: a std::exception thrown while
// handling one (a JSON value of the wrong type, bad UTF-8) is logged with
// the input it dropped, and the endpoint goes on.
//
// TLS fails closed: the context verifies the peer against the trusted
// authorities (the system's, or the file SSL_CERT_FILE names, plus an
// optional CA file of the provider) and checks the server certificate
// against the host of the connection's URI; TLS 1.2 is the least version
// offered. Any failure while building the context fails the connection.
//
// The endpoint's own log keeps its access channels off (they write request
// URIs, whose queries carry tokens for some services) and sends its error
// lines to the library log with every URI query removed.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "AsrConnectionPolicy.h"
#include "HandshakeBodyTransport.h"
#include "KeptConnections.h"
#include "AsrProvider.h"
#include "LogLimiter.h"

// The refusal of a handshake is read with its body (HandshakeBodyTransport.h).
using WebSockClient = websocketpp::client<BodyReadingConfig<websocketpp::config::asio_tls_client>>;
using context_ptr = std::shared_ptr<boost::asio::ssl::context>;
using message_ptr = WebSockClient::message_ptr;
using connection_hdl = websocketpp::connection_hdl;

class AsrWebSocket : public AsrProvider {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Bytes of a dropped input quoted in its log line.
  static constexpr size_t kDroppedInputQuoteBytes = 200;

  explicit AsrWebSocket(size_t audioChannelIdx = 0);
  ~AsrWebSocket() override;

  // Does nothing: each provider closes its own connections.
  void close() override;

  virtual int startNewConnection();
  virtual void closeAll();
  // A fresh TLS context for the connection being made, or none (and the
  // connection fails) when it cannot be built. Called from inside
  // _openConnection.
  virtual context_ptr on_tls_init(connection_hdl hdl);
  virtual void on_open(connection_hdl hdl);
  virtual void on_fail(connection_hdl hdl);
  virtual void on_close(connection_hdl hdl);
  virtual void on_message(connection_hdl hdl, message_ptr msg);
  virtual int _sendStart();
  virtual int _sendStart(connection_hdl hdl);
  virtual int _sendStop();
  virtual int _sendStop(connection_hdl hdl);
  virtual void _close(connection_hdl hdl);

  // Authorities trusted besides the default ones; empty for none. Read at
  // each connection's TLS set-up.
  void setTrustedCAFile(std::string sPath);

  // Connections the WebSocket library still holds, closing ones included;
  // the provider may be destroyed once there is none.
  [[nodiscard]] size_t connectionObjectsAlive();
  // Handles of made connections the provider still keeps: at most the live
  // ones and the newest.
  [[nodiscard]] size_t connectionHandlesKept();
  // When the next connection attempt may begin (unset: now). Read on the
  // thread that feeds the audio, while no event runs (tests).
  [[nodiscard]] ptime nextAttemptNotBefore() const { return _policy.notBefore(); }

  // How a handshake the service refused is logged: at most the first
  // kRefusalBodyBytes of its body.
  static constexpr size_t kRefusalBodyBytes = 300;

 protected:
  // Ties the endpoint to the I/O context and installs the handlers; once.
  void _initEndpoint(boost::asio::io_context& ioc);
  // Binds the open, fail, close and message events of `endpoint` (this
  // one's, or a recogniser's own) to on_*: a handler that throws on bad
  // input drops that input, never the endpoint.
  template <typename Client>
  void _installEventHandlers(Client& endpoint);
  // Starts a connection to `sUri` (wss only) with the extra request headers
  // and makes it the current one (_hdl). Negative when the URI is refused;
  // the log line names the host, never the query.
  [[nodiscard]] int _openConnection(const std::string& sUri, const Headers& headers = {});
  // False (logged) when the connection is gone or the frame cannot be sent.
  bool _sendText(connection_hdl hdl, const std::string& sText);
  bool _sendBinary(connection_hdl hdl, const void* data, size_t len);
  // Starts the closing handshake; false (logged) when it cannot.
  bool _closeConnection(connection_hdl hdl, websocketpp::close::status::value code, const std::string& sReason);
  // Starts closing the current connection (going away); false (logged when
  // it was refused) when none is made yet or it would not close. One still
  // being made is then for the caller to close once it opens.
  bool _closeCurrentConnection();
  // A connection that opened after it was given up (replaced, or closed
  // while it was being made) would hold a stream at the service for
  // nothing: it is closed (going away), and that is said.
  void _closeGivenUp(connection_hdl hdl);
  // "close code: 1011 (...), close reason: ..." of a connection's close.
  [[nodiscard]] static std::string _closeText(uint16_t closeCode, const std::string& sReason);
  // One line for input that a handler dropped, rate-limited.
  void _logDroppedInput(const char* sWhere, const char* sWhy, const std::string& sInput);

  // What the service answered to a handshake it refused; status 0 when the
  // attempt failed before any answer (no route, TLS, time-out).
  struct HandshakeAnswer {
    int status = 0;
    std::string reason;
    std::string body;
    [[nodiscard]] bool refusesCredentials() const { return status == 401 || status == 403; }
    // A model or resource that is not there (404), a parameter the service
    // will not take (400): waiting mends neither.
    [[nodiscard]] bool refusesModel() const { return status == 404; }
    [[nodiscard]] bool refusesParameter() const { return status == 400; }
    [[nodiscard]] bool refusesJob() const { return refusesCredentials() || refusesModel() || refusesParameter(); }
    // What the track is told when such refusals end the job.
    [[nodiscard]] asr_error_code refusalError() const {
      return refusesCredentials() ? ERROR_NO_AUTHENTICATE : ERROR_INVALID_PARAMS;
    }
  };
  [[nodiscard]] HandshakeAnswer _handshakeAnswer(connection_hdl hdl);
  // Logs the refusal (rate-limited): status, reason and the first part of
  // the body, printable, with every secret of the provider masked.
  void _logRefusal(const HandshakeAnswer& answer);
  void _logRefusal(const std::string& sWhat, const std::string& sDetail);
  // What a refusal that waiting cannot mend was about.
  enum class JobRefusal { kCredentials, kModel, kParameter };
  // Counts a refusal that waiting cannot mend; true when it ends the job,
  // which is then said in the log, on standard output and as the track's
  // error (_jobRefusedText, naming what to fix). The caller reports
  // ERROR_NO_AUTHENTICATE for the credentials, ERROR_INVALID_PARAMS else.
  bool _jobRefused(JobRefusal kind, const std::string& sWhat);
  bool _credentialsRefused(const std::string& sWhat) { return _jobRefused(JobRefusal::kCredentials, sWhat); }
  // What the track is told when such refusals end the job.
  [[nodiscard]] virtual std::string _credentialsRefusedText(const std::string& sWhat) const;
  [[nodiscard]] std::string _jobRefusedText(JobRefusal kind, const std::string& sWhat) const;
  // A failed attempt of the connection `hdl` (on the TLS endpoint): its
  // cause logged, and the service's answer when there was one.
  HandshakeAnswer _logFailedAttempt(connection_hdl hdl);
  // Counts the answer of a failed attempt: a refusal that waiting cannot
  // mend (true when it ended the job, as _jobRefused; the track is then
  // told answer.refusalError()), or a refusal of another kind. No answer at
  // all counts for nothing.
  bool _countRefusal(const HandshakeAnswer& answer);
  // Texts that no log line of this provider may hold (keys, tokens); their
  // percent-encoded forms are masked too.
  void _setSecretsToMask(std::vector<std::string> secrets);
  [[nodiscard]] std::string _masked(const std::string& sText) const;

  // A connection just made: kept for connectionObjectsAlive, together with
  // the ones that have not ended yet. Handles of ended ones are let go.
  void _keepConnection(connection_hdl hdl);
  // Every kept connection calls nothing of the provider any more (before
  // the provider goes away while one still closes).
  void _detachConnections();

  // The name that leads this provider's log lines (its code word).
  std::string _sLogName = "AsrWS";

 private:
  class QueryFreeLog;
  // Declared before the endpoint, which writes to it until it is gone.
  std::unique_ptr<QueryFreeLog> _endpointLog;

 protected:
  WebSockClient _endpoint;
  connection_hdl _hdl;
  context_ptr _sslContext;
  // Lines a service's input can trigger once per message.
  VoroAPI::LogLimiter _inputLog{{"WARNING: ", " similar log lines were held back\n"}};
  // Refused handshakes: a few lines a minute whatever the attempt rate.
  VoroAPI::LogLimiter _refusalLog{{"WARNING: ", " more refused connection attempts were not logged\n"},
                                  5,
                                  std::chrono::seconds(60)};
  // When to try again, and when to stop. Guarded by the provider's own lock.
  AsrConnectionPolicy _policy;

 private:
  std::string _sTrustedCAFile;
  // The host the certificate of the connection being made must name: the
  // host of the URI that _openConnection was given. websocketpp asks for the
  // TLS context while it makes the connection, before that knows its URI.
  std::string _sTlsHost;
  bool _bEndpointReady = false;
  std::vector<std::string> _vSecrets;
  std::mutex _connectionsMutex;
  KeptConnections _keptConnections;
};

template <typename Client>
void AsrWebSocket::_installEventHandlers(Client& endpoint) {
  endpoint.set_open_handler([this](connection_hdl hdl) {
    try {
      on_open(hdl);
    } catch (const std::exception& e) {
      _logDroppedInput("open event", e.what(), "");
    }
  });
  endpoint.set_fail_handler([this](connection_hdl hdl) {
    try {
      on_fail(hdl);
    } catch (const std::exception& e) {
      _logDroppedInput("fail event", e.what(), "");
    }
  });
  endpoint.set_close_handler([this](connection_hdl hdl) {
    try {
      on_close(hdl);
    } catch (const std::exception& e) {
      _logDroppedInput("close event", e.what(), "");
    }
  });
  endpoint.set_message_handler([this](connection_hdl hdl, typename Client::message_ptr msg) {
    try {
      on_message(hdl, msg);
    } catch (const std::exception& e) {
      _logDroppedInput("message", e.what(), msg ? msg->get_payload() : std::string());
    }
  });
}
