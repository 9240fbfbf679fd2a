#pragma once
// What the two Speechmatics recognisers (hosted and on premises) share
// around their one connection: the settings and the connection state, the
// first steps of a connection attempt with its limit, the start message,
// what each service message does to the connection, the delivery of words,
// the sending of an audio frame and the closing of the connection. Each
// recogniser adds its socket (the base's TLS endpoint, or a plain one)
// through the _endpoint* operations, and its own connection rules.
//
// Threads: _wsStatus, the connection count and the released flag are read on
// the audio thread; everything else here runs on the I/O thread. Posted work
// holds _alive weakly and does nothing once the recogniser is gone.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "AsrWebSocket.h"
#include "SpeechmaticsMessage.h"
#include "SpeechmaticsProtocol.h"
#include "SpeechmaticsResultState.h"
#include "WebSocketFrames.h"

class SpeechmaticsRecogniser : public AsrWebSocket {
 public:
  using AsrWebSocket::setProviderSettings;
  void setProviderSettings(AsrProviderInitParams* pProviderSettings);

  [[nodiscard]] bool isActive() override;
  [[nodiscard]] bool isReady() override;
  // A ready connection is sent EndOfStream and left open: the service sends
  // its last transcripts, then EndOfTranscript, at which it is closed. Any
  // other is closed at once.
  void endStream() override;
  // True once no connection is open or being made.
  [[nodiscard]] bool streamEnded() override;
  // The close of the current connection makes the recogniser idle; that of
  // an earlier one changes nothing.
  void on_close(connection_hdl hdl) override;
  void on_message(connection_hdl hdl, message_ptr msg) override;
  using AsrWebSocket::_sendStart;
  int _sendStart() override;

  [[nodiscard]] sws_status_type getStatus() const { return _wsStatus.load(); }
  [[nodiscard]] const SpeechmaticsSettings& getSettings() const { return _settings; }

 protected:
  // The steps of construction both share: settings, the error callback, the
  // idle state and the model report.
  SpeechmaticsRecogniser(boost::asio::io_context& ios, AsrProviderInitParams* pProviderSettings,
                         size_t audioChannelIdx, SpeechmaticsDeployment deployment);

  // The endpoint the recogniser's connections run on (the base's TLS one,
  // or its own plain one): set once, in the recogniser's constructor.
  template <typename Client>
  void _useEndpoint(Client& endpoint) {
    _socket = std::make_unique<SocketOn<Client>>(endpoint);
  }
  websocketpp::lib::error_code _endpointSend(connection_hdl hdl, const std::string& data,
                                             websocketpp::frame::opcode::value op);
  // Starts the closing handshake (going away).
  websocketpp::lib::error_code _endpointClose(connection_hdl hdl);
  virtual void _writeError(const std::error_code& ec) = 0;
  // A message of the service that carried no words and no news.
  virtual void _messageWithoutResults() {}
  // The state just changed to `status` (I/O thread).
  virtual void _statusChanged(sws_status_type status) { (void)status; }
  // Audio that a recogniser sent from the audio thread, told to the policy
  // (on each reply, with bReplied).
  virtual void _takeSentAudio(bool bReplied) { (void)bReplied; }

  // None after destruct(); the track told; the attempt counted against
  // `limit` (the count starts over after a healthy session), beyond which,
  // once the service has failed for kGiveUpAfter, the job ends with `code`
  // and `sExhausted` followed by what the service said last; a connection
  // still going closed; then connecting. False when no attempt is to be
  // made.
  bool _beginAttempt(int limit, const std::string& sExhausted, asr_error_code code);
  // How long attempts must have failed before a limit ends the job.
  static constexpr long kGiveUpAfterSeconds = 120;
  // The answer to a refused handshake, logged; true when refusals that
  // waiting cannot mend have ended the job (the track is told).
  bool _refusedAttempt(connection_hdl hdl);
  // What the service said last when a session ended, for the line that
  // ends the job.
  std::string _sLastServiceWord;
  // The open event: false (and that connection closed) when it is not the
  // current one; otherwise said, and the state is connected.
  bool _opened(connection_hdl hdl);
  // The fail event: false when it is not the current connection's;
  // otherwise its cause logged, and the state is failed.
  bool _failed(connection_hdl hdl);
  // What the close of the current connection means beyond its end.
  virtual void _peerClosed(uint16_t closeCode) { (void)closeCode; }
  // Sends a frame taken while connection `nConnection` was ready, if it
  // still is and has not begun to close; true when it went out.
  bool _sendAudioFrame(uint64_t nConnection, const std::string& frame);
  // Closes the current connection unless it failed; "Closed" in any case.
  void _closeCurrent();
  // Applies a parsed message to the connection; true when it carries words.
  bool _msgHasResults(SpeechmaticsMessage& sMsg);
  // _msgHasResults, and the words to the track when there are any.
  bool _handleMsg(SpeechmaticsMessage& sMsg);
  // The error table; true when the error was reported (the job ends).
  bool _handleSpeechmaticsError(const std::string& sError);
  void _setStatus(sws_status_type status);
  [[nodiscard]] bool _isCurrent(const connection_hdl& hdl) const;
  // Status packets sent as they are, without the base's de-duplication; the
  // second sets the error reason and the track's text too.
  static void _sendStatus(const std::string& text);
  static void _sendTrackError(const std::string& text);

  const SpeechmaticsDeployment _deployment;
  SpeechmaticsSettings _settings;
  int _attemptedConnections = 0;
  bool _isFirstResult = true;
  boost::asio::io_context& _ios;
  std::atomic<sws_status_type> _wsStatus{sws_status_type::SWS_IDLE};
  SpeechmaticsResultState _resultState;
  // Counts connections; a frame queued for one is never sent on another.
  std::atomic<uint64_t> _nConnection{0};
  std::atomic<bool> _bDestructed{false};
  std::shared_ptr<int> _alive = std::make_shared<int>(0);

 private:
  class Socket {
   public:
    virtual ~Socket() = default;
    virtual websocketpp::lib::error_code send(connection_hdl hdl, const std::string& data,
                                              websocketpp::frame::opcode::value op) = 0;
    virtual websocketpp::lib::error_code close(connection_hdl hdl) = 0;
    [[nodiscard]] virtual bool closing(connection_hdl hdl) = 0;
    // Why the connection failed; empty when it is gone.
    [[nodiscard]] virtual std::string failure(connection_hdl hdl) = 0;
    // The peer's close code and reason; false when the connection is gone.
    virtual bool peerClose(connection_hdl hdl, uint16_t& code, std::string& reason) = 0;
    // What the service answered to a refused handshake.
    [[nodiscard]] virtual HandshakeAnswer answer(connection_hdl hdl) = 0;
  };

  template <typename Client>
  class SocketOn : public Socket {
   public:
    explicit SocketOn(Client& client) : _client(client) {}
    websocketpp::lib::error_code send(connection_hdl hdl, const std::string& data,
                                      websocketpp::frame::opcode::value op) override {
      // Audio, every frame: masked here a word at a time.
      if (op == websocketpp::frame::opcode::binary) return SendMaskedBinary(_client, hdl, data, _maskingKeys);
      websocketpp::lib::error_code ec;
      _client.send(hdl, data, op, ec);
      return ec;
    }
    websocketpp::lib::error_code close(connection_hdl hdl) override {
      websocketpp::lib::error_code ec;
      _client.close(hdl, websocketpp::close::status::going_away, "", ec);
      return ec;
    }
    bool closing(connection_hdl hdl) override {
      websocketpp::lib::error_code ec;
      auto con = _client.get_con_from_hdl(hdl, ec);
      return con && con->get_state() != websocketpp::session::state::open;
    }
    std::string failure(connection_hdl hdl) override {
      websocketpp::lib::error_code ec;
      auto con = _client.get_con_from_hdl(hdl, ec);
      return con ? con->get_ec().message() : std::string();
    }
    bool peerClose(connection_hdl hdl, uint16_t& code, std::string& reason) override {
      websocketpp::lib::error_code ec;
      auto con = _client.get_con_from_hdl(hdl, ec);
      if (!con) return false;
      code = con->get_remote_close_code();
      reason = con->get_remote_close_reason();
      return true;
    }
    HandshakeAnswer answer(connection_hdl hdl) override {
      HandshakeAnswer out;
      websocketpp::lib::error_code ec;
      auto con = _client.get_con_from_hdl(hdl, ec);
      if (!con) return out;
      const auto status = con->get_response().get_status_code();
      if (status == websocketpp::http::status_code::uninitialized) return out;
      out.status = static_cast<int>(status);
      out.reason = con->get_response_msg();
      out.body = con->get_response().get_body();
      return out;
    }

   private:
    Client& _client;
    WebSocketMaskingKeys _maskingKeys;
  };

  // The words to the track: results delivered.
  void _deliver(SpeechmaticsMessage& sMsg);

  std::unique_ptr<Socket> _socket;
};
