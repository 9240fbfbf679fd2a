#include "RSACrypt.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace DavAde {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

enum class Direction { kEncrypt, kDecrypt };

// A context for one OAEP operation with SHA-1 and MGF1-SHA-1, the padding
// that every peer speaks; null when the key cannot do it.
PkeyCtx MakeOaepContext(EVP_PKEY* key, Direction dir) {
  if (key == nullptr || EVP_PKEY_is_a(key, "RSA") != 1) return nullptr;
  const int size = EVP_PKEY_get_size(key);
  if (size <= 0 || size > kRsaMaxKeyBytes) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return nullptr;
  const int init = dir == Direction::kEncrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0) {
    return nullptr;
  }
  return ctx;
}

int RunOaep(EVP_PKEY* key, Direction dir, int flen, const unsigned char* from, unsigned char* to) {
  if (flen < 0 || (from == nullptr && flen > 0) || to == nullptr) return -1;
  PkeyCtx ctx = MakeOaepContext(key, dir);
  if (!ctx) {
    ERR_clear_error();
    return -1;
  }
  // Never claim more room than the key's size, which is all the caller owes us.
  size_t outLen = static_cast<size_t>(EVP_PKEY_get_size(key));
  const size_t inLen = static_cast<size_t>(flen);
  const int ok = dir == Direction::kEncrypt ? EVP_PKEY_encrypt(ctx.get(), to, &outLen, from, inLen)
                                            : EVP_PKEY_decrypt(ctx.get(), to, &outLen, from, inLen);
  if (ok <= 0) {
    ERR_clear_error();
    return -1;
  }
  return static_cast<int>(outLen);
}

}  // namespace

int RSAEncrypterImpl::encrypt(int flen, const unsigned char* from, unsigned char* to) {
  return RunOaep(_rsaPublicKey, Direction::kEncrypt, flen, from, to);
}

int RSADecrypterImpl::decrypt(int flen, const unsigned char* from, unsigned char* to) {
  return RunOaep(_rsaPrivateKey, Direction::kDecrypt, flen, from, to);
}

}  // namespace DavAde
