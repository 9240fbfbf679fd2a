// RSA-OAEP protection of the log-in body. The interfaces let the message
// layer encrypt and decrypt without knowing where the keys live.
#pragma once

namespace DavAde {

class RSAEncrypter {
 public:
  virtual ~RSAEncrypter() = default;
  // Encrypts flen bytes; returns the ciphertext length or -1.
  virtual int encrypt(int flen, const unsigned char* from, unsigned char* to) = 0;
};

class RSADecrypter {
 public:
  virtual ~RSADecrypter() = default;
  // Decrypts flen bytes; returns the plaintext length or -1.
  virtual int decrypt(int flen, const unsigned char* from, unsigned char* to) = 0;
};

}  // namespace DavAde
