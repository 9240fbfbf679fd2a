// TLS set-up of the TLS listener and the helpers that report TLS errors.
// Called on the main thread.
#pragma once

#include <cstddef>
#include <string>

class SslCtxWrap;

// Loads the TLS library's error strings and algorithms; once, before the
// first context.
void InitializeSSL();

// Fills ctx with a server context that speaks TLS 1.2 or newer, with the
// certificate chain and private key of the two PEM files. On failure logs
// "SSL certificate load error: %s\n" or "SSL private key load error: %s\n"
// (or the context's own error) and returns false.
[[nodiscard]] bool LoadServerTlsContext(SslCtxWrap& ctx, const std::string& pemFile, const std::string& keyFile);

// The name of an SSL_get_error code ("SSL_ERROR_SYSCALL: " plus the current
// errno text for 5; "Unknown ssl error" for codes it does not know).
[[nodiscard]] std::string sslErrorToString(int code);

// Line callback for ERR_print_errors_cb: writes the text to the log as it is.
int sslErrorCallback(const char* text, size_t length, void* user);
