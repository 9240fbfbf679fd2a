#include "RtpPayloadProtection.h"

#include <climits>
#include <cstring>

#include "DesWrap.h"
#include "RtpBytes.h"

namespace VoroRtpProtection {

uint8_t DesChecksum(const uint8_t* frame, size_t len) {
  unsigned sum = static_cast<unsigned>(len);
  for (size_t i = 0; i < len; ++i) sum += frame[i];
  return static_cast<uint8_t>(0u - sum);
}

bool EncryptBufferDes(const uint8_t* frame, size_t len, const DES_key_schedule& key, uint8_t* out) {
  if (len > kMaxDesFrame) return false;
  const size_t total = DesProtectedLength(len);
  std::memset(out, 0, total);
  out[0] = static_cast<uint8_t>(len);
  if (len > 0) std::memcpy(out + 1, frame, len);
  out[len + 1] = DesChecksum(frame, len);
  for (size_t block = 0; block < total; block += 8) DES_wrap(out + block, out + block, key, true);
  return true;
}

DesOpened DecryptBufferDes(const uint8_t* in, size_t len, const DES_key_schedule& key, std::string& frame) {
  DesOpened result;
  if (len < 8) return result;
  const size_t whole = len - len % 8;
  uint8_t plain[DesProtectedLength(kMaxDesFrame)];
  const size_t used = whole < sizeof(plain) ? whole : sizeof(plain);
  for (size_t block = 0; block < used; block += 8) DES_wrap(in + block, plain + block, key, false);
  result.nLengthByte = plain[0];
  if (result.nLengthByte + 2u > used) {
    result.outcome = DesOutcome::kBadLength;
    return result;
  }
  unsigned sum = 0;
  for (size_t i = 0; i < result.nLengthByte + 2u; ++i) sum += plain[i];
  result.nSum = sum % 256;
  result.nChecksum = plain[result.nLengthByte + 1];
  if (result.nSum != 0) {
    result.outcome = DesOutcome::kBadChecksum;
    return result;
  }
  frame.assign(reinterpret_cast<const char*>(plain + 1), result.nLengthByte);
  result.outcome = DesOutcome::kOk;
  return result;
}

void KdfCounterBlock(const uint8_t salt[kMasterSaltLen], uint8_t label, uint8_t out[kKdfBlockLen]) {
  std::memset(out, 0, kKdfBlockLen);
  std::memcpy(out, salt, kMasterSaltLen);
  out[7] ^= label;
}

bool DeriveKeyStream(EVP_CIPHER_CTX* ctx, const uint8_t masterKey[kMasterKeyLen], const uint8_t counter[kKdfBlockLen],
                     uint8_t* out, size_t n) {
  if (ctx == nullptr || n > 64) return false;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, masterKey, counter) != 1) return false;
  const uint8_t zeros[64] = {};
  int outLen = 0;
  if (EVP_EncryptUpdate(ctx, out, &outLen, zeros, static_cast<int>(n)) != 1) return false;
  int finalLen = 0;
  if (EVP_EncryptFinal_ex(ctx, out + outLen, &finalLen) != 1) return false;
  return static_cast<size_t>(outLen + finalLen) == n;
}

bool DeriveSessionKeys(EVP_CIPHER_CTX* ctx, const uint8_t master[kMasterMaterialLen], uint8_t sessionKey[kSessionKeyLen],
                       uint8_t sessionSalt[kSessionSaltLen]) {
  uint8_t counter[kKdfBlockLen];
  KdfCounterBlock(master + kMasterKeyLen, kLabelEncryptionKey, counter);
  const bool bKey = DeriveKeyStream(ctx, master, counter, sessionKey, kSessionKeyLen);
  KdfCounterBlock(master + kMasterKeyLen, kLabelSalt, counter);
  const bool bSalt = DeriveKeyStream(ctx, master, counter, sessionSalt, kSessionSaltLen);
  OPENSSL_cleanse(counter, sizeof(counter));
  return bKey && bSalt;
}

void ComputeIv(const uint8_t sessionSalt[kSessionSaltLen], uint32_t ssrc, uint32_t roc, uint16_t seq,
               uint8_t iv[kIvLen]) {
  iv[0] = 0;
  iv[1] = 0;
  RtpBytes::Set4(iv + 2, ssrc);
  RtpBytes::Set4(iv + 6, roc);
  RtpBytes::Set2(iv + 10, seq);
  for (size_t i = 0; i < kIvLen; ++i) iv[i] ^= sessionSalt[i];
}

bool GcmInit(EVP_CIPHER_CTX* ctx, const uint8_t sessionKey[kSessionKeyLen]) {
  if (ctx == nullptr) return false;
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvLen), nullptr) != 1) return false;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, sessionKey, nullptr, 1) == 1;
}

bool GcmSeal(EVP_CIPHER_CTX* ctx, const uint8_t iv[kIvLen], const uint8_t* aad, size_t aadLen, const uint8_t* plain,
             size_t len, uint8_t* out) {
  if (ctx == nullptr || len > INT_MAX) return false;
  int n = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 1) != 1) return false;
  if (EVP_CipherUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLen)) != 1) return false;
  if (len > 0 && EVP_CipherUpdate(ctx, out, &n, plain, static_cast<int>(len)) != 1) return false;
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx, out + len, &finalLen) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out + len) == 1;
}

bool GcmOpen(EVP_CIPHER_CTX* ctx, const uint8_t iv[kIvLen], const uint8_t* aad, size_t aadLen, const uint8_t* in,
             size_t len, uint8_t* out) {
  if (ctx == nullptr || len < kTagLen || len > INT_MAX) return false;
  const size_t nCipher = len - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, in + nCipher, kTagLen);
  int n = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 0) != 1) return false;
  if (EVP_CipherUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLen)) != 1) return false;
  if (nCipher > 0 && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(nCipher)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1) return false;
  int finalLen = 0;
  return EVP_CipherFinal_ex(ctx, out + nCipher, &finalLen) == 1;
}

}  // namespace VoroRtpProtection
