#include "RequestCache.h"

#include <algorithm>
#include <cctype>

namespace voro_db {

namespace {

std::string Lowered(const std::string& text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool StartsWith(const std::string& text, const char* word) { return text.compare(0, std::char_traits<char>::length(word), word) == 0; }

}  // namespace

bool ChangesCachedRecords(const std::string& sql) {
  const size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string::npos) return false;
  const std::string text = Lowered(sql.substr(start));
  if (StartsWith(text, "rollback") || StartsWith(text, "abort")) return true;
  // A read never changes rows; a SELECT that locks them still reads them as they are.
  if (StartsWith(text, "select")) return false;
  return text.find("connclients") != std::string::npos || text.find("login") != std::string::npos;
}

}  // namespace voro_db

VoroDBConn::RequestCacheScope::RequestCacheScope(VoroDBConn& db) : _db(db), _bOwner(!db._requestCache) {
  if (_bOwner) _db._requestCache = std::make_unique<RequestCache>();
}

VoroDBConn::RequestCacheScope::~RequestCacheScope() {
  if (_bOwner) _db._requestCache.reset();
}

void VoroDBConn::RememberClientData(const client_info& record) {
  if (!_requestCache || !record._bfilled) return;
  _requestCache->clients[record.id] = record;
}

const client_info* VoroDBConn::CachedClientData(uint32_t id) const {
  if (!_requestCache) return nullptr;
  auto it = _requestCache->clients.find(id);
  return it == _requestCache->clients.end() ? nullptr : &it->second;
}

const std::string* VoroDBConn::CachedUserRole(const std::string& company, const std::string& name) const {
  if (!_requestCache) return nullptr;
  auto it = _requestCache->roles.find({company, name});
  return it == _requestCache->roles.end() ? nullptr : &it->second;
}

void VoroDBConn::RememberUserRole(const std::string& company, const std::string& name, const std::string& role) {
  if (_requestCache) _requestCache->roles[{company, name}] = role;
}

const std::vector<uint32_t>* VoroDBConn::CachedLoginSessions(const std::string& company,
                                                             const std::string& name) const {
  if (!_requestCache) return nullptr;
  auto it = _requestCache->loginSessions.find({company, name});
  return it == _requestCache->loginSessions.end() ? nullptr : &it->second;
}

void VoroDBConn::RememberLoginSessions(const std::string& company, const std::string& name,
                                       const std::vector<uint32_t>& ids) {
  if (_requestCache) _requestCache->loginSessions[{company, name}] = ids;
}

void VoroDBConn::ForgetCachedIfChanging(const std::string& sql) {
  if (!voro_db::ChangesCachedRecords(sql)) return;
  _requestCache->clients.clear();
  _requestCache->roles.clear();
  _requestCache->loginSessions.clear();
}
