#pragma once
// The keys of an access code as the connection server hands them out, and
// the one thing the audio DES key protects besides audio: video stills.
// Keys are wrapped in the client's own DES key (DES-ECB per 8-byte block).
// Pure functions over their arguments; any thread. Nothing here logs key
// material.

#include <openssl/des.h>

#include <array>
#include <memory>
#include <string>

#include "AccessResponseNetMessage.h"

namespace VoroAPI {

// The caption service (1-6) that a joining return code grants; 0 for a
// return code that does not join.
[[nodiscard]] int ServiceNumberForReturnCode(long lReturnCode);

struct UnwrappedAudioKeys {
  std::array<unsigned char, 8> desKey{};
  // 88 characters: the AES master key in hex; empty when the server sent none.
  std::string sAesMasterKeyHex;
  // An all-zero DES key means no encoder has joined the access code.
  bool bEncoderPresent = false;

  [[nodiscard]] bool bHasAesKey() const { return !sAesMasterKeyHex.empty(); }
};

// An all-zero AES field is the server saying it has no AES key.
[[nodiscard]] UnwrappedAudioKeys UnwrapAudioKeys(const DavAde::AccessResponseNetMessage& msg,
                                                 const DES_key_schedule& clientKey);

// Builds the schedule of a received DES key. A key that the checked set-up
// refuses (bad parity, weak) is logged as an error and still installed, so
// the previous access code's key never stays in use; returns whether the
// checked set-up accepted it.
bool InstallDESKey(const std::array<unsigned char, 8>& key, DES_key_schedule& schedule);

// Decrypts a reassembled video frame block by block with the audio DES key;
// trailing bytes short of a block are dropped.
[[nodiscard]] std::shared_ptr<std::string> DecryptVideoFrame(const std::string& sEncrypted,
                                                             const DES_key_schedule& audioKey);

}  // namespace VoroAPI
