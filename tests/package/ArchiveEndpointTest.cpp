// scripts/archive-endpoint.py, the local endpoint of the relay's caption
// archive: fed a payload made by the relay's own chunker, it shows each
// snapshot's stamp with its UTC clock time, and the .scc files it writes
// read back in ffmpeg as the captions that were sent.
#include <gtest/gtest.h>

#include <filesystem>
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

// One pop-on caption of data channel 1: load, erase, one row, the text, show.
std::string PopOn(const std::string& text) {
  std::string b = {0x14, 0x20, 0x14, 0x2e, 0x14, 0x70};
  b += text;
  if (text.size() % 2 != 0) b.push_back('\0');
  b += {0x14, 0x2f};
  return b;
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

  const std::string script = voro_test::SourcePath("scripts/archive-endpoint.py");
  const std::string sccDir = dir.file("scc");
  std::filesystem::create_directories(sccDir);
  // The endpoint ends by itself after the one post (MAX_POSTS 1).
  const std::string run =
      "python3 " + ShellQuote(script) + " --scc-dir " + ShellQuote(sccDir) + " " + ShellQuote(dir.file("port")) +
      " 1 > " + ShellQuote(dir.file("out")) + " 2>&1 & pid=$!; "
      "for i in $(seq 300); do [ -s " + ShellQuote(dir.file("port")) + " ] && break; sleep 0.1; done; "
      "python3 -c 'import sys, urllib.request; "
      "print(urllib.request.urlopen(urllib.request.Request(\"http://127.0.0.1:\" + open(sys.argv[1]).read().strip() "
      "+ \"/archive\", data=open(sys.argv[2], \"rb\").read())).read().decode())' " +
      ShellQuote(dir.file("port")) + " " + ShellQuote(dir.file("post.json")) + "; wait $pid";
  const auto posted = RunCommand(run);
  ASSERT_EQ(posted.exitCode, 0) << posted.output;
  EXPECT_NE(posted.output.find("ok"), std::string::npos) << posted.output;
  const std::string out = voro_test::ReadFile(dir.file("out"));
  // The post's time and each line's stamp, raw and as a clock.
  EXPECT_NE(out.find("time 1772398803 (2026-03-01 21:00:03.000 UTC)"), std::string::npos) << out;
  EXPECT_NE(out.find("archive:   2026-03-01 20:59:58.250 UTC  1772398798.250\t9420 94ae 9470 c74f"), std::string::npos)
      << out;
  EXPECT_NE(out.find("archive:   2026-03-01 21:00:01.250 UTC  1772398801.250\t"), std::string::npos) << out;
  EXPECT_NE(out.find("caption: GOOD EVENING"), std::string::npos) << out;

  // Field 1 only: field 2 held nothing.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(sccDir)) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u) << out;
  EXPECT_EQ(std::filesystem::path(files[0]).filename(), "4242-20260301T210003Z-f1.scc");
  const auto srt = RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " + ShellQuote(files[0]) + " -f srt -",
                              false);
  ASSERT_EQ(srt.exitCode, 0) << srt.output;
  // Two cues, in order, the second shown 3 s after the first.
  const size_t first = srt.output.find("GOOD EVENING");
  const size_t second = srt.output.find("THE NEWS AT NINE");
  ASSERT_NE(first, std::string::npos) << srt.output;
  ASSERT_NE(second, std::string::npos) << srt.output;
  EXPECT_LT(first, second);
  EXPECT_NE(srt.output.find("00:00:03,"), std::string::npos) << srt.output;
}

}  // namespace
}  // namespace package_test
