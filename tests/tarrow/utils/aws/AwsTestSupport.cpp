#include "AwsTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "TestDirs.h"
#include "TestSupport.h"

namespace aws_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3 ";
const std::string kScripts = voro_test::SourcePath("tests/tarrow/utils/aws/");

Json::Value parse(const voro_test::CommandResult& r) {
  Json::Value out;
  if (r.exitCode != 0) {
    ADD_FAILURE() << "botocore script failed: " << r.output;
    return Json::Value();
  }
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(r.output);
  if (!Json::parseFromStream(builder, in, &out, &errors)) {
    ADD_FAILURE() << "unreadable botocore output: " << r.output;
    return Json::Value();
  }
  return out;
}

}  // namespace

Json::Value RunBotocoreSigner(const Json::Value& request) {
  voro_test::TempDir dir;
  Json::StreamWriterBuilder w;
  if (!voro_test::WriteFile(dir.file("in.json"), Json::writeString(w, request))) return Json::Value();
  return parse(voro_test::RunCommand(kPython + voro_test::ShellQuote(kScripts + "botocore_sigv4.py") + " < " +
                                         voro_test::ShellQuote(dir.file("in.json")),
                                     false));
}

Json::Value RunBotocoreDecoder(const std::string& frames) {
  voro_test::TempDir dir;
  if (!voro_test::WriteFile(dir.file("frames.bin"), frames)) return Json::Value();
  return parse(voro_test::RunCommand(kPython + voro_test::ShellQuote(kScripts + "botocore_eventstream.py") + " " +
                                         voro_test::ShellQuote(dir.file("frames.bin")),
                                     false));
}

}  // namespace aws_test
