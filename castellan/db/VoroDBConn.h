// The connection server's database object: one per thread that queries the
// session database (main thread, each message worker, each event-log batch
// writer), never shared between threads. Every query of the server is a member.
//
// Statements report failure by their results (0, false, empty); nothing here
// throws. Key material, passwords and password hashes are never logged.
#pragma once

#include <libpq-fe.h>
#include <openssl/des.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <gsl/span>
#include <memory>
#include <string>
#include <vector>

#include "DBConnInterface.h"
#include "RedundancySpool.h"

class VoroDBConn {
 public:
  // Seconds after which a session whose connection was lost is purged.
  static constexpr int _kDisconnectTimeoutSecs = 60;

  // Guards applied before any statement: texts from clients longer than these
  // are refused (a company with a user name or access code; a single company
  // or event code).
  static constexpr std::size_t kMaxNamePairLength = 100;
  static constexpr std::size_t kMaxSingleNameLength = 50;

  // Argon2id cost of new password hashes (memory in KiB).
  static constexpr uint32_t kArgon2TimeCost = 3;
  static constexpr uint32_t kArgon2MemoryKiB = 65536;
  static constexpr uint32_t kArgon2Parallelism = 4;
  static constexpr std::size_t kArgon2SaltBytes = 16;
  static constexpr std::size_t kArgon2HashBytes = 32;
  static constexpr std::size_t kArgon2EncodedBytes = 128;

  static constexpr std::size_t kDesKeyBytes = 8;
  static constexpr std::size_t kAesAudioKeyBytes = 44;

  // `ops` (for the replication spool) is not owned and must outlive this object.
  VoroDBConn(std::shared_ptr<DBConnInterface> dbci, FileSystemOps* ops);
  ~VoroDBConn();
  VoroDBConn(const VoroDBConn&) = delete;
  VoroDBConn& operator=(const VoroDBConn&) = delete;

  [[nodiscard]] bool mConnect(const std::string& host, const std::string& dbname, const std::string& user,
                              const std::string& password);
  [[nodiscard]] bool mConnectSQLWithDefaults();
  void mDisconnectFromSQL();
  void mFinish();
  // Escaped text for between single quotes; see SqlEscape for a failed escape.
  [[nodiscard]] std::string mSqlEscape(const std::string& text);

  // ---- Log-in, passwords and keys (main thread, except the two key readers).

  // 1 accepted, 0 refused, -1 database error, -2 administrator account (which
  // never logs in here). A correct MD5 password is upgraded to Argon2id when
  // the Argon2 switch is on.
  [[nodiscard]] int nAuthenticate(const std::string& company, const std::string& name, const std::string& password);
  // Stores an Argon2id hash of the password for the account; failures are logged.
  void UpdateUserPassword(const std::string& company, const std::string& name, const std::string& newPassword);
  // 32 lower-case hex digits of the unsalted MD5 digest (old stored passwords).
  [[nodiscard]] static std::string ComputeMD5Hash(const std::string& text);
  // Encoded Argon2id hash with a fresh salt, or empty text on failure.
  [[nodiscard]] static std::string ComputeArgon2Hash(const std::string& password);
  [[nodiscard]] static bool VerifyArgon2Hash(const std::string& encoded, const std::string& password);
  [[nodiscard]] static bool IsArgon2Hash(const std::string& stored);
  // Whether MD5 passwords are upgraded on log-in; set once at start-up.
  static void SetArgon2Enabled(bool enabled);
  [[nodiscard]] static bool IsArgon2Enabled();

  // A uniformly random session id from 1 to 2147483647 (cryptographic source);
  // uniqueness is left to the session insert. 0 only if the random source fails.
  [[nodiscard]] static int AssignNewID();
  // The DES key schedule of the session's personal key: false when the session
  // is unknown or its key is not 8 bytes, has bad parity or is weak.
  [[nodiscard]] bool GetDESKeySchedule(uint32_t id, DES_key_schedule& schedule);
  // The session's audio keys: the DES key into `desKey` (8 bytes; left as it
  // was when none is stored) and the AES key material as hex text. False, with
  // empty text, when the session is unknown.
  [[nodiscard]] bool GetAudioKeys(uint32_t id, gsl::span<unsigned char> desKey, std::string& aesKey);
  // New audio keys for an encoder or proxy session (at each of its log-ins).
  void DB_AssignAudioKeys(uint32_t id);

 private:
  friend class AutoClearQuery;

  [[nodiscard]] int _mExecuteSQL(const std::string& sql, PGresult** out);
  [[nodiscard]] int _mExecuteSQL(const std::string& sql, const std::vector<std::string>& params, PGresult** out);
  [[nodiscard]] int _mNumTuples(PGresult* res);
  [[nodiscard]] std::string _mGetValue(PGresult* res, int row, int column);
  // Rows the command affected; 0 when libpq reports none.
  [[nodiscard]] int _mCmdTuples(PGresult* res);
  void _mClear(PGresult* res);

  static std::atomic<bool> _bArgon2Enabled;

  std::shared_ptr<DBConnInterface> _dbci;
  FileSystemOps* _ops;
  // State of the re-entrant generator behind the weighted relay choice.
  unsigned int _rand_seed;
};
