/*
 * Runs the relay binary as a child process and plays a raw client against it. RelayRun writes
 * configuration and key files into its own folder and starts the process there, so the files a
 * test needs have to be written before Start. StartAndLogIn then follows the relay's output up to
 * its login and castellan's database up to its recorded port. On the client side, TicketFrom takes
 * a ticket out of a login, RelayConnectFrame wraps it into a frame, and RelayPeer sends that frame
 * and reads the answers.
 */
#include "FerrymanHarness.h"

#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ConnectOrderNetMessage.h"
#include "NetMessageType.h"
#include "RelayConnectNetMessage.h"
#include "TestSupport.h"

namespace ferryman_test {

using voro_test::ShellQuote;

RelayRun::RelayRun() : _address(castellan_test::UniqueLoopbackAddress()) {
  _process.SetBinary(FerrymanBinary());
}

std::string RelayRun::ConfigFor(const castellan_test::RunningServer& server, const RelayAccount& account,
                                const std::string& extra) const {
  const auto& db = server.db;
  std::string text = "[Ports]\ntcp = " + std::to_string(tcpPort()) + "\nrtp = " + std::to_string(rtpBase()) +
                     "\n[Bind]\naddress = " + _address + "\n[Public]\nlisten_addr = " + _address +
                     "\n[Login]\ncompany = " + account.company + "\nusername = " + account.name +
                     "\npassword = " + account.password + "\n[Servers]\nprimary = " + server.ep.address +
                     "\ncs_port = " + std::to_string(server.ep.plainPort) + "\n[Database]\nhost = " + db.host +
                     "\nport = " + std::to_string(db.port) + "\ndbname = " + db.name + "\nuser = " + db.role +
                     "\npassword = " + db.password + "\n";
  // The text ends inside [Database], so keys in extra belong to that section unless extra opens
  // one of its own.
  return text + extra;
}

void RelayRun::WriteConfig(const std::string& text) { voro_test::WriteFile(_files.file("voro_rs.conf"), text); }

bool RelayRun::WritePublicKey(const castellan_test::RunningServer& server) {
  // Only the public half leaves castellan's folder. A failing openssl shows as a nonzero exit code
  // and so as false.
  return voro_test::RunCommand("openssl pkey -in " + ShellQuote(server.files.file("priv.key")) + " -pubout -out " +
                               ShellQuote(_files.file("pub.key")))
             .exitCode == 0;
}

bool RelayRun::WriteTlsFiles() { return _files.WriteCertificate("relay"); }

bool RelayRun::Start(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-d"};
  all.insert(all.end(), args.begin(), args.end());
  return _process.Start(_files.dir(), all, _nOpenFileLimit);
}

bool RelayRun::StartAndLogIn(const castellan_test::RunningServer& server, uint32_t* id, std::string* err,
                             const std::vector<std::string>& args) {
  if (!Start(args)) {
    *err = "could not start ferryman";
    return false;
  }
  // The process is left running when this wait fails, so its output can go into the error text.
  if (!_process.WaitForOutput("sending relay port message", 30)) {
    *err = "ferryman did not log in:\n" + Output();
    return false;
  }
  const std::string out = Output();
  // Searching from the end picks the latest id if the relay logged in more than once.
  const auto pos = out.rfind("assigned id number ");
  if (pos == std::string::npos) {
    *err = "no id in ferryman's output";
    return false;
  }
  // 19 is the length of "assigned id number ". stoul stops at the first character that is no
  // digit, so "assigned id number 42\n" gives 42.
  const uint32_t relayId = static_cast<uint32_t>(std::stoul(out.substr(pos + 19)));
  // Tickets can be made for the relay once castellan recorded its ports.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string sql = "SELECT tcpport FROM connrelays WHERE cid = " + std::to_string(relayId);
  // Scalar's result is compared as text, here with "9750". The deadline is checked after the
  // query, so a row that is already there succeeds without a sleep.
  while (server.db.Scalar(sql) != std::to_string(tcpPort())) {
    if (std::chrono::steady_clock::now() > deadline) {
      *err = "castellan never recorded the relay's ports";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (id != nullptr) *id = relayId;
  return true;
}

int RelayRun::Stop() {
  _process.Signal(SIGTERM);
  return _process.WaitExit(30);
}

std::optional<Ticket> TicketFrom(const voro_standins::LogInOutcome& login) {
  const voro_standins::Received* order = login.First(DavAde::NetMessageType::lCONN_ORDER);
  // A login that brought no connect order gives an empty result, which the caller has to check
  // before using the ticket.
  if (order == nullptr) return std::nullopt;
  const auto msg = order->As<DavAde::ConnectOrderNetMessage>();
  unsigned char bytes[DavAde::ConnectOrderNetMessage::nMAX_TICKET_LEN];
  int len = 0;
  msg.GetTicket(bytes, len);
  Ticket t;
  t.clientId = login.id;
  // The length is passed along because a ticket is binary and may hold zero bytes.
  t.bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
  return t;
}

std::string RelayConnectFrame(uint32_t id, const std::string& ticket) {
  DavAde::RelayConnectNetMessage msg(id, reinterpret_cast<const unsigned char*>(ticket.data()),
                                     static_cast<int>(ticket.size()));
  // The id goes into the message body and also into the header as sender.
  msg.ChangeSenderID(id);
  std::string frame;
  msg.GetSendBuffer(true, frame);
  return frame;
}

bool RelayPeer::Connect(const std::string& address, uint16_t port, const std::string& source) {
  return _link.Connect(address, port, source);
}

bool RelayPeer::Send(const std::string& bytes) { return _link.SendFrame(bytes); }

std::optional<voro_standins::Received> RelayPeer::Next(int seconds) {
  auto m = _link.Read(seconds * 1000);
  if (!m) return std::nullopt;
  return voro_standins::Received::From(*m);
}

bool RelayPeer::WaitClosed(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Reads in slices of 200 ms, so a close is noticed well before the deadline. Messages read here
  // are lost to a later Next.
  while (std::chrono::steady_clock::now() < deadline) {
    (void)_link.Read(200);
    if (_link.closed()) return true;
  }
  return _link.closed();
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 6 characters long. stol skips the blanks after it and stops before the unit,
    // so "VmRSS:    5120 kB" gives 5120. If the process is gone the file does not open, the loop
    // never runs and the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace ferryman_test
