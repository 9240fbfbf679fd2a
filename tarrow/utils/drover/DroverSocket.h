#pragma once
// The engine's connection to the local supervisor: a Unix-domain stream
// socket that carries status packets, each framed as a 16-bit big-endian
// payload length followed by compact JSON. Nothing is read back.
//
// One connection per process. Every call may come from any thread (calls are
// serialised by one lock) and none blocks for long: connecting and each frame
// write give up after a short time-out, and a packet that cannot be delivered
// is logged, counted and dropped. A packet that finds the connection down
// triggers one reconnection attempt; the supervisor then sees a start-up
// packet, never the packet that triggered it.

#include <json/value.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class DroverPacket;

namespace DroverSocket {

// Default of the engine's status-socket setting.
inline constexpr const char* kDefaultSocketPath = "/run/drover_status_socket";

// The length field counts at most this many payload bytes.
inline constexpr std::size_t kMaxPayloadBytes = 65535;

// A Unix-domain address holds at most this many path bytes.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

inline constexpr std::chrono::milliseconds kDefaultTimeout{100};

// Stores the job id, the socket path and the I/O context (which must outlive
// every later call), drops any earlier connection, connects and sends the
// start-up packet. True when connected.
bool initDroverIPC(std::string _jobID, std::string _socketPath, boost::asio::io_context& boostIOS);

// Stamps "jobID" into the caller's value (it keeps it), then sends it, or
// logs it and tries to reconnect when not connected.
void sendPacket(Json::Value& jsonValue);
void sendPacket(DroverPacket& packet);

// Closes the connection; until the next initDroverIPC packets are only logged.
void close();

// How long a connect or one frame's write may take before it counts as failed.
void setTimeout(std::chrono::milliseconds timeout);

// Packets that were meant for the supervisor but never reached it.
[[nodiscard]] std::uint64_t droppedPacketCount();

// The frame for one payload: two length bytes, then the payload. Empty when
// the payload is longer than the length field can count.
[[nodiscard]] std::string buildFrame(const std::string& payload);

// Compact JSON text of a value: no spaces, no newline, keys in byte order.
[[nodiscard]] std::string compactJson(const Json::Value& value);

}  // namespace DroverSocket
