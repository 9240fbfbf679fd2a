// Real descriptors for tests of objects that own and close one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "MessageSocketImpl.h"

namespace voro_test {

inline int OpenDevNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A socket that reports a descriptor it does not own (for two sockets that
// must share a descriptor number).
class BorrowedFdSocket : public DavAde::MessageSocketImpl {
 public:
  explicit BorrowedFdSocket(int fd) : MessageSocketImpl(fd, sockaddr_in{}) {}
  ~BorrowedFdSocket() override { sckMsgSockFileDesc = -1; }
};

}  // namespace voro_test
