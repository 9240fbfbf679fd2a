/*
 * Checks the RSA encryption and decryption of message bodies against two independent
 * implementations, the openssl command line and python3-cryptography. A test puts a body behind a
 * fixed nine-byte header, runs the message through an encrypter or decrypter built on a key loaded
 * from PEM, and compares bytes as hex. The fixture makes key pairs "a" and "b" once in a shared
 * temporary directory, where tests also leave their plaintext and ciphertext files. The refusal
 * tests look at side effects as well as return values: text on stdout, the message bytes and the
 * OpenSSL error queue.
 */
#include "RSACrypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "NetMessage.h"
#include "PythonPeer.h"
#include "TestSupport.h"
#include "TwoFieldMessage.h"

using DavAde::NetMessage;
using DavAde::RSADecrypterImpl;
using DavAde::RSAEncrypterImpl;
using voro_test::Hex;
using voro_test::RunCommand;
using voro_test::ShellQuote;

namespace {

// An EVP_PKEY is opaque and reference counted, so it must go back through EVP_PKEY_free and not
// through delete.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives an empty pointer both when the file cannot be opened and when its PEM does not parse.
// PEM_read_PUBKEY expects the public key format that "openssl pkey -pubout" writes in
// SetUpTestSuite.
Pkey LoadPem(const std::string& path, bool isPrivate) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* k = isPrivate ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Pkey(k);
}

const char kHeader[] = "\x01\x07\x00\x00\x00\x09\x00\x00\x00";  // type 1, sender 7, destination 9

// The explicit 9 is needed because the header holds zero bytes: a string built from the bare
// literal would end after 01 07.
std::string Header() { return std::string(kHeader, 9); }

// Body bytes of every value; escaping does not matter for a raw body.
std::string BodyOfLength(size_t n) {
  std::string s;
  // 37 is odd, so any 256 consecutive indexes give 256 different bytes; the first three are 11, 48
  // and 85. A shorter body is a prefix of a longer one.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return s;
}

// The length covers header and body, so an empty body still makes a message of nine bytes.
NetMessage RawMessage(const std::string& body) {
  const std::string bytes = Header() + body;
  return NetMessage(bytes.data(), static_cast<int>(bytes.size()));
}

// Header included; callers that need the body alone cut off the first nine bytes.
std::string Bytes(const NetMessage& m) { return std::string(m.Data(), static_cast<size_t>(m.Length())); }

// One key pair per test binary, made by the openssl command line.
class RsaKeys : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because making RSA keys is slow. Pair "b" serves
  // only as the wrong key in the bad ciphertext test.
  static void SetUpTestSuite() {
    _pDir = new voro_test::TempDir();
    for (const char* name : {"a", "b"}) {
      const std::string priv = _pDir->file(std::string(name) + "_priv.pem");
      const std::string pub = _pDir->file(std::string(name) + "_pub.pem");
      // The 2048 bits fix the sizes used below: the modulus and so each ciphertext take 256 bytes,
      // and OAEP with SHA-1 leaves 256 - 2 * 20 - 2 = 214 bytes for the plaintext.
      const auto r1 = RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + ShellQuote(priv));
      ASSERT_EQ(r1.exitCode, 0) << r1.output;
      const auto r2 = RunCommand("openssl pkey -in " + ShellQuote(priv) + " -pubout -out " + ShellQuote(pub));
      ASSERT_EQ(r2.exitCode, 0) << r2.output;
    }
  }
  static void TearDownTestSuite() {
    delete _pDir;
    _pDir = nullptr;
  }

  static std::string PrivPath(const char* name = "a") { return _pDir->file(std::string(name) + "_priv.pem"); }
  static std::string PubPath(const char* name = "a") { return _pDir->file(std::string(name) + "_pub.pem"); }
  static std::string File(const std::string& n) { return _pDir->file(n); }

  // The plaintext that openssl's own OAEP decryption recovers, or "" with ok false.
  static std::string OpensslDecrypt(const std::string& ciphertext, bool& ok) {
    const std::string in = File("ct.bin"), out = File("pt.bin");
    std::remove(out.c_str());
    voro_test::WriteFile(in, ciphertext);
    const auto r = RunCommand("openssl pkeyutl -decrypt -inkey " + ShellQuote(PrivPath()) +
                              " -pkeyopt rsa_padding_mode:oaep -in " + ShellQuote(in) + " -out " + ShellQuote(out));
    ok = r.exitCode == 0;
    return ok ? voro_test::ReadFile(out) : std::string();
  }

  // Static because gtest builds a new fixture object for each test, while the keys must outlive
  // them all.
  static voro_test::TempDir* _pDir;
};

voro_test::TempDir* RsaKeys::_pDir = nullptr;

TEST_F(RsaKeys, BodiesUpTo214BytesDecryptWithOpenssl) {
  const Pkey pub = LoadPem(PubPath(), false);
  ASSERT_TRUE(pub);
  RSAEncrypterImpl enc(pub.get());
  // Write every ciphertext, then let one shell loop decrypt them all.
  for (size_t n = 1; n <= 214; ++n) {
    NetMessage m = RawMessage(BodyOfLength(n));
    ASSERT_TRUE(m.RSAEncrypt(&enc)) << n;
    // The header stays in clear and the body becomes one 256-byte block.
    ASSERT_EQ(m.Length(), 265) << n;
    std::string sent;
    m.GetSendBuffer(false, sent);
    ASSERT_EQ(Hex(sent.substr(0, 9)), Hex(Header()));
    // Only the part after the header is written, since openssl expects the bare 256-byte block.
    // The names ct1 to ct214 match the numbers that seq feeds to the loop below.
    ASSERT_TRUE(voro_test::WriteFile(File("ct" + std::to_string(n)), sent.substr(9)));
  }
  // Up to eight openssl processes run at once. The cd lets the short names in the inner command
  // resolve.
  const auto r = RunCommand("cd " + ShellQuote(_pDir->path()) +
                                " && seq 1 214 | xargs -P 8 -I{} sh -c 'openssl pkeyutl -decrypt -inkey a_priv.pem"
                                " -pkeyopt rsa_padding_mode:oaep -in ct{} -out pt{} || echo fail {}'",
                            true);
  EXPECT_EQ(r.exitCode, 0);
  // This is the check that catches a failed decryption: "|| echo fail" makes the inner shell
  // succeed, so the exit code above stays 0 and only the printed line tells.
  EXPECT_EQ(r.output, "");
  for (size_t n = 1; n <= 214; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Hex(voro_test::ReadFile(File("pt" + std::to_string(n)))), Hex(BodyOfLength(n)));
  }
}

// The reverse direction of the test above: others encrypt with the public key, and RSADecrypt must
// recover the plaintext. One byte and 214 bytes are the ends of the tested range.
TEST_F(RsaKeys, ForeignCiphertextsDecryptHere) {
  const Pkey priv = LoadPem(PrivPath(), true);
  ASSERT_TRUE(priv);
  RSADecrypterImpl dec(priv.get());

  struct Case {
    const char* name;
    std::string plaintext;
    bool useOpenssl;  // else python3-cryptography
  };
  const Case kCases[] = {
      {"openssl, one byte", "x", true},
      {"openssl, 214 bytes", BodyOfLength(214), true},
      {"openssl, log-in fields", "acme~jane~secret~", true},
      {"python, one byte", "y", false},
      {"python, 214 bytes", BodyOfLength(214), false},
      {"python, log-in fields", "acme~jane~secret~", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string ct;
    if (c.useOpenssl) {
      // The plaintext goes through a file, so that arbitrary bytes never pass through the shell.
      voro_test::WriteFile(File("plain.bin"), c.plaintext);
      const auto r = RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + ShellQuote(PubPath()) +
                                " -pkeyopt rsa_padding_mode:oaep -in " + ShellQuote(File("plain.bin")) + " -out " +
                                ShellQuote(File("ct.bin")));
      ASSERT_EQ(r.exitCode, 0) << r.output;
      ct = voro_test::ReadFile(File("ct.bin"));
    } else {
      // The plaintext enters the script as hex for the same reason. SHA-1 is named for both OAEP
      // and MGF1 because that is what openssl's oaep mode uses by default; another hash on either
      // side would make decryption fail.
      ct = voro_test::PythonBytes(
          "import sys\n"
          "from cryptography.hazmat.primitives import hashes, serialization\n"
          "from cryptography.hazmat.primitives.asymmetric import padding\n"
          "key = serialization.load_pem_public_key(open(" + std::string("'") + PubPath() + "', 'rb').read())\n"
          "ct = key.encrypt(bytes.fromhex('" + Hex(c.plaintext) + "'), padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),"
          " algorithm=hashes.SHA1(), label=None))\n"
          "sys.stdout.write(ct.hex())\n");
    }
    ASSERT_EQ(ct.size(), 256u);
    NetMessage m = RawMessage(ct);
    EXPECT_TRUE(m.RSADecrypt(&dec));
    // Decryption must shrink the message to header plus plaintext: for "x" that is ten bytes, down
    // from 265.
    EXPECT_EQ(Hex(Bytes(m)), Hex(Header() + c.plaintext));
  }
}

TEST_F(RsaKeys, DecryptedMessageReadsItsFields) {
  const Pkey pub = LoadPem(PubPath(), false);
  const Pkey priv = LoadPem(PrivPath(), true);
  RSAEncrypterImpl enc(pub.get());
  RSADecrypterImpl dec(priv.get());

  // The second value contains "~", which also ends each field in the raw log-in bodies used in
  // this suite, so it shows that such a value survives packing, encryption and unpacking whole.
  voro_test::TwoFieldMessage out("acme", "pass~word");
  ASSERT_TRUE(out.RSAEncrypt(&enc));
  EXPECT_TRUE(out.isInSync());
  std::string wire;
  out.GetSendBuffer(false, wire);
  // What goes out is the ciphertext, not a repacked plain body.
  EXPECT_EQ(wire.size(), 265u);
  EXPECT_EQ(wire.find("acme"), std::string::npos);

  // This constructor unpacks at once, while the body is still ciphertext. The getters return
  // stored strings, so the values below can only be right if RSADecrypt has the fields read again.
  voro_test::TwoFieldMessage in(wire.data(), static_cast<int>(wire.size()));
  ASSERT_TRUE(in.RSADecrypt(&dec));
  EXPECT_EQ(in.GetA(), "acme");
  EXPECT_EQ(in.GetB(), "pass~word");
  EXPECT_TRUE(in.isInSync());
}

TEST_F(RsaKeys, TooLongBodyIsRefusedAndKept) {
  const Pkey pub = LoadPem(PubPath(), false);
  RSAEncrypterImpl enc(pub.get());
  struct Case {
    const char* name;
    size_t len;
  };
  // 215 is the first length past the OAEP limit of 214; the last row is the largest body a message
  // may have.
  const Case kCases[] = {{"215 bytes", 215}, {"300 bytes", 300}, {"full body", NetMessage::nMAX_MSG_DATA_LEN}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NetMessage m = RawMessage(BodyOfLength(c.len));
    const std::string before = Bytes(m);
    // The capture has to begin before the call, as the failure text is compared exactly, line end
    // included.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.RSAEncrypt(&enc));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RSA encryption failed\n");
    EXPECT_EQ(Hex(Bytes(m)), Hex(before));
  }
}

TEST_F(RsaKeys, BadCiphertextFailsAndLeavesMessageAsReceived) {
  const Pkey pub = LoadPem(PubPath(), false);
  const Pkey priv = LoadPem(PrivPath(), true);
  const Pkey otherPub = LoadPem(PubPath("b"), false);
  RSAEncrypterImpl enc(pub.get());
  RSAEncrypterImpl otherEnc(otherPub.get());
  RSADecrypterImpl dec(priv.get());

  // Gives the encrypted body without its header, ready to be altered and wrapped again by
  // RawMessage.
  auto cipher = [](RSAEncrypterImpl& e, const std::string& plain) {
    NetMessage m = RawMessage(plain);
    EXPECT_TRUE(m.RSAEncrypt(&e));
    return Bytes(m).substr(9);
  };
  const std::string good = cipher(enc, "acme~jane~secret~");
  // Works on a copy, so each case differs from the good ciphertext in a single bit. Valid
  // positions are 0 to 255.
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
  };
  // The rows cover damage at both ends and the middle, a wrong length either way, a well-formed
  // block for key "b", and 256 bytes of 0xff, which as a number is too large for any 2048-bit
  // modulus.
  const Case kCases[] = {
      {"first byte flipped", flipped(0)},
      {"middle byte flipped", flipped(128)},
      {"last byte flipped", flipped(255)},
      {"one byte short", good.substr(0, 255)},
      {"one byte extra", good + "~"},
      {"another key's ciphertext", cipher(otherEnc, "acme~jane~secret~")},
      {"plain text, not a ciphertext", "acme~jane~secret~"},
      {"all 0xff", std::string(256, '\xff')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NetMessage m = RawMessage(c.body);
    const std::string before = Bytes(m);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.RSADecrypt(&dec));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RSA decryption failed\n");
    EXPECT_EQ(Hex(Bytes(m)), Hex(before));
    // A failed decryption leaves nothing behind for a later TLS call to trip on.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// Unlike the other refusals, an empty body prints nothing, and the message keeps its bare
// nine-byte header.
TEST_F(RsaKeys, EmptyBodyIsRefusedSilently) {
  const Pkey priv = LoadPem(PrivPath(), true);
  RSADecrypterImpl dec(priv.get());
  NetMessage m = RawMessage("");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m.RSADecrypt(&dec));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(m.Length(), 9);
}

TEST_F(RsaKeys, WrappersRefuseWhatTheKeyCannotDo) {
  const Pkey pub = LoadPem(PubPath(), false);
  const Pkey priv = LoadPem(PrivPath(), true);
  // A valid key of another type, so the refusal is about the algorithm and not about a missing
  // key.
  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  unsigned char in[16] = {1, 2, 3};
  unsigned char out[512];
  struct Case {
    const char* name;
    EVP_PKEY* encKey;
    EVP_PKEY* decKey;
    int flen;
    bool encryptFails;
  };
  // The last row leaves encryptFails false because a public key can encrypt 16 bytes; only its
  // decryption is expected to fail.
  const Case kCases[] = {
      {"no key", nullptr, nullptr, 16, true},
      {"not an RSA key", ec.get(), ec.get(), 16, true},
      {"negative length", pub.get(), priv.get(), -1, true},
      {"decrypting with the public key only", pub.get(), pub.get(), 16, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RSAEncrypterImpl enc(c.encKey);
    RSADecrypterImpl dec(c.decKey);
    if (c.encryptFails) {
      EXPECT_EQ(enc.encrypt(c.flen, in, out), -1);
    }
    EXPECT_EQ(dec.decrypt(c.flen, in, out), -1);
    // Checked after both calls, so neither may leave an entry in this thread's OpenSSL error
    // queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// The wrappers borrow the key: the first pair is destroyed at the end of the inner block, and a
// second pair must still work with the same pointers.
TEST_F(RsaKeys, WrapperLeavesKeyWithItsOwner) {
  const Pkey pub = LoadPem(PubPath(), false);
  const Pkey priv = LoadPem(PrivPath(), true);
  {
    RSAEncrypterImpl enc(pub.get());
    RSADecrypterImpl dec(priv.get());
  }
  // Still usable (a freed key would show under AddressSanitizer).
  RSAEncrypterImpl enc(pub.get());
  RSADecrypterImpl dec(priv.get());
  unsigned char ct[256];
  unsigned char pt[256];
  const unsigned char msg[] = "still here";
  // 10 is the length of "still here" without its terminating zero; the result 256 is the modulus
  // size, which ct holds exactly.
  ASSERT_EQ(enc.encrypt(10, msg, ct), 256);
  ASSERT_EQ(dec.decrypt(256, ct, pt), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pt), 10), "still here");
}

}  // namespace
