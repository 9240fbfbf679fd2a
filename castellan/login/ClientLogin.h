// The log-in side of the main loop: connections that have not logged in, the
// TLS handshake of new TLS connections, the challenge every connection gets
// and the log-in that answers it (new session or continuation, refusals).
// Main thread only, over the main thread's database connection; the
// decryption and password check of log-ins and the session work of granted
// ones run on their own threads.
#pragma once

#include <cstdint>
#include <memory>

namespace DavAde {
class Client;
}
struct MainThreadContext;

// A ready connection that has not logged in: reads it and handles what it
// sent by the rules before log-in, even after a log-in in it succeeded.
// Clears *pbValid when the connection was dropped.
void HandleUnauthenticatedClient(MainThreadContext& ctx, const std::shared_ptr<DavAde::Client>& client, bool* pbValid);

// A log-in of this connection is being decrypted, checked or given its
// session off the main thread; the connection is not read meanwhile and the
// log-in time-out waits for it.
[[nodiscard]] bool IsLogInPending(const std::shared_ptr<DavAde::Client>& client);

// Decides every log-in whose check has come back, exactly as if it had been
// checked at once, then handles what the connection sent after it. Main
// loop, every pass.
void ApplyLogInResults(MainThreadContext& ctx);

// Draws a challenge from the cryptographic random source (1 to 2^31-1),
// stores it in the client and sends it. Returns the send's result: 0 or less
// is a failed send, after which the caller drops the client.
[[nodiscard]] int IssueChallenge(const std::shared_ptr<DavAde::Client>& client);

// The same challenge on a connection that has no client yet (any thread):
// the challenge sent, or 0 when none could be sent whole.
[[nodiscard]] int SendChallengeOnSocket(int fd);

// One non-blocking step of the server side of a TLS handshake.
void AdvanceTlsHandshake(MainThreadContext& ctx, const std::shared_ptr<DavAde::Client>& client);
