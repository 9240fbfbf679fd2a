// The relay's TLS link to castellan: castellan's certificate must be signed
// by the configured authority and name the server the relay dialled. A
// certificate for another name is refused and the relay does not log in;
// once castellan serves one naming its address, the relay's next attempt
// logs in over TLS.
#include <gtest/gtest.h>

#include <string>

#include "E2eFixture.h"
#include "FerrymanHarness.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using voro_test::ShellQuote;

class RelayCastellanTls : public e2e_test::E2eTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::printf("---- ferryman output ----\n%s\n", run.Output().c_str());
    run.Stop();
    E2eTest::TearDown();
  }
  // Castellan again, now with a TLS port and a self-signed certificate
  // whose subjectAltName is `san`.
  void RestartCastellanWithCertificate(const std::string& san) {
    (void)server.Stop();
    const auto made = voro_test::RunCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=castellan -addext " +
        ShellQuote("subjectAltName=" + san) + " -keyout " + ShellQuote(server.files.file("tls.key")) + " -out " +
        ShellQuote(server.files.file("tls.pem")));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    if (server.ep.tlsPort == 0) server.ep.tlsPort = castellan_test::FreePortOn(server.ep.address);
    server.files.WriteConfig(castellan_test::ConfigText(
        server.db, server.ep, "[Group]\nskip_standby = 1\n[Security]\nenable_argon2_passwords = 1\n"));
    ASSERT_TRUE(server.process.Start(server.files.dir(), {"-d"}));
    ASSERT_TRUE(server.process.WaitForOutput("Heartbeat thread created successfully\n", 60)) << server.process.Output();
  }

  RelayRun run;
};

TEST_F(RelayCastellanTls, CertificateMustNameTheServer) {
  RestartCastellanWithCertificate("DNS:elsewhere.example");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(run.WritePublicKey(server));
  run.WriteConfig(run.ConfigFor(server, RelayAccount{},
                                "[Servers]\nuse_ssl = yes\ncs_ssl_port = " + std::to_string(server.ep.tlsPort) +
                                    "\nca_file = " + server.files.file("tls.pem") + "\n"));
  ASSERT_TRUE(run.Start());
  // Dialled by address, the certificate names only another host.
  EXPECT_TRUE(run.process().WaitForOutput("castellan's certificate refused: IP address mismatch", 30));
  EXPECT_TRUE(run.process().WaitForOutput("castellan's certificate refused", 30, 2)) << "it keeps refusing";
  EXPECT_EQ(run.Output().find("sending relay port message"), std::string::npos);
  EXPECT_EQ(Sql("SELECT count(*) FROM connrelays"), "0");

  // A certificate for castellan's address, in the same file.
  RestartCastellanWithCertificate("IP:" + server.ep.address);
  ASSERT_FALSE(HasFatalFailure());
  // The relay reads its authority file at start.
  run.Stop();
  ASSERT_TRUE(run.Start());
  EXPECT_TRUE(run.process().WaitForOutput("Completed SSL handshake to castellan", 30));
  EXPECT_TRUE(run.process().WaitForOutput("sending relay port message", 30));
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM connrelays WHERE tcpport = " + std::to_string(run.tcpPort()), "1", 10));
}

}  // namespace
}  // namespace ferryman_test
