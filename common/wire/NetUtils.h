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
std::string printableStr(const char* cpChars, int nLen, PrintableStrFormat form);

// printf-style formatting into a string; an encoding error gives "".
std::string vstring_format(const char* format, va_list args);
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an error number; thread-safe.
std::string get_strerror(int error_num);

}  // namespace DavAde
