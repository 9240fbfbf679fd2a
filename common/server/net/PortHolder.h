// Which program holds a local port: what a server names when its bind finds
// the port taken, so that an operator knows what to stop or move. Reads
// /proc; a program of another user stays unknown. Any thread.
#pragma once

#include <cstdint>
#include <string>

enum class PortKind { kTcp, kUdp };

// "castellan (pid 812)", or empty when no visible process holds the port.
// address is an IPv4 address in network order (0 for any): a program bound
// to the same port on another local address is no holder, one bound to the
// wildcard address is.
std::string DescribePortHolder(uint32_t address, uint16_t port, PortKind kind);

// " by castellan (pid 812)" or " by another program": the tail of an
// "is already in use" line.
std::string PortHolderPhrase(uint32_t address, uint16_t port, PortKind kind);
