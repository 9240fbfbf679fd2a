// Which program holds a local port: what a server names when its bind finds
// the port taken, so that an operator knows what to stop or move. Reads
// /proc; a program of another user stays unknown. Any thread.
#pragma once

#include <cstdint>
#include <string>

enum class PortKind { kTcp, kUdp };

// "castellan (pid 812)", or empty when no visible process holds the port.
// `address` (as in s_addr) is the one the caller failed to bind, 0 for any:
// a program on the same port of another address is not the one in the way.
std::string DescribePortHolder(uint16_t port, PortKind kind, uint32_t address = 0);

// " by castellan (pid 812)" or " by another program": the tail of an
// "is already in use" line.
std::string PortHolderPhrase(uint16_t port, PortKind kind, uint32_t address = 0);
