// Owner of the servers' TLS context. Built and filled by start-up code on the
// main thread; read-only afterwards.
#pragma once

#include <openssl/ssl.h>

#include <memory>

// The general-purpose TLS method: negotiates the highest version both sides
// allow; start-up code narrows the versions on the context.
const SSL_METHOD* chooseSslMethod();

class SslCtxWrap {
 public:
  // Frees the owned context and owns SSL_CTX_new(method) instead (null when that fails).
  void set_new(const SSL_METHOD* method);
  // The owned context, still owned here; null before set_new.
  SSL_CTX* get() const { return _ctx.get(); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> _ctx;
};
