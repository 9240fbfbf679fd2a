// The archive endpoint of the tests: archive_endpoint.py run as a child
// process on 127.0.0.1, read line by line with a deadline, and killed when
// the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <json/json.h>

namespace archive_test {

class ArchiveEndpoint {
 public:
  // mode: "ok", "status:CODE", "stall" or "digest:USER:PASSWORD". Port 0
  // takes a free one.
  explicit ArchiveEndpoint(const std::string& mode, uint16_t port = 0);
  ~ArchiveEndpoint();
  ArchiveEndpoint(const ArchiveEndpoint&) = delete;
  ArchiveEndpoint& operator=(const ArchiveEndpoint&) = delete;

  // 0 when the endpoint did not start.
  uint16_t port() const { return _nPort; }
  std::string url(const std::string& path = "/archive") const;

  // The next post as the endpoint printed it; a null value once the deadline passes.
  Json::Value NextPost(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  // One line without its end; false at the deadline or end of output.
  bool ReadLine(std::string& line, std::chrono::milliseconds deadline);

  pid_t _pid = -1;
  int _fdOut = -1;
  uint16_t _nPort = 0;
  std::string _sPending;
};

}  // namespace archive_test
