// The real ferryman binary for tests: its folder (configuration, the
// connection server's public key, optional TLS files), the process with its
// output, and the wire helpers a test client needs to present a ticket.
// Everything runs on loopback addresses of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CastellanHarness.h"
#include "StandInLink.h"

namespace ferryman_test {

struct RelayAccount {
  std::string company = "Newsroom";
  std::string name = "relay1";
  std::string password = "relay1-pw";
};

// One ferryman run against a running castellan.
class RelayRun {
 public:
  RelayRun();
  // The address it binds and announces; ports are fixed on it.
  const std::string& address() const { return _address; }
  uint16_t tcpPort() const { return 9750; }
  uint16_t tlsPort() const { return 9752; }
  // Audio (and FEC, up to 210 above) away from where clients bind on every
  // address: the library's random audio bases (6000-9998) and the
  // ephemeral range, so a test running beside this one cannot take them.
  uint16_t rtpBase() const { return 26900; }
  std::string file(const std::string& name) const { return _files.file(name); }

  // The configuration for the castellan `server`, with `extra` appended
  // (a later key replaces an earlier one).
  std::string ConfigFor(const castellan_test::RunningServer& server, const RelayAccount& account,
                        const std::string& extra = "") const;
  void WriteConfig(const std::string& text);
  // "pub.key" from castellan's private key.
  bool WritePublicKey(const castellan_test::RunningServer& server);
  bool WriteTlsFiles();

  // RLIMIT_NOFILE (soft and hard) of the next start; 0 leaves it alone.
  void SetOpenFileLimit(int n) { _nOpenFileLimit = n; }
  // Starts with -d (and the extra arguments) in the folder.
  bool Start(const std::vector<std::string>& args = {});
  // Start, then wait until the relay logged in and announced its ports;
  // its session id in *id.
  bool StartAndLogIn(const castellan_test::RunningServer& server, uint32_t* id, std::string* err,
                     const std::vector<std::string>& args = {});
  castellan_test::CastellanProcess& process() { return _process; }
  std::string Output() const { return _process.Output(); }
  int Stop();

 private:
  std::string _address;
  castellan_test::ServerFiles _files;
  castellan_test::CastellanProcess _process;
  int _nOpenFileLimit = 0;
};

std::string FerrymanBinary();

// The ticket of a client's connect order.
struct Ticket {
  uint32_t clientId = 0;
  std::string bytes;
};
std::optional<Ticket> TicketFrom(const voro_standins::LogInOutcome& login);
// The stream frame of a relay-connect message presenting the ticket as `id`.
std::string RelayConnectFrame(uint32_t id, const std::string& ticket);

// A plain TCP client of the relay.
class RelayPeer {
 public:
  // From `source` (an address of this host) when one is given.
  bool Connect(const std::string& address, uint16_t port, const std::string& source = "");
  bool Send(const std::string& bytes);
  // The next message, or nothing within the time (closed() then tells why).
  std::optional<voro_standins::Received> Next(int seconds);
  // Waits for the relay to close the connection, discarding what comes.
  bool WaitClosed(int seconds);
  bool closed() const { return _link.closed(); }

  voro_standins::FramedLink& link() { return _link; }

 private:
  voro_standins::FramedLink _link;
};

// Resident memory of a process in KiB, from /proc; 0 when unknown.
long ResidentKiB(pid_t pid);

}  // namespace ferryman_test
