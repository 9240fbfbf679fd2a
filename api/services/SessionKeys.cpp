// DES is deprecated as a cipher in OpenSSL 3, but the network wraps its audio
// keys and protects its video stills with it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "SessionKeys.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "DesWrap.h"
#include "LogPrint.h"
#include "NetMessageType.h"

namespace VoroAPI {

namespace {

constexpr size_t kDesBlock = 8;
constexpr size_t kAesFieldBytes = 88;

struct ServiceRow {
  long lReturnCode;
  int nService;
};

constexpr ServiceRow kServiceRows[] = {
    {DavAde::ReturnCode::lOK, 1},    // 0
    {DavAde::ReturnCode::lOKS2, 2},  // 5
    {DavAde::ReturnCode::lOKS3, 3},  // 6
    {DavAde::ReturnCode::lOKS4, 4},  // 7
    {DavAde::ReturnCode::lOKS5, 5},  // 9
    {DavAde::ReturnCode::lOKS6, 6},  // 10
};

void UnwrapBlock(const unsigned char* in, unsigned char* out, const DES_key_schedule& key) {
  DES_wrap(in, out, key, false);
}

}  // namespace

int ServiceNumberForReturnCode(long lReturnCode) {
  for (const ServiceRow& row : kServiceRows) {
    if (row.lReturnCode == lReturnCode) {
      return row.nService;
    }
  }
  return 0;
}

UnwrappedAudioKeys UnwrapAudioKeys(const DavAde::AccessResponseNetMessage& msg, const DES_key_schedule& clientKey) {
  UnwrappedAudioKeys keys;
  unsigned char wrappedDes[kDesBlock];
  msg.GetAudioDESKey(wrappedDes);
  UnwrapBlock(wrappedDes, keys.desKey.data(), clientKey);
  keys.bEncoderPresent = std::any_of(keys.desKey.begin(), keys.desKey.end(), [](unsigned char b) { return b != 0; });

  unsigned char wrappedAes[kAesFieldBytes];
  msg.GetAudioAESKey(wrappedAes);
  if (std::all_of(wrappedAes, wrappedAes + kAesFieldBytes, [](unsigned char b) { return b == 0; })) {
    return keys;
  }
  unsigned char plainAes[kAesFieldBytes];
  for (size_t off = 0; off < kAesFieldBytes; off += kDesBlock) {
    UnwrapBlock(wrappedAes + off, plainAes + off, clientKey);
  }
  keys.sAesMasterKeyHex.assign(reinterpret_cast<const char*>(plainAes), kAesFieldBytes);
  OPENSSL_cleanse(plainAes, sizeof plainAes);
  return keys;
}

bool InstallDESKey(const std::array<unsigned char, 8>& key, DES_key_schedule& schedule) {
  DES_cblock block;
  std::copy(key.begin(), key.end(), block);
  const int rc = DES_set_key_checked(&block, &schedule);
  if (rc != 0) {
    log->printToLog("ERROR: audio DES key refused by the checked key set-up (%s); installing it unchecked\n",
                    rc == -1 ? "parity" : "weak key");
    DES_set_key_unchecked(&block, &schedule);
  }
  OPENSSL_cleanse(block, sizeof block);
  return rc == 0;
}

std::shared_ptr<std::string> DecryptVideoFrame(const std::string& sEncrypted, const DES_key_schedule& audioKey) {
  auto plain = std::make_shared<std::string>();
  const size_t whole = sEncrypted.size() / kDesBlock * kDesBlock;
  plain->resize(whole);
  const auto* in = reinterpret_cast<const unsigned char*>(sEncrypted.data());
  auto* out = reinterpret_cast<unsigned char*>(plain->data());
  for (size_t off = 0; off < whole; off += kDesBlock) {
    UnwrapBlock(in + off, out + off, audioKey);
  }
  return plain;
}

}  // namespace VoroAPI
