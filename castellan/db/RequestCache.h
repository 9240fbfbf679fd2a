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
  // What a change of sessions or accounts may have made stale. bKeepKeys:
  // the session keys stay (see LeavesSessionKeys). The code states go only
  // with a change of codes (see ChangesCodeStates).
  void Forget(bool bKeepKeys);

  std::map<uint32_t, client_info> clients;
  std::map<uint32_t, SessionKeyCells> keys;  // wiped when forgotten
  std::map<AccountName, std::string> roles;
  std::map<AccountName, std::vector<uint32_t>> loginSessions;
  std::map<AccountName, AccessCodeState> codeStates;  // by (agency, code)
};

namespace voro_db {

// Whether a statement may change what the cache holds: anything but a plain
// read that names the session or account tables, and every rollback.
[[nodiscard]] bool ChangesCachedRecords(const std::string& sql);
// Whether a statement that changes cached records leaves the session keys as
// they are: a single UPDATE of sessions that sets no key column.
[[nodiscard]] bool LeavesSessionKeys(const std::string& sql);
// Whether a statement may change an access code's state: anything but a
// plain read that names the live code table or the codes, and every rollback.
[[nodiscard]] bool ChangesCodeStates(const std::string& sql);

}  // namespace voro_db
