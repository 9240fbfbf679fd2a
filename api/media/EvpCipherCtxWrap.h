#pragma once
// Sole owner of one OpenSSL cipher context, freed with EVP_CIPHER_CTX_free.

#include <openssl/evp.h>

#include <memory>

class EvpCipherCtxWrap {
 public:
  EvpCipherCtxWrap() = default;
  EvpCipherCtxWrap& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // A fresh context in place of the current one; false when OpenSSL has none.
  [[nodiscard]] bool set_new() {
    _ctx.reset(EVP_CIPHER_CTX_new());
    return _ctx != nullptr;
  }
  void reset() { _ctx.reset(); }
  EVP_CIPHER_CTX* get() const { return _ctx.get(); }
  explicit operator bool() const { return _ctx != nullptr; }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> _ctx;
};
