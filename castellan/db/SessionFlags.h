// Bits of connclients.connflags, and the bits that access-code member lists
// add to them without storing them.
#pragma once

#include <cstdint>

// Stored per session.
constexpr uint32_t kConnFlagEncoder = 0x1;            // set at creation for type "encoder"
constexpr uint32_t kConnFlagRelay = 0x8;              // set at creation for type "relay"
constexpr uint32_t kConnFlagConnectionServer = 0x10;  // the connection server's own row
constexpr uint32_t kConnFlagAudioOK = 0x20;           // the encoder's audio reaches the network
constexpr uint32_t kConnFlagNoPackets = 0x40;         // the encoder's audio does not arrive
constexpr uint32_t kConnFlagMarquee = 0x80;           // set at creation for type "marquee"
constexpr uint32_t kConnFlagMonitor = 0x100;          // set at creation for type "monitor"
constexpr uint32_t kConnFlagProxyConnected = 0x200;
constexpr uint32_t kConnFlagProxyDisconnected = 0x400;
constexpr uint32_t kConnFlagProxyWaiting = 0x800;  // the proxy is connecting

// Only in member lists, never stored.
constexpr uint32_t kUserFlagPrimaryEncoder = 0x2;
constexpr uint32_t kUserFlagActiveCaptioner = 0x4;
constexpr uint32_t kUserFlagDestinationOffline = 0x8000;  // an encoder account of the code that is not online

// An encoder status report sets its bit and clears the others of its group.
struct StatusFlagChange {
  const char* status;  // the report's key
  uint32_t set;
  uint32_t clear;
};
constexpr StatusFlagChange kStatusFlagChanges[] = {
    {"Audio OK", kConnFlagAudioOK, kConnFlagNoPackets},
    {"No Packets", kConnFlagNoPackets, kConnFlagAudioOK},
    {"Proxy Disconnected", kConnFlagProxyDisconnected, kConnFlagProxyConnected | kConnFlagProxyWaiting},
    {"Proxy Connected", kConnFlagProxyConnected, kConnFlagProxyDisconnected | kConnFlagProxyWaiting},
    {"Proxy Waiting", kConnFlagProxyWaiting, kConnFlagProxyConnected | kConnFlagProxyDisconnected},
};
