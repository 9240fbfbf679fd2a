// scripts/archive-endpoint.py, the local endpoint of the relay's caption
// archive: fed payloads made by the relay's own chunker, it shows each
// snapshot's stamp with its UTC clock time and the captions it holds, pop-on
// and roll-up alike, and the .scc files it writes read back in ffmpeg as the
// captions that were sent, a roll-up row that a post cut whole in the
// source's session file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "SccPChunker.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace package_test {
namespace {

namespace pt = boost::posix_time;
using voro_test::RunCommand;
using voro_test::ShellQuote;

const pt::ptime kStart(boost::gregorian::date(2026, 3, 1), pt::hours(20) + pt::minutes(59) + pt::seconds(58) +
                                                                pt::milliseconds(250));
pt::ptime gNow = kStart;
pt::ptime FakeNow() { return gNow; }

const std::string kScript = voro_test::SourcePath("scripts/archive-endpoint.py");

std::string Padded(std::string text) {
  if (text.size() % 2 != 0) text.push_back('\0');
  return text;
}

// One pop-on caption of data channel 1 (or 2): load, erase, one row, the
// text, show.
std::string PopOn(const std::string& text, bool bChannel2 = false) {
  const char misc = bChannel2 ? 0x1c : 0x14;
  return std::string{misc, 0x20, misc, 0x2e, misc, 0x70} + Padded(text) + std::string{misc, 0x2f};
}

// A new roll-up row of three, at the bottom, then its text.
std::string RollUpRow(const std::string& text) {
  return std::string{0x14, 0x26, 0x14, 0x2d, 0x14, 0x70} + Padded(text);
}

struct Endpoint {
  int status = -1;
  std::string out;   // what the endpoint printed
  std::string sent;  // what the posts' senders printed
};

// Runs the endpoint with `args`, posting it the posts (each a file of dir)
// in order, until it has taken `withCaptions` posts that carry captions
// (all of them when -1); a minute at most.
Endpoint RunEndpoint(voro_test::TempDir& dir, const std::string& args, const std::vector<std::string>& posts,
                     int withCaptions = -1) {
  const std::string port = dir.file("port");
  std::filesystem::remove(port);
  const size_t maxPosts = withCaptions < 0 ? posts.size() : static_cast<size_t>(withCaptions);
  std::string run = "timeout 60 python3 " + ShellQuote(kScript) + " " + args + " " + ShellQuote(port) + " " +
                    std::to_string(maxPosts) + " > " + ShellQuote(dir.file("out")) + " 2>&1 & pid=$!; " +
                    "for i in $(seq 300); do [ -s " + ShellQuote(port) + " ] && break; " +
                    "kill -0 $pid 2>/dev/null || break; sleep 0.1; done; ";
  for (const std::string& post : posts) {
    run += "[ -s " + ShellQuote(port) + " ] && python3 -c 'import sys, urllib.request; "
           "print(urllib.request.urlopen(urllib.request.Request(\"http://127.0.0.1:\" + "
           "open(sys.argv[1]).read().strip() + \"/archive\", "
           "data=open(sys.argv[2], \"rb\").read())).read().decode())' " +
           ShellQuote(port) + " " + ShellQuote(post) + "; ";
  }
  run += "wait $pid";
  const auto r = RunCommand(run);
  return {r.exitCode, voro_test::ReadFile(dir.file("out")), r.output};
}

std::set<std::string> FileNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string AsSrt(const std::string& scc) {
  const auto srt =
      RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " + ShellQuote(scc) + " -f srt -", false);
  EXPECT_EQ(srt.exitCode, 0) << srt.output;
  return srt.output;
}

TEST(ArchiveEndpoint, ShowsClockTimesAndWritesSccThatFfmpegReads) {
  voro_test::TempDir dir;
  SccPChunker chunker(4242, &FakeNow);
  gNow = kStart;
  chunker.add(PopOn("GOOD EVENING"));
  gNow = kStart + pt::seconds(3);  // 21:00:01.250, past the hour
  chunker.add(PopOn("THE NEWS AT NINE"));
  gNow = kStart + pt::seconds(5);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("post.json"), chunker.getChunkPayloadJson()));

  const std::string sccDir = dir.file("scc");
  std::filesystem::create_directories(sccDir);
  // The endpoint ends by itself after the one post (MAX_POSTS 1).
  const Endpoint e = RunEndpoint(dir, "--scc-dir " + ShellQuote(sccDir), {dir.file("post.json")});
  ASSERT_EQ(e.status, 0) << e.sent;
  EXPECT_NE(e.sent.find("ok"), std::string::npos) << e.sent;
  const std::string& out = e.out;
  // The post's time and each line's stamp, raw and as a clock.
  EXPECT_NE(out.find("time 1772398803 (2026-03-01 21:00:03.000 UTC)"), std::string::npos) << out;
  EXPECT_NE(out.find("archive:   2026-03-01 20:59:58.250 UTC  1772398798.250\t9420 94ae 9470 c74f"), std::string::npos)
      << out;
  EXPECT_NE(out.find("archive:   2026-03-01 21:00:01.250 UTC  1772398801.250\t"), std::string::npos) << out;
  EXPECT_NE(out.find("caption: GOOD EVENING\n"), std::string::npos) << out;
  EXPECT_NE(out.find("caption: THE NEWS AT NINE\n"), std::string::npos) << out;

  // Field 1 only (field 2 held nothing): the post's own file and its
  // source's session, both the same two cues in order, the second 3 s on.
  ASSERT_EQ(FileNames(sccDir),
            (std::set<std::string>{"4242-20260301T210003Z-f1.scc", "4242-20260301T210003Z-session-f1.scc"}))
      << out;
  for (const std::string name : {"4242-20260301T210003Z-f1.scc", "4242-20260301T210003Z-session-f1.scc"}) {
    SCOPED_TRACE(name);
    const std::string srt = AsSrt(sccDir + "/" + name);
    const size_t first = srt.find("GOOD EVENING");
    const size_t second = srt.find("THE NEWS AT NINE");
    ASSERT_NE(first, std::string::npos) << srt;
    ASSERT_NE(second, std::string::npos) << srt;
    EXPECT_LT(first, second);
    EXPECT_NE(srt.find("00:00:03,"), std::string::npos) << srt;
  }
}

// Roll-up, cut by the relay's posts in the middle of a row: each post shows
// the row being typed, the next the row whole once it is finished; the
// session file holds every row whole. A second channel is named.
TEST(ArchiveEndpoint, RollUpRowsShowAsTypedAndWholeAcrossPosts) {
  voro_test::TempDir dir;
  SccPChunker chunker(77, &FakeNow);
  gNow = kStart;
  chunker.add(RollUpRow("GOOD EVE"));
  gNow = kStart + pt::seconds(1);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("post1.json"), chunker.getChunkPayloadJson()));
  chunker.add(Padded("NING. HERE IS"));
  gNow = kStart + pt::seconds(2);
  chunker.add(RollUpRow("THE NEWS AT"));
  gNow = kStart + pt::seconds(3);
  chunker.add(PopOn("EN ESPANOL", true));
  gNow = kStart + pt::seconds(4);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("post2.json"), chunker.getChunkPayloadJson()));

  const std::string sccDir = dir.file("scc");
  std::filesystem::create_directories(sccDir);
  const Endpoint e =
      RunEndpoint(dir, "--scc-dir " + ShellQuote(sccDir), {dir.file("post1.json"), dir.file("post2.json")});
  ASSERT_EQ(e.status, 0) << e.sent << e.out;
  const std::string& out = e.out;
  const size_t second = out.find("source 77, time 1772398802");
  ASSERT_NE(second, std::string::npos) << out;
  const std::string one = out.substr(0, second);
  const std::string two = out.substr(second);
  EXPECT_NE(one.find("archive:   typed: GOOD EVE\n"), std::string::npos) << out;
  EXPECT_EQ(one.find("caption:"), std::string::npos) << out;
  EXPECT_NE(two.find("archive:   caption: GOOD EVENING. HERE IS\n"), std::string::npos) << out;
  EXPECT_NE(two.find("archive:   typed: THE NEWS AT\n"), std::string::npos) << out;
  EXPECT_NE(two.find("archive:   caption CC2: EN ESPANOL\n"), std::string::npos) << out;

  // One session for the two posts, as they follow on; each post a file.
  ASSERT_EQ(FileNames(sccDir), (std::set<std::string>{"77-20260301T205959Z-f1.scc", "77-20260301T210002Z-f1.scc",
                                                      "77-20260301T205959Z-session-f1.scc"}))
      << out;
  const std::string session = sccDir + "/77-20260301T205959Z-session-f1.scc";
  EXPECT_NE(AsSrt(session).find("GOOD EVENING. HERE IS"), std::string::npos);
  // Every snapshot line of both posts, on one time line.
  const std::string text = voro_test::ReadFile(session);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 4) << text;
  EXPECT_EQ(text.find("Scenarist_SCC V1.0"), 0u) << text;
  EXPECT_EQ(text.find("Scenarist_SCC", 1), std::string::npos) << text;
  EXPECT_NE(text.find("00:00:03:00\t"), std::string::npos) << text;
}

// A folder that is not there is made; one that cannot be used stops the
// endpoint at once with one line saying why, before any post.
TEST(ArchiveEndpoint, SccFolderIsMadeOrRefusedOnceAtStart) {
  voro_test::TempDir dir;
  SccPChunker chunker(5, &FakeNow);
  gNow = kStart;
  chunker.add(PopOn("HELLO"));
  gNow = kStart + pt::seconds(1);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("post.json"), chunker.getChunkPayloadJson()));
  ASSERT_TRUE(voro_test::WriteFile(dir.file("a-file"), "x"));
  struct Case {
    const char* name;
    std::string folder;
    int status;
  } const kCases[] = {
      {"missing, two levels deep", dir.file("new/scc"), 0},
      {"a file stands there", dir.file("a-file"), 2},
      {"under a file", dir.file("a-file/scc"), 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Endpoint e = RunEndpoint(dir, "--scc-dir " + ShellQuote(c.folder), {dir.file("post.json")});
    EXPECT_EQ(e.status, c.status) << e.out;
    if (c.status == 0) {
      EXPECT_EQ(FileNames(c.folder).size(), 2u) << e.out;
      EXPECT_NE(e.out.find("caption: HELLO"), std::string::npos) << e.out;
    } else {
      EXPECT_NE(e.out.find("archive-endpoint: cannot use --scc-dir " + c.folder + ": "), std::string::npos) << e.out;
      EXPECT_EQ(std::count(e.out.begin(), e.out.end(), '\n'), 1) << e.out;
      EXPECT_EQ(e.out.find("Traceback"), std::string::npos) << e.out;
    }
  }
}

// Posts that are not what the relay sends are each told in a line and
// answered; nothing they carry reaches a path outside the folder.
TEST(ArchiveEndpoint, OddPostsAreToldInALineAndTheEndpointGoesOn) {
  voro_test::TempDir dir;
  SccPChunker chunker(9, &FakeNow);
  gNow = kStart;
  chunker.add(PopOn("STILL HERE"));
  gNow = kStart + pt::seconds(1);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("good.json"), chunker.getChunkPayloadJson()));
  ASSERT_TRUE(voro_test::WriteFile(dir.file("text.json"), "captions, not JSON"));
  ASSERT_TRUE(voro_test::WriteFile(dir.file("list.json"), "[1, 2]"));
  ASSERT_TRUE(voro_test::WriteFile(
      dir.file("odd.json"),
      R"({"feedID": "../../up", "time": "soon", "dur": null, "CaptionData": {"S1data": )"
      R"("inf\t9420 zz 9\r\n1772398798.250\t9420 94ae 9470 c8c9 942f\r\n", "S2data": 7}})"));
  const std::string sccDir = dir.file("scc");
  const Endpoint e = RunEndpoint(dir, "--scc-dir " + ShellQuote(sccDir),
                                 {dir.file("text.json"), dir.file("list.json"), dir.file("odd.json"),
                                  dir.file("good.json")},
                                 2);
  ASSERT_EQ(e.status, 0) << e.sent << e.out;
  EXPECT_EQ(std::count(e.sent.begin(), e.sent.end(), '\n'), 4) << e.sent;
  EXPECT_NE(e.out.find("not JSON"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("JSON but no object"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("caption: HI\n"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("caption: STILL HERE\n"), std::string::npos) << e.out;
  EXPECT_EQ(e.out.find("Traceback"), std::string::npos) << e.out;
  const std::set<std::string> names = FileNames(sccDir);
  EXPECT_EQ(names.count("up-unknown-time-f1.scc"), 1u) << e.out;
  EXPECT_EQ(names.size(), 4u) << e.out;
}

}  // namespace
}  // namespace package_test
