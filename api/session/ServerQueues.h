// The orders a session tries connection servers and CC gateways in, built
// from its settings; the library's own, called from the session's thread.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "VoroConnectionInfo.h"

namespace VoroAPI {

// The connection servers a session tries, front first: the current server
// (kept first while a session is up; empty when none), the primary and each
// alternate unless equal to the current one, then the servers file's entries.
std::deque<std::string> BuildServerQueue(const std::string& sCurrent, const VoroConnectionInfo& primary,
                                         const std::vector<VoroConnectionInfo>& alternates,
                                         const std::vector<std::string>& fileEntries);
// The dotted IPv4 address of a host name or address text; empty, with the
// reason in *why, when it has none. Blocks for the look-up.
std::string ResolveIPv4(const std::string& host, std::string* why);

// The CC gateways, front first, when the primary server's gateway is on.
std::deque<std::string> BuildGatewayQueue(const std::string& sCurrent, const VoroConnectionInfo& primary);

}  // namespace VoroAPI
