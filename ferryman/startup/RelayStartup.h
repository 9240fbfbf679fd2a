// ferryman from its start to its event loop and back: options, signals,
// settings, logging, the ticket key, the connection server's public key,
// listeners and audio sockets, the route database (only once the ports are
// held), epoll, the first link to the connection server, the loop, and the
// orderly end. Main thread only.
#pragma once

#include <string>

namespace ferryman {

constexpr const char* kBanner = "ferryman relay server 2.0";
constexpr const char* kPublicKeyFile = "pub.key";

// What --help prints after the banner: options, files and exit statuses.
std::string RelayHelpText();

// The process's exit status.
int RunFerryman(int argc, char* argv[]);

}  // namespace ferryman
