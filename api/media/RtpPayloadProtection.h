#pragma once
// The two payload forms of this system's RTP audio, as pure functions over
// byte buffers (the socket does the I/O and the logging):
// - payload type 98: the frame in 8-byte DES-ECB blocks behind a length byte,
//   closed by a checksum byte that makes all of them add up to 0 mod 256;
// - payload type 99: AES-256-GCM with the SRTP AEAD arrangement of RFC 7714,
//   session key and salt derived from a 44-byte master key as in RFC 3711
//   (AES-CM PRF, key derivation rate 0).
// Contexts are not shared between threads by these functions.

#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "RtpPayloadKeys.h"

namespace VoroRtpProtection {

// DES form: 8 x ceil((L + 2) / 8) bytes for a frame of L bytes.
constexpr size_t DesProtectedLength(size_t frameLen) { return 8 * ((frameLen + 2 + 7) / 8); }
// The checksum byte: (0 - (L + sum of the frame bytes)) mod 256.
uint8_t DesChecksum(const uint8_t* frame, size_t len);
// Writes DesProtectedLength(len) bytes to out; false for a frame over 255 bytes.
[[nodiscard]] bool EncryptBufferDes(const uint8_t* frame, size_t len, const DES_key_schedule& key, uint8_t* out);

enum class DesOutcome { kOk, kTooShort, kBadLength, kBadChecksum };
struct DesOpened {
  DesOutcome outcome = DesOutcome::kTooShort;
  unsigned nLengthByte = 0;  // for the diagnostics of kBadLength
  unsigned nSum = 0;         // for kBadChecksum
  unsigned nChecksum = 0;
};
// Reads only the whole 8-byte blocks of in; the frame goes to frame on kOk.
[[nodiscard]] DesOpened DecryptBufferDes(const uint8_t* in, size_t len, const DES_key_schedule& key,
                                         std::string& frame);

// The counter block of the derivation: salt, four zero bytes, label XORed
// into byte 7.
void KdfCounterBlock(const uint8_t salt[kMasterSaltLen], uint8_t label, uint8_t out[kKdfBlockLen]);
// The first n bytes of the AES-256-CTR key stream under the master key from
// that counter block. ctx is (re)initialised here.
[[nodiscard]] bool DeriveKeyStream(EVP_CIPHER_CTX* ctx, const uint8_t masterKey[kMasterKeyLen],
                                   const uint8_t counter[kKdfBlockLen], uint8_t* out, size_t n);
// Session key (label 0) and session salt (label 2) from 44 bytes of master
// key and master salt.
[[nodiscard]] bool DeriveSessionKeys(EVP_CIPHER_CTX* ctx, const uint8_t master[kMasterMaterialLen],
                                     uint8_t sessionKey[kSessionKeyLen], uint8_t sessionSalt[kSessionSaltLen]);

// 00 00, SSRC, ROC, sequence number (big-endian), XORed with the session salt.
void ComputeIv(const uint8_t sessionSalt[kSessionSaltLen], uint32_t ssrc, uint32_t roc, uint16_t seq,
               uint8_t iv[kIvLen]);

// Keys ctx for AES-256-GCM with a 12-byte IV.
[[nodiscard]] bool GcmInit(EVP_CIPHER_CTX* ctx, const uint8_t sessionKey[kSessionKeyLen]);
// Writes len bytes of ciphertext and the 16-byte tag to out.
[[nodiscard]] bool GcmSeal(EVP_CIPHER_CTX* ctx, const uint8_t iv[kIvLen], const uint8_t* aad, size_t aadLen,
                           const uint8_t* plain, size_t len, uint8_t* out);
// in is the ciphertext followed by the tag (len >= 16); writes len - 16
// bytes of plain frame to out. False when the tag does not match.
[[nodiscard]] bool GcmOpen(EVP_CIPHER_CTX* ctx, const uint8_t iv[kIvLen], const uint8_t* aad, size_t aadLen,
                           const uint8_t* in, size_t len, uint8_t* out);

}  // namespace VoroRtpProtection
