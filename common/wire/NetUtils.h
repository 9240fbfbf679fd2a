// Socket and text helpers shared by the client library and both servers.
//
// The text helpers (printableStr, string_format, vstring_format,
// get_strerror) are reentrant and safe from any thread. The socket helpers
// keep no state between calls; they report failure by their result only and
// print their few diagnostic lines on standard output.
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <string>

#include <openssl/types.h>

#include "VoroExport.h"

namespace DavAde {

enum PrintableStrFormat {
  allHex = 0,
  allDecimal = 1,
  asciiAndHex = 2,
  asciiAndDecimal = 3,
};

// Renders raw bytes for a log: printable ASCII (0x20-0x7E) as itself in the
// ascii forms, every other byte as "[%02x]" or "[%u]". Empty for a null
// pointer or nLen below 1.
VORO_API std::string printableStr(const char* cpChars, int nLen, PrintableStrFormat form);

// printf-style formatting into a string; an encoding error gives "".
VORO_API std::string vstring_format(const char* format, va_list args);
VORO_API std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an error number; thread-safe.
VORO_API std::string get_strerror(int error_num);

// Time-outs below are seconds plus microseconds, used as whole milliseconds:
// (0, 1000) is 1 ms and (0, 999) does not wait at all. Each wait for the
// descriptor gets the full time-out afresh; there is no overall deadline.

// Writes all n bytes to a blocking or non-blocking descriptor, waiting for
// writability when it is full. n (0 for n below 1), or -1 on an error.
[[nodiscard]] VORO_API int util_write_n(int f, const void* addr, int n);
// Reads n bytes, waiting for data when the descriptor has none yet. n, fewer
// at end of file, or -1 on an error.
[[nodiscard]] VORO_API int util_read_n(int f, void* addr, int n);

// Writes n bytes (through pSSL when not null) while the descriptor takes them
// within the time-out. n, the smaller count written before a time-out, or -1
// on an error. The descriptor's flags are restored afterwards; with TLS the
// object is left in partial-write mode.
[[nodiscard]] VORO_API int write_n_with_timeout_ssl(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs, SSL* pSSL);
[[nodiscard]] VORO_API int write_n_with_timeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs);

// Connects the IPv4 socket f to sa, waiting at most the time-out. 0 when
// connected, -1 when not (refused, failed or timed out; errno tells which).
// The descriptor's flags are restored afterwards.
[[nodiscard]] VORO_API int connect_with_timeout(int f, sockaddr* sa, int timeoutSecs, int timeoutMicroSecs);

// Accepts one pending connection without waiting: the new (blocking)
// descriptor, or -1 when none is pending. sa, when not null, receives the
// peer's IPv4 address. The listener's flags are restored afterwards.
[[nodiscard]] VORO_API int accept_nonblock(int f, sockaddr* sa);

}  // namespace DavAde
