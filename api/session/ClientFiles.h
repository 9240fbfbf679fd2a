// The files a client keeps in its user data directory: "voro_servers.conf"
// (the connection server's list of alternate servers, one IPv4 address per
// line as an unsigned decimal number, first octet most significant) and
// "pub.key" (the connection server's RSA public key, PEM). The directory is
// the one the application names, else the user's data directory; a file is
// never looked for in the current directory by accident.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PublicKeyPtr.h"

namespace VoroAPI {

extern const char* const kServersFileName;    // "voro_servers.conf"
extern const char* const kPublicKeyFileName;  // "pub.key"
extern const char* const kServersFileEnvVar;  // "VORO_DEFAULT_SERVERS_FILEPATH"

// The given directory, or when empty $XDG_DATA_HOME/voro, else
// $HOME/.local/share/voro; always ending in "/".
std::string UserDataDirectory(const std::string& sGiven);
// dir and name with one "/" between them.
std::string JoinPath(const std::string& sDir, const std::string& sName);

// Dotted texts of the file's entries, read until the end or the first line
// that is not a number (logged). A file that does not open gives nothing;
// then the file named by VORO_DEFAULT_SERVERS_FILEPATH is tried when bUseEnv.
std::vector<std::string> ReadServersFile(const std::string& sPath, bool bUseEnv);
// Replaces the file's content with the addresses ("%u\n" each); false, with
// a log line, when it cannot be written.
bool SaveServerAddresses(const std::string& sPath, const uint32_t* lpAddr, int numAddr);

// The RSA public key of a PEM file; null with the reason in *sError when the
// file is missing or holds no RSA public key.
PublicKeyPtr LoadServerPublicKey(const std::string& sPath, std::string* sError);

}  // namespace VoroAPI
