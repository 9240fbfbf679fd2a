// DES is deprecated as a cipher in OpenSSL 3; the audio form uses it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/des.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DesWrap.h"
#include "EvpCipherCtxWrap.h"
#include "HexString.h"
#include "RtpPayloadProtection.h"
#include "TestSupport.h"
#include "VoroRtpSocket.h"

namespace {

namespace P = VoroRtpProtection;
using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

const DES_cblock kDesKey = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};

DES_key_schedule Schedule() {
  DES_key_schedule schedule;
  DES_cblock key;
  std::copy(std::begin(kDesKey), std::end(kDesKey), key);
  DES_set_key_unchecked(&key, &schedule);
  return schedule;
}

Bytes Frame(size_t n) {
  Bytes frame(n);
  for (size_t i = 0; i < n; ++i) frame[i] = static_cast<uint8_t>(0x30 + i * 7);
  return frame;
}

// The plain block layout: length byte, frame, checksum, zeros.
struct DesLayoutCase {
  const char* name;
  size_t frameLen;
  size_t blocks;
  size_t checksumAt;
};

TEST(RtpDesForm, BlockLayoutAndChecksum) {
  const DesLayoutCase kCases[] = {
      {"empty frame: length 0 and checksum 0", 0, 1, 1},
      {"6 bytes fill one block", 6, 1, 7},
      {"7 bytes: checksum opens the second block", 7, 2, 8},
      {"200 bytes, the codec's largest", 200, 26, 201},
      {"255 bytes, the length byte's largest", 255, 33, 256},
  };
  const DES_key_schedule schedule = Schedule();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = Frame(c.frameLen);
    ASSERT_EQ(P::DesProtectedLength(c.frameLen), 8 * c.blocks);
    Bytes cipher(8 * c.blocks);
    ASSERT_TRUE(P::EncryptBufferDes(frame.data(), frame.size(), schedule, cipher.data()));
    Bytes plain(cipher.size());
    for (size_t b = 0; b < cipher.size(); b += 8) DES_wrap(cipher.data() + b, plain.data() + b, schedule, false);
    EXPECT_EQ(plain[0], c.frameLen);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), plain.begin() + 1));
    EXPECT_EQ(plain[c.checksumAt], P::DesChecksum(frame.data(), frame.size()));
    unsigned sum = 0;
    for (size_t i = 0; i <= c.checksumAt; ++i) sum += plain[i];
    EXPECT_EQ(sum % 256, 0u);
    for (size_t i = c.checksumAt + 1; i < plain.size(); ++i) EXPECT_EQ(plain[i], 0) << i;
    if (c.frameLen == 0) {
      EXPECT_EQ(plain[1], 0);
    }

    std::string opened;
    const P::DesOpened result = P::DecryptBufferDes(cipher.data(), cipher.size(), schedule, opened);
    EXPECT_EQ(result.outcome, P::DesOutcome::kOk);
    EXPECT_EQ(opened, std::string(frame.begin(), frame.end()));
  }
  Bytes big(P::DesProtectedLength(256));
  EXPECT_FALSE(P::EncryptBufferDes(Frame(256).data(), 256, schedule, big.data())) << "no length byte for 256";
}

TEST(RtpDesForm, RefusesWhatDoesNotOpen) {
  const DES_key_schedule schedule = Schedule();
  Bytes cipher(16);
  ASSERT_TRUE(P::EncryptBufferDes(Frame(7).data(), 7, schedule, cipher.data()));
  std::string frame;

  EXPECT_EQ(P::DecryptBufferDes(cipher.data(), 7, schedule, frame).outcome, P::DesOutcome::kTooShort);
  // Only the first whole block is read: length 7 needs 9 bytes.
  const P::DesOpened cut = P::DecryptBufferDes(cipher.data(), 12, schedule, frame);
  EXPECT_EQ(cut.outcome, P::DesOutcome::kBadLength);
  EXPECT_EQ(cut.nLengthByte, 7u);
  // A trailing partial block is ignored.
  Bytes longer = cipher;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(P::DecryptBufferDes(longer.data(), longer.size(), schedule, frame).outcome, P::DesOutcome::kOk);

  Bytes tampered = cipher;
  tampered[9] ^= 0x01;  // garbles the whole second block
  EXPECT_NE(P::DecryptBufferDes(tampered.data(), tampered.size(), schedule, frame).outcome, P::DesOutcome::kOk);
}

// Our blocks against the openssl command line, which needs its legacy
// provider for DES.
TEST(RtpDesForm, BlocksAgreeWithOpensslCommandLine) {
  const DES_key_schedule schedule = Schedule();
  const Bytes frame = Frame(37);
  Bytes cipher(P::DesProtectedLength(frame.size()));
  ASSERT_TRUE(P::EncryptBufferDes(frame.data(), frame.size(), schedule, cipher.data()));
  Bytes plain(cipher.size());
  for (size_t b = 0; b < cipher.size(); b += 8) DES_wrap(cipher.data() + b, plain.data() + b, schedule, false);

  const voro_test::TempDir dir;
  const std::string in = dir.file("plain.bin"), out = dir.file("cipher.bin");
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  }
  const std::string command = "openssl enc -des-ecb -nopad -provider legacy -provider default -K " +
                              Hex(kDesKey, 8) + " -in " + in + " -out " + out + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream f(out, std::ios::binary);
  const Bytes theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Hex(theirs), Hex(cipher));
}

TEST(RtpAesForm, DerivationCounterBlocksAndIvs) {
  uint8_t zeroSalt[P::kMasterSaltLen] = {};
  uint8_t block[P::kKdfBlockLen];
  P::KdfCounterBlock(zeroSalt, P::kLabelSalt, block);
  EXPECT_EQ(Hex(block, sizeof(block)), "00000000000000020000000000000000");
  P::KdfCounterBlock(zeroSalt, P::kLabelEncryptionKey, block);
  EXPECT_EQ(Hex(block, sizeof(block)), "00000000000000000000000000000000");

  struct IvCase {
    const char* name;
    Bytes salt;
    uint32_t ssrc, roc;
    uint16_t seq;
    const char* iv;
  };
  const IvCase kIvs[] = {
      {"zero salt", Bytes(12, 0), 1, 0, 2, "000000000001000000000002"},
      {"fields in place", Bytes(12, 0), 0x11223344, 0x55667788, 0x99aa, "00001122334455667788" "99aa"},
      {"salt XORed over all", Bytes(12, 0xff), 1, 1, 1, "fffffffffffefffffffefffe"},
      {"rollover after 65535", Bytes(12, 0), 7, 1, 0, "000000000007000000010000"},
  };
  for (const auto& c : kIvs) {
    SCOPED_TRACE(c.name);
    uint8_t iv[P::kIvLen];
    P::ComputeIv(c.salt.data(), c.ssrc, c.roc, c.seq, iv);
    EXPECT_EQ(Hex(iv, sizeof(iv)), c.iv);
  }

  // Key stream of AES-256-CTR computed independently (Python's cryptography)
  // for master key 00..1f and master salt a0..ab.
  uint8_t master[P::kMasterMaterialLen];
  for (size_t i = 0; i < 32; ++i) master[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 12; ++i) master[32 + i] = static_cast<uint8_t>(0xa0 + i);
  EvpCipherCtxWrap kdf;
  ASSERT_TRUE(kdf.set_new());
  uint8_t key[P::kSessionKeyLen], salt[P::kSessionSaltLen];
  ASSERT_TRUE(P::DeriveSessionKeys(kdf.get(), master, key, salt));
  EXPECT_EQ(Hex(key, sizeof(key)), "b7a435ce454463b760dc82c838468a115c699625af4b93a0f8220a2a6119c5d0");
  EXPECT_EQ(Hex(salt, sizeof(salt)), "944bd21c268a962cd09c674a");
}

TEST(RtpAesForm, SealAndOpenRefuseTampering) {
  uint8_t key[32] = {1, 2, 3};
  uint8_t iv[12] = {9};
  EvpCipherCtxWrap tx, rx;
  ASSERT_TRUE(tx.set_new() && rx.set_new());
  ASSERT_TRUE(P::GcmInit(tx.get(), key));
  ASSERT_TRUE(P::GcmInit(rx.get(), key));
  const uint8_t aad[12] = {0x80, 99};
  const Bytes frame = Frame(40);
  Bytes sealed(frame.size() + P::kTagLen);
  ASSERT_TRUE(P::GcmSeal(tx.get(), iv, aad, sizeof(aad), frame.data(), frame.size(), sealed.data()));
  Bytes plain(frame.size());
  ASSERT_TRUE(P::GcmOpen(rx.get(), iv, aad, sizeof(aad), sealed.data(), sealed.size(), plain.data()));
  EXPECT_EQ(plain, frame);

  for (size_t flip : {size_t{0}, frame.size(), sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[flip] ^= 0x80;
    EXPECT_FALSE(P::GcmOpen(rx.get(), iv, aad, sizeof(aad), bad.data(), bad.size(), plain.data())) << flip;
  }
  uint8_t otherAad[12] = {0x80, 98};
  EXPECT_FALSE(P::GcmOpen(rx.get(), iv, otherAad, sizeof(otherAad), sealed.data(), sealed.size(), plain.data()));
  EXPECT_FALSE(P::GcmOpen(rx.get(), iv, aad, sizeof(aad), sealed.data(), 15, plain.data())) << "shorter than a tag";
  // An empty frame still carries a tag that is checked.
  Bytes tagOnly(P::kTagLen);
  ASSERT_TRUE(P::GcmSeal(tx.get(), iv, aad, sizeof(aad), nullptr, 0, tagOnly.data()));
  EXPECT_TRUE(P::GcmOpen(rx.get(), iv, aad, sizeof(aad), tagOnly.data(), tagOnly.size(), plain.data()));
}

TEST(HexString, DecodesOrEmpties) {
  const struct {
    const char* text;
    std::string bytes;
  } kCases[] = {
      {"", ""},
      {"00ff", std::string("\x00\xff", 2)},
      {"aBcD", "\xab\xcd"},
      {"abc", "\xab\x0c"},
      {"0g", ""},
      {"12 34", ""},
      {"-1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hexStringToBinaryString(c.text), c.bytes);
  }
}

TEST(RtpAesForm, MasterKeyInstallation) {
  const std::string key88(88, 'a');
  VoroRtpSocket socket;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(socket.setAesMasterKey(std::string(86, 'a')));
  EXPECT_FALSE(socket.setAesMasterKey(std::string(87, 'a') + "z"));
  EXPECT_TRUE(socket.setAesMasterKey(key88));
  EXPECT_TRUE(socket.setAesMasterKey(key88));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("got 43 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("got 0 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("has not changed since last initialization"), std::string::npos) << out;
  EXPECT_EQ(out.find("aaaaaaaa"), std::string::npos) << "key material in the output";
}

}  // namespace
