// The HTTP/2 client that both push services use: many requests on one
// connection, a stuck stream that costs the others nothing, bounded waits
// for peers that are down or silent, verified certificates, the proxy
// tunnel, and refusals of what cannot be sent safely.
#include "outbound/http2_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "push/push_fakes.hpp"

namespace kestrova::outbound {
namespace {

namespace test = push::test;
using namespace std::chrono_literals;
using test::FakeH2Server;
using test::H2Request;
using test::H2Response;
using test::Pki;

Http2Client::Options trustingTestCA() {
  Http2Client::Options o;
  o.caFile = Pki().caCert;
  o.connectTimeout = 2s;
  o.requestTimeout = 2s;
  return o;
}

// A request's limit runs from its submission, and a burst's last requests
// wait for streams behind all the others: on a loaded machine under the
// sanitizers that wait alone has passed two seconds. Tests of bursts are
// about streams and connections, not time, so they allow plenty.
Http2Client::Options bulk(Http2Client::Options o) {
  o.requestTimeout = 30s;
  return o;
}

Http2Request post(const std::string& url, std::string body = "{}") {
  Http2Request r;
  r.url = url;
  r.headers = {"content-type: application/json"};
  r.body = std::move(body);
  return r;
}

// Collects the answers of many submitted requests.
class Answers {
 public:
  Http2Client::Done Slot(std::size_t i) {
    return [this, i](Http2Response r) {
      std::lock_guard lock(mutex_);
      answers_[i] = std::move(r);
    };
  }
  bool WaitFor(std::size_t n) {
    return test::Eventually([&] {
      std::lock_guard lock(mutex_);
      return answers_.size() >= n;
    });
  }
  std::map<std::size_t, Http2Response> Get() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::map<std::size_t, Http2Response> answers_;
};

TEST(Http2ClientTest, ManyRequestsShareOneConnection) {
  FakeH2Server server(
      [](const H2Request& r) {
        return H2Response{200, {{"x-echo", r.path}}, r.body};
      },
      /*maxStreams=*/50);
  Http2Client client("test", bulk(trustingTestCA()));
  Answers answers;
  constexpr std::size_t n = 300;  // six times what the server lets one connection hold at once
  for (std::size_t i = 0; i < n; ++i) {
    client.Submit(post(server.URL() + "/item/" + std::to_string(i), "body" + std::to_string(i)),
                  answers.Slot(i));
  }
  ASSERT_TRUE(answers.WaitFor(n));
  for (const auto& [i, r] : answers.Get()) {
    ASSERT_FALSE(r.err) << r.err.Error();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.httpVersion, 2);
    EXPECT_EQ(r.body, "body" + std::to_string(i));
    EXPECT_EQ(r.headers.at("x-echo"), "/item/" + std::to_string(i));
  }
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(client.ConnectionsOpened(), 1u);

  // The connection outlives the burst: later requests reuse it.
  auto later = client.Perform(post(server.URL() + "/later"));
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(server.Connections(), 1u);
}

// libcurl resets each stream it has finished with; a server guarding
// against floods of resets (nghttp2's guard here) ends the connection with
// GOAWAY after about a thousand. Requests the server had not taken are
// sent again by libcurl; those caught in flight end with an error. Every
// request is answered once, within its limit, and the client goes on over
// a new connection.
TEST(Http2ClientTest, AConnectionTheServerEndsCostsAtMostTheRequestsInFlight) {
  FakeH2Server server(
      [](const H2Request&) {
        return H2Response{200, {}, "{}"};
      },
      100,
      /*resetFloodGuard=*/true);
  // Before a new connection's SETTINGS arrive libcurl may open as many
  // streams as it allows itself; the server refuses those above its own
  // limit and libcurl gives up on a request refused too often. Matching the
  // two limits keeps this test about the connection that ends.
  auto options = bulk(trustingTestCA());
  options.maxConcurrentStreams = 100;
  Http2Client client("test", options);
  Answers answers;
  constexpr std::size_t n = 1500;
  for (std::size_t i = 0; i < n; ++i) client.Submit(post(server.URL() + "/x"), answers.Slot(i));
  ASSERT_TRUE(answers.WaitFor(n));
  std::size_t failed = 0;
  std::map<std::string, std::size_t> reasons;
  for (const auto& [i, r] : answers.Get()) {
    if (!r.err) {
      EXPECT_EQ(r.status, 200);
      continue;
    }
    ++failed;
    ++reasons[r.err.Error()];
    EXPECT_NE(r.err.Error().find("test request failed: error:["), std::string::npos)
        << r.err.Error();
  }
  const std::size_t connections = server.Connections();
  ASSERT_GE(connections, 2u);
  // A slow run may see the guard end a second connection too: each ended
  // connection costs at most the streams it held open.
  std::string seen;
  for (const auto& [reason, count] : reasons)
    seen += "\n  " + std::to_string(count) + " x " + reason;
  EXPECT_LE(failed, 100u * (connections - 1))
      << "at most the streams open at once on each connection ended, over " << connections
      << " connections; failures:" << seen;
  auto after = client.Perform(post(server.URL() + "/after"));
  EXPECT_EQ(after.status, 200) << after.err.Error();
}

TEST(Http2ClientTest, AStuckStreamEndsAtItsTimeLimitAndHoldsUpNoOther) {
  FakeH2Server server([](const H2Request& r) {
    H2Response resp;
    resp.hang = r.path == "/stuck";
    return resp;
  });
  auto options = trustingTestCA();
  options.requestTimeout = 3s;
  Http2Client client("test", options);

  const auto submitted = std::chrono::steady_clock::now();
  std::promise<Http2Response> stuck;
  auto future = stuck.get_future();
  client.Submit(post(server.URL() + "/stuck"),
                [&](Http2Response r) { stuck.set_value(std::move(r)); });
  ASSERT_TRUE(server.WaitForRequests(1));
  // While that stream waits, others on the same connection come and go. The
  // first is answered while the stuck one still waits: a client that queued
  // behind it would answer it only after the stuck one's limit. The others
  // may take longer than that on a loaded machine, so only the first is
  // held to it.
  for (int i = 0; i < 20; ++i) {
    auto r = client.Perform(post(server.URL() + "/quick"));
    ASSERT_EQ(r.status, 200) << r.err.Error();
    if (i == 0) {
      EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    }
  }
  auto r = future.get();
  // Not cut early (with a little room for the two clocks' reading).
  EXPECT_GE(std::chrono::steady_clock::now() - submitted, options.requestTimeout - 100ms);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Error().find("test request failed: error:["), std::string::npos) << r.err.Error();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(server.Connections(), 1u);
}

// A stop waits for the requests on the wire. One counts from its hand-over
// until its callback has returned, so that work the callback hands on to a
// task pool is counted there before the request stops counting here.
TEST(Http2ClientTest, ARequestIsInFlightUntilItsCallbackHasReturned) {
  FakeH2Server server([](const H2Request& r) {
    H2Response resp;
    resp.hang = r.path == "/stuck";
    return resp;
  });
  Http2Client client("test", trustingTestCA());
  const auto before = Http2RequestsInFlight();

  // Refused at once: never in flight.
  auto refused = post(server.URL() + "/x");
  refused.headers.push_back("x-bad: a\nb");
  ASSERT_TRUE(client.Perform(refused).err);
  EXPECT_EQ(Http2RequestsInFlight(), before);

  // Held on the wire.
  Answers held;
  client.Submit(post(server.URL() + "/stuck"), held.Slot(0));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(Http2RequestsInFlight(), before + 1);

  // Answered, with its callback still running.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future();
  client.Submit(post(server.URL() + "/x"), [&](Http2Response) {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  EXPECT_EQ(Http2RequestsInFlight(), before + 2);
  release.set_value();
  EXPECT_TRUE(test::Eventually([&] { return Http2RequestsInFlight() == before + 1; }));

  // The held one ends at its limit and stops counting too.
  ASSERT_TRUE(held.WaitFor(1));
  EXPECT_TRUE(test::Eventually([&] { return Http2RequestsInFlight() == before; }));
}

struct UnreachableCase {
  std::string name;
  std::function<std::string()> url;  // the peer, made inside the test
  std::string errorHas;
};

TEST(Http2ClientTest, PeersThatAreDownSilentOrUntrustedFailWithinTheLimits) {
  test::SilentServer silent;
  FakeH2Server server([](const H2Request&) { return H2Response{}; });
  const std::vector<UnreachableCase> cases = {
      {"NothingListens",
       [] { return "https://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/x"; },
       "Failed to connect"},
      {"SilentInTheHandshake",
       [&] { return "https://127.0.0.1:" + std::to_string(silent.Port()) + "/x"; }, "time"},
      {"PlainHTTP", [&] { return "http://127.0.0.1:" + std::to_string(server.Port()) + "/x"; },
       "Protocol"},
  };
  for (const auto& c : cases) {
    auto options = trustingTestCA();
    options.connectTimeout = 700ms;
    Http2Client client("test", options);
    auto r = client.Perform(post(c.url()));
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Error().find(c.errorHas), std::string::npos) << c.name << ": " << r.err.Error();
  }

  // A certificate no CA of the system's trust store signed is refused
  // before anything is sent.
  Http2Client systemTrust("test", Http2Client::Options{});
  auto r = systemTrust.Perform(post(server.URL() + "/secret"));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Error().find("certificate"), std::string::npos) << r.err.Error();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(Http2ClientTest, RefusesWhatCannotBeSentSafelyOrHeldWithinBounds) {
  FakeH2Server server([](const H2Request& r) {
    H2Response resp;
    if (r.path == "/big") resp.body = std::string(200 * 1024, 'x');
    resp.hang = r.path == "/stuck";
    return resp;
  });

  auto options = trustingTestCA();
  options.maxPending = 2;
  options.maxResponseBytes = 64 * 1024;
  Http2Client client("test", options);

  // A header value with a line break would smuggle a header of its own.
  auto injected = post(server.URL() + "/x");
  injected.headers.push_back("apns-collapse-id: a\r\nx-evil: 1");
  auto r1 = client.Perform(injected);
  ASSERT_TRUE(r1.err);
  EXPECT_NE(r1.err.Error().find("line break"), std::string::npos) << r1.err.Error();

  // An answer larger than any the services give is cut off, not held.
  auto r2 = client.Perform(post(server.URL() + "/big"));
  ASSERT_TRUE(r2.err);
  EXPECT_NE(r2.err.Error().find("larger than 65536 bytes"), std::string::npos) << r2.err.Error();

  // Past the bound of waiting requests, more are refused at once.
  Answers answers;
  client.Submit(post(server.URL() + "/stuck"), answers.Slot(0));
  client.Submit(post(server.URL() + "/stuck"), answers.Slot(1));
  auto r3 = client.Perform(post(server.URL() + "/x"));
  ASSERT_TRUE(r3.err);
  EXPECT_NE(r3.err.Error().find("more than 2 requests are waiting"), std::string::npos)
      << r3.err.Error();
  // The refused ones never left: only /big and the two stuck ones arrived.
  ASSERT_TRUE(server.WaitForRequests(3));
  EXPECT_EQ(server.RequestCount(), 3u);
  ASSERT_TRUE(answers.WaitFor(2));  // the stuck ones end at their limit
}

TEST(Http2ClientTest, StoppingAnswersEveryRequestStillHeld) {
  FakeH2Server server([](const H2Request&) {
    H2Response never;
    never.hang = true;
    return never;
  });
  Answers answers;
  {
    auto options = trustingTestCA();
    options.requestTimeout = 60s;
    Http2Client client("test", options);
    for (std::size_t i = 0; i < 5; ++i) client.Submit(post(server.URL() + "/x"), answers.Slot(i));
    ASSERT_TRUE(server.WaitForRequests(5));
  }
  auto all = answers.Get();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& [i, r] : all)
    EXPECT_NE(r.err.Error().find("the client was stopped"), std::string::npos);
}

TEST(Http2ClientTest, ProxyTunnelCarriesBasicCredentialsAndHTTP2Inside) {
  FakeH2Server server([](const H2Request& r) { return H2Response{200, {}, r.body}; });
  test::FakeConnectProxy proxy("pxuser", "px:pass");
  auto options = trustingTestCA();
  options.transport = outbound::ConfigureProxyTransport(std::nullopt, "127.0.0.1", proxy.Port(),
                                                        "pxuser", "px:pass");
  Http2Client client("test", options);
  auto r = client.Perform(post(server.URL() + "/through", "tunnelled"));
  ASSERT_FALSE(r.err) << r.err.Error();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.httpVersion, 2);
  EXPECT_EQ(r.body, "tunnelled");
  auto tunnels = proxy.Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(tunnels[0].proxyAuthorization, "Basic " + support::Base64Encode("pxuser:px:pass"));

  // Wrong credentials: the proxy refuses the tunnel and the request fails.
  test::FakeConnectProxy strict("other", "x");
  options.transport =
      outbound::ConfigureProxyTransport(std::nullopt, "127.0.0.1", strict.Port(), "pxuser", "bad");
  Http2Client refused("test", options);
  auto r2 = refused.Perform(post(server.URL() + "/through"));
  ASSERT_TRUE(r2.err);
  EXPECT_NE(r2.err.Error().find("407"), std::string::npos) << r2.err.Error();
  EXPECT_EQ(r2.err.Error().find("bad"), std::string::npos)
      << "no password in errors: " << r2.err.Error();
}

TEST(EscapePathSegmentTest, OnlyUnreservedCharactersStayAsTheyAre) {
  EXPECT_EQ(EscapePathSegment("a0f9AF-._~"), "a0f9AF-._~");
  EXPECT_EQ(EscapePathSegment("../x?y#z"), "..%2Fx%3Fy%23z");
  EXPECT_EQ(EscapePathSegment("a b\r\n"), "a%20b%0D%0A");
  EXPECT_EQ(EscapePathSegment(""), "");
}

}  // namespace
}  // namespace kestrova::outbound
