#include "RequestCache.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace voro_db {

namespace {

std::string Lowered(const std::string& text, size_t start, size_t count) {
  std::string out = text.substr(start, count);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  text.clear();
}

bool StartsWith(const std::string& text, const char* word) { return text.compare(0, std::char_traits<char>::length(word), word) == 0; }

// Anything but a plain read that names one of the tables, and every rollback.
bool MayChange(const std::string& sql, std::initializer_list<const char*> tables) {
  const size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string::npos) return false;
  // Most statements are reads: the first word decides them.
  const std::string word = Lowered(sql, start, 8);
  if (StartsWith(word, "rollback") || StartsWith(word, "abort")) return true;
  // A read never changes rows; a SELECT that locks them still reads them as they are.
  if (StartsWith(word, "select")) return false;
  const std::string text = Lowered(sql, start, std::string::npos);
  for (const char* table : tables) {
    if (text.find(table) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool ChangesCachedRecords(const std::string& sql) { return MayChange(sql, {"connclients", "login"}); }

bool ChangesCodeStates(const std::string& sql) { return MayChange(sql, {"connac", "sessions"}); }

bool LeavesSessionKeys(const std::string& sql) {
  const size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return false;
  const std::string text = Lowered(sql, start, std::string::npos);
  if (!StartsWith(text, "update connclients ") || text.find(';') != std::string::npos) return false;
  // Only what the SET clause assigns changes; a RETURNING may read keys. A
  // clause with a sub-select is judged by the whole text.
  const size_t set = text.find(" set ");
  if (set == std::string::npos) return false;
  size_t end = text.size();
  for (const char* next : {" from ", " where ", " returning "}) end = std::min(end, text.find(next, set));
  std::string assigned = text.substr(set, end - set);
  if (assigned.find('(') != std::string::npos) assigned = text;
  return assigned.find("key") == std::string::npos;
}

}  // namespace voro_db

void VoroDBConn::RequestCache::Forget(bool bKeepKeys) {
  if (!bKeepKeys) {
    for (auto& [id, cells] : keys) {
      voro_db::Wipe(cells.personal);
      voro_db::Wipe(cells.audio);
      voro_db::Wipe(cells.aes);
    }
    keys.clear();
  }
  clients.clear();
  roles.clear();
  loginSessions.clear();
}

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

void VoroDBConn::RememberKeyCells(uint32_t id, std::string personal, std::string audio, std::string aes) {
  if (_requestCache) _requestCache->keys[id] = {std::move(personal), std::move(audio), std::move(aes)};
}

void VoroDBConn::RememberAccessCodeState(const std::string& agency, const std::string& accessCode,
                                         const AccessCodeState& state) {
  if (_requestCache) _requestCache->codeStates[{agency, accessCode}] = state;
}

const VoroDBConn::AccessCodeState* VoroDBConn::CachedAccessCodeState(const std::string& agency,
                                                                     const std::string& accessCode) const {
  if (!_requestCache) return nullptr;
  auto it = _requestCache->codeStates.find({agency, accessCode});
  return it == _requestCache->codeStates.end() ? nullptr : &it->second;
}

const VoroDBConn::SessionKeyCells* VoroDBConn::CachedKeyCells(uint32_t id) const {
  if (!_requestCache) return nullptr;
  auto it = _requestCache->keys.find(id);
  return it == _requestCache->keys.end() ? nullptr : &it->second;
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
  if (voro_db::ChangesCachedRecords(sql)) _requestCache->Forget(voro_db::LeavesSessionKeys(sql));
  if (voro_db::ChangesCodeStates(sql)) _requestCache->codeStates.clear();
}
