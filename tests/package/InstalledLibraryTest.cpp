// The tree as an outside user gets it: `cmake --install` into a scratch
// prefix, then a small captioner built against that copy alone, once through
// pkg-config and once through the CMake package, each run against a real
// castellan and ferryman with the command-line client as the encoder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixture.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace package_test {
namespace {

using voro_test::RunCommand;
using voro_test::ShellQuote;
namespace fs = std::filesystem;

// A program in the background with its output in a file; killed when it goes.
class Background {
 public:
  Background(const std::string& outPath, const std::vector<std::string>& argv) : _out(outPath) {
    _pid = fork();
    if (_pid == 0) {
      const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() {
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  std::string Output() const { return voro_test::ReadFile(_out); }
  // False once the program has ended (it is reaped then).
  bool Running() {
    if (_pid > 0 && waitpid(_pid, nullptr, WNOHANG) == _pid) _pid = -1;
    return _pid > 0;
  }
  // Waits for a line that is exactly `line`.
  bool WaitLine(const std::string& line, int seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
      if (("\n" + Output()).find("\n" + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  std::string _out;
  pid_t _pid = -1;
};

// Lines that start with `prefix`, e.g. the encoder's "caption ..." lines.
int CountLinesStarting(const std::string& text, const std::string& prefix) {
  int n = 0;
  const std::string t = "\n" + text;
  for (size_t at = t.find("\n" + prefix); at != std::string::npos; at = t.find("\n" + prefix, at + 1)) ++n;
  return n;
}

class InstalledLibrary : public ferryman_test::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    if (HasFatalFailure()) return;
    _prefix = _dir.file("prefix");
    const auto installed = RunCommand("cmake --install " + ShellQuote(voro_test::BinaryDir()) + " --prefix " + ShellQuote(_prefix));
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    _keys = server.files.WriteClientKeyDir("clients");
    ASSERT_FALSE(_keys.empty());
  }

  // The installed library folder (lib, or lib/<triplet>).
  std::string LibDir() const {
    for (const auto& e : fs::recursive_directory_iterator(_prefix)) {
      if (e.path().filename() == "libvorocpp.so") return e.path().parent_path().string();
    }
    return "";
  }

  std::vector<std::string> LogIn(const std::string& user) {
    const std::string pw = _dir.file(user + ".pw");
    EXPECT_TRUE(voro_test::WriteFile(pw, user + "-pw\n"));
    return {server.ep.address, std::to_string(server.ep.plainPort), e2e_test::kCompany, user, pw, _keys + "/",
            e2e_test::kCode};
  }

  // Runs a captioner binary as user cap1 with the captions; its exit status.
  int RunCaptioner(const std::string& binary, const std::vector<std::string>& captions, std::string* output) {
    std::string cmd = ShellQuote(binary);
    for (const auto& a : LogIn("cap1")) cmd += " " + ShellQuote(a);
    cmd += " " + std::to_string(AudioPortBase() + 10);
    for (const auto& c : captions) cmd += " " + ShellQuote(c);
    const auto r = RunCommand(cmd);
    *output = r.output;
    return r.exitCode;
  }

  static int AudioPortBase() { return 47000 + static_cast<int>(getpid() % 200) * 40; }

  voro_test::TempDir _dir;
  std::string _prefix;
  std::string _keys;
};

TEST_F(InstalledLibrary, ACaptionerBuiltAgainstTheInstalledCopyCaptionsThroughTheNetwork) {
  const std::string lib = LibDir();
  ASSERT_FALSE(lib.empty());
  // A versioned shared library with its soname, its headers in one folder,
  // and the package files of both build tools.
  const auto soname = RunCommand("readelf -d " + ShellQuote(lib + "/libvorocpp.so"));
  EXPECT_NE(soname.output.find("Library soname: [libvorocpp.so.0]"), std::string::npos) << soname.output;
  EXPECT_TRUE(fs::is_symlink(lib + "/libvorocpp.so.0"));
  EXPECT_TRUE(fs::exists(_prefix + "/include/voro/VoroCaptionerConnection.h"));
  EXPECT_TRUE(fs::exists(lib + "/pkgconfig/libvorocpp.pc"));
  EXPECT_TRUE(fs::exists(lib + "/cmake/vorocpp/vorocppConfig.cmake"));
  for (const char* program : {"castellan", "ferryman", "tarrow", "voro-client"}) {
    EXPECT_TRUE(fs::exists(_prefix + "/bin/" + program)) << program;
  }

  const std::string source = voro_test::SourcePath("tests/package/captioner");
  // Built the way each tool's user builds it; the sanitizers of this tree
  // are in the installed library, so the program takes them too. Its own
  // include/ (with a LogPrint.h of its own) comes after the library's
  // flags, where a library folder of bare header names would take its place.
  const std::string flags = VORO_CONSUMER_FLAGS;
  const std::string viaPkgConfig = _dir.file("captioner-pkg-config");
  const auto pc = RunCommand("PKG_CONFIG_PATH=" + ShellQuote(lib + "/pkgconfig") + " sh -c " +
                             ShellQuote("c++ -std=c++17 -Wall -Wextra -Werror " + flags + " " +
                                        ShellQuote(source + "/captioner.cpp") + " -o " + ShellQuote(viaPkgConfig) +
                                        " $(pkg-config --cflags --libs libvorocpp) -I" + ShellQuote(source + "/include") +
                                        " -Wl,-rpath," + ShellQuote(lib)));
  ASSERT_EQ(pc.exitCode, 0) << pc.output;
  const std::string cmakeBuild = _dir.file("captioner-cmake");
  const auto configured = RunCommand("cmake -S " + ShellQuote(source) + " -B " + ShellQuote(cmakeBuild) +
                                     " -G Ninja -DCMAKE_PREFIX_PATH=" + ShellQuote(_prefix) + " -DCMAKE_CXX_FLAGS=" +
                                     ShellQuote(flags + " -Wall -Wextra -Werror") + " -DCMAKE_EXE_LINKER_FLAGS=" +
                                     ShellQuote(flags));
  ASSERT_EQ(configured.exitCode, 0) << configured.output;
  const auto built = RunCommand("cmake --build " + ShellQuote(cmakeBuild));
  ASSERT_EQ(built.exitCode, 0) << built.output;
  // It links the installed copy, not the build tree's.
  const auto ldd = RunCommand("ldd " + ShellQuote(cmakeBuild + "/captioner"));
  EXPECT_NE(ldd.output.find(lib + "/libvorocpp.so.0"), std::string::npos) << ldd.output;

  std::vector<std::string> encArgs = {voro_test::ClientBinary(), "--no-tls", "--role", "encoder", "--key-dir", _keys + "/",
                                      "--audio-port", std::to_string(AudioPortBase()), "--timeout", "30", "--stay", "0"};
  const std::vector<std::string> login = LogIn("enc1");
  const std::vector<std::string> more = {"--host", login[0], "--port", login[1], "--company", login[2],
                                         "--user", login[3], "--password-file", login[4]};
  encArgs.insert(encArgs.end(), more.begin(), more.end());
  Background encoder(_dir.file("encoder.out"), encArgs);
  ASSERT_TRUE(encoder.WaitLine("connection-success", 30)) << encoder.Output();

  struct Built {
    const char* how;
    std::string binary;
  } const kBuilt[] = {{"pkg-config", viaPkgConfig}, {"CMake package", cmakeBuild + "/captioner"}};
  int nCaptions = 0;
  for (const auto& b : kBuilt) {
    SCOPED_TRACE(b.how);
    const std::string text = std::string("BUILT WITH ") + (b.how[0] == 'p' ? "PKG CONFIG" : "CMAKE");
    std::string out;
    EXPECT_EQ(RunCaptioner(b.binary, {text, "SECOND LINE"}, &out), 0) << out;
    // Its own log line beside the library's, which reach its sink.
    EXPECT_NE(("\n" + out).find("\nsent " + text + "\n"), std::string::npos) << out;
    EXPECT_NE(("\n" + out).find("\nlibrary: "), std::string::npos) << out;
    // A captioner that plays no audio sets no player: that is no error.
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_TRUE(encoder.WaitLine("caption " + text, 20)) << encoder.Output();
    EXPECT_TRUE(encoder.WaitLine("caption SECOND LINE", 20)) << encoder.Output();
    nCaptions += 2;
  }
  EXPECT_EQ(CountLinesStarting(encoder.Output(), "caption "), nCaptions) << encoder.Output();
}

// Installs the tree into prefix; the folder holding libvorocpp.so, or empty
// (with the failure reported) when the install or the library is missing.
std::string InstallLibraryInto(const std::string& prefix) {
  const auto installed = RunCommand("cmake --install " + ShellQuote(voro_test::BinaryDir()) + " --prefix " + ShellQuote(prefix));
  if (installed.exitCode != 0) {
    ADD_FAILURE() << installed.output;
    return "";
  }
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    if (e.path().filename() == "libvorocpp.so") return e.path().parent_path().string();
  }
  ADD_FAILURE() << "no libvorocpp.so under " << prefix;
  return "";
}

// The installed headers and exports, as a program outside the tree sees
// them: <voro/Name.h> from the include folder alone, the headers a program
// of its own keeps under the library's inner names left alone, and only
// the interface exported.
TEST(InstalledLibraryInterface, HeadersUnderVoroAndOnlyTheInterfaceExported) {
  voro_test::TempDir dir;
  const std::string prefix = dir.file("prefix");
  const std::string lib = InstallLibraryInto(prefix);
  ASSERT_FALSE(lib.empty());
  const std::string cflags = RunCommand("PKG_CONFIG_PATH=" + ShellQuote(lib + "/pkgconfig") + " pkg-config --cflags libvorocpp").output;
  EXPECT_NE((cflags + " ").find("/include "), std::string::npos) << cflags;
  EXPECT_EQ(cflags.find("/include/voro"), std::string::npos) << cflags;
  const std::string config = voro_test::ReadFile(lib + "/cmake/vorocpp/vorocppConfig.cmake");
  EXPECT_EQ(config.find("/voro;"), std::string::npos) << config;

  // Inner parts stay out; the interface headers bring what they include.
  for (const char* inner : {"MessageSocket.h", "RSACrypt.h", "KTicket.h", "LoginMessage.h", "SessionKeys.h",
                            "CaptionCommandSplitter.h", "ChallengeNetMessage.h"}) {
    EXPECT_FALSE(fs::exists(prefix + "/include/voro/" + inner)) << inner;
  }
  // Every installed header in one program, its own folder first with
  // headers named like the library's that must not be the ones it reads.
  const std::string own = dir.file("own");
  fs::create_directories(own);
  std::string program;
  int nHeaders = 0;
  for (const auto& e : fs::directory_iterator(prefix + "/include/voro")) {
    program += "#include <voro/" + e.path().filename().string() + ">\n";
    ++nHeaders;
  }
  EXPECT_GT(nHeaders, 30);
  for (const char* name : {"LogPrint.h", "NetUtils.h", "MessageSocket.h", "NetMessage.h", "VoroExport.h"}) {
    voro_test::WriteFile(own + "/" + name, "#error the library read the program's own header\n");
  }
  voro_test::WriteFile(dir.file("all.cpp"), program + "int main() { return VoroAPI::log == nullptr; }\n");
  const auto compiled = RunCommand("PKG_CONFIG_PATH=" + ShellQuote(lib + "/pkgconfig") + " sh -c " +
                                   ShellQuote("c++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I" + ShellQuote(own) +
                                              " $(pkg-config --cflags libvorocpp) " + ShellQuote(dir.file("all.cpp"))));
  EXPECT_EQ(compiled.exitCode, 0) << compiled.output;

  // What the shared library exports: the interface, not the parts within.
  const auto symbols = RunCommand("nm -D --defined-only -C " + ShellQuote(lib + "/libvorocpp.so"));
  ASSERT_EQ(symbols.exitCode, 0) << symbols.output;
  struct Symbol {
    const char* name;
    bool exported;
  } const kSymbols[] = {
      {"VoroAPI::VoroCaptionerConnection::", true},  {"VoroAPI::VoroConnection::", true},
      {"VoroAPI::SetVoroAPILogPrinter(", true},      {"VoroAPI::printchars(", true},
      {"typeinfo for VoroAPI::VoroException", true}, {"CaptionDecoder::", true},
      {"DavAde::AudioContributionNetMessage::", true}, {"DavAde::string_format", true},
      {"DavAde::RSAEncrypter::", false},             {"DavAde::KTicket::", false},
      {"VoroAPI::ServerConnection::", false},        {"VoroAPI::BoostMessageSocket::", false},
      {"VoroAPI::RelayTicketStore::", false},        {"VoroAPI::ReconnectBackoff::", false},
      {"DavAde::ChallengeNetMessage::", false},      {"DavAde::LogInNetMessage::", false},
  };
  for (const auto& sym : kSymbols) {
#if defined(VORO_TEST_ASAN)
    // The sanitizer tree builds the library with every symbol visible; the
    // plain tree (where this test runs too) checks what it hides.
    if (!sym.exported) continue;
#endif
    EXPECT_EQ(symbols.output.find(sym.name) != std::string::npos, sym.exported) << sym.name;
  }
  std::printf("libvorocpp exports %d symbols\n", CountLinesStarting(symbols.output, "0"));
}

// Every function and variable the installed headers let a consumer reach
// links against the installed library: a program generated from those
// headers (so it follows them) names each one; the linker names any the
// library does not export.
TEST(InstalledLibraryInterface, EveryDeclarationAConsumerReachesLinks) {
  voro_test::TempDir dir;
  const std::string prefix = dir.file("prefix");
  const std::string lib = InstallLibraryInto(prefix);
  ASSERT_FALSE(lib.empty());
  const std::string pkgConfig = "PKG_CONFIG_PATH=" + ShellQuote(lib + "/pkgconfig") + " pkg-config ";
  const std::string cflags = RunCommand(pkgConfig + "--cflags libvorocpp").output;
  const std::string uses = dir.file("uses.cpp");
  const auto generated = RunCommand("python3 " + ShellQuote(voro_test::SourcePath("tests/package/reachable_declarations.py")) +
                                    " " + ShellQuote(prefix + "/include") + " " + ShellQuote(uses) + " -- " + cflags);
  ASSERT_EQ(generated.exitCode, 0) << generated.output;
  std::printf("%s", generated.output.c_str());
  // The issue's own examples are among what it names.
  const std::string program = voro_test::ReadFile(uses);
  for (const char* name : {"VoroAPI::get_gateway_hash", "VoroAPI::_kCCGW_Port_Start", "VoroAPI::_kCCGW_Modulo_String",
                           "VoroRtpPacket::readSequenceNumber", "VoroRtpPacket::readSSRC",
                           "VoroRtpPacket::getPayloadExtents", "VoroAPI::VoroConnection::SetConnectionInfo"}) {
    EXPECT_NE(program.find("(&" + std::string(name)), std::string::npos) << name;
  }
  const std::string flags = VORO_CONSUMER_FLAGS;
  const auto linked = RunCommand("sh -c " + ShellQuote("c++ -std=c++17 " + flags + " " + ShellQuote(uses) + " -o " +
                                                       ShellQuote(dir.file("uses")) + " $(" + pkgConfig +
                                                       "--cflags --libs libvorocpp) 2>&1"));
  std::set<std::string> missing;
  const std::regex undefined("undefined reference to `([^']+)'");
  for (std::sregex_iterator m(linked.output.begin(), linked.output.end(), undefined), end; m != end; ++m) {
    missing.insert((*m)[1]);
  }
  std::string names;
  for (const auto& name : missing) names += "  " + name + "\n";
  EXPECT_TRUE(missing.empty()) << missing.size() << " declared but not exported:\n" << names;
  EXPECT_EQ(linked.exitCode, 0) << linked.output.substr(0, 20000);
}

// The installed engine with the Microsoft recogniser: the program finds the
// speech SDK's child and the SDK's pinned packages in the package's data
// folder, with no variable pointing there, and the child starts and says
// the SDK is ready (the recognition itself waits for audio).
TEST(InstalledEngine, MicrosoftRunsTheSpeechSdkChildInstalledInTheDataFolder) {
  voro_test::TempDir dir;
  const std::string prefix = dir.file("prefix");
  const auto installed = RunCommand("cmake --install " + ShellQuote(voro_test::BinaryDir()) + " --prefix " + ShellQuote(prefix));
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  const std::string work = dir.file("work");
  fs::create_directories(work);
  ASSERT_EQ(RunCommand("cd " + ShellQuote(work) +
                       " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out priv.key 2>/dev/null"
                       " && openssl pkey -in priv.key -pubout -out pub.key")
                .exitCode,
            0);
  // No caption service at the port: the engine keeps trying, its recogniser set up.
  const std::string command =
      "cd " + ShellQuote(work) +
      " && exec env -u MICROSOFT_SPEECH_NODE_SCRIPT -u MICROSOFT_SPEECH_NODE_INTERPRETER"
      " TULO_MICROSOFT_SUBSCRIPTION_KEY=key-of-the-test TULO_MICROSOFT_SPEECH_HOST=localhost:9 " +
      ShellQuote(prefix + "/bin/tarrow") +
      " --engine microsoft --voroco Co --vorouser cap1 --voropass pw --voroaccesscode NEWS"
      " --server 127.0.0.1:9 --debug --timeout -1 --statussocket " + ShellQuote(dir.file("no-supervisor"));
  Background engine(dir.file("tarrow.out"), {"/bin/sh", "-c", command});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string out;
  while ((out = engine.Output()).find("MS: speech SDK 1.") == std::string::npos && engine.Running() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(out.find(" ready\n", out.find("MS: speech SDK 1.")), std::string::npos) << out;
  // The child runs the installed script, not the build tree's.
  const std::string marker = "MS: speech SDK child ";
  const size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string pid = std::to_string(std::atoi(out.c_str() + at + marker.size()));
  std::string cmdline = voro_test::ReadFile("/proc/" + pid + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find(prefix + "/bin/../share/voro/speechsdk/ms_speech_child.js"), std::string::npos) << cmdline;
  EXPECT_TRUE(fs::exists(prefix + "/share/voro/speechsdk/node_modules/microsoft-cognitiveservices-speech-sdk/package.json"));
}

// The overall exposure systemd-analyze gives a unit ("Overall exposure
// level for NAME: 1.5 OK"), or -1 when it printed none.
double ExposureOf(const std::string& output) {
  const size_t at = output.find("Overall exposure level for ");
  if (at == std::string::npos) return -1;
  const size_t colon = output.find(": ", at);
  return colon == std::string::npos ? -1 : std::atof(output.c_str() + colon + 2);
}

// The value of a unit's `key`= line, the last one when there are several.
std::string UnitSetting(const std::string& unit, const std::string& key) {
  std::string value;
  const std::string t = "\n" + unit;
  for (size_t at = t.find("\n" + key + "="); at != std::string::npos; at = t.find("\n" + key + "=", at + 1)) {
    const size_t from = at + key.size() + 2;
    value = t.substr(from, t.find('\n', from) - from);
  }
  return value;
}

bool ListsStatus(const std::string& list, int status) {
  std::istringstream words(list);
  for (std::string w; words >> w;) {
    if (w == std::to_string(status)) return true;
  }
  return false;
}

// Whether systemd starts the unit again after its program ended by itself
// with `status` (a `systemctl stop` is never followed by a restart).
bool RestartsAfter(const std::string& unit, int status) {
  if (ListsStatus(UnitSetting(unit, "RestartPreventExitStatus"), status)) return false;
  if (ListsStatus(UnitSetting(unit, "RestartForceExitStatus"), status)) return true;
  const std::string restart = UnitSetting(unit, "Restart");
  if (restart == "always") return true;
  if (restart == "on-failure") return status != 0 && !ListsStatus(UnitSetting(unit, "SuccessExitStatus"), status);
  if (restart == "on-success") return status == 0;
  return false;  // no, on-abnormal, on-abort, on-watchdog: not for an exit status
}

// The statuses of the "Exit statuses:" table a program's --help ends with.
std::vector<int> HelpExitStatuses(const std::string& help) {
  std::vector<int> statuses;
  std::istringstream lines(help.substr(std::min(help.size(), help.find("\nExit statuses:\n") + 1)));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    if (std::isdigit(static_cast<unsigned char>(line[2]))) statuses.push_back(std::atoi(line.c_str() + 2));
  }
  return statuses;
}

// The operator's files: examples beside the documentation, the database's
// schema, manual pages, and one unit per service that systemd itself reads
// without a complaint and rates under 5 in its security review; the account.
TEST(InstalledServiceFiles, ExamplesSchemaManualPagesUnitsAndTheServiceAccount) {
  voro_test::TempDir dir;
  const std::string prefix = dir.file("prefix");
  const auto installed = RunCommand("cmake --install " + ShellQuote(voro_test::BinaryDir()) + " --prefix " + ShellQuote(prefix));
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  // What the examples point at is in the install: the schema where it is
  // installed (not a path of the sources), and the tables they name.
  const std::string schema = voro_test::ReadFile(prefix + "/share/voro/schema.sql");
  const std::regex installedFile("share/voro/([A-Za-z0-9_]+(?:[.][A-Za-z0-9_]+)*)");
  const std::regex namedTable("the ([a-z_]+) table");
  for (const char* example : {"voro_cs.conf.example", "voro_rs.conf.example", "tarrow.ini.example"}) {
    SCOPED_TRACE(example);
    const std::string text = voro_test::ReadFile(prefix + "/share/doc/voro/examples/" + example);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("castellan/db/"), std::string::npos);
    for (std::sregex_iterator m(text.begin(), text.end(), installedFile), end; m != end; ++m) {
      EXPECT_TRUE(fs::exists(prefix + "/share/voro/" + (*m)[1].str())) << (*m)[0];
    }
    for (std::sregex_iterator m(text.begin(), text.end(), namedTable), end; m != end; ++m) {
      EXPECT_NE(schema.find("CREATE TABLE " + (*m)[1].str() + " ("), std::string::npos) << (*m)[0];
    }
  }
  // The very files the servers' tests load, for the operator's psql.
  for (const char* sql : {"schema.sql", "server_role.sql"}) {
    EXPECT_EQ(voro_test::ReadFile(prefix + "/share/voro/" + sql),
              voro_test::ReadFile(voro_test::SourcePath(std::string("castellan/db/") + sql)))
        << sql;
  }
  struct Page {
    const char* path;
    const char* holds;  // a line of the page that its source gave
    const char* title;  // its name and section, as man shows them
    const char* seeAlso;  // a page it points to
  } const kPages[] = {
      {"man8/castellan.8", "voro_cs.conf", ".TH CASTELLAN \"8\"", ".BR voro_cs.conf (5),"},
      {"man8/ferryman.8", "voro_rs.conf", ".TH FERRYMAN \"8\"", ".BR castellan (8),"},
      {"man1/tarrow.1", "conffile", ".TH TARROW \"1\"", ".BR tarrow.ini (5),"},
      {"man1/voro-client.1", "password\\-file", ".TH VORO-CLIENT \"1\"", ".BR castellan (8),"},
      {"man5/voro_cs.conf.5", "enable_argon2_passwords", ".TH VORO_CS.CONF 5", ".BR castellan (8)"},
      {"man5/voro_rs.conf.5", "max_time_away_from_cs", ".TH VORO_RS.CONF 5", ".BR ferryman (8)"},
      {"man5/tarrow.ini.5", "voroaccesscode", ".TH TARROW.INI 5", ".BR tarrow (1)"},
  };
  for (const auto& p : kPages) {
    SCOPED_TRACE(p.path);
    const std::string page = voro_test::ReadFile(prefix + "/share/man/" + p.path);
    EXPECT_FALSE(page.empty()) << "no manual page (is help2man installed?)";
    EXPECT_NE(("\n" + page).find(std::string("\n") + p.title + " "), std::string::npos) << page.substr(0, 300);
    EXPECT_NE(page.find(p.holds), std::string::npos);
    const size_t seeAlso = page.find("\n.SH \"SEE ALSO\"\n");
    EXPECT_NE(page.find(p.seeAlso, seeAlso == std::string::npos ? page.size() : seeAlso), std::string::npos);
    // Only what the program's help says: no line of its exit path.
    for (const char* logLine : {"Updated code to", "cleaning up and exiting"}) {
      EXPECT_EQ(page.find(logLine), std::string::npos) << logLine;
    }
  }
  // What help2man asked each program for: its name and version.
  for (const char* program : {"castellan", "ferryman", "tarrow", "voro-client"}) {
    SCOPED_TRACE(program);
    const auto version = RunCommand(ShellQuote(prefix + "/bin/" + program) + " --version");
    EXPECT_EQ(version.exitCode, 0) << version.output;
    EXPECT_NE(version.output.find_first_of("0123456789"), std::string::npos) << version.output;
  }
  EXPECT_EQ(RunCommand(ShellQuote(prefix + "/bin/voro-client") + " --version").output, "voro-client 0.1.0\n");
  EXPECT_NE(voro_test::ReadFile(prefix + "/lib/sysusers.d/voro.conf").find("u voro "), std::string::npos);
  struct Unit {
    const char* file;
    const char* instance;  // the name systemd is asked about
    const char* exec;      // the foreground, journal-bound command line
    std::vector<const char*> lines;
  } const kUnits[] = {
      {"castellan.service", "castellan.service", "/castellan -d\n", {"\nWorkingDirectory=/etc/voro\n"}},
      {"ferryman.service", "ferryman.service", "/ferryman -d\n",
       {"\nWorkingDirectory=/etc/voro\n", "\nRestartPreventExitStatus=2 255\n", "\nNice=-10\n"}},
      {"tarrow@.service", "tarrow@NEWS.service",
       "/tarrow --conffile /etc/voro/tarrow-%i.ini --debug --timeout=${TARROW_TIMEOUT}\n",
       {"\nEnvironmentFile=-/etc/voro/tarrow-%i.env\n", "\nWorkingDirectory=/var/lib/voro/%i\n",
        "\nBindReadOnlyPaths=-/etc/voro/pub.key:/var/lib/voro/%i/pub.key\n"}},
  };
  const std::string units = dir.file("units");
  fs::create_directories(units);
  const bool bHaveSystemd = RunCommand("command -v systemd-analyze").exitCode == 0;
  for (const auto& u : kUnits) {
    SCOPED_TRACE(u.file);
    const std::string text = voro_test::ReadFile(prefix + "/lib/systemd/system/" + u.file);
    ASSERT_FALSE(text.empty());
    std::vector<const char*> lines = {"\nType=simple\n", "\nUser=voro\n", "\nStandardOutput=journal\n",
                                      "\nWantedBy=multi-user.target\n"};
    lines.insert(lines.end(), u.lines.begin(), u.lines.end());
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
    const size_t at = text.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos);
    const size_t end = text.find('\n', at + 1);
    std::string exec = text.substr(at + 11, end - at - 11);
    EXPECT_NE((exec + "\n").find(u.exec), std::string::npos) << exec;
    if (!bHaveSystemd) continue;
    // systemd checks that the program exists: point the copy at this prefix.
    const std::string program = exec.substr(0, exec.find(' '));
    std::string copy = text;
    copy.replace(copy.find(program), program.size(), prefix + "/bin" + program.substr(program.rfind('/')));
    voro_test::WriteFile(units + "/" + u.file, copy);
    // It also looks up the manual pages the unit names.
    const std::string inUnits = "cd " + ShellQuote(units) + " && MANPATH=" + ShellQuote(prefix + "/share/man") + " ";
    const auto verified = RunCommand(inUnits + "systemd-analyze verify " + u.instance);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_EQ(verified.output, "") << "systemd warns of a setting";
    const auto review = RunCommand(inUnits + "systemd-analyze security --offline=yes " + u.instance);
    const double exposure = ExposureOf(review.output);
    EXPECT_GE(exposure, 0) << review.output;
    EXPECT_LT(exposure, 5.0) << review.output;
    std::printf("%s: exposure %.1f\n", u.instance, exposure);
  }

  // The engine's unit against the exit table of its --help: started again
  // after each fault, not after a hand-over or an end an operator has to
  // mend; its activity watch is off unless the .env file sets a period, so
  // a silence does not end it.
  struct Restart {
    int status;
    bool restarts;
  } const kEngineRestarts[] = {{0, false}, {1, false}, {2, true}, {100, true}, {101, false}, {102, true}, {255, true}};
  const std::string engineUnit = voro_test::ReadFile(prefix + "/lib/systemd/system/tarrow@.service");
  const auto help = RunCommand(ShellQuote(prefix + "/bin/tarrow") + " --help");
  const std::vector<int> statuses = HelpExitStatuses(help.output);
  ASSERT_EQ(statuses.size(), std::size(kEngineRestarts)) << help.output;
  for (size_t i = 0; i < statuses.size(); ++i) {
    SCOPED_TRACE("status " + std::to_string(statuses[i]));
    EXPECT_EQ(statuses[i], kEngineRestarts[i].status);
    EXPECT_EQ(RestartsAfter(engineUnit, kEngineRestarts[i].status), kEngineRestarts[i].restarts);
  }
  // Spaced restarts, never a tight loop.
  EXPECT_EQ(UnitSetting(engineUnit, "RestartSec"), "5");
  EXPECT_EQ(UnitSetting(engineUnit, "Environment"), "TARROW_TIMEOUT=-1");
  EXPECT_NE(UnitSetting(engineUnit, "ExecStart").find(" --timeout=${TARROW_TIMEOUT}"), std::string::npos);
}

}  // namespace
}  // namespace package_test
