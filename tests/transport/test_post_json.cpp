// post_json_request on the direct path against the loopback TLS server: request framing, reply
// handling and limits, certificate verification, the reachability pre-check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/channel_int.h"
#include "transport/proxy_int.h"
#include "transport/transport.h"
#include "transport_fixture.h"

using namespace zvtest;

namespace {

const std::string kPath = "/AuthServer/REST/OATH/OathServer.aspx";
char kSentinelText[] = "caller's value";
char *const kSentinel = kSentinelText;
const std::string kBody = "{\"user\":\"alice\",\"pass\":\"pw\"}";
const LogLines kUnreachable = {
    {LOG_WARNING, "post_json_request: Server (localhost) is not reachable."}};

class PostJson : public TransportTest {
protected:
  // Posts kBody; *reply receives the body text, or "<null>".
  int post(std::string *reply = nullptr, const std::string &body = kBody) {
    char *out = nullptr;
    int rc = post_json_request(params.get(), body.c_str(), &out);
    if (reply != nullptr) *reply = out != nullptr ? out : "<null>";
    std::free(out);
    return rc;
  }
  void use(const TlsServer &server) { set(&module_params::port, server.port_str()); }
};

// A loopback listener that answers no further SYN: its accept queue is full.
struct SilentListener {
  int listener = -1, filler = -1;
  int port = 0;
  SilentListener() {
    listener = loopback_listener(0, &port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    filler = socket(AF_INET, SOCK_STREAM, 0); // takes the one place in the queue
    connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~SilentListener() {
    close(filler);
    close(listener);
  }
};

TEST_F(PostJson, ExactRequestWithoutCredentials) {
  TlsServer server;
  use(server);
  std::string reply;
  // One half of the credentials, or an empty half, sends none.
  const char *halves[][2] = {
      {nullptr, nullptr}, {"tenant", nullptr}, {nullptr, "key"}, {"tenant", ""}, {"", "key"}};
  for (auto &h : halves) {
    set(&module_params::application_key_id, h[0]);
    set(&module_params::application_key, h[1]);
    EXPECT_EQ(post(&reply), 1);
    EXPECT_EQ(reply, "{\"errorCode\":0}");
  }
  auto got = server.received();
  ASSERT_EQ(got.size(), 5u);
  for (const auto &r : got)
    EXPECT_EQ(r.raw, "POST " + kPath +
                         " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         "Accept: application/json\r\nContent-Type: application/json\r\n"
                         "Content-Length: 28\r\n\r\n" +
                         kBody);
  EXPECT_EQ(server.connections(), 5u) << "a fresh connection per request";
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(PostJson, ExactRequestWithCredentials) {
  TlsServer server;
  use(server);
  set(&module_params::application_key_id, "tenant");
  set(&module_params::application_key, "s3cr\xc3\xa9t");
  set(&module_params::path, "/x/y?z=1");
  EXPECT_EQ(post(nullptr, "{}"), 1);
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw, "POST /x/y?z=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                        "Accept: application/json\r\nContent-Type: application/json\r\n"
                        "Content-Length: 2\r\nAuthorization: Basic dGVuYW50OnMzY3LDqXQ=\r\n\r\n{}");
}

TEST_F(PostJson, OnlyTwoHundredsSucceed) {
  TlsServer server;
  use(server);
  for (int status : {199, 200, 204, 299, 300, 404}) {
    server.set_handler([status](const Received &) {
      return http_reply(status, status == 204 ? "" : "{\"s\":1}");
    });
    syslog_clear();
    std::string reply;
    const bool ok = status >= 200 && status <= 299;
    EXPECT_EQ(post(&reply), ok ? 1 : 0) << status;
    EXPECT_EQ(reply, status == 204 || !ok ? "<null>" : "{\"s\":1}") << status;
    LogLines expected;
    if (status == 199) // interim: what follows it is no response
      expected = {{LOG_ERR, "parse_http_response: Response does not start with HTTP/1.x"},
                  {LOG_ERR, "post_json_request: Failed to parse HTTP response"}};
    else if (!ok)
      expected.push_back(
          {LOG_ERR, "post_json_request: HTTP " + std::to_string(status) + " response from server"});
    EXPECT_EQ(log_lines(), expected);
  }
}

TEST_F(PostJson, MalformedStatusLinesFail) {
  TlsServer server;
  use(server);
  struct Case {
    std::string reply, parse_log;
  } cases[] = {
      {"HTTP/2 200 OK\r\n\r\n{}", "Response does not start with HTTP/1.x"},
      {"HTTP/1.1 600 Odd\r\n\r\n{}", "Invalid HTTP status code"},
      {"HTTP/1.1 abc\r\n\r\n{}", "Invalid HTTP status code"},
      {"HTTP/1.1", "Malformed HTTP status line"},
      {"{\"errorCode\":0}", "Response does not start with HTTP/1.x"},
  };
  for (const auto &c : cases) {
    server.set_handler([&](const Received &) { return Reply{c.reply}; });
    syslog_clear();
    std::string reply;
    EXPECT_EQ(post(&reply), 0) << c.reply;
    EXPECT_EQ(reply, "<null>");
    EXPECT_EQ(log_lines(),
              (LogLines{{LOG_ERR, "parse_http_response: " + c.parse_log},
                        {LOG_ERR, "post_json_request: Failed to parse HTTP response"}}));
  }
}

TEST_F(PostJson, BodyIsEverythingAfterTheFirstEmptyLine) {
  TlsServer server;
  use(server);
  struct Case {
    std::string bytes, expected;
    size_t chunk;
  } cases[] = {
      {"{\"a\":\"x\r\n\r\ny\"}", "{\"a\":\"x\r\n\r\ny\"}", 0},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), "{\"a\":1}", 0}, // NUL ends the copy
      {std::string(300, 'j'), std::string(300, 'j'), 1},         // one byte per TLS record
      {std::string(20000, 'k'), std::string(20000, 'k'), 7},
  };
  for (const auto &c : cases) {
    server.set_handler([&](const Received &) {
      Reply r = http_reply(200, c.bytes);
      r.chunk = c.chunk;
      return r;
    });
    std::string reply;
    EXPECT_EQ(post(&reply), 1);
    EXPECT_EQ(reply, c.expected);
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(PostJson, ResponseLimitIs1048575Bytes) {
  TlsServer server;
  use(server);
  const std::string head = http_reply(200, "").bytes;
  for (size_t total : {size_t{1048575}, size_t{1048576}, size_t{3000000}}) {
    const std::string body(total - head.size(), 'b');
    server.set_handler([&](const Received &) {
      Reply r{head + body};
      r.chunk = total == 1048575 ? 5000 : 0; // growth from pieces as well as from big reads
      return r;
    });
    syslog_clear();
    std::string reply;
    EXPECT_EQ(post(&reply), total == 1048575 ? 1 : 0) << total;
    if (total == 1048575) {
      EXPECT_EQ(reply, body);
      EXPECT_TRUE(log_lines().empty());
    } else {
      EXPECT_EQ(log_lines(), (LogLines{{LOG_ERR, "post_json_request: Response exceeds maximum "
                                                 "size (1048576 bytes)"}}));
    }
  }
}

TEST_F(PostJson, ConnectionEndingBeforeAnyByte) {
  TlsServer server;
  use(server);
  params->debug = 1;
  server.set_handler([](const Received &) {
    Reply r;
    r.close_without_reply = true; // clean close: an end, not an error
    return r;
  });
  char *out = kSentinel; // must be cleared once TLS begins
  EXPECT_EQ(post_json_request(params.get(), "{}", &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count_logged(LOG_DEBUG, "post_json_request"), 0u);

  server.set_handler([](const Received &) {
    Reply r;
    r.reset = true;
    return r;
  });
  syslog_clear();
  EXPECT_EQ(post(), 0);
  // A reset raises no OpenSSL error of its own: the queue is empty, so the bare line.
  EXPECT_EQ(log_lines().back(), (LogLine{LOG_DEBUG, "post_json_request: ERROR: BIO_read FAILED"}));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(PostJson, ServerDownIsSilentWithoutDebug) {
  int port;
  {
    TlsServer gone;
    port = gone.port();
  }
  set(&module_params::port, std::to_string(port));
  char *out = kSentinel;
  EXPECT_EQ(post_json_request(params.get(), "{}", &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(log_lines().empty());
  params->debug = 1;
  EXPECT_EQ(post(), 0);
  EXPECT_GE(count_logged(LOG_DEBUG, "post_json_request: ERROR: BIO_do_connect"), 1u);
  EXPECT_EQ(count_logged(LOG_ERR, ""), 0u) << "no certificate was judged";
}

TEST_F(PostJson, MissingHostFailsBeforeAnyConnection) {
  for (const char *host : {static_cast<const char *>(nullptr), ""}) {
    set(&module_params::host, host);
    params->connection_timeout_secs = 5;
    syslog_clear();
    char *out = kSentinel;
    EXPECT_EQ(post_json_request(params.get(), "{}", &out), 0);
    EXPECT_EQ(out, kSentinel) << "untouched before the TLS phase";
    EXPECT_EQ(log_lines(), (LogLines{{LOG_ERR, "post_json_request: No server host configured"}}));
  }
}

// Every certificate the server may present, against every way of trusting it.
TEST_F(PostJson, CertificateVerification) {
  const TestPki &pki = test_pki();
  struct Case {
    std::string chain, key, ca, host, failure; // failure "": accepted
  } cases[] = {
      {pki.leaf_chain, pki.leaf_key, pki.root_ca, "localhost", ""},
      {pki.leaf_chain, pki.leaf_key, pki.root_and_intermediate, "localhost", ""},
      {pki.leaf_chain, pki.leaf_key, pki.intermediate_ca, "localhost", ""}, // partial chain
      {pki.leaf_chain, pki.leaf_key, pki.leaf_cert, "localhost", ""},       // the leaf alone
      {pki.leaf_chain, pki.leaf_key, pki.root_ca, "127.0.0.1", ""},         // IP SAN
      {pki.leaf_chain, pki.leaf_key, pki.leaf_cert, "127.0.0.1", ""},
      {pki.other_name_chain, pki.other_name_key, pki.root_ca, "localhost", "hostname mismatch"},
      {pki.other_name_chain, pki.other_name_key, pki.intermediate_ca, "localhost",
       "hostname mismatch"},
      {pki.other_name_chain, pki.other_name_key, pki.root_ca, "127.0.0.1", "IP address mismatch"},
      {pki.expired_chain, pki.expired_key, pki.root_ca, "localhost", "certificate has expired"},
      {pki.future_chain, pki.future_key, pki.root_ca, "localhost", "certificate is not yet valid"},
      {pki.self_signed_cert, pki.self_signed_key, pki.root_ca, "localhost",
       "self-signed certificate"},
      {pki.untrusted_chain, pki.untrusted_key, pki.root_ca, "localhost",
       "self-signed certificate in certificate chain"},
      {pki.leaf_chain, pki.leaf_key, pki.untrusted_root, "localhost",
       "unable to get local issuer certificate"},
  };
  for (const auto &c : cases) {
    TlsServer server({c.chain, c.key});
    use(server);
    set(&module_params::ca_cert_file, c.ca);
    set(&module_params::host, c.host);
    syslog_clear();
    const std::string what = c.chain + " trusted via " + c.ca + " as " + c.host;
    EXPECT_EQ(post(), c.failure.empty() ? 1 : 0) << what;
    if (c.failure.empty()) {
      EXPECT_EQ(server.received().size(), 1u) << what;
      EXPECT_EQ(server.received()[0].header("Host"), c.host);
      EXPECT_TRUE(log_lines().empty()) << what;
    } else {
      EXPECT_TRUE(server.received().empty()) << "nothing may be sent: " << what;
      EXPECT_EQ(
          log_lines(),
          (LogLines{{LOG_ERR, "post_json_request: ERROR: SSL_get_verify_result: " + c.failure}}))
          << what;
    }
  }
}

TEST_F(PostJson, RefusesServersBelowTls12AndBadTrustStores) {
  TlsServerOptions old;
  old.max_version = TLS1_1_VERSION;
  TlsServer server(old);
  use(server);
  params->debug = 1;
  EXPECT_EQ(post(), 0);
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_GE(count_logged(LOG_DEBUG, "post_json_request: ERROR: BIO_do_connect: "), 1u);

  TlsServer good;
  use(good);
  const std::string empty = test_pki().dir + "/empty-ca.pem";
  const std::string garbage = test_pki().dir + "/garbage-ca.pem";
  FILE *f = std::fopen(empty.c_str(), "w");
  std::fclose(f);
  f = std::fopen(garbage.c_str(), "w");
  std::fputs("garbage\n", f);
  std::fclose(f);
  for (const std::string &ca : {test_pki().dir + "/missing.pem", empty, garbage}) {
    set(&module_params::ca_cert_file, ca);
    EXPECT_EQ(post(), 0) << ca;
  }
  EXPECT_EQ(good.connections(), 0u) << "no connection without a trust store";
}

TEST_F(PostJson, ReachabilityPreCheck) {
  TlsServer server;
  use(server);
  params->connection_timeout_secs = 1;
  EXPECT_EQ(is_server_reachable(params.get()), 1);
  std::string reply;
  EXPECT_EQ(post(&reply), 1);
  EXPECT_EQ(reply, "{\"errorCode\":0}");
  EXPECT_EQ(server.connections(), 3u) << "each test connection, then a fresh one";

  SilentListener silent;
  set(&module_params::port, std::to_string(silent.port));
  syslog_clear();
  char *out = kSentinel;
  EXPECT_EQ(post_json_request(params.get(), "{}", &out), 0);
  EXPECT_EQ(out, kSentinel) << "left as the caller set it";
  EXPECT_EQ(log_lines(), kUnreachable);

  // The proxy, when configured, is what gets tested; the warning still names the server.
  set(&module_params::port, server.port_str());
  set(&module_params::proxy_server, "127.0.0.1");
  set(&module_params::proxy_port, std::to_string(silent.port));
  syslog_clear();
  EXPECT_EQ(post(), 0);
  EXPECT_EQ(log_lines(), kUnreachable);
}

// A server that takes the connection and then falls silent fails the request once the time
// limit on waiting for it runs out, whichever step it stops in; a reply it began is not used.
TEST_F(PostJson, ASilentServerFailsWithinTheTimeLimit) {
  auto silent = [](const std::string &port, const char *stage) {
    return LogLines{{LOG_WARNING, "post_json_request: Server (localhost:" + port +
                                      ") did not answer within 1 seconds (" + stage + ")."}};
  };
  params->request_timeout_secs = 1;
  char *out = kSentinel;
  int rc = -1;
  {
    MuteListener mute; // not even the TLS handshake is answered
    ASSERT_NE(mute.port, 0);
    set(&module_params::port, std::to_string(mute.port));
    EXPECT_LT(seconds_taken([&] { rc = post_json_request(params.get(), "{}", &out); }), 10);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log_lines(), silent(std::to_string(mute.port), "TLS handshake"));
  }

  TlsServer server;
  use(server);
  // The whole reply but for its last bytes, which come (and the connection ends) 3 s later.
  const std::string whole = http_reply(200, "{\"errorCode\": 0}").bytes + "   ";
  server.set_handler([&](const Received &) {
    Reply r{whole};
    r.chunk = whole.size() - 3;
    r.chunk_delay_ms = 3000;
    return r;
  });
  syslog_clear();
  out = kSentinel;
  // Failing at all shows that the wait ended before the last bytes came.
  rc = post_json_request(params.get(), "{}", &out);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(log_lines(), silent(server.port_str(), "reading the reply"));

  // Within the limit the same reply is taken whole.
  syslog_clear();
  params->request_timeout_secs = 5;
  EXPECT_EQ(post_json_request(params.get(), "{}", &out), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "{\"errorCode\": 0}   ");
  std::free(out);
  EXPECT_TRUE(log_lines().empty());
}

// A busy host (sshd) may hand out descriptors above FD_SETSIZE; the wait must still work.
TEST_F(PostJson, ReachabilityWithDescriptorsAbove1024) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlimit saved = lim;
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 4096);
  lim.rlim_max = std::max(lim.rlim_max, lim.rlim_cur);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> fillers;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > 1100) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  TlsServer server;
  SilentListener silent;
  use(server);
  params->connection_timeout_secs = 1;
  EXPECT_EQ(is_server_reachable(params.get()), 1);
  EXPECT_EQ(post(), 1);
  set(&module_params::port, std::to_string(silent.port));
  EXPECT_EQ(is_server_reachable(params.get()), 0);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace

// The caller's OpenSSL error queue is left as it was: the module's own errors (here a refused
// connection, kept by the pre-check and logged by the request) are dropped, and an error the
// caller had queued before stays, as it was.
TEST_F(PostJson, TheCallersErrorQueueIsLeftAsItWas) {
  set(&module_params::port, std::to_string(free_port()));
  const std::function<int()> calls[] = {[&] { return is_server_reachable(params.get()); },
                                        [&] { return post(); }};
  for (const auto &call : calls) {
    ERR_raise_data(ERR_LIB_USER, 42, "the caller's");
    call();
    const char *data = nullptr;
    EXPECT_EQ(ERR_get_error_all(nullptr, nullptr, nullptr, &data, nullptr),
              ERR_PACK(ERR_LIB_USER, 0, 42));
    EXPECT_STREQ(data, "the caller's");
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}
