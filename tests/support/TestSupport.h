// Small helpers shared by the test binaries: temporary folders, loopback
// ports and running independent peers (python3, openssl, ffmpeg) as commands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// VORO_TEST_ASAN: the build runs under AddressSanitizer, which keeps freed
// memory in quarantine and opens descriptors of its own. gcc names it with a
// macro, clang only answers a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define VORO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORO_TEST_ASAN 1
#endif
#endif

namespace voro_test {

// A folder under /tmp that is removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _sPath; }
  std::string file(const std::string& name) const { return _sPath + "/" + name; }

 private:
  std::string _sPath;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

struct CommandResult {
  int exitCode = -1;   // -1 when the command could not be run or was signalled
  std::string output;  // standard output (and standard error when merged)
};

// Runs a shell command; standard error is merged into the output when asked.
CommandResult RunCommand(const std::string& command, bool mergeStderr = true);

// Writes bytes to a file; returns false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Quotes a string for the shell.
std::string ShellQuote(const std::string& s);

// Lower-case hex of bytes, for readable assertions.
std::string Hex(const std::string& bytes);
std::string Hex(const void* data, size_t len);

// Standard Base64 (RFC 4648 alphabet, "=" padding), written apart from the
// product's, for what a test expects on the wire.
std::string Base64(const std::string& bytes);

// The local address and port of each UDP socket (IPv4) that process pid
// holds on a port from firstPort to lastPort, as its /proc entries show
// them, with the peer it is connected to (0.0.0.0 and 0 when none).
struct UdpEndpoint {
  std::string address;
  uint16_t port = 0;
  std::string peerAddress;
  uint16_t peerPort = 0;
};
std::vector<UdpEndpoint> UdpSocketsOf(pid_t pid, uint16_t firstPort = 0, uint16_t lastPort = 65535);
// True when every one of them has a peer.
bool AllConnected(const std::vector<UdpEndpoint>& sockets);

}  // namespace voro_test
