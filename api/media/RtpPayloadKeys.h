// The key, salt, IV and tag sizes of the RTP payload protection
// (RtpPayloadProtection.h), apart for the socket that holds the keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VoroRtpProtection {

constexpr size_t kMasterKeyLen = 32;
constexpr size_t kMasterSaltLen = 12;
constexpr size_t kMasterMaterialLen = kMasterKeyLen + kMasterSaltLen;
constexpr size_t kSessionKeyLen = 32;
constexpr size_t kSessionSaltLen = 12;
constexpr size_t kIvLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKdfBlockLen = 16;
constexpr uint8_t kLabelEncryptionKey = 0x00;
constexpr uint8_t kLabelSalt = 0x02;
// The length byte of the DES form limits its frames.
constexpr size_t kMaxDesFrame = 255;

}  // namespace VoroRtpProtection
