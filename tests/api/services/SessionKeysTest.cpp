#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <array>
#include <cstring>
#include <string>

#include "AccessResponseNetMessage.h"
#include "DesWrap.h"
#include "NetMessageType.h"
#include "SessionKeys.h"
#include "TestSupport.h"

using voro_test::Hex;

namespace {

const char kClientKeyHex[] = "0123456789abcdef";
const unsigned char kClientKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const unsigned char kAudioDesKey[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::string kAesMasterHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
    "0102030405060708090a0b0c";

DES_key_schedule ScheduleOf(const unsigned char* key) {
  DES_cblock block;
  std::memcpy(block, key, 8);
  DES_key_schedule s;
  DES_set_key_unchecked(&block, &s);
  return s;
}

// The openssl command line wraps, so our unwrap is checked against an
// independent DES.
std::string OpensslDes(const std::string& bytes, bool bEncrypt) {
  const voro_test::TempDir dir;
  EXPECT_TRUE(voro_test::WriteFile(dir.file("in"), bytes));
  const std::string cmd = std::string("openssl enc ") + (bEncrypt ? "-e" : "-d") +
                          " -des-ecb -nopad -provider legacy -provider default -K " + kClientKeyHex + " -in " +
                          dir.file("in") + " -out " + dir.file("out");
  const auto r = voro_test::RunCommand(cmd);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return voro_test::ReadFile(dir.file("out"));
}

DavAde::AccessResponseNetMessage ResponseWith(const std::string& wrappedDes, const std::string& wrappedAes) {
  DavAde::AccessResponseNetMessage msg;
  msg.SetReturnCode(DavAde::ReturnCode::lOKS3);
  msg.SetAccessCode("ac1");
  msg.SetAudioDESKey(reinterpret_cast<const unsigned char*>(wrappedDes.data()));
  msg.SetAudioAESKey(reinterpret_cast<const unsigned char*>(wrappedAes.data()));
  return msg;
}

}  // namespace

TEST(SessionKeys, ServiceNumbersOfReturnCodes) {
  struct Case {
    long rc;
    int service;
  };
  const Case kCases[] = {{0, 1}, {5, 2}, {6, 3}, {7, 4}, {9, 5}, {10, 6}, {8, 0}, {1, 0}, {2, 0}, {-1, 0}, {11, 0}};
  for (const Case& c : kCases) {
    EXPECT_EQ(VoroAPI::ServiceNumberForReturnCode(c.rc), c.service) << "return code " << c.rc;
  }
}

TEST(SessionKeys, UnwrapsKeysThatOpensslWrapped) {
  const std::string wrappedDes = OpensslDes(std::string(reinterpret_cast<const char*>(kAudioDesKey), 8), true);
  const std::string wrappedAes = OpensslDes(kAesMasterHex, true);
  ASSERT_EQ(wrappedDes.size(), 8u);
  ASSERT_EQ(wrappedAes.size(), 88u);
  // Packed and unpacked, as the message crosses the network.
  DavAde::AccessResponseNetMessage sent = ResponseWith(wrappedDes, wrappedAes);
  const VoroAPI::UnwrappedAudioKeys keys = VoroAPI::UnwrapAudioKeys(sent, ScheduleOf(kClientKey));
  EXPECT_EQ(Hex(keys.desKey.data(), 8), Hex(kAudioDesKey, 8));
  EXPECT_EQ(keys.sAesMasterKeyHex, kAesMasterHex);
  EXPECT_TRUE(keys.bHasAesKey());
  EXPECT_TRUE(keys.bEncoderPresent);
}

TEST(SessionKeys, ZeroFieldsMeanNoEncoderAndNoAesKey) {
  const std::string zeroDesPlain(8, '\0');
  const VoroAPI::UnwrappedAudioKeys keys = VoroAPI::UnwrapAudioKeys(
      ResponseWith(OpensslDes(zeroDesPlain, true), std::string(88, '\0')), ScheduleOf(kClientKey));
  EXPECT_FALSE(keys.bEncoderPresent);
  EXPECT_FALSE(keys.bHasAesKey());
}

TEST(SessionKeys, RefusedKeyIsStillInstalledNotTheOldOne) {
  struct Case {
    const char* name;
    std::array<unsigned char, 8> key;
    bool accepted;
  };
  const Case kCases[] = {
      {"good", {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}, true},
      {"bad parity", {0x00, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, false},
      {"weak", {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DES_key_schedule installed = ScheduleOf(kClientKey);  // the old key
    EXPECT_EQ(VoroAPI::InstallDESKey(c.key, installed), c.accepted);
    const DES_key_schedule expected = ScheduleOf(c.key.data());
    const unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char a[8], b[8];
    DES_wrap(block, a, installed, true);
    DES_wrap(block, b, expected, true);
    EXPECT_EQ(Hex(a, 8), Hex(b, 8));
  }
}

TEST(SessionKeys, VideoFrameDecryptsWholeBlocksOnly) {
  const std::string plain = "sixteen bytes!!!";
  std::string encrypted = OpensslDes(plain, true) + "tail";  // 20 bytes
  const auto frame = VoroAPI::DecryptVideoFrame(encrypted, ScheduleOf(kClientKey));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, plain);
  EXPECT_TRUE(VoroAPI::DecryptVideoFrame("short", ScheduleOf(kClientKey))->empty());
}
