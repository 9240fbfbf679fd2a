#pragma once
// A loopback stand-in for an HTTPS service (fake_https_server.py, Python's
// http.server and ssl), behind the rig's test authority. It answers as its
// script says and reports each request it received; the reports are read
// on the test's own I/O context, so a test runs client and server on one
// thread with asr_test::RunUntil:
//
//   http_test::FakeHttpsServer server(ioc, certs.serverTls(), R"({"routes": [...]})");
//   client.start({"POST", server.url("/identity/token"), {}, "a=b"}, ...);
//   ASSERT_TRUE(asr_test::RunUntil(ioc, [&] { return server.requests().size() == 1; }));
//
// The server certificate names "localhost" only (TestCertificates.h).

#include <json/value.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FakeWsServer.h"
#include "ScriptedChild.h"

namespace http_test {

struct ReceivedRequest {
  int n = 0;
  std::string method;
  std::string path;  // with its query
  std::string version;  // of the request line: "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // One header's value (names compared without case); empty when absent.
  [[nodiscard]] std::string header(const std::string& name) const;
};

class FakeHttpsServer {
 public:
  FakeHttpsServer(boost::asio::io_context& ioc, const asr_test::TlsFiles& tls, const std::string& script = "");
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  [[nodiscard]] uint16_t port() const { return _nPort; }
  // "https://host:port" followed by `path`.
  [[nodiscard]] std::string url(const std::string& path = "/", const std::string& host = "localhost") const;
  // "host:port", the form the engine's host settings take.
  [[nodiscard]] std::string hostAndPort(const std::string& host = "localhost") const;

  // Every request reported so far, in order of arrival.
  [[nodiscard]] const std::vector<ReceivedRequest>& requests() const { return _requests; }
  // The requests whose path starts with `prefix`.
  [[nodiscard]] std::vector<ReceivedRequest> requestsTo(const std::string& prefix) const;
  // Requests that were read and are left without an answer.
  [[nodiscard]] size_t hanging() const { return _nHanging; }
  // Lets the answers held under `name` ({"hold": name}) go out.
  void release(const std::string& name);
  // Every report line, for checking what a test's traffic held.
  [[nodiscard]] const std::string& reportText() const { return _reportText; }

 private:
  void take(const std::string& line);

  uint16_t _nPort = 0;
  std::string _reportText;
  std::vector<ReceivedRequest> _requests;
  size_t _nHanging = 0;
  // Last, so that it goes first: no report reaches the members above gone.
  asr_test::ScriptedChild _child;
};

}  // namespace http_test
