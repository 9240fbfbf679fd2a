// The messages of a logged-in relay's connection: the relay's own reports
// (a client presented its ticket, a client or a trunk was lost, its ports,
// trunk ticket requests, keep-alives) and the requests its clients send
// through it, each carrying that client's id as sender. Some are answered at
// once, the heavier ones are handed to the message-answer workers. Answers go
// through the relay's out-queue. Main thread only.
#pragma once

#include <memory>

namespace DavAde {
class Client;
}
struct MainThreadContext;

// One read event of a relay connection: reads the socket and handles every
// complete message. Clears *pbValid when the relay's connection was dropped.
void HandleRelayMessages(MainThreadContext& ctx, const std::shared_ptr<DavAde::Client>& relay, bool* pbValid);
