// What one request has read of sessions and accounts on one database
// connection (see VoroDBConn::RequestCacheScope).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ClientInfo.h"
#include "VoroDBConn.h"

struct VoroDBConn::RequestCache {
  RequestCache() = default;
  RequestCache(const RequestCache&) = delete;
  RequestCache& operator=(const RequestCache&) = delete;
  ~RequestCache() { Forget(false); }
  // bKeepKeys: the session keys stay (see LeavesSessionKeys).
  void Forget(bool bKeepKeys);

  std::map<uint32_t, client_info> clients;
  std::map<uint32_t, SessionKeyCells> keys;  // wiped when forgotten
  std::map<AccountName, std::string> roles;
  std::map<AccountName, std::vector<uint32_t>> loginSessions;
  std::map<AccountName, int> codeCaptioners;  // (agency, code): its active captioner
};

namespace voro_db {

// Whether a statement may change what the cache holds: anything but a plain
// read that names the session or account tables, and every rollback.
[[nodiscard]] bool ChangesCachedRecords(const std::string& sql);
// Whether a statement that changes cached records leaves the session keys as
// they are: a single UPDATE of sessions that names no key column.
[[nodiscard]] bool LeavesSessionKeys(const std::string& sql);
// Whether a statement may change who captions a code: anything but a plain
// read that names the live code table, and every rollback.
[[nodiscard]] bool ChangesCodeCaptioners(const std::string& sql);

}  // namespace voro_db
