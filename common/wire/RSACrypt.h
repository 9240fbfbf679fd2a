// RSA-OAEP protection of the log-in body. The interfaces let the message
// layer encrypt and decrypt without knowing where the keys live; the
// implementations run OAEP (SHA-1, MGF1) through OpenSSL's EVP interface.
#pragma once

#include <openssl/types.h>

namespace DavAde {

class RSAEncrypter {
 public:
  virtual ~RSAEncrypter() = default;
  // Encrypts flen bytes; returns the ciphertext length or -1.
  [[nodiscard]] virtual int encrypt(int flen, const unsigned char* from, unsigned char* to) = 0;
};

class RSADecrypter {
 public:
  virtual ~RSADecrypter() = default;
  // Decrypts flen bytes; returns the plaintext length or -1.
  [[nodiscard]] virtual int decrypt(int flen, const unsigned char* from, unsigned char* to) = 0;
};

// Keys larger than this many bytes (4096 bits) are refused, so that no
// output ever exceeds the message layer's 512-byte scratch buffer.
constexpr int kRsaMaxKeyBytes = 512;

// Both implementations hold an RSA key as an EVP_PKEY (OpenSSL 3's key type)
// without owning it: whoever loaded the key frees it, after the wrapper is
// gone. `to` must have room for the key's size in bytes (256 for the
// system's 2048-bit keys). Several threads may use one key at once; each
// call makes its own OpenSSL context. A failure leaves the calling thread's
// OpenSSL error queue empty, so it cannot be mistaken for a later TLS error.
class RSAEncrypterImpl : public RSAEncrypter {
 public:
  explicit RSAEncrypterImpl(EVP_PKEY* public_key) : _rsaPublicKey(public_key) {}
  // Ciphertext of the key's size, or -1 (plaintext above the key size - 42
  // bytes, 214 for 2048 bits; no key; not an RSA key).
  [[nodiscard]] int encrypt(int flen, const unsigned char* from, unsigned char* to) override;

 private:
  EVP_PKEY* _rsaPublicKey;
};

class RSADecrypterImpl : public RSADecrypter {
 public:
  explicit RSADecrypterImpl(EVP_PKEY* private_key) : _rsaPrivateKey(private_key) {}
  // Plaintext length, or -1 when the input is no valid ciphertext for the key.
  [[nodiscard]] int decrypt(int flen, const unsigned char* from, unsigned char* to) override;

 private:
  EVP_PKEY* _rsaPrivateKey;
};

}  // namespace DavAde
