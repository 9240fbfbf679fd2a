#include "PortHolder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Whether a table's local address (hex words as the kernel prints them)
// takes `address` (an IPv4 address as in s_addr; 0 for any): the same
// address, a v4-mapped one, or a socket on every address.
bool Covers(const std::string& hex, uint32_t address) {
  if (hex.find_first_not_of('0') == std::string::npos || address == 0) return true;
  char own[9];
  std::snprintf(own, sizeof own, "%08X", address);
  if (hex.size() == 8) return hex == own;
  return hex.size() == 32 && hex.compare(0, 24, "0000000000000000FFFF0000") == 0 && hex.compare(24, 8, own) == 0;
}

// The socket inodes bound at the port in one /proc/net table. TCP counts
// only listeners (state 0A): a connection from that port is no holder.
void CollectInodes(const char* table, uint16_t port, uint32_t address, PortKind kind, std::set<unsigned long>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column heads
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (localPort != port || inode == 0 || !Covers(local.substr(0, colon), address)) continue;
    if (kind == PortKind::kTcp && state != "0A") continue;
    out.insert(inode);
  }
}

std::string CommandName(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The first process with a descriptor on one of the inodes.
std::string OwnerOf(const std::set<unsigned long>& inodes) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return "";
  std::string found;
  while (found.empty()) {
    const dirent* e = readdir(proc);
    if (e == nullptr) break;
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // another user's process
    while (const dirent* f = readdir(fds)) {
      char target[64];
      const std::string link = fdDir + "/" + f->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
        found = CommandName(pid) + " (pid " + pid + ")";
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

}  // namespace

std::string DescribePortHolder(uint16_t port, PortKind kind, uint32_t address) {
  std::set<unsigned long> inodes;
  const bool bTcp = kind == PortKind::kTcp;
  CollectInodes(bTcp ? "/proc/net/tcp" : "/proc/net/udp", port, address, kind, inodes);
  CollectInodes(bTcp ? "/proc/net/tcp6" : "/proc/net/udp6", port, address, kind, inodes);
  if (inodes.empty()) return "";
  return OwnerOf(inodes);
}

std::string PortHolderPhrase(uint16_t port, PortKind kind, uint32_t address) {
  const std::string holder = DescribePortHolder(port, kind, address);
  return holder.empty() ? " by another program" : " by " + holder;
}
