// Checks in a kept block give what argon2id_verify gives, for every stored
// text: hashes of any cost, wrong passwords, and text the fast path refuses.
#include "Argon2Block.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using voro_test::RunCommand;
using voro_test::ShellQuote;

std::string Hash(const std::string& password, uint32_t passes, uint32_t memoryKiB, uint32_t lanes,
                 std::size_t saltBytes = 16, std::size_t digestBytes = 32) {
  std::vector<uint8_t> salt(saltBytes);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
  const std::size_t length =
      argon2_encodedlen(passes, memoryKiB, lanes, static_cast<uint32_t>(saltBytes), static_cast<uint32_t>(digestBytes),
                        Argon2_id);
  std::string out(length, '\0');
  if (argon2id_hash_encoded(passes, memoryKiB, lanes, password.data(), password.size(), salt.data(), salt.size(),
                            digestBytes, &out[0], out.size()) != ARGON2_OK) {
    return "";
  }
  out.resize(out.find('\0'));
  return out;
}

// Debian's argon2 tool, at the production cost.
std::string ToolHash(const std::string& password) {
  auto r = RunCommand("printf '%s' " + ShellQuote(password) + " | argon2 0123456789abcdef -id -t 3 -k 65536 -p 4 -l 32 -e",
                      false);
  std::string text = r.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool Reference(const std::string& encoded, const std::string& password) {
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

struct Case {
  const char* name;
  std::string encoded;
  std::string password;
  bool match;
};

std::vector<Case> Cases() {
  const std::string prod = ToolHash("right horse");
  const std::string small = Hash("pw", 1, 256, 1);
  const std::string other = Hash("other cost", 2, 8192, 2, 8, 16);
  const std::string wide = Hash("wide", 1, 1024, 4, 32, 64);
  const std::string longDigest = Hash("long digest", 1, 64, 1, 16, 100);
  std::string noVersion = small;
  noVersion.erase(noVersion.find("v=19$"), 5);
  std::string leadingZero = small;
  leadingZero.replace(leadingZero.find("m=256"), 5, "m=0256");
  std::string badTail = small;
  badTail.back() = badTail.back() == 'A' ? 'B' : 'A';
  return {
      {"production cost from the argon2 tool, right", prod, "right horse", true},
      {"production cost from the argon2 tool, wrong", prod, "right horsf", false},
      {"production cost, empty password", prod, "", false},
      {"smaller block after a larger one, right", small, "pw", true},
      {"smaller block after a larger one, wrong", small, "pW", false},
      {"two lanes, short salt and digest, right", other, "other cost", true},
      {"two lanes, short salt and digest, wrong", other, "other cos", false},
      {"four lanes, 64-byte digest, right", wide, "wide", true},
      {"digest longer than the fast path takes", longDigest, "long digest", true},
      {"digest longer than the fast path takes, wrong", longDigest, "long digesT", false},
      {"argon2i is not argon2id", "$argon2i" + small.substr(9), "pw", false},
      {"no version field", noVersion, "pw", false},
      {"leading zero in a cost", leadingZero, "pw", false},
      {"changed last digest character", badTail, "pw", false},
      {"trailing text", small + "$", "pw", false},
      {"truncated", small.substr(0, small.size() - 4), "pw", false},
      {"prefix only", "$argon2id$", "pw", false},
      {"empty", "", "", false},
      {"cost too small for the lanes", "$argon2id$v=19$m=8,t=1,p=4$WlpaWlpaWlpaWlpaWlpaWg$AAAAAAAAAAAAAAAAAAAAAA",
       "pw", false},
  };
}

TEST(Argon2BlockTest, AgreesWithArgon2idVerify) {
  const std::vector<Case> cases = Cases();
  for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(cases[i].encoded.rfind("$argon2id$v=19$", 0), 0u) << cases[i].name;
  // One block through every case, as a verifier thread uses it; and a block
  // checking with one thread per check, which must not change the result.
  // A third changes its threads from check to check, to more than the lanes
  // too, as the log-in checks do with the load.
  Argon2Block lanes;
  Argon2Block single(1);
  Argon2Block changing;
  uint32_t threads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reference(c.encoded, c.password), c.match);
    EXPECT_EQ(lanes.Verify(c.encoded, c.password), c.match);
    EXPECT_EQ(single.Verify(c.encoded, c.password), c.match);
    threads = threads % 8 + 3;
    changing.SetThreads(threads);
    EXPECT_EQ(changing.Verify(c.encoded, c.password), c.match) << threads << " threads";
  }
  // The production block was kept and served the smaller hashes after it.
  EXPECT_EQ(lanes.KeptBytes(), std::size_t{64} << 20);
}

TEST(Argon2BlockTest, KeepsOnlyBlocksUpToTheLimit) {
  Argon2Block block;
  uint8_t* kept = block.Take(1 << 20);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(block.Take(4096), kept);
  block.Give(kept);
  EXPECT_EQ(block.KeptBytes(), std::size_t{1} << 20);
  uint8_t* big = block.Take(Argon2Block::kMaxKeptBytes + 1);
  ASSERT_NE(big, nullptr);
  block.Give(big);
  EXPECT_EQ(block.KeptBytes(), std::size_t{1} << 20);
}

// Each thread its own block, all at once: the hooks find the right block.
TEST(Argon2BlockTest, ThreadsCheckInTheirOwnBlocks) {
  const std::string hash = Hash("together", 1, 2048, 2);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      Argon2Block block(1);
      for (int i = 0; i < 8; ++i) {
        if (!block.Verify(hash, "together") || block.Verify(hash, "apart")) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
