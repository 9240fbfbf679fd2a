// The log-in a client answers the connection server's challenge with: the
// credentials, the function, the client's DES key and the challenge number,
// the body RSA-encrypted (OAEP) for the server's public key. A log-in is
// never sent unencrypted, and the password appears in no log line.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "LogInNetMessage.h"
#include "NetMessageType.h"
#include "VoroConnectionInfo.h"

namespace VoroAPI {

// Eight random bytes with odd parity in every byte, as DES keys carry.
void MakeClientDESKey(unsigned char achKey[8]);

// False, with the reason in *sError, when there is no key, the credentials
// are refused (too long) or the encryption fails; out is then not to be sent.
[[nodiscard]] bool BuildEncryptedLogin(const VoroLoginInfo& login, const DavAde::Function& function,
                                       const unsigned char achDESKey[8], int nChallenge, EVP_PKEY* publicKey,
                                       DavAde::LogInNetMessage& out, std::string* sError);

}  // namespace VoroAPI
