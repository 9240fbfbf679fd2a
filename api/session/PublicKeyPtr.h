// An owned OpenSSL public key, freed with EVP_PKEY_free.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace VoroAPI {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PublicKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

}  // namespace VoroAPI
