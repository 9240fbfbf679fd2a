#include "LoginMessage.h"

#include <openssl/rand.h>

#include "RSACrypt.h"

namespace VoroAPI {

void MakeClientDESKey(unsigned char achKey[8]) {
  RAND_bytes(achKey, 8);
  for (int i = 0; i < 8; ++i) {
    unsigned char b = achKey[i] & 0xFE;
    int ones = 0;
    for (unsigned char v = b; v != 0; v >>= 1) ones += v & 1;
    achKey[i] = static_cast<unsigned char>(b | (ones % 2 == 0 ? 1 : 0));
  }
}

bool BuildEncryptedLogin(const VoroLoginInfo& login, const DavAde::Function& function,
                         const unsigned char achDESKey[8], int nChallenge, EVP_PKEY* publicKey,
                         DavAde::LogInNetMessage& out, std::string* sError) {
  if (publicKey == nullptr) {
    if (sError) *sError = "no public key of the connection server";
    return false;
  }
  if (std::string p = login.Problem(); !p.empty()) {
    if (sError) *sError = p;
    return false;
  }
  out = DavAde::LogInNetMessage(login._sUserName, login._sPassword, function, login._sCompanyName, achDESKey,
                                nChallenge);
  DavAde::RSAEncrypterImpl encrypter(publicKey);
  if (!out.RSAEncrypt(&encrypter)) {
    if (sError) *sError = "the log-in could not be encrypted";
    out = DavAde::LogInNetMessage();
    return false;
  }
  return true;
}

}  // namespace VoroAPI
