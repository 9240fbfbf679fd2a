#include "FakeWsServer.h"

#include <json/writer.h>

#include <cctype>

#include "TestDirs.h"
#include "TestSupport.h"

namespace asr_test {
namespace {

const std::string kScript = voro_test::SourcePath("tests/tarrow/providers/rig/fake_ws_server.py");

std::string WriteLine(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v) + "\n";
}

ScriptedChild::Options ChildOptions(const FakeWsServerOptions& options) {
  ScriptedChild::Options child{"fake server", "fake_ws", kScript, {}, options.script};
  if (!options.tls.certFile.empty()) child.args = {"--tls", options.tls.certFile, options.tls.keyFile};
  return child;
}

}  // namespace

bool RunUntil(boost::asio::io_context& ioc, const std::function<bool()>& done,
              std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (ioc.stopped()) ioc.restart();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return done();
    ioc.run_one_for(left);
  }
  return true;
}

FakeWsServer::FakeWsServer(boost::asio::io_context& ioc, FakeWsServerOptions options)
    : _ioc(ioc), _bTls(!options.tls.certFile.empty()), _child(ioc, ChildOptions(options)) {
  _nPort = static_cast<uint16_t>(_child.ready()["port"].asUInt());
  _events.push_back(_child.ready());
  _child.listen([this](const std::string& line) { _events.push_back(ParseReport("fake server", line)); });
}

FakeWsServer::~FakeWsServer() = default;

std::string FakeWsServer::uri(const std::string& host, const std::string& path) const {
  return std::string(_bTls ? "wss://" : "ws://") + host + ":" + std::to_string(_nPort) + path;
}

std::vector<Json::Value> FakeWsServer::eventsOf(const std::string& kind, int conn) const {
  std::vector<Json::Value> out;
  for (const auto& e : _events) {
    if (e["event"].asString() != kind) continue;
    if (conn != 0 && e["conn"].asInt() != conn) continue;
    out.push_back(e);
  }
  return out;
}

size_t FakeWsServer::count(const std::string& kind, int conn) const { return eventsOf(kind, conn).size(); }

std::vector<std::string> FakeWsServer::binaryFrames(int conn) const {
  std::vector<std::string> out;
  for (const auto& e : eventsOf("binary", conn)) out.push_back(FromHex(e["hex"].asString()));
  return out;
}

std::vector<std::string> FakeWsServer::textFrames(int conn) const {
  std::vector<std::string> out;
  for (const auto& e : eventsOf("text", conn)) out.push_back(e["data"].asString());
  return out;
}

std::string FakeWsServer::header(int conn, const std::string& name) const {
  for (const auto& e : eventsOf("connect", conn)) {
    for (const auto& pair : e["headers"]) {
      std::string key = pair[0].asString();
      std::string want = name;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == want) return pair[1].asString();
    }
  }
  return {};
}

bool FakeWsServer::sendText(int conn, const std::string& text) {
  Json::Value cmd;
  cmd["cmd"] = "send_text";
  cmd["conn"] = conn;
  cmd["data"] = text;
  return command(cmd);
}

bool FakeWsServer::sendBinary(int conn, const std::string& bytes) {
  Json::Value cmd;
  cmd["cmd"] = "send_binary";
  cmd["conn"] = conn;
  cmd["hex"] = voro_test::Hex(bytes);
  return command(cmd);
}

bool FakeWsServer::close(int conn, int code, const std::string& reason) {
  Json::Value cmd;
  cmd["cmd"] = "close";
  cmd["conn"] = conn;
  cmd["code"] = code;
  cmd["reason"] = reason;
  return command(cmd);
}

bool FakeWsServer::drop(int conn) {
  Json::Value cmd;
  cmd["cmd"] = "drop";
  cmd["conn"] = conn;
  return command(cmd);
}

bool FakeWsServer::command(Json::Value cmd) {
  const int seq = ++_nSeq;
  cmd["seq"] = seq;
  if (!_child.writeLine(WriteLine(cmd))) return false;
  return RunUntil(_ioc, [&] {
    for (const auto& e : _events) {
      if (e["event"].asString() == "ack" && e["seq"].asInt() == seq) return true;
    }
    return _child.exited();
  }) && !_child.exited();
}

}  // namespace asr_test
