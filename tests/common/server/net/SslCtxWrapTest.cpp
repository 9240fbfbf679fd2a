#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "SslCtxWrap.h"
#include "TestSupport.h"

namespace {

TEST(SslCtxWrap, OwnsOneContextAndReplacesIt) {
  SslCtxWrap wrap;
  EXPECT_EQ(wrap.get(), nullptr);
  wrap.set_new(chooseSslMethod());
  SSL_CTX* first = wrap.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SSL_CTX_get_ssl_method(first), TLS_method());
  wrap.set_new(chooseSslMethod());  // the first context is freed here (the sanitizer build checks)
  EXPECT_NE(wrap.get(), nullptr);
}

// A server context of the chosen method negotiates whichever version the client
// asks for; the openssl command line is the independent client.
TEST(SslCtxWrap, ChosenMethodServesEveryVersionTheLibraryAllows) {
  voro_test::TempDir dir;
  const auto req = voro_test::RunCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
      voro_test::ShellQuote(dir.file("key.pem")) + " -out " + voro_test::ShellQuote(dir.file("cert.pem")));
  ASSERT_EQ(req.exitCode, 0) << req.output;

  SslCtxWrap wrap;
  wrap.set_new(chooseSslMethod());
  ASSERT_NE(wrap.get(), nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_file(wrap.get(), dir.file("cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(wrap.get(), dir.file("key.pem").c_str(), SSL_FILETYPE_PEM), 1);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // A client that never comes must not hang the test: accept and reads give up after 30 s.
  const timeval limit{30, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socklen_t len = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  struct Case {
    const char* flag;
    const char* version;
  };
  const Case kCases[] = {{"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flag);
    std::string negotiated;
    std::thread server([&] {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(wrap.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        negotiated = SSL_get_version(ssl);
        SSL_write(ssl, "hello\n", 6);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(fd);
    });
    const auto client =
        voro_test::RunCommand("openssl s_client -connect 127.0.0.1:" + port + " " + c.flag + " -ign_eof < /dev/null");
    server.join();
    EXPECT_EQ(negotiated, c.version) << client.output;
    EXPECT_NE(client.output.find("hello"), std::string::npos) << client.output;
  }
  close(listener);
}

}  // namespace
