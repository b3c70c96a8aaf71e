#include "pkg/config/http_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"
#include "pkg/config/config_source.h"
#include "pkg/config/document_loader.h"
#include "pkg/config/fake_flag_values.h"
#include "pkg/config/test_files.h"
#include "pkg/config/test_server_process.h"

namespace kv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Clears the variables a fetch reads for the length of a test and puts them back afterwards.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "EXPOSE_PORT"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A loopback port that nothing listens on (bound, then released).
int ClosedPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::string ClosedUrl(const std::string& credentials = "") {
  return "http://" + credentials + "127.0.0.1:" + std::to_string(ClosedPort()) + "/app.yaml";
}

class FetchTest : public ::testing::Test {
 protected:
  EnvironmentGuard environment_;
};

TEST_F(FetchTest, ErrorPageBodyIsTheDocument) {
  ServerProcess server({"status", "404", "port: 9090\n"});
  ASSERT_NE(server.port(), 0);
  const Result<std::string> body = FetchUrl(server.Url("http", "/missing.yaml"));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "port: 9090\n");

  FakeFlagValues values;
  values.SetByOperator("config", server.Url("HTTP", "/missing.yaml"));
  const Error error = ApplyConfigDocument(values, values.options(), "config");
  EXPECT_TRUE(error.ok()) << error.message();
  EXPECT_THAT(values.assigned(), ElementsAre("port=9090"));
}

TEST_F(FetchTest, HtmlErrorPageIsNotAMapping) {
  ServerProcess server({"status", "500", "<html><body>Server Error</body></html>\n"});
  ASSERT_NE(server.port(), 0);
  const std::string url = server.Url("http", "/");
  FakeFlagValues values;
  values.SetByOperator("config", url);
  EXPECT_EQ(
      ApplyConfigDocument(values, values.options(), "config").message(),
      "Unable to create input source with context: inner error: \n'Unable to load Yaml file '" + url +
          "': inner error: \n'yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `<html><...` into "
          "mapping''");
}

TEST_F(FetchTest, FollowsTenRedirectsAndNoMore) {
  ServerProcess ten({"redirects", "10", "port: 1\n"});
  ServerProcess eleven({"redirects", "11", "port: 1\n"});
  ASSERT_NE(ten.port(), 0);
  ASSERT_NE(eleven.port(), 0);
  const Result<std::string> body = FetchUrl(ten.Url("http", "/0"));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "port: 1\n");
  EXPECT_EQ(FetchUrl(eleven.Url("http", "/0")).error().message(), "stopped after 10 redirects");
}

TEST_F(FetchTest, RedirectLoopStopsWithTheValueInTheMessage) {
  ServerProcess server({"loop"});
  ASSERT_NE(server.port(), 0);
  const std::string url = server.Url("http", "/loop.yaml");
  EXPECT_EQ(LoadDocumentBytes(url).error().message(), "Get \"" + url + "\": stopped after 10 redirects");
}

TEST_F(FetchTest, RedirectToAnotherProtocolIsRefused) {
  ServerProcess server({"to", "ftp://127.0.0.1:1/app.yaml"});
  ASSERT_NE(server.port(), 0);
  const Result<std::string> body = FetchUrl(server.Url("http", "/"));
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(std::string(body.error().message()), HasSubstr("ftp"));
}

TEST_F(FetchTest, SelfSignedCertificateIsTrustedOnlyThroughSslCertFileOrDir) {
  TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ServerProcess server({"https", cert, key, "port: 9443\n"});
  ASSERT_NE(server.port(), 0);
  const std::string url = server.Url("https", "/app.yaml");

  const Result<std::string> refused = FetchUrl(url);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(std::string(refused.error().message()), HasSubstr("certificate"));

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  const Result<std::string> trusted = FetchUrl(url);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(*trusted, "port: 9443\n");

  ::setenv("SSL_CERT_FILE", (dir.path() / "none.pem").c_str(), 1);  // replaces the store: nothing trusted
  EXPECT_FALSE(FetchUrl(url).ok());

  // A hashed certificate directory in SSL_CERT_DIR is trusted beside the system store.
  ::unsetenv("SSL_CERT_FILE");
  const std::filesystem::path hashed = dir.path() / "certs";
  std::filesystem::create_directory(hashed);
  std::filesystem::copy_file(cert, hashed / "server.pem");
  const std::string rehash = "openssl rehash " + hashed.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(rehash.c_str()), 0) << rehash;
  ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  const Result<std::string> from_directory = FetchUrl(url);
  ASSERT_TRUE(from_directory.ok()) << from_directory.error().message();
  EXPECT_EQ(*from_directory, "port: 9443\n");
}

TEST_F(FetchTest, StalledTlsHandshakeGivesUp) {
  ServerProcess server({"silent"});
  ASSERT_NE(server.port(), 0);
  FetchLimits limits;
  limits.tls_handshake = std::chrono::milliseconds(500);
  EXPECT_EQ(FetchUrl(server.Url("https", "/"), limits).error().message(), "TLS handshake timeout");
}

// A peer that stops sending is given up whatever the phase: before any answer, behind a proxy
// (plain or asked for a tunnel), or after the head with the body cut short.
TEST_F(FetchTest, SilentPeerIsGivenUpInEveryPhase) {
  FetchLimits limits;
  limits.silence = std::chrono::milliseconds(1500);
  ServerProcess silent({"silent"});
  ServerProcess stall({"stall", "HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\nport: 1\\n"});
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(stall.port(), 0);
  const std::string expected = "nothing received for 1500 ms";
  EXPECT_EQ(FetchUrl(silent.Url("http", "/"), limits).error().message(), expected);
  EXPECT_EQ(FetchUrl(stall.Url("http", "/"), limits).error().message(), expected);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(silent.port());
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  EXPECT_EQ(FetchUrl(ClosedUrl(), limits).error().message(), expected);
  EXPECT_EQ(FetchUrl("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/", limits).error().message(),
            expected);
}

TEST_F(FetchTest, SlowPeerThatKeepsSendingFinishes) {
  FetchLimits limits;
  limits.silence = std::chrono::milliseconds(1500);
  ServerProcess trickle({"trickle", "0.2", "HTTP/1.0 200 OK\\r\\n\\r\\nport: 1\\n"});  // 5.6 s in all
  ASSERT_NE(trickle.port(), 0);
  const Result<std::string> body = FetchUrl(trickle.Url("http", "/"), limits);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "port: 1\n");
}

TEST_F(FetchTest, ProxyFromHttpProxyCarriesTheRequest) {
  ServerProcess proxy({"proxy", "port: 7070\n"});
  ASSERT_NE(proxy.port(), 0);
  const std::string target = ClosedUrl();  // unreachable but through the proxy
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());

  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  const Result<std::string> body = FetchUrl(target);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "port: 7070\ntarget: " + target + "\n");

  ::unsetenv("HTTP_PROXY");
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  EXPECT_TRUE(FetchUrl(target).ok());

  ::setenv("NO_PROXY", "127.0.0.1", 1);
  EXPECT_FALSE(FetchUrl(target).ok());  // straight to the closed port

  ::unsetenv("NO_PROXY");
  ::unsetenv("http_proxy");
  ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);  // not for an http URL
  EXPECT_FALSE(FetchUrl(target).ok());
}

TEST_F(FetchTest, HttpsProxyIsAskedForATunnel) {
  ServerProcess proxy({"proxy", "port: 7070\n"});  // answers CONNECT with 501
  ASSERT_NE(proxy.port(), 0);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);  // not for an https URL
  const Result<std::string> body =
      FetchUrl("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/app.yaml");
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(std::string(body.error().message()), HasSubstr("CONNECT"));
}

TEST_F(FetchTest, PasswordNeverReachesAMessage) {
  const std::string url = ClosedUrl("reader:hunter2@");
  const std::string shown = std::string(url).replace(url.find("hunter2"), 7, "***");
  const Error load = LoadDocumentBytes(url).error();
  EXPECT_THAT(std::string(load.message()), StartsWith("Get \"" + shown + "\": "));
  EXPECT_THAT(std::string(load.message()), Not(HasSubstr("hunter2")));

  FakeFlagValues values;
  values.SetByOperator("config", url);
  const std::string hook = std::string(ApplyConfigDocument(values, values.options(), "config").message());
  EXPECT_THAT(hook,
              StartsWith("Unable to create input source with context: inner error: \n'Unable to load Yaml "
                         "file '" +
                         shown + "': inner error: \n'Get \"" + shown + "\": "));
  EXPECT_THAT(hook, Not(HasSubstr("hunter2")));
}

TEST_F(FetchTest, PasswordIsHiddenInRedirectFailuresToo) {
  ServerProcess server({"loop"});
  ASSERT_NE(server.port(), 0);
  const std::string url = "http://reader:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(LoadDocumentBytes(url).error().message(),
            "Get \"http://reader:***@127.0.0.1:" + std::to_string(server.port()) +
                "/\": stopped after 10 redirects");
}

// Passwords are found by the shape of each URL, never by their letters: one with a raw "/" or
// "#" is hidden whole, and a message that happens to hold the password's letters is left alone.
TEST_F(FetchTest, PasswordsAreHiddenByTheirPlaceInTheUrl) {
  const std::string port = std::to_string(ClosedPort());
  ::setenv("HTTP_PROXY", ("http://u:t@127.0.0.1:" + port).c_str(), 1);
  const std::string plain_proxy = std::string(FetchUrl(ClosedUrl()).error().message());
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + port).c_str(), 1);
  EXPECT_EQ(plain_proxy, std::string(FetchUrl(ClosedUrl()).error().message()));
  EXPECT_THAT(plain_proxy, HasSubstr("Failed to connect to 127.0.0.1 port " + port));

  ::setenv("HTTP_PROXY", ("http://bob:pa#ss@127.0.0.1:" + port).c_str(), 1);
  const std::string hashed = std::string(FetchUrl(ClosedUrl()).error().message());
  EXPECT_THAT(hashed, Not(HasSubstr("pa#ss")));
  EXPECT_THAT(hashed, Not(HasSubstr("#ss")));
  ::unsetenv("HTTP_PROXY");

  const std::string slashed = "http://alice:pa/ss@127.0.0.1:" + port + "/x";
  const std::string message = std::string(LoadDocumentBytes(slashed).error().message());
  EXPECT_THAT(message, StartsWith("Get \"http://alice:***@127.0.0.1:" + port + "/x\": "));
  EXPECT_THAT(message, Not(HasSubstr("pa/ss")));
  EXPECT_THAT(message, Not(HasSubstr("ss@")));
}

// A password with a raw "/" or "#" is sent as it was written, to the server and to a proxy.
TEST_F(FetchTest, PasswordsWithRawReservedCharactersAreSentAsWritten) {
  ServerProcess server({"credentials"});
  ServerProcess proxy({"proxy", ""});
  ASSERT_NE(server.port(), 0);
  ASSERT_NE(proxy.port(), 0);
  const Result<std::string> direct =
      FetchUrl("http://alice:pa/ss@127.0.0.1:" + std::to_string(server.port()) + "/x");
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, "credentials: Basic YWxpY2U6cGEvc3M=\n");  // alice:pa/ss

  ::setenv("HTTP_PROXY", ("http://bob:pa#ss@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const Result<std::string> proxied = FetchUrl("http://127.0.0.1:1/c.yaml");
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_EQ(*proxied, "target: http://127.0.0.1:1/c.yaml\ncredentials: Basic Ym9iOnBhI3Nz\n");  // bob:pa#ss
}

TEST_F(FetchTest, ProxyAndRedirectPasswordsAreHiddenToo) {
  ::setenv("HTTP_PROXY", "http://bob:secret@127.0.0.1:19x", 1);  // a port libcurl refuses to read
  const std::string proxied = std::string(LoadDocumentBytes(ClosedUrl()).error().message());
  EXPECT_THAT(proxied, HasSubstr("bob:***@127.0.0.1:19x"));
  EXPECT_THAT(proxied, Not(HasSubstr("secret")));
  ::setenv("HTTP_PROXY", "bob:secret@127.0.0.1:19x", 1);  // no scheme: libcurl takes it as http
  EXPECT_THAT(std::string(LoadDocumentBytes(ClosedUrl()).error().message()), Not(HasSubstr("secret")));
  ::unsetenv("HTTP_PROXY");

  ServerProcess server({"to", "http://eve:topsecret@127.0.0.1:" + std::to_string(ClosedPort()) + "/"});
  ASSERT_NE(server.port(), 0);
  const std::string redirected = std::string(
      LoadDocumentBytes("http://127.0.0.1:" + std::to_string(server.port()) + "/").error().message());
  EXPECT_THAT(redirected, StartsWith("Get \"http://127.0.0.1:"));
  EXPECT_THAT(redirected, Not(HasSubstr("topsecret")));
}

}  // namespace
}  // namespace kv::config
