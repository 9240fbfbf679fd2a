#include "DroverSocket.h"

#include <json/writer.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <mutex>

#include "DroverPacket.h"
#include "FailureRunLog.h"
#include "LogPrint.h"

namespace DroverSocket {
namespace {

using UnixSocket = boost::asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mutex;
  std::unique_ptr<UnixSocket> droverSocket;
  bool connected = false;
  bool shuttingDown = false;
  std::string jobID;
  std::string socketPath;
  boost::asio::io_context* boostIOSStore = nullptr;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::uint64_t dropped = 0;
  // Every packet tries to connect again: without a supervisor that would be
  // two lines a packet, several a second while captioning.
  VoroAPI::FailureRunLog unreachable{"the supervisor's status socket"};
};

// Never destroyed: the engine's I/O context may be gone by the time statics
// are torn down, and a socket must not outlive its context.
State& state() {
  static State* s = new State;
  return *s;
}

// Waits until the socket is ready for `events` or the deadline passes.
bool waitFor(UnixSocket& socket, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{socket.native_handle(), events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void dropSocket(State& s) {
  if (!s.droverSocket) return;
  boost::system::error_code ignored;
  s.droverSocket->close(ignored);
  s.droverSocket.reset();
}

// Connects without ever blocking past the time-out. A supervisor whose
// listen queue is full refuses at once (EAGAIN) rather than making us wait.
bool connectWithTimeout(State& s, std::string& error) {
  if (s.socketPath.size() > kMaxSocketPathBytes) {
    error = "socket path is " + std::to_string(s.socketPath.size()) + " bytes, longer than " +
            std::to_string(kMaxSocketPathBytes);
    return false;
  }
  UnixSocket& socket = *s.droverSocket;
  boost::system::error_code ec;
  socket.open(boost::asio::local::stream_protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.connect(boost::asio::local::stream_protocol::endpoint(s.socketPath), ec);
  if (ec == boost::asio::error::in_progress) {
    if (!waitFor(socket, POLLOUT, Clock::now() + s.timeout)) {
      error = "connect timed out";
      return false;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    ec.assign(soError, boost::system::system_category());
  }
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

// Writes the whole frame or fails. A frame that stops part-way leaves the
// stream unusable, so every failure here ends the connection.
bool writeFrame(State& s, const std::string& frame, std::string& error) {
  UnixSocket& socket = *s.droverSocket;
  const auto deadline = Clock::now() + s.timeout;
  std::size_t written = 0;
  while (written < frame.size()) {
    boost::system::error_code ec;
    // Asio sends with MSG_NOSIGNAL: a vanished supervisor gives EPIPE, not SIGPIPE.
    written += socket.send(boost::asio::buffer(frame.data() + written, frame.size() - written), 0, ec);
    if (!ec) continue;
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      error = ec.message();
      return false;
    }
    if (!waitFor(socket, POLLOUT, deadline)) {
      error = "send timed out";
      return false;
    }
  }
  return true;
}

void sendLocked(State& s, Json::Value& value);

bool connectLocked(State& s) {
  dropSocket(s);
  // The old connection is gone whatever happens next.
  s.connected = false;
  s.droverSocket = std::make_unique<UnixSocket>(*s.boostIOSStore);
  std::string error;
  if (!connectWithTimeout(s, error)) {
    (void)s.unreachable.Failed("WARNING: Failed to establish connection to Drover: " + error +
                               "! Status packets are dropped until it answers.\n");
    return false;
  }
  s.connected = true;
  s.unreachable.Succeeded();
  VoroAPI::log->printToLog("Established connection to Drover!\n");
  auto startup = DroverPacket::create("STARTUP");
  startup->setStartupPacket();
  sendLocked(s, startup->data);
  return true;
}

void sendLocked(State& s, Json::Value& value) {
  value["jobID"] = s.jobID;
  const std::string text = compactJson(value);
  if (!s.connected) {
    ++s.dropped;
    // Counted with the failed connects once the socket is known to be away.
    if (!s.unreachable.InRun()) {
      VoroAPI::log->printToLog("WARNING: Failed to send DroverPacket to Drover (not connected). Contents: %s\n",
                               text.c_str());
    }
    if (!s.shuttingDown && !s.jobID.empty() && s.boostIOSStore) connectLocked(s);
    return;
  }
  const std::string frame = buildFrame(text);
  if (frame.empty()) {
    ++s.dropped;
    VoroAPI::log->printToLog(
        "WARNING: DroverPacket of %zu bytes is too long for a frame (at most %zu), not sent. Contents: %s\n",
        text.size(), kMaxPayloadBytes, text.c_str());
    return;
  }
  std::string error;
  if (!writeFrame(s, frame, error)) {
    ++s.dropped;
    VoroAPI::log->printToLog("WARNING: Failed to sendPacket to Drover: %s! Contents: %s\n", error.c_str(),
                             text.c_str());
    s.connected = false;
  }
}

}  // namespace

bool initDroverIPC(std::string _jobID, std::string _socketPath, boost::asio::io_context& boostIOS) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.shuttingDown = false;
  s.jobID = std::move(_jobID);
  s.socketPath = std::move(_socketPath);
  s.boostIOSStore = &boostIOS;
  return connectLocked(s);
}

void sendPacket(Json::Value& jsonValue) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  sendLocked(s, jsonValue);
}

void sendPacket(DroverPacket& packet) { sendPacket(packet.data); }

void close() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.shuttingDown = true;
  dropSocket(s);
  s.connected = false;
}

void setTimeout(std::chrono::milliseconds timeout) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.timeout = timeout;
}

std::uint64_t droppedPacketCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.dropped;
}

std::string buildFrame(const std::string& payload) {
  if (payload.size() > kMaxPayloadBytes) return {};
  std::string frame;
  frame.reserve(payload.size() + 2);
  frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(payload.size() & 0xFF));
  frame += payload;
  return frame;
}

std::string compactJson(const Json::Value& value) {
  // jsoncpp keeps object members in a map, so keys come out in byte order.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Json::writeString(builder, value);
}

}  // namespace DroverSocket
