#pragma once
// The test rig of the WebSocket recognisers: a loopback stand-in for the
// service (fake_ws_server.py, run with Debian's python3-websockets), a test
// certificate authority, a hand-driven clock, and a loop runner.
//
// FakeWsServer reads the stand-in's reports on the test's own I/O context,
// so a test drives client and server on one thread with RunUntil:
//
//   boost::asio::io_context ioc;
//   asr_test::FakeWsServer server(ioc, {certs.serverTls(), /*script*/ ""});
//   provider.connect(server.uri("localhost", "/v1/recognize?x=1"));
//   ASSERT_TRUE(asr_test::RunUntil(ioc, [&] { return server.count("connect") == 1; }));
//   server.sendText(1, R"({"results": []})");
//
// Every wait is for an event, bounded by a limit that only a broken test
// reaches; nothing sleeps.

#include <json/value.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedChild.h"

namespace asr_test {

// The bound of every wait in the rig.
inline constexpr std::chrono::seconds kEventLimit{20};

// Runs handlers of `ioc` one at a time until `done` holds; false when the
// limit passed first. A stopped context is restarted.
bool RunUntil(boost::asio::io_context& ioc, const std::function<bool()>& done,
              std::chrono::steady_clock::duration limit = kEventLimit);

struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

struct FakeWsServerOptions {
  // wss with this certificate and key; plain ws when empty.
  TlsFiles tls;
  // The script (JSON text, see fake_ws_server.py); none when empty.
  std::string script;
};

class FakeWsServer {
 public:
  FakeWsServer(boost::asio::io_context& ioc, FakeWsServerOptions options = {});
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  [[nodiscard]] uint16_t port() const { return _nPort; }
  // "ws://host:port/path" or "wss://...".
  [[nodiscard]] std::string uri(const std::string& host = "127.0.0.1", const std::string& path = "/") const;

  // Every report so far, in order of arrival.
  [[nodiscard]] const std::vector<Json::Value>& events() const { return _events; }
  // Reports of one kind ("text", "binary", "connect", ...), of one
  // connection, or of all when conn is 0.
  [[nodiscard]] std::vector<Json::Value> eventsOf(const std::string& kind, int conn = 0) const;
  [[nodiscard]] size_t count(const std::string& kind, int conn = 0) const;
  // The bytes of every binary frame of a connection, in order.
  [[nodiscard]] std::vector<std::string> binaryFrames(int conn) const;
  // The texts of every text frame of a connection, in order.
  [[nodiscard]] std::vector<std::string> textFrames(int conn) const;
  // One request header of a connection's handshake; empty when absent.
  [[nodiscard]] std::string header(int conn, const std::string& name) const;
  [[nodiscard]] bool exited() const { return _child.exited(); }

  // Commands; each returns once the stand-in has carried it out (it runs
  // `ioc` until the acknowledgement), false when it did not answer.
  bool sendText(int conn, const std::string& text);
  bool sendBinary(int conn, const std::string& bytes);
  bool close(int conn, int code = 1000, const std::string& reason = "");
  // Cuts the TCP connection without a close frame.
  bool drop(int conn);

 private:
  bool command(Json::Value cmd);

  boost::asio::io_context& _ioc;
  bool _bTls = false;
  uint16_t _nPort = 0;
  int _nSeq = 0;
  std::vector<Json::Value> _events;
  // Last, so that it goes first: no report reaches the members above gone.
  ScriptedChild _child;
};

}  // namespace asr_test
