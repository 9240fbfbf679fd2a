// VoroDBConn members for log-in checks, stored passwords, session ids and the
// per-session keys.

// DES is deprecated as a cipher in OpenSSL 3, but the session keys and tickets
// that peers speak are single DES.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "Argon2Block.h"
#include "AutoClearQuery.h"
#include "Bytea.h"
#include "QueryValues.h"
#include "ServerLog.h"
#include "VoroDBConn.h"
#include "vorosql.h"

std::atomic<bool> VoroDBConn::_bArgon2Enabled{false};

namespace {

constexpr char kArgon2Prefix[] = "$argon2id";
constexpr std::size_t kArgon2PrefixLength = sizeof(kArgon2Prefix) - 1;
constexpr std::size_t kMd5HexLength = 32;

// The stored digest is compared without an early exit, so the time taken does
// not tell how many leading characters of a guess were right.
bool SameDigest(const std::string& stored, const std::string& computed) {
  return stored.size() == computed.size() && !computed.empty() &&
         CRYPTO_memcmp(stored.data(), computed.data(), computed.size()) == 0;
}

// What an unknown account is checked against, so that it costs what a known
// one does and the answer's time does not tell which accounts exist: the
// production parameters, a fixed salt and a digest no password gives but by
// chance.
const std::string kDummyArgon2Hash = "$argon2id$v=19$m=" + std::to_string(VoroDBConn::kArgon2MemoryKiB) +
                                     ",t=" + std::to_string(VoroDBConn::kArgon2TimeCost) +
                                     ",p=" + std::to_string(VoroDBConn::kArgon2Parallelism) +
                                     "$ZHVtbXktc2FsdC1maXhlZA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kDummyMd5 = "00000000000000000000000000000000";

// Website administrators never log in to the servers; "adm" alone is no prefix.
bool IsAdministratorType(const std::string& usertype) {
  return usertype.size() >= 5 && usertype.compare(0, 5, "admin") == 0;
}

}  // namespace

void VoroDBConn::SetArgon2Enabled(bool enabled) { _bArgon2Enabled.store(enabled); }

bool VoroDBConn::IsArgon2Enabled() { return _bArgon2Enabled.load(); }

bool VoroDBConn::IsArgon2Hash(const std::string& stored) {
  return stored.size() > kArgon2PrefixLength && stored.compare(0, kArgon2PrefixLength, kArgon2Prefix) == 0;
}

std::string VoroDBConn::ComputeMD5Hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 || length * 2 != kMd5HexLength) {
    // Empty text matches no stored digest.
    return "";
  }
  return LowerHex(digest, length);
}

std::string VoroDBConn::ComputeArgon2Hash(const std::string& password) {
  unsigned char salt[kArgon2SaltBytes];
  if (RAND_bytes(salt, sizeof(salt)) != 1) {
    writeToLog(true, "Failed to generate random salt for Argon2\n");
    return "";
  }
  char encoded[kArgon2EncodedBytes];
  int rc = argon2id_hash_encoded(kArgon2TimeCost, kArgon2MemoryKiB, kArgon2Parallelism, password.data(),
                                 password.size(), salt, sizeof(salt), kArgon2HashBytes, encoded, sizeof(encoded));
  if (rc != ARGON2_OK) {
    writeToLog(true, "Argon2 hash error: %s\n", argon2_error_message(rc));
    return "";
  }
  return encoded;
}

bool VoroDBConn::VerifyArgon2Hash(const std::string& encoded, const std::string& password) {
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

int VoroDBConn::nAuthenticate(const std::string& company, const std::string& name, const std::string& password,
                              std::string* usertype) {
  if (company.size() + name.size() + password.size() > kMaxNamePairLength) {
    writeToLog(true, "WARNING: Too much data in the nAuthenicate query!\n");
    return 0;
  }
  AutoClearQuery query(this, "SELECT usertype, password FROM login WHERE company=$1 AND username=$2", {company, name});
  if (query.getCallResult() != 1) {
    writeToLog(true, "Database query error\n");
    return -1;
  }
  if (query.mNumTuples() < 1) {
    CheckAgainstDummy(password);
    return 0;
  }
  if (usertype != nullptr) *usertype = voro_db::WithoutTrailingBlanks(query.mGetValue(0, 0));
  if (IsAdministratorType(query.mGetValue(0, 0))) {
    writeToLog(true, "WARNING: website admin user attempting connection\n");
    // As slow as any other answer: a quick one would tell which accounts
    // are the website's administrators.
    CheckAgainstDummy(password);
    return -2;
  }
  std::string stored = query.mGetValue(0, 1);
  if (IsArgon2Hash(stored)) {
    const bool bMatch = _pArgon2Block ? _pArgon2Block->Verify(stored, password) : VerifyArgon2Hash(stored, password);
    return bMatch ? 1 : 0;
  }
  if (!SameDigest(stored, ComputeMD5Hash(password))) return 0;
  if (IsArgon2Enabled()) UpdateUserPassword(company, name, password);
  return 1;
}

void VoroDBConn::CheckAgainstDummy(const std::string& password) {
  // Where stored passwords are still MD5 digests (Argon2 off), a slow check
  // here would itself tell unknown accounts from known ones.
  if (!IsArgon2Enabled()) {
    (void)SameDigest(kDummyMd5, ComputeMD5Hash(password));
    return;
  }
  if (_pArgon2Block) {
    (void)_pArgon2Block->Verify(kDummyArgon2Hash, password);
  } else {
    (void)VerifyArgon2Hash(kDummyArgon2Hash, password);
  }
}

void VoroDBConn::UpdateUserPassword(const std::string& company, const std::string& name,
                                    const std::string& newPassword) {
  std::string hash = ComputeArgon2Hash(newPassword);
  if (hash.empty()) {
    writeToLog(true, "Failed to generate Argon2 hash for user %s %s\n", company.c_str(), name.c_str());
    return;
  }
  AutoClearQuery query(this, "UPDATE login SET password=$1 WHERE company=$2 AND username=$3", {hash, company, name});
  if (query.getCallResult() != 1) {
    writeToLog(true, "Failed to update password for user %s %s\n", company.c_str(), name.c_str());
    return;
  }
  int rows = query.mCmdTuples();
  if (rows != 1) {
    writeToLog(true, "Password update affected %d rows for user %s %s (expected 1)\n", rows, company.c_str(),
               name.c_str());
  }
}

int VoroDBConn::AssignNewID() {
  for (;;) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
      writeToLog(true, "ERROR: random source failed, no session id\n");
      return 0;
    }
    // 31 uniform bits; 0 is no id and is drawn again.
    uint32_t value = (static_cast<uint32_t>(bytes[0] & 0x7f) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                     (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    if (value != 0) return static_cast<int>(value);
  }
}

bool VoroDBConn::GetDESKeySchedule(uint32_t id, DES_key_schedule& schedule) {
  if (const SessionKeyCells* cells = CachedKeyCells(id)) return MakeDESKeySchedule(cells->personal, schedule);
  AutoClearQuery query(this, "SELECT personalkey FROM connclients WHERE cid=$1", {std::to_string(id)});
  if (query.mNumTuples() < 1) return false;
  return MakeDESKeySchedule(query.mGetValue(0, 0), schedule);
}

bool VoroDBConn::MakeDESKeySchedule(const std::string& personalKeyCell, DES_key_schedule& schedule) {
  DES_cblock key;
  int count = 0;
  ByteaToArray(personalKeyCell, gsl::span<unsigned char>(key, sizeof(key)), count);
  if (count != static_cast<int>(sizeof(key))) {
    OPENSSL_cleanse(key, sizeof(key));
    writeToLog(true, "Bad key length for personalkey\n");
    return false;
  }
  int rc = DES_set_key_checked(&key, &schedule);
  OPENSSL_cleanse(key, sizeof(key));
  switch (rc) {
    case 0:
      return true;
    case -1:
      writeToLog(true, "E507: bad parity for DES key: \n");
      return false;
    case -2:
      writeToLog(true, "E507: weak DES key: \n");
      return false;
    default:
      writeToLog(true, "E507: other problem DES key: \n");
      return false;
  }
}

namespace {

// The audio keys as stored: a DES key in bytea and the AES key's text.
void DecodeAudioKeys(const std::string& storedDes, const std::string& storedAes, gsl::span<unsigned char> desKey,
                     std::string& aesKey) {
  if (!storedDes.empty()) {
    // Decoded aside, so that a stored key of the wrong length never reaches
    // the caller half-written.
    std::array<unsigned char, VoroDBConn::kDesKeyBytes> key{};
    int count = 0;
    ByteaToArray(storedDes, gsl::span<unsigned char>(key.data(), key.size()), count);
    if (count == static_cast<int>(key.size()) && desKey.size() >= key.size()) {
      std::memcpy(desKey.data(), key.data(), key.size());
    } else {
      writeToLog(true, "Bad key length for audiokey\n");
    }
    OPENSSL_cleanse(key.data(), key.size());
  }
  aesKey = storedAes;
}

}  // namespace

bool VoroDBConn::GetAudioKeys(uint32_t id, gsl::span<unsigned char> desKey, std::string& aesKey) {
  if (const SessionKeyCells* cells = CachedKeyCells(id)) {
    DecodeAudioKeys(cells->audio, cells->aes, desKey, aesKey);
    return true;
  }
  AutoClearQuery query(this, "SELECT audiokey, aes256audiokey FROM connclients WHERE cid=$1",
                       {std::to_string(id)});
  if (query.mNumTuples() < 1) {
    aesKey.clear();
    return false;
  }
  std::string stored = query.mGetValue(0, 0);
  DecodeAudioKeys(stored, query.mGetValue(0, 1), desKey, aesKey);
  if (!stored.empty()) OPENSSL_cleanse(&stored[0], stored.size());
  return true;
}

void VoroDBConn::DB_AssignAudioKeys(uint32_t id) {
  DES_cblock desKey;
  unsigned char aesKey[kAesAudioKeyBytes];
  if (DES_random_key(&desKey) != 1 || RAND_bytes(aesKey, sizeof(aesKey)) != 1) {
    // Never store keys from a failed random source.
    writeToLog(true, "ERROR: random source failed, no audio keys for session %u\n", id);
  } else {
    // The session's key cells as now stored come back with the change: an
    // encoder's log-in answers with them at once.
    AutoClearQuery query(
        this,
        "UPDATE connclients SET audiokey=$1, aes256audiokey=$2 WHERE cid=$3 "
        "RETURNING personalkey, audiokey, aes256audiokey",
        {BytesToByteaParam(desKey, sizeof(desKey)), LowerHex(aesKey, sizeof(aesKey)), std::to_string(id)});
    if (query.mNumTuples() == 1) {
      RememberKeyCells(id, query.mGetValue(0, 0), query.mGetValue(0, 1), query.mGetValue(0, 2));
    }
  }
  OPENSSL_cleanse(desKey, sizeof(desKey));
  OPENSSL_cleanse(aesKey, sizeof(aesKey));
}
