// The encrypted log-in: the connection server's private key opens it to the
// same fields; nothing is built without a key or with refused credentials.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "ClientFiles.h"
#include "LoginMessage.h"
#include "RSACrypt.h"
#include "TestSupport.h"

namespace {

using namespace VoroAPI;

TEST(LoginMessageTest, OnlyThePrivateKeyOpensItAndBadInputBuildsNothing) {
  voro_test::TempDir dir;
  const std::string priv = dir.file("priv.key"), pub = dir.file("pub.key");
  ASSERT_EQ(voro_test::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                                  voro_test::ShellQuote(priv) + " 2>/dev/null && openssl pkey -in " +
                                  voro_test::ShellQuote(priv) + " -pubout -out " + voro_test::ShellQuote(pub))
                .exitCode,
            0);
  std::string err;
  PublicKeyPtr key = LoadServerPublicKey(pub, &err);
  ASSERT_TRUE(key) << err;
  FILE* f = fopen(priv.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  PublicKeyPtr privateKey(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  ASSERT_TRUE(privateKey);

  unsigned char desKey[8];
  MakeClientDESKey(desKey);
  for (unsigned char b : desKey) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "odd parity";

  DavAde::LogInNetMessage login;
  ASSERT_TRUE(BuildEncryptedLogin(VoroLoginInfo("Newsroom", "cap1", "cap1-pw"), DavAde::Function::lCAPTION, desKey,
                                  4711, key.get(), login, &err))
      << err;
  std::string wire;
  login.GetSendBuffer(false, wire);
  EXPECT_EQ(wire.find("cap1-pw"), std::string::npos) << "the password travels only encrypted";

  DavAde::LogInNetMessage opened(wire.data(), static_cast<int>(wire.size()));
  DavAde::RSADecrypterImpl decrypter(privateKey.get());
  ASSERT_TRUE(opened.RSADecrypt(&decrypter));
  EXPECT_EQ(opened.GetName(), "cap1");
  EXPECT_EQ(opened.GetPassword(), "cap1-pw");
  EXPECT_EQ(opened.GetAgency(), "Newsroom");
  EXPECT_EQ(opened.GetLoginNumber(), 4711);
  unsigned char gotKey[8] = {};
  opened.GetDESKey(gotKey);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(gotKey), 8), std::string(reinterpret_cast<char*>(desKey), 8));

  struct Case {
    const char* name;
    VoroLoginInfo who;
    bool bWithKey;
  };
  const Case refused[] = {
      {"no public key", VoroLoginInfo("Newsroom", "cap1", "pw"), false},
      {"user name too long", VoroLoginInfo("Newsroom", std::string(65, 'u'), "pw"), true},
      {"too long for one RSA block", VoroLoginInfo("Newsroom", "cap1", std::string(300, 'p')), true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    DavAde::LogInNetMessage out;
    std::string why;
    EXPECT_FALSE(BuildEncryptedLogin(c.who, DavAde::Function::lCAPTION, desKey, 1, c.bWithKey ? key.get() : nullptr,
                                     out, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find(std::string(300, 'p')), std::string::npos);
  }
}

}  // namespace
