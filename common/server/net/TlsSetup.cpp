#include "TlsSetup.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "NetUtils.h"
#include "ServerLog.h"
#include "SslCtxWrap.h"

namespace {

// The oldest TLS error left on the queue, as text, and the queue emptied.
std::string TakeTlsErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

void InitializeSSL() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

bool LoadServerTlsContext(SslCtxWrap& ctx, const std::string& pemFile, const std::string& keyFile) {
  ERR_clear_error();
  ctx.set_new(chooseSslMethod());
  SSL_CTX* c = ctx.get();
  if (c == nullptr) {
    writeToLog(true, "SSL context creation error: %s\n", TakeTlsErrorText().c_str());
    return false;
  }
  // Older versions have known weaknesses; every supported client speaks 1.2.
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
    writeToLog(true, "SSL context creation error: %s\n", TakeTlsErrorText().c_str());
    return false;
  }
  if (SSL_CTX_use_certificate_chain_file(c, pemFile.c_str()) != 1) {
    writeToLog(true, "SSL certificate load error: %s\n", TakeTlsErrorText().c_str());
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    writeToLog(true, "SSL private key load error: %s\n", TakeTlsErrorText().c_str());
    return false;
  }
  return true;
}

std::string sslErrorToString(int code) {
  switch (code) {
    case SSL_ERROR_NONE:
      return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL:
      return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ:
      return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
      return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP:
      return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL:
      return "SSL_ERROR_SYSCALL: " + DavAde::get_strerror(errno);
    case SSL_ERROR_ZERO_RETURN:
      return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT:
      return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT:
      return "SSL_ERROR_WANT_ACCEPT";
    case SSL_ERROR_WANT_ASYNC:
      return "SSL_ERROR_WANT_ASYNC";
    case SSL_ERROR_WANT_ASYNC_JOB:
      return "SSL_ERROR_WANT_ASYNC_JOB";
    case SSL_ERROR_WANT_CLIENT_HELLO_CB:
      return "SSL_ERROR_WANT_CLIENT_HELLO_CB";
    default:
      return "Unknown ssl error";
  }
}

int sslErrorCallback(const char* text, size_t /*length*/, void* /*user*/) {
  writeToLog(true, "%s", text);
  return 0;
}
