// Messages on a client's own connection to this server: ticket requests,
// keep-alives and version queries of logged-in clients, and whatever other
// than a log-in arrives before log-in. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

namespace DavAde {
class Client;
}
struct MainThreadContext;

// Messages other than log-in and keep-alive from connections not logged in,
// over the whole run.
extern uint64_t nBadMessages;

// One read event of a client in state VCS_AUTHENTICATED. Clears *pbValid when
// the connection was dropped.
void HandleAuthenticatedClient(MainThreadContext& ctx, const std::shared_ptr<DavAde::Client>& client, bool* pbValid);

// One message other than a log-in from a connection not logged in.
void HandleUnauthenticatedMessage(MainThreadContext& ctx, const std::shared_ptr<DavAde::Client>& client,
                                  const char* msg, int len, bool* pbValid);
