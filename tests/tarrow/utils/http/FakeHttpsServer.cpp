#include "FakeHttpsServer.h"

#include <cctype>
#include <cstdio>

#include "TestDirs.h"

namespace http_test {
namespace {

const std::string kScript = voro_test::SourcePath("tests/tarrow/utils/http/fake_https_server.py");

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
  const std::string want = Lower(name);
  for (const auto& h : headers) {
    if (Lower(h.first) == want) return h.second;
  }
  return {};
}

FakeHttpsServer::FakeHttpsServer(boost::asio::io_context& ioc, const asr_test::TlsFiles& tls,
                                 const std::string& script)
    : _child(ioc, {"fake https server", "fake_https", kScript, {"--tls", tls.certFile, tls.keyFile}, script}) {
  _nPort = static_cast<uint16_t>(_child.ready()["port"].asUInt());
  _child.listen([this](const std::string& line) { take(line); });
}

FakeHttpsServer::~FakeHttpsServer() = default;

std::string FakeHttpsServer::url(const std::string& path, const std::string& host) const {
  return "https://" + hostAndPort(host) + path;
}

std::string FakeHttpsServer::hostAndPort(const std::string& host) const {
  return host + ":" + std::to_string(_nPort);
}

std::vector<ReceivedRequest> FakeHttpsServer::requestsTo(const std::string& prefix) const {
  std::vector<ReceivedRequest> out;
  for (const auto& r : _requests) {
    if (r.path.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  }
  return out;
}

void FakeHttpsServer::release(const std::string& name) {
  if (!_child.writeLine("release " + name + "\n")) {
    fprintf(stderr, "fake https server: cannot release %s\n", name.c_str());
  }
}

void FakeHttpsServer::take(const std::string& line) {
  _reportText += line + "\n";
  const Json::Value event = asr_test::ParseReport("fake https server", line);
  const std::string kind = event["event"].asString();
  if (kind == "request") {
    ReceivedRequest r;
    r.n = event["n"].asInt();
    r.method = event["method"].asString();
    r.path = event["path"].asString();
    r.version = event["version"].asString();
    for (const auto& pair : event["headers"]) r.headers.emplace_back(pair[0].asString(), pair[1].asString());
    r.body = asr_test::FromHex(event["body_hex"].asString());
    _requests.push_back(std::move(r));
  } else if (kind == "hanging") {
    ++_nHanging;
  } else if (kind == "error") {
    fprintf(stderr, "fake https server: %s\n", event["message"].asString().c_str());
  }
}

}  // namespace http_test
