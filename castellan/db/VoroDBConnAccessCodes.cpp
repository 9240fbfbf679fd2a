// VoroDBConn members for access codes: account roles, the details, live state
// and members of a code, its encoder accounts and their sessions, proxy
// matching, status flags, extra memberships and clean-up of stale code state.

#include <string>
#include <utility>
#include <vector>

#include "AutoClearQuery.h"
#include "ClientInfo.h"
#include "NetMessageType.h"
#include "QueryValues.h"
#include "ServerLog.h"
#include "SessionFlags.h"
#include "UserInfo.h"
#include "VoroDBConn.h"

using voro_db::CellInt;
using voro_db::CellU32;
using voro_db::TooLong;
using voro_db::WithoutTrailingBlanks;

namespace {

// Plain decimal digits, so the result can be joined straight into SQL text as well as passed as a
// query parameter.
std::string Id(uint32_t id) { return std::to_string(id); }

// The proxy type that serves each kind of virtual destination.
struct DestinationKind {
  const char* destination;
  const char* proxy;
};
// A new kind of destination needs a row here, a row in kProxyParamColumns, and its proxy type in
// both IsAccessCodeWaitType and IsProxyAccountType.
constexpr DestinationKind kDestinationKinds[] = {
    {"DialupDest", "DialupProxy"},
    {"TelnetDest", "TelnetProxy"},
    {"QuillonDest", "QuillonProxy"},
};

// Returns nullptr for a type that is no virtual destination, which callers use as the test for
// one. The match is exact, so the type must come without trailing blanks, as DB_GetUserRole
// returns it.
const char* ProxyTypeFor(const std::string& destinationType) {
  for (const auto& kind : kDestinationKinds) {
    if (destinationType == kind.destination) return kind.proxy;
  }
  return nullptr;
}

// Trailing blanks are cut first, so a padded usertype still matches. The comparison is
// case-sensitive.
bool IsOneOf(const std::string& usertype, std::initializer_list<const char*> words) {
  const std::string type = WithoutTrailingBlanks(usertype);
  for (const char* word : words) {
    if (type == word) return true;
  }
  return false;
}

// Expects the company or agency in column 0 and the name or code in column 1, so the SELECT list
// of each caller must keep that order. No rows give an empty vector.
std::vector<AccountName> NamePairs(AutoClearQuery& query) {
  std::vector<AccountName> pairs;
  for (int row = 0; row < query.mNumTuples(); ++row)
    pairs.emplace_back(query.mGetValue(row, 0), query.mGetValue(row, 1));
  return pairs;
}

// Connection parameters of a proxy destination, by column position of
// namedendpoints (0-based); column 1 always goes first.
struct ProxyParamColumns {
  const char* proxyType;
  std::initializer_list<int> columns;
};
// The numbers depend on the column order of namedendpoints, because the row is read with SELECT
// n.*. A column inserted in the middle of that table would shift them. For a TelnetProxy the
// parameters are columns 1, 2, 3, 4 and 5.
const ProxyParamColumns kProxyParamColumns[] = {
    {"DialupProxy", {6, 7}},
    {"TelnetProxy", {2, 3, 4, 5}},
    {"QuillonProxy", {8, 9}},
};

// The company and its readers: every organization whose sessions count as
// members of the code ($1 company, $2 code).
constexpr const char* kSharingCompaniesSql =
    "(SELECT $1::text UNION SELECT reader FROM sharedsessions WHERE sharedcode=$2 AND owner=$1)";

}  // namespace

bool VoroDBConn::IsRelay(const std::string& usertype) { return IsOneOf(usertype, {"relay"}); }

bool VoroDBConn::IsAccessCodeJoinType(const std::string& usertype) {
  return IsOneOf(usertype, {"captioner", "monitor", "marquee"});
}

// The proxy types count here next to real encoders, because a proxy stands in for an encoder
// destination. Keep them in step with IsProxyAccountType.
bool VoroDBConn::IsAccessCodeWaitType(const std::string& usertype) {
  return IsOneOf(usertype, {"encoder", "DialupProxy", "TelnetProxy", "QuillonProxy"});
}

bool VoroDBConn::IsProxyAccountType(const std::string& usertype) {
  return IsOneOf(usertype, {"DialupProxy", "TelnetProxy", "QuillonProxy"});
}

// True for the destination account, such as a DialupDest, and false for the DialupProxy account
// that serves it; IsProxyAccountType tests for the latter.
bool VoroDBConn::DB_IsVirtualDestinationAccount(const std::string& company, const std::string& name) {
  return ProxyTypeFor(DB_GetUserRole(company, name)) != nullptr;
}

// Answers from the role cache when it can and asks the login table otherwise. Overlong names give
// an empty role without a query, which callers then treat as no known type.
std::string VoroDBConn::DB_GetUserRole(const std::string& company, const std::string& name) {
  if (TooLong(company, name, kMaxNamePairLength)) return "";
  if (const std::string* known = CachedUserRole(company, name)) return *known;
  AutoClearQuery query(this, "SELECT usertype FROM login WHERE company=$1 AND username=$2", {company, name});
  std::string role = WithoutTrailingBlanks(query.mGetValue(0, 0));
  // With any other call result the role read is still returned but not cached, so the next call
  // asks the database again.
  if (query.getCallResult() == 1) RememberUserRole(company, name, role);
  return role;
}

int VoroDBConn::GetLanguageNumber(const std::string& agency, const std::string& accessCode) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return 1;
  AutoClearQuery query(this, "SELECT service FROM sessions WHERE agency=$1 AND accesscode=$2", {agency, accessCode});
  const int service = CellInt(query.mGetValue(0, 0));
  // Service numbers start at 1, so a stored 0 or 1 gives 1 while 2 stays 2. Overlong names also
  // end up at 1.
  return service < 2 ? 1 : service;
}

int VoroDBConn::GetActiveCaptioner(const std::string& agency, const std::string& accessCode) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return 0;
  // Any cached entry ends the lookup here, even one whose bKnown is false; the query runs only
  // when the cache has no entry.
  if (const AccessCodeState* known = CachedAccessCodeState(agency, accessCode)) {
    return static_cast<int>(known->activeCaptioner);
  }
  AutoClearQuery query(this, "SELECT actcapid FROM connac WHERE agency=$1 AND accesscode=$2", {agency, accessCode});
  return CellInt(query.mGetValue(0, 0));
}

// Reads the primary encoder now in use from the live state in connac. The preferred one, set in
// sessions, comes from DB_GetPreferredPrimaryLogin. 0 means there is none.
int VoroDBConn::DB_GetCodePrimaryEncoder(const std::string& agency, const std::string& accessCode) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return 0;
  if (const AccessCodeState* known = CachedAccessCodeState(agency, accessCode)) {
    return static_cast<int>(known->primaryEncoder);
  }
  AutoClearQuery query(this, "SELECT primeencid FROM connac WHERE agency=$1 AND accesscode=$2", {agency, accessCode});
  return query.mNumTuples() > 0 ? CellInt(query.mGetValue(0, 0)) : 0;
}

// The live captioner is kept per encoder and service here, while GetActiveCaptioner looks it up
// per access code in connac.
int VoroDBConn::GetEncLiveCaptioner(uint32_t encoderId, int service) {
  AutoClearQuery query(this, "SELECT actcapid FROM encoderlivecaptioners WHERE encid=" + Id(encoderId) +
                                 " AND service=" + std::to_string(service));
  return CellInt(query.mGetValue(0, 0));
}

bool VoroDBConn::LiveSessionsExist() {
  // One row is enough to answer, so LIMIT 1 spares the server from reading the whole table.
  AutoClearQuery query(this, "SELECT 1 FROM encoderlivecaptioners LIMIT 1");
  return query.mNumTuples() > 0;
}

// Takes company and accesscode from details and fills in the rest. The LEFT JOIN keeps a code that
// has a sessions row but no live state in connac, so false means an unknown code or overlong
// names, or that no row could be read.
bool VoroDBConn::GetAccessCodeDataByName(access_code_details& details) {
  // Defaults are set before the first return, so after a failure the caller finds service 1, no
  // captioner, no encoder and _bfilled false instead of old values.
  details.service = 1;
  details.current_active_captioner = 0;
  details.current_primary_encoder = 0;
  details._bfilled = false;
  if (TooLong(details.company, details.accesscode, kMaxNamePairLength)) return false;
  AutoClearQuery query(this,
                       "SELECT s.service, a.actcapid, a.primeencid FROM sessions s LEFT JOIN connac a "
                       "ON a.agency = s.agency AND a.accesscode = s.accesscode WHERE s.agency=$1 AND s.accesscode=$2",
                       {details.company, details.accesscode});
  if (query.mNumTuples() < 1) return false;
  // The stored service is taken as it is, without the lift to at least 1 that GetLanguageNumber
  // applies.
  details.service = CellU32(query.mGetValue(0, 0));
  details.current_active_captioner = CellU32(query.mGetValue(0, 1));
  details.current_primary_encoder = CellU32(query.mGetValue(0, 2));
  details._bfilled = true;
  return true;
}

// If a login has several sessions, LIMIT 1 without an order picks any one of them, whereas
// WriteStatusFlags changes them all.
int VoroDBConn::GetStatusFlags(const std::string& company, const std::string& name) {
  if (TooLong(company, name, kMaxNamePairLength)) return 0;
  AutoClearQuery query(this, "SELECT connflags FROM connclients WHERE organization=$1 AND username=$2 LIMIT 1",
                       {company, name});
  return CellInt(query.mGetValue(0, 0));
}

// Bits are set first and cleared second, so a bit named in both ends up clear. With connflags 5,
// set 2 and clear 4, the result is (5 | 2) & ~4 = 3. The casts to int32_t are needed because a
// PostgreSQL integer is signed: 0x80000000 must go as -2147483648, since 2147483648 would be out
// of range.
void VoroDBConn::WriteStatusFlags(const std::string& company, const std::string& name, uint32_t set, uint32_t clear) {
  if (TooLong(company, name, kMaxNamePairLength)) return;
  // One statement, so a concurrent change of other bits is never undone.
  AutoClearQuery query(
      this,
      "UPDATE connclients SET connflags = (connflags | $3::integer) & ~$4::integer "
      "WHERE organization=$1 AND username=$2",
      {company, name, std::to_string(static_cast<int32_t>(set)), std::to_string(static_cast<int32_t>(clear))});
}

// Lists the codes the company owns, in no fixed order; codes shared with it by others are not
// included.
std::vector<std::string> VoroDBConn::GetCompanyACList(const std::string& company) {
  std::vector<std::string> codes;
  if (company.size() > kMaxSingleNameLength) return codes;
  AutoClearQuery query(this, "SELECT accesscode FROM sessions WHERE agency=$1", {company});
  for (int row = 0; row < query.mNumTuples(); ++row) codes.push_back(query.mGetValue(row, 0));
  return codes;
}

// Builds the list in three steps: the live state across the owner and its readers, then the online
// members, then the encoder accounts of the code. The first step must come before the others,
// since they compare session ids with the captioner and encoder it finds.
std::vector<DavAde::UserInfo> VoroDBConn::GetACUserInfo(const std::string& company, const std::string& accessCode) {
  std::vector<DavAde::UserInfo> users;
  if (TooLong(company, accessCode, kMaxNamePairLength)) return users;

  // The owner's own row first: it names the primary encoder.
  AutoClearQuery query(this,
                       std::string("SELECT actcapid, primeencid FROM connac WHERE accesscode=$2 AND agency IN ") +
                           kSharingCompaniesSql + " ORDER BY agency <> $1, agency",
                       {company, accessCode});
  uint32_t activeCaptioner = 0;
  uint32_t primaryEncoder = 0;
  // In PostgreSQL false sorts before true, so "agency <> $1" puts the owner on top and the readers
  // follow by name. The first captioner found wins: with 0 for the owner, then 12 and 15 for two
  // readers, 12 becomes active and 15 causes the warning.
  for (int row = 0; row < query.mNumTuples(); ++row) {
    const uint32_t captioner = CellU32(query.mGetValue(row, 0));
    if (row == 0) {
      activeCaptioner = captioner;
      primaryEncoder = CellU32(query.mGetValue(row, 1));
    } else if (captioner != 0) {
      if (activeCaptioner == 0) {
        activeCaptioner = captioner;
      } else {
        writeToLog(true, "ACUserInfo Warning: Multiple active captioners across shares of AC %s %s\n", company.c_str(),
                   accessCode.c_str());
      }
    }
  }

  // Sessions with relayid 0 are left out, as they have no relay. Rows of the first query can no
  // longer be read after this call, which is why its values were copied out above.
  query.doNewQuery(std::string("SELECT cid, organization, username, connflags FROM connclients WHERE accesscode=$2 "
                               "AND relayid <> 0 AND organization IN ") +
                       kSharingCompaniesSql,
                   {company, accessCode});
  for (int row = 0; row < query.mNumTuples(); ++row) {
    const uint32_t id = CellU32(query.mGetValue(row, 0));
    uint32_t flags = CellU32(query.mGetValue(row, 3));
    // The active captioner is marked by comparing ids with the live state, on top of whatever
    // connflags holds.
    if (id == activeCaptioner) flags |= kUserFlagActiveCaptioner;
    users.emplace_back(static_cast<int>(id), query.mGetValue(row, 1), query.mGetValue(row, 2), static_cast<int>(flags));
  }

  for (const AccountName& account : DB_GetACTargetAccounts(company, accessCode)) {
    uint32_t id = 0;
    if (DB_IsVirtualDestinationAccount(account.first, account.second)) {
      // Asking with assign false keeps this listing free of side effects: a destination without a
      // proxy stays without one.
      id = static_cast<uint32_t>(DB_MatchAvailableProxyToDestination(account.first, account.second, false));
    } else {
      const std::vector<uint32_t> ids = DB_GetIDsMatchingLogin(account.first, account.second);
      // When an account has several sessions, the first one stands for it, as in
      // DB_GetOnlineEncodersOfAccounts.
      if (!ids.empty()) id = ids.front();
    }
    // An account with no session, or a destination with no proxy, is left out of the list
    // altogether. The offline flag below is for an id that exists but has no usable session.
    if (id == 0) continue;
    uint32_t flags = kConnFlagEncoder;
    client_info session(id);
    if (!GetClientDataByID(session) || session.relay_id == 0) {
      flags |= kUserFlagDestinationOffline;
    } else {
      // The stored flags are kept and the encoder bit is forced on, so the entry reads as an
      // encoder whatever connflags says. The primary mark is given only to an encoder that has a
      // relay.
      flags = session.connflags | kConnFlagEncoder;
      if (id == primaryEncoder) flags |= kUserFlagPrimaryEncoder;
    }
    // The account's own names are reported, so for a virtual destination the entry pairs the
    // proxy's id with the destination's name.
    users.emplace_back(static_cast<int>(id), account.first, account.second, static_cast<int>(flags));
  }
  return users;
}

// The three outputs are written only when a row is found; on false they keep what the caller had
// in them.
bool VoroDBConn::GetEventCodeMapping(const std::string& eventCode, std::string& company, std::string& accessCode,
                                     std::string& banner) {
  if (eventCode.size() > kMaxSingleNameLength) return false;
  AutoClearQuery query(this, "SELECT company, accesscode, banner FROM marqueeevents WHERE eventcode=$1 LIMIT 1",
                       {eventCode});
  if (query.mNumTuples() < 1) return false;
  company = query.mGetValue(0, 0);
  accessCode = query.mGetValue(0, 1);
  banner = query.mGetValue(0, 2);
  return true;
}

// The agency argument serves only the length check and the log, because the UPDATE takes the
// company from the session's own row. On success the state of the code goes into the cache, so the
// calls that follow can use it without another query.
bool VoroDBConn::DB_ChangeAccessCode(uint32_t id, const std::string& agency, const std::string& accessCode) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) {
    writeToLog(true, "WARNING: access code requested is inappropriately long.\n");
    return false;
  }
  // Only codes of the session's own company; the agency given is not trusted.
  // The code's state and its primary encoder's record come back for the
  // join that follows.
  AutoClearQuery query(this,
                       std::string("UPDATE connclients u SET accesscode=$2 FROM sessions js "
                                   "LEFT JOIN connac ja ON ja.agency = js.agency AND ja.accesscode = js.accesscode "
                                   "LEFT JOIN LATERAL (SELECT ") +
                           kClientRecordColumns + " " + kClientRecordFrom +
                           " WHERE c.cid = ja.primeencid) pe ON true "
                           "WHERE u.cid=$1 AND js.agency = u.organization AND js.accesscode=$2 "
                           "RETURNING u.organization, js.service, ja.actcapid, ja.primeencid, js.broadcaster, "
                           "js.primaryencoder, pe.*",
                       {Id(id), accessCode});
  // The cid picks the session and the join demands an existing code of its company, so one changed
  // row means success.
  const int rows = query.mCmdTuples();
  if (rows == 1) {
    client_info encoder;
    (void)ReadClientRecord(query, 0, 6, encoder);
    AccessCodeState code;
    code.bKnown = true;
    code.service = CellInt(query.mGetValue(0, 1));
    code.activeCaptioner = CellU32(query.mGetValue(0, 2));
    code.primaryEncoder = CellU32(query.mGetValue(0, 3));
    code.preferredPrimary = {query.mGetValue(0, 4), query.mGetValue(0, 5)};
    // The key is the organization returned by the UPDATE, not the agency passed in, so the state
    // is filed under the company that owns the code.
    RememberAccessCodeState(query.mGetValue(0, 0), accessCode, code);
    return true;
  }
  // Which of the two it was, for the log.
  query.doNewQuery(
      "SELECT 1 FROM sessions s JOIN connclients c ON s.agency = c.organization WHERE c.cid=$1 AND s.accesscode=$2",
      {Id(id), accessCode});
  // The result is also empty when the session itself has no row in connclients, not just when the
  // code is missing.
  if (query.mNumTuples() < 1) {
    writeToLog(true, "access code %s %s does not exist\n", agency.c_str(), accessCode.c_str());
    return false;
  }
  writeToLog(true, "Warning 901: %d rows affected", rows);
  return false;
}

// Gives everything about a code in one value: service, live captioner and encoder, and preferred
// primary. Callers must check bKnown, since an unknown code and overlong names both return a
// default state.
VoroDBConn::AccessCodeState VoroDBConn::DB_GetAccessCodeState(const std::string& agency,
                                                              const std::string& accessCode) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return {};
  if (const AccessCodeState* known = CachedAccessCodeState(agency, accessCode)) {
    // An entry marked unknown is an answer too: it yields a default state without a query.
    return known->bKnown ? *known : AccessCodeState{};
  }
  AutoClearQuery query(this,
                       "SELECT s.service, a.actcapid, a.primeencid, s.broadcaster, s.primaryencoder FROM sessions s "
                       "LEFT JOIN connac a ON a.agency = s.agency AND a.accesscode = s.accesscode "
                       "WHERE s.agency=$1 AND s.accesscode=$2",
                       {agency, accessCode});
  AccessCodeState code;
  // A code that is not found is not put in the cache here, so the next call looks again and can
  // see a code created in between.
  if (query.mNumTuples() < 1) return code;
  code.bKnown = true;
  code.service = CellInt(query.mGetValue(0, 0));
  code.activeCaptioner = CellU32(query.mGetValue(0, 1));
  code.primaryEncoder = CellU32(query.mGetValue(0, 2));
  code.preferredPrimary = {query.mGetValue(0, 3), query.mGetValue(0, 4)};
  RememberAccessCodeState(agency, accessCode, code);
  return code;
}

// Returns the configured broadcaster and encoder of the code, whether or not that account is
// online. A missing code gives an empty pair, which DB_GetACTargetAccounts takes as no preferred
// primary.
AccountName VoroDBConn::DB_GetPreferredPrimaryLogin(const std::string& agency, const std::string& accessCode) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return {};
  AutoClearQuery query(this, "SELECT broadcaster, primaryencoder FROM sessions WHERE agency=$1 AND accesscode=$2",
                       {agency, accessCode});
  if (query.mNumTuples() < 1) return {};
  return {query.mGetValue(0, 0), query.mGetValue(0, 1)};
}

// Looks up the preferred primary itself. A caller that already holds it, for instance from
// AccessCodeState, can use the other overload and save that query.
std::vector<AccountName> VoroDBConn::DB_GetACTargetAccounts(const std::string& agency, const std::string& accessCode) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return {};
  return DB_GetACTargetAccounts(agency, accessCode, DB_GetPreferredPrimaryLogin(agency, accessCode));
}

std::vector<AccountName> VoroDBConn::DB_GetACTargetAccounts(const std::string& agency, const std::string& accessCode,
                                                            const AccountName& preferred) {
  std::vector<AccountName> accounts;
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return accounts;
  // The preferred primary goes in first, and callers that walk the list meet it before the
  // secondaries. An account that is also listed as a secondary appears twice, as duplicates are
  // not removed.
  if (!preferred.first.empty()) accounts.push_back(preferred);
  AutoClearQuery query(this, "SELECT broadcaster, encoder FROM secondaryencoders WHERE agency=$1 AND accesscode=$2",
                       {agency, accessCode});
  for (AccountName& account : NamePairs(query)) accounts.push_back(std::move(account));
  return accounts;
}

// Gives the same accounts as DB_GetACTargetAccounts, but the one query also fetches each account's
// role and session ids for the caches, which spares later calls a query per account. The part and
// n columns keep the order: a preferred primary sorts as (0,0), the secondaries as (1,1), (1,2)
// and so on.
std::vector<AccountName> VoroDBConn::DB_ReadEncoderTargets(const std::string& agency, const std::string& accessCode,
                                                           const AccountName& preferred) {
  std::vector<AccountName> accounts;
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return accounts;
  // The preferred primary first, then the secondaries as the table lists them.
  AutoClearQuery query(this,
                       "SELECT t.company, t.name, l.usertype, (SELECT array_agg(c.cid) FROM connclients c "
                       "WHERE c.organization = t.company AND c.username = t.name) FROM "
                       "(SELECT 0 AS part, 0::bigint AS n, $3::text AS company, $4::text AS name WHERE $3::text <> '' "
                       "UNION ALL SELECT 1, row_number() OVER (), broadcaster, encoder FROM secondaryencoders "
                       "WHERE agency=$1 AND accesscode=$2) t "
                       "LEFT JOIN login l ON l.company = t.company AND l.username = t.name ORDER BY t.part, t.n",
                       {agency, accessCode, preferred.first, preferred.second});
  // If the combined query does not succeed, the plain read still provides the list, only without
  // filling the caches.
  if (query.getCallResult() != 1) return DB_GetACTargetAccounts(agency, accessCode, preferred);
  for (int row = 0; row < query.mNumTuples(); ++row) {
    AccountName account(query.mGetValue(row, 0), query.mGetValue(row, 1));
    // Overlong names are not cached but still join the list, which keeps it the same as the one
    // from DB_GetACTargetAccounts.
    if (!TooLong(account.first, account.second, kMaxNamePairLength)) {
      RememberUserRole(account.first, account.second, WithoutTrailingBlanks(query.mGetValue(row, 2)));
      RememberLoginSessions(account.first, account.second, voro_db::CellIdArray(query.mGetValue(row, 3)));
    }
    accounts.push_back(std::move(account));
  }
  return accounts;
}

// Pass nullptr for newlyAssigned to look without changing anything; with a vector, destinations
// that lack a proxy may be given one.
std::vector<uint32_t> VoroDBConn::DB_GetAccessCodeOnlineEncoders(const std::string& agency,
                                                                 const std::string& accessCode,
                                                                 std::vector<uint32_t>* newlyAssigned) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return {};
  return DB_GetOnlineEncodersOfAccounts(DB_GetACTargetAccounts(agency, accessCode), agency, accessCode, newlyAssigned);
}

// Turns accounts into session ids, at most one per account and in the order of the targets.
// newlyAssigned is both the permission to assign proxies and the place where they are reported.
// Accounts that yield no id are skipped, so the result can be shorter than targets and positions
// do not match.
std::vector<uint32_t> VoroDBConn::DB_GetOnlineEncodersOfAccounts(const std::vector<AccountName>& targets,
                                                                 const std::string& agency,
                                                                 const std::string& accessCode,
                                                                 std::vector<uint32_t>* newlyAssigned) {
  std::vector<uint32_t> encoders;
  for (const AccountName& account : targets) {
    const char* company = account.first.c_str();
    const char* name = account.second.c_str();
    if (DB_IsVirtualDestinationAccount(account.first, account.second)) {
      int proxy = DB_MatchAvailableProxyToDestination(account.first, account.second, false);
      // The first call only looks, so a proxy that already serves the destination is not reported
      // as new. The second, assigning call runs only if none was found and the caller allows it.
      if (proxy == 0 && newlyAssigned != nullptr) {
        proxy = DB_MatchAvailableProxyToDestination(account.first, account.second, true);
        if (proxy > 0) {
          newlyAssigned->push_back(static_cast<uint32_t>(proxy));
        } else {
          writeToLog(true, "WARNING: could not assign proxy for destination %s %s\n", company, name);
        }
      }
      if (proxy > 0) encoders.push_back(static_cast<uint32_t>(proxy));
      // A virtual destination is finished here; its own login must not be looked up as a session,
      // because the proxy carries the connection.
      continue;
    }
    const std::vector<uint32_t> ids = DB_GetIDsMatchingLogin(account.first, account.second);
    if (ids.empty()) {
      writeToLog(true, "encoder destination %s %s is referenced in access code %s %s but not currently online\n",
                 company, name, agency.c_str(), accessCode.c_str());
    } else {
      encoders.push_back(ids.front());
    }
  }
  return encoders;
}

// Returns the id of the proxy that serves the destination, or 0 for none. An existing assignment
// is returned whether or not assign is set; a free proxy is looked for and recorded only when it
// is.
int VoroDBConn::DB_MatchAvailableProxyToDestination(const std::string& company, const std::string& name, bool assign) {
  if (TooLong(company, name, kMaxNamePairLength)) return 0;
  const char* proxyType = ProxyTypeFor(DB_GetUserRole(company, name));
  if (proxyType == nullptr) {
    writeToLog(true, "WARNING: %s %s not a named proxy destination\n", company.c_str(), name.c_str());
    return 0;
  }
  AutoClearQuery query(this, "SELECT proxyid FROM proxyendpointassignments WHERE destco=$1 AND destname=$2",
                       {company, name});
  if (query.mNumTuples() > 0) {
    const uint32_t proxy = CellU32(query.mGetValue(0, 0));
    if (assign) {
      writeToLog(true, "INFO: proxy client %u already assigned to destination %s %s\n", proxy, company.c_str(),
                 name.c_str());
    }
    return static_cast<int>(proxy);
  }
  if (!assign) return 0;

  // A proxy qualifies if it belongs to the destination's company, has the matching type, has a
  // relay and serves nothing yet. The rtrim copes with padded usertypes, and the sort by username
  // and cid makes the choice repeatable.
  query.doNewQuery(
      "SELECT c.cid FROM connclients c JOIN login l ON l.company = c.organization AND l.username = c.username "
      "WHERE c.organization=$1 AND rtrim(l.usertype, E' \\t')=$2 AND c.relayid <> 0 "
      "AND c.cid NOT IN (SELECT proxyid FROM proxyendpointassignments) ORDER BY c.username, c.cid LIMIT 1",
      {company, proxyType});
  if (query.mNumTuples() < 1) {
    writeToLog(true, "WARNING: no available proxies for requested destination %s %s!\n", company.c_str(), name.c_str());
    return 0;
  }
  const uint32_t proxy = CellU32(query.mGetValue(0, 0));
  // Between the read and this insert another thread may have taken the proxy
  // or served the destination; the unique keys make that insert the loser.
  query.doNewQuery(
      "INSERT INTO proxyendpointassignments (proxyid, destco, destname) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
      {Id(proxy), company, name});
  // ON CONFLICT DO NOTHING reports 0 rows instead of an error when another thread was first. There
  // is no second try with the next proxy, so the caller gets 0 and may ask again.
  if (query.mCmdTuples() != 1) {
    writeToLog(true, "WARNING: proxy client %u or destination %s %s was assigned concurrently, no proxy assigned\n",
               proxy, company.c_str(), name.c_str());
    return 0;
  }
  writeToLog(true, "INFO: proxy client %u assigned to destination %s %s in DB\n", proxy, company.c_str(), name.c_str());
  return static_cast<int>(proxy);
}

// Deleting the row frees both sides: the proxy can be picked for another destination, and this
// destination can be given another proxy. The log line is written before the delete, so it appears
// even if there was no assignment.
void VoroDBConn::DB_CancelProxyAssociation(uint32_t proxyId) {
  writeToLog(true, "Removing proxy assignment for proxy %u\n", proxyId);
  AutoClearQuery query(this, "DELETE FROM proxyendpointassignments WHERE proxyid=" + Id(proxyId));
}

// The reverse of DB_MatchAvailableProxyToDestination. An empty pair means the proxy serves no
// destination at the moment.
AccountName VoroDBConn::DB_GetDestinationForProxy(uint32_t proxyId) {
  AutoClearQuery query(this, "SELECT destco, destname FROM proxyendpointassignments WHERE proxyid=" + Id(proxyId));
  if (query.mNumTuples() < 1) return {};
  return {query.mGetValue(0, 0), query.mGetValue(0, 1)};
}

// Uses proxy.id for the lookup and proxy.usertype for the choice of columns, so the caller must
// have filled in both. The list is empty if the proxy has no assignment or its destination has no
// row in namedendpoints.
std::vector<std::string> VoroDBConn::DB_GetProxyConnectParams(const client_info& proxy) {
  std::vector<std::string> params;
  // By position: the table's own column order carries the meaning.
  AutoClearQuery query(this,
                       "SELECT n.* FROM namedendpoints n JOIN proxyendpointassignments p "
                       "ON n.destco = p.destco AND n.destname = p.destname WHERE p.proxyid=" +
                           Id(proxy.id));
  if (query.mNumTuples() < 1) return params;
  params.push_back(query.mGetValue(0, 1));
  const std::string type = WithoutTrailingBlanks(proxy.usertype);
  // A DialupProxy gets columns 1, 6 and 7, three parameters in all. A type that is not in the
  // table gets just column 1.
  for (const auto& kind : kProxyParamColumns) {
    if (type != kind.proxyType) continue;
    for (int column : kind.columns) params.push_back(query.mGetValue(0, column));
  }
  return params;
}

// Goes by the live state, so it finds codes where this session is the primary encoder now, even if
// sessions names another account as the preferred one.
std::vector<AccountName> VoroDBConn::DB_GetActiveACsForPrimary(uint32_t encoderId) {
  AutoClearQuery query(this, "SELECT agency, accesscode FROM connac WHERE primeencid=" + Id(encoderId));
  return NamePairs(query);
}

// Goes by the configured preferred primary and lists only codes that have live state in connac. If
// encoder is not filled yet, its record is loaded into the caller's object.
std::vector<AccountName> VoroDBConn::DB_GetActiveACsReferencingPrimaryEncoder(client_info& encoder) {
  if (!encoder._bfilled && !GetClientDataByID(encoder)) {
    writeToLog(true, "WARNING: encoder %d queried for getactiveacs but not in our db\n", static_cast<int>(encoder.id));
    return {};
  }
  // Codes name the virtual destination, not the proxy account that serves it, so a proxy is first
  // translated into its destination.
  const AccountName account = IsProxyAccountType(encoder.usertype) ? DB_GetDestinationForProxy(encoder.id)
                                                                   : AccountName(encoder.company, encoder.name);
  // A proxy without an assignment ends here, because an empty name must not be matched against
  // sessions.
  if (account.first.empty() || account.second.empty()) return {};
  AutoClearQuery query(this,
                       "SELECT a.agency, a.accesscode FROM connac a JOIN sessions s "
                       "ON s.agency = a.agency AND s.accesscode = a.accesscode "
                       "WHERE s.broadcaster=$1 AND s.primaryencoder=$2",
                       {account.first, account.second});
  return NamePairs(query);
}

// Works like the lookup for the primary, but through secondaryencoders. DISTINCT returns a code
// once even if the encoder is listed for it more than once.
std::vector<AccountName> VoroDBConn::DB_GetActiveACsReferencingSecondaryEncoder(client_info& encoder) {
  if (!encoder._bfilled && !GetClientDataByID(encoder)) {
    writeToLog(true, "WARNING: encoder id %d queried in sec encoder reference but not in our db\n",
               static_cast<int>(encoder.id));
    return {};
  }
  const AccountName account = IsProxyAccountType(encoder.usertype) ? DB_GetDestinationForProxy(encoder.id)
                                                                   : AccountName(encoder.company, encoder.name);
  if (account.first.empty() || account.second.empty()) return {};
  AutoClearQuery query(this,
                       "SELECT DISTINCT a.agency, a.accesscode FROM connac a JOIN secondaryencoders e "
                       "ON e.agency = a.agency AND e.accesscode = a.accesscode "
                       "WHERE e.broadcaster=$1 AND e.encoder=$2",
                       {account.first, account.second});
  return NamePairs(query);
}

int VoroDBConn::DB_GetAudioListenCount(uint32_t encoderId) {
  AutoClearQuery query(this, "SELECT count(*) FROM currentlink WHERE clientfrom=$1 AND msgclass=$2",
                       {Id(encoderId), std::to_string(DavAde::NetMessageType::lGROUP_VIDEO)});
  // count(*) yields a row even when nothing matches, so a successful query has a value to read
  // without a row check.
  return CellInt(query.mGetValue(0, 0));
}

std::vector<uint32_t> VoroDBConn::DB_GetUsersInAccessCode(const std::string& company, const std::string& accessCode,
                                                          bool countExtra) {
  std::vector<uint32_t> ids;
  if (TooLong(company, accessCode, kMaxNamePairLength)) return ids;
  std::string sql = "SELECT cid FROM connclients WHERE organization=$1 AND accesscode=$2 AND relayid <> 0";
  // The extra members come from multiac and are matched by the company of the code, so their own
  // organization may be a different one. UNION drops duplicates: a session that is in the code
  // both ways is returned once.
  if (countExtra) {
    sql +=
        " UNION SELECT m.cid FROM multiac m JOIN connclients c ON c.cid = m.cid "
        "WHERE m.company=$1 AND m.accesscode=$2 AND c.relayid <> 0";
  }
  AutoClearQuery query(this, sql, {company, accessCode});
  for (int row = 0; row < query.mNumTuples(); ++row) ids.push_back(CellU32(query.mGetValue(row, 0)));
  return ids;
}

// Changes an existing connac row and does not create one, so false means overlong names or that no
// row was updated for the code.
bool VoroDBConn::DB_UpdatePrimaryEncoder(uint32_t encoderId, const std::string& agency, const std::string& accessCode) {
  if (TooLong(agency, accessCode, kMaxNamePairLength)) return false;
  AutoClearQuery query(this, "UPDATE connac SET primeencid=$1 WHERE agency=$2 AND accesscode=$3",
                       {Id(encoderId), agency, accessCode});
  return query.mCmdTuples() > 0;
}

// Monitoring is the membership itself: dropping it deletes the whole row, and the audio and
// commands arguments then make no difference. Without monitor, just the named parts are switched
// off and the row stays.
bool VoroDBConn::DisconnectMultiACMembership(uint32_t id, const std::string& company, const std::string& accessCode,
                                             bool monitor, bool audio, bool commands) {
  if (TooLong(company, accessCode, kMaxNamePairLength)) return false;
  const std::vector<std::string> row = {Id(id), company, accessCode};
  constexpr const char* kRowSql = " WHERE cid=$1 AND company=$2 AND accesscode=$3";
  if ((audio || commands) && !monitor) {
    // With both set the clause becomes "audio=0, rxcmds=0"; the comma is added only when both
    // parts are there. It consists of fixed words, while the id and names go as parameters.
    std::string clause;
    if (audio) clause = "audio=0";
    if (audio && commands) clause += ", ";
    if (commands) clause += "rxcmds=0";
    AutoClearQuery query(this, "UPDATE multiac SET " + clause + kRowSql, row);
    const int rows = query.mCmdTuples();
    // One session has one row per code, so 0 rows here mean it was not an extra member of that
    // code.
    if (rows != 1) {
      writeToLog(true, "WARNING: %d rows affected on multiAC audio/cmdrx disconnect from %d\n", rows,
                 static_cast<int>(id));
      return false;
    }
    return true;
  }
  if (monitor) {
    AutoClearQuery query(this, std::string("DELETE FROM multiac") + kRowSql, row);
    const int rows = query.mCmdTuples();
    if (rows != 1) {
      writeToLog(true, "WARNING: %d rows affected on multiAC delete from %d\n", rows, static_cast<int>(id));
      return false;
    }
    return true;
  }
  writeToLog(true, "WARNING: multiAC disconnect message with no change parameter set - doing nothing\n");
  return false;
}

// Live state is kept as long as a session is in the code or an extra membership refers to it; both
// tables must be checked, or codes held only through multiac would lose their captioner and
// encoder. Sessions without a relay count as well, since relayid is not tested. Check and delete
// are one statement.
void VoroDBConn::CleanupConnAC() {
  AutoClearQuery query(this,
                       "DELETE FROM connac a WHERE NOT EXISTS (SELECT 1 FROM connclients c WHERE c.accesscode <> '' "
                       "AND c.organization = a.agency AND c.accesscode = a.accesscode) AND NOT EXISTS "
                       "(SELECT 1 FROM multiac m WHERE m.company = a.agency AND m.accesscode = a.accesscode)");
}
