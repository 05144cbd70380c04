// The HTTP(S) client against the test server on 127.0.0.1, and controller
// synchronisation: the HMAC scheme and metrics record, headers and error texts
// of the controller client, the network list retrieval against the test
// controller (which checks every MAC itself), the merge, a pass through the
// controller, the metrics and the OS-facts runner.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent/housekeeping.hpp"
#include "agent/status.hpp"
#include "controller/client.hpp"
#include "data_plane.hpp"
#include "http_fixture.hpp"
#include "support.hpp"
#include "util/http_client.hpp"
#include "version_info.hpp"

namespace sarvolt::test {
namespace {

namespace asio = boost::asio;
using testing::HasSubstr;
using util::HttpClient;
using util::HttpClientOptions;
using util::HttpHeaders;
using util::HttpRequest;
using util::HttpResult;
using O = agent::ControllerFetchOutcome;
using Outcome = util::Expected<O, core::Error>;
using H = network::NetworkHealth;
using Options = std::function<void(HttpClientOptions&)>;

std::string text(const HttpResult& r) { return std::string(r->body.begin(), r->body.end()); }

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// "<status> <Content-Type> <body>[ @<effective URL when not `url`>]", or "<kind>: <message>".
std::string describe(const HttpResult& r, const std::string& url = "") {
  static const char* kinds[] = {"Timeout", "Connect", "Redirect", "TooLarge", "Tls", "Cancelled", "Other"};
  if (!r) return fmt::format("{}: {}", kinds[static_cast<int>(r.error().kind)], r.error().message);
  return fmt::format("{} {} {}{}", r->status, r->header("content-TYPE").value_or("-"), text(r),
                     r->effective_url == url ? "" : " @" + r->effective_url);
}

class HttpClientTest : public testing::Test {
 protected:
  std::shared_ptr<HttpClient> client(const Options& f = {}, Runtime* on = nullptr) {
    HttpClientOptions o;
    if (f) f(o);
    return HttpClient::create((on ? *on : rt_).io.get_executor(), o).value();
  }

  TestHttpServer http_;
  Runtime rt_;
};

TEST_F(HttpClientTest, OutcomesOfAGet) {
  TestCertificates certs;
  TestHttpServer https(&certs);
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const Options ca = [&](auto& o) { o.ca_file = certs.ca_file(); };
  const auto limit = [](std::size_t n) -> Options { return [n](auto& o) { o.max_body = n; }; };
  const std::string x1000(1000, 'x'), octets = "application/octet-stream ";
  const struct {
    std::string url;
    Options options;
    std::string outcome;  // ending in '*': a prefix
  } cases[] = {
      {http_.url("/status/204"), {}, "204 - "},
      {http_.url("/body?hex=" + hex(all) + "&type=application/x-test"), {}, "200 application/x-test " + all},
      {http_.url("/redirect/5"), {}, "200 text/plain done\n @" + http_.url("/redirect/0")},
      {http_.url("/redirect/1?to=" + https.url("/redirect/0")), ca,
       "200 text/plain done\n @" + https.url("/redirect/0")},
      {http_.url("/redirect/6"), {}, "Redirect: too many redirects"},
      {http_.url("/redirect/1"), [](auto& o) { o.max_redirects = 0; }, "Redirect: too many redirects"},
      {http_.url("/redirect/1?to=ftp://127.0.0.1/x"), {}, "Redirect: redirect to unsupported scheme"},
      {http_.url("/redirect/2?to=file:///etc/passwd"), {}, "Redirect: redirect to unsupported scheme"},
      {http_.url("/slow?seconds=10"), [](auto& o) { o.total_timeout = 300ms; },
       "Timeout: operation timed out after 300 ms"},
      {http_.url("/big?size=1000"), limit(1000), "200 " + octets + x1000},
      {http_.url("/big?size=1000&length=0"), limit(1000), "200 " + octets + x1000},
      {http_.url("/big?size=1001"), limit(1000), "TooLarge: response body exceeds the 1000-byte limit"},
      {http_.url("/big?size=1001&length=0"), limit(1000), "TooLarge: response body exceeds the 1000-byte limit"},
      {http_.url("/big?size=50000000&length=0"), limit(2048), "TooLarge: response body exceeds the 2 KiB limit"},
      {https.url("/body?text=secure"), ca, "200 " + octets + "secure"},
      {https.url("/body?text=secure"), {}, "Tls: *"},
      {"http://alice:hunter2@127.0.0.1:1/", {}, "Connect: *"},  // nothing listens on port 1
  };
  for (const auto& c : cases) {
    const auto got = describe(rt_.run(client(c.options)->get(c.url)), c.url);
    if (c.outcome.ends_with('*'))
      EXPECT_THAT(got, testing::StartsWith(c.outcome.substr(0, c.outcome.size() - 1))) << c.url;
    else
      EXPECT_EQ(got, c.outcome) << c.url;
    EXPECT_THAT(got, testing::Not(testing::AnyOf(testing::HasSubstr("alice"), testing::HasSubstr("hunter2"))));
  }
  EXPECT_FALSE(HttpClient::create(rt_.io.get_executor(), {.total_timeout = 0ms, .ca_file = {}}));
  EXPECT_FALSE(HttpClient::create(rt_.io.get_executor(), {.max_redirects = -1, .ca_file = {}}));
}

TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersOrNothingAndConcurrently) {
  const auto host = HttpHeaders::value_type{"Host", "127.0.0.1:" + std::to_string(http_.port())};
  const std::string url = http_.url("/echo");
  std::string big(1 << 18, '\0');  // its echo comes back in many chunks
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const struct {
    HttpRequest req;
    HttpHeaders expected;  // empty: refused before anything is sent
  } cases[] = {
      {{"GET", url, {}, {}}, {host}},
      {{"GET", url, {{"Connection", "close"}, {"sarvolt-pk", "abc"}, {"X-Empty", ""}, {"accept", "text/x"}}, {}},
       {host, {"Connection", "close"}, {"sarvolt-pk", "abc"}, {"X-Empty", ""}, {"accept", "text/x"}}},
      {{"PUT", url, {{"Authorization", "HMAC-Auth 1:x"}, {"Content-Type", "application/json"}}, "{\"a\":1}"},
       {host, {"Authorization", "HMAC-Auth 1:x"}, {"Content-Type", "application/json"}, {"Content-Length", "7"}}},
      {{"POST", url, {{"X-A", "1"}}, big}, {host, {"X-A", "1"}, {"Content-Length", std::to_string(big.size())}}},
      {{"GE T", url, {}, {}}, {}},
      {{"GET", "ftp://127.0.0.1/x", {}, {}}, {}},
      {{"GET", "127.0.0.1/x", {}, {}}, {}},
      {{"GET", url, {{"Bad Name", "x"}}, {}}, {}},
      {{"GET", url, {{"X-Smuggle", "a\r\nHost: evil"}}, {}}, {}},
  };
  // Four rounds at once on four threads through one client: each request gets its own answer.
  Runtime rt(4);
  const auto shared = client({}, &rt);
  std::vector<std::future<HttpResult>> futures;
  for (int round = 0; round < 4; ++round)
    for (const auto& c : cases) futures.push_back(asio::co_spawn(rt.io, shared->request(c.req), asio::use_future));
  std::size_t sent = 0;
  for (std::size_t i = 0; i < futures.size(); ++i) {
    const auto& c = cases[i % std::size(cases)];
    ASSERT_EQ(futures[i].wait_for(30s), std::future_status::ready);
    const auto r = futures[i].get();
    if (c.expected.empty()) {
      EXPECT_EQ(describe(r).substr(0, 7), "Other: ") << c.req.method << " " << c.req.url;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    ++sent;
    const auto seen = nlohmann::json::parse(text(r));
    EXPECT_EQ(seen["headers"], nlohmann::json(c.expected)) << c.req.method;
    EXPECT_EQ(seen["method"], c.req.method);
    EXPECT_EQ(seen["body_hex"], hex(c.req.body.value_or("")));
  }
  EXPECT_EQ(http_.requests().size(), sent) << "a refused request sends nothing";
}

// On one thread, so that a request that blocked it would hold up its own cancellation too.
TEST_F(HttpClientTest, CancelledByTheAwaitingCoroutineOrTheClientsEnd) {
  Runtime single(1);
  auto c = client([](auto& o) { o.total_timeout = 2000ms; }, &single);
  asio::cancellation_signal cancel;
  std::vector<std::future<HttpResult>> futures;
  futures.push_back(asio::co_spawn(single.io, c->get(http_.url("/slow?seconds=10")),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future)));
  ASSERT_TRUE(eventually([&] { return http_.requests().size() == 1; }, 10s));
  asio::post(single.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(futures[0].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(describe(futures[0].get()).substr(0, 11), "Cancelled: ");
  EXPECT_EQ(describe(single.run(c->get(http_.url("/status/200")))).substr(0, 4), "200 ") << "the client goes on";

  futures.clear();
  for (int i = 0; i < 3; ++i)
    futures.push_back(asio::co_spawn(single.io, c->get(http_.url("/slow?seconds=10")), asio::use_future));
  ASSERT_TRUE(eventually([&] { return http_.requests().size() == 5; }, 10s));
  c.reset();
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(describe(f.get()).substr(0, 11), "Cancelled: ");
  }
}

constexpr const char* kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
constexpr const char* kId1 = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kId2 = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
const util::Url kX = *util::Url::parse(std::string("controller://") + kId1);

// A [[network]] entry of 10.1.0.0/16 with node `pk` at .5 (no id line for "").
std::string entry(const std::string& id, const std::string& name, const p2p::PubKey& pk, const std::string& more = "") {
  return "[[network]]\n" + (id.empty() ? "" : "id = \"" + id + "\"\n") + "name = \"" + name +
         "\"\nnetwork = \"10.1.0.0/16\"\n[[network.node]]\npk = \"" + pk.to_string() +
         "\"\nip = \"10.1.0.5\"\nhostname = \"a\"\ngroups = [\"g\"]\n" + more;
}

std::string describe(const Outcome& o) {
  if (!o) return "Error: " + o.error().to_string();
  if (const auto* n = std::get_if<O::Networks>(&o->value)) {
    std::string out = "Networks:";
    for (const auto& [url, c] : n->networks)
      out += fmt::format(" {}={}", url.as_str().substr(13, 4), c.name.value_or("-"));
    return out;
  }
  if (const auto* a = std::get_if<O::AuthFailed>(&o->value)) return "AuthFailed: " + a->text;
  if (const auto* m = std::get_if<O::NotFound>(&o->value)) return "NotFound: " + m->text;
  return "Unreachable";
}

// "Name: value" of each header after Host, an HMAC value as "HMAC".
std::vector<std::string> headers(const nlohmann::json& request) {
  std::vector<std::string> out;
  for (const auto& h : request["headers"]) {
    std::string v = h[1];
    if (std::regex_match(v, std::regex("HMAC-Auth [0-9]+:sha256:32:hmac:[\\w-]{43}"))) v = "HMAC";
    if (h[0] != "Host" && h[0] != "Content-Length") out.push_back(h[0].get<std::string>() + ": " + v);
  }
  return out;
}

// An agent core without DNS (host names are never applied, so a network that
// holds some cannot reach the default state), configured for the test
// controller.
struct Rig {
  Rig() : dp(DataPlane::Options{.with_tun = false, .with_dns = false}), controller(kSecret) {
    agent::AgentConfig config(dp.a);
    config.controller.emplace().url = controller.base_url();
    config.controller->shared_secret = kSecret;
    inner = std::make_shared<agent::AgentInner>(agent::AgentInner::Parts{.executor = dp.io.get_executor(),
        .node = dp.nodes[0], .dns = {}, .tun_mtu = {}, .http_client = {}, .config = config, .config_path = path()});
  }
  Outcome fetch(const std::string& url, const std::string& secret = kSecret) {
    return dp.run(agent::fetch_controller_networks(*inner, url, secret));
  }
  bool merge(Outcome fetched) {
    auto locked = [&]() -> asio::awaitable<bool> {
      auto st = co_await inner->state.write();
      co_return co_await agent::merge_controller_networks(*inner, *st, std::move(fetched));
    };
    return dp.run(locked());
  }
  void pass() { ASSERT_TRUE(dp.run(agent::housekeeping(*inner))); }
  // "<status> | X=name,health ..." (X: the network of kId1).
  std::string summary() {
    std::string out;
    with_state(dp, *inner, [&](agent::State& st) {
      out = fmt::format("{} |", st.config.controller->status.to_string());
      for (const auto& [url, n] : st.config.network)
        out += fmt::format(" {}={},{}", url == kX ? "X" : url.to_string(), n.name.value_or("-"), n.health.debug());
    });
    return out;
  }
  std::string me() const { return dp.a.pk().to_string(); }
  std::string path() const { return (dir / "agent.toml").string(); }

  TempDir dir;
  DataPlane dp;
  TestController controller;
  std::shared_ptr<agent::AgentInner> inner;
};

// Canned outputs of the OS commands ("uname -m" -> output; nullopt: fails),
// counting the runs in `runs` when given.
os::CommandRunner canned(std::map<std::string, std::optional<std::string>> answers, int* runs = nullptr) {
  return [answers, runs](const std::string& program, const std::vector<std::string>& args) {
    if (runs) ++*runs;
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    const auto it = answers.find(line);
    return it == answers.end() ? std::nullopt : it->second;
  };
}

TEST(ControllerApi, SecretMacsErrorTextsAndRecord) {
  // The key of a shared secret in hex; "no": refused.
  for (const auto& [secret, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"", ""}, {"QQ", "41"}, {"a-_b", "6befdb"}, {"QR", "no"}, {"QQ==", "no"},
           {"QQ=", "no"}, {"Q", "no"}, {"a+/b", "no"}, {" QQ", "no"}, {"QUJD\n", "no"}}) {
    const auto key = controller::decode_shared_secret(secret);
    EXPECT_EQ(key ? fmt::format("{:02x}", fmt::join(*key, "")) : "no", want) << secret;
  }
  // Computed with another HMAC-SHA256 and base64url implementation, over "1700000000:" and the body.
  const std::uint8_t body[] = {'{', '"', 'a', '"', ':', '1', '}', 0, 0xff};
  EXPECT_EQ(*controller::hmac_authorization("c2VjcmV0LWtleQ", 1700000000, body),
            "HMAC-Auth 1700000000:sha256:32:hmac:neQSEyXayxBeI4DIl6HIs6TgI0j3bGbBYsauPIN08kM");
  EXPECT_EQ(controller::Error::response_error(401, "no \"x\"\n").debug(),
            R"(ResponseError { status: 401, body: "no \"x\"\n" })");

  controller_api::UpdateNodeMetricsRequest r;  // the maps, which the agent never fills
  r.super_peers = {{"b", {true, 7, true, false}}, {"a", {}}};
  r.networks = {{"n", {std::uint64_t{1} << 63, 1, true}}};
  EXPECT_THAT(controller_api::to_json(r).dump(),
              HasSubstr(R"("super_peers":{"a":{"connected":false,"ping":0,"ipv4":false,"ipv6":false},"b":{"connected")"
                        R"(:true,"ping":7,"ipv4":true,"ipv6":false}},"networks":{"n":{"rx":9223372036854775808,"tx":1,)"
                        R"("enabled":true}},"error_logs":null})"));
}

TEST_F(HttpClientTest, ControllerClientHeadersAnswersAndErrorTexts) {
  const auto pk = identity_from_seed(1).pk();
  const auto spk = "sarvolt-pk: " + pk.to_string();
  const auto with = [&](controller::ControllerAuth auth, std::optional<p2p::PubKey> key, std::string base = "") {
    return controller::ControllerClient::create(rt_.io.get_executor(), http_.url(base), std::move(auth), key).value();
  };
  const struct {
    controller::ControllerAuth auth;
    std::optional<std::string> accept;
    bool body;
    std::vector<std::string> headers;
  } cases[] = {
      {controller::NoAuth{}, std::nullopt, false, {"Connection: close", spk, "Content-Type: application/json"}},
      {controller::BearerToken{"t"}, "a/b", false,
       {"Connection: close", "Authorization: Bearer t", spk, "Accept: a/b"}},
      {controller::HmacSecret{kSecret}, std::nullopt, true,
       {"Connection: close", "Authorization: HMAC", spk, "Content-Type: application/json"}},
      {controller::HmacSecret{kSecret}, "a/b", true,
       {"Connection: close", "Authorization: HMAC", spk, "Accept: a/b", "Content-Type: application/json"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const nlohmann::ordered_json body = {{"k", 1}};
    ASSERT_TRUE(rt_.run(
        with(c.auth, pk).request_raw("PUT", "/echo", c.body ? std::optional(body) : std::nullopt, c.accept)));
    const auto seen = http_.requests().at(i);
    EXPECT_EQ(headers(seen), c.headers) << i;
    EXPECT_EQ(seen["body_hex"], c.body ? "7b226b223a317d" : "") << "compact JSON";
  }
  const struct {
    std::string base, path, result;  // the answer text or the error's display text
  } answers[] = {
      {"", "/status/204", ""},
      {"", "/body?hex=e9&type=text/plain%3Bcharset%3Dlatin1", "\u00e9"},
      {"/body?text=a/", "/b", "a//b"},  // the base URL is a plain prefix
      {"", "/redirect/5", "done\n"},
      {"", "/redirect/6", "HTTP request failed: HTTP request failed: too many redirects"},
      {"", "/slow?seconds=6", "HTTP request failed: HTTP request failed: operation timed out after 5000 ms"},
      // The announced length is refused before any of the body is read, so
      // no speed of the server can let the time limit win.
      {"", "/big?size=17000000",
       "Failed to read response body: Failed to read response body: response body exceeds the 16 MiB limit"},
  };
  for (const auto& c : answers) {
    const auto got = rt_.run(with(controller::NoAuth{}, std::nullopt, c.base).request_raw("GET", c.path, {}, {}));
    EXPECT_EQ(got ? *got : got.error().to_string(), c.result) << c.path;
  }
  // Refused before anything is sent.
  const auto sent = http_.requests().size();
  EXPECT_EQ(rt_.run(with(controller::BearerToken{"t"}, pk).upload_metrics({})).error().to_string(),
            "Failed to build HTTP request: upload_metrics requires HMAC authentication");
  EXPECT_EQ(rt_.run(with(controller::HmacSecret{kSecret}, std::nullopt).get_networks_config_toml()).error().to_string(),
            "Failed to build HTTP request: get_networks_config_toml requires node public key to be set");
  EXPECT_THAT(rt_.run(with(controller::NoAuth{}, pk).request_raw("PUT", "/", nlohmann::ordered_json("\xff"), {}))
                  .error().to_string(),
              testing::StartsWith("Failed to build HTTP request: Failed to serialize request body: "));
  EXPECT_EQ(rt_.run(with(controller::HmacSecret{"QQ=="}, pk).upload_metrics({})).error().to_string(),
            "Failed to build HTTP request: the shared secret is not valid base64url (URL-safe alphabet, no padding)");
  EXPECT_EQ(http_.requests().size(), sent);
}

TEST(ControllerFetch, OutcomeAndListTable) {
  Rig rig;
  const auto& pk = rig.dp.a.pk();
  const std::string listed = entry(kId1, "one", pk) + entry(kId2, "two", pk);
  const auto status = [](int n) { return nlohmann::json{{"networks", {{"status", n}}}}; };
  const struct {
    nlohmann::json behaviour;
    std::string list;
    std::string outcome;
  } cases[] = {
      {{}, listed, "Networks: 1b4e=one 6fa4=two"},
      {{}, entry(kId1, "a", pk) + entry(kId2, "b", pk) + entry(kId1, "c", pk), "Networks: 1b4e=c 6fa4=b"},
      {{}, entry("6FA459EA-EE8A-3CA4-894E-DB77E160355E", "up", pk), "Networks: 6fa4=up"},  // kId2
      {{}, entry(kId1, "one", pk) + entry("", "x", pk), "Error: Configuration parse error: Network config missing id"},
      {status(401), listed, "AuthFailed: Controller response error 401 Unauthorized: status 401\n"},
      {status(403), listed, "AuthFailed: Controller response error 403 Forbidden: status 403\n"},
      {status(404), listed, "NotFound: Controller response error 404 Not Found: status 404\n"},
      {status(500), listed, "Unreachable"},
      {{}, "network = [", "Unreachable"},
  };
  LogCapture logs;
  const auto url = rig.controller.base_url().insert(7, "user:pw@");
  for (const auto& c : cases) {
    rig.controller.behave(c.behaviour);
    rig.controller.serve(rig.me(), c.list);
    EXPECT_EQ(describe(rig.fetch(url)), c.outcome) << c.list;
  }
  EXPECT_EQ(logs.count("Found shared_secret, controller URL: http://****:****@127.0.0.1:"), std::size(cases));
  EXPECT_EQ(logs.count(R"(Network: Some("c") (subnet: 10.1.0.0/16) -> controller://)"), 1u);
  const auto seen = rig.controller.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(headers(seen[0]), (std::vector<std::string>{"Connection: close", "Authorization: HMAC",
                                                         "sarvolt-pk: " + rig.me(), "Accept: application/toml"}));
  // Nothing is sent with a secret that is not unpadded base64url.
  EXPECT_EQ(describe(rig.fetch(url, std::string(kSecret) + "=")), "Unreachable");
  EXPECT_EQ(describe(rig.fetch("http://127.0.0.1:1/api")), "Unreachable");  // refused
  EXPECT_EQ(rig.controller.requests().size(), seen.size());
}

// A list of one network of 10.1.0.0/16: X, named `name`.
Outcome listing(std::optional<std::string> name) {
  network::NetworkConfig c;
  c.network = net("10.1.0.0/16");
  c.name = std::move(name);
  return O{O::Networks{{{kX, std::move(c)}}}};
}

TEST(ControllerMerge, StatusAddUpdateRenameResetAndRemove) {
  Rig rig;
  LogCapture logs;
  const auto m = *util::Url::parse("file:///m.toml");
  with_state(rig.dp, *rig.inner, [&](agent::State& st) { st.config.network.emplace(m, network::Network(m)); });
  struct {
    Outcome fetched;  // moved out
    bool changed;
    std::string summary;
  } steps[] = {
      {listing("lab"), true, "Ok | X=lab,Initializing file:///m.toml=-,Initializing"},
      {listing("lob"), true, "Ok | X=lob,Initializing file:///m.toml=-,Initializing"},
      {util::Unexpected(core::Error::make(core::Error::Kind::ConfigParseError, "no id")), false,
       "Err: Configuration parse error: no id | X=lob,Initializing file:///m.toml=-,Initializing"},
      {O{O::NotFound{"gone"}}, false, "Err: gone | X=lob,Initializing file:///m.toml=-,Initializing"},
      {O{O::Unreachable{}}, false, "Err: Controller not reachable | X=lob,Initializing file:///m.toml=-,Initializing"},
      {O{O::AuthFailed{"denied"}}, true, "Err: denied | file:///m.toml=-,Initializing"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(rig.merge(std::move(steps[i].fetched)), steps[i].changed) << i;
    EXPECT_EQ(rig.summary(), steps[i].summary) << i;
  }
  EXPECT_EQ(logs.count("Adding new controller network: " + kX.to_string()), 1u);
  EXPECT_EQ(logs.count("Updating existing controller network: " + kX.to_string()), 1u);
  EXPECT_EQ(logs.count(R"(Network name changed from 'Some("lab")' to 'Some("lob")')"), 1u);
  EXPECT_EQ(logs.count("Resetting controller network"), 0u) << "a network never applied goes at once";

  // Applied, then no longer listed: reset, applied and removed in one step.
  rig.merge(listing("lab"));
  with_state(rig.dp, *rig.inner, [&](agent::State& st) {
    EXPECT_TRUE(st.config.network.at(kX).network_config()) << "the slot holds the listed document";
    st.config.network.at(kX).desired.ip = {net("10.1.0.5/16"), std::nullopt};
    rig.dp.run(rig.inner->apply_desired_state(st.config.network));
  });
  EXPECT_TRUE(rig.merge(O{O::Networks{}}));
  EXPECT_EQ(logs.count("Resetting controller network to default state before removal: " + kX.to_string()), 1u);
  EXPECT_EQ(logs.count("Removing controller network that no longer exists: " + kX.to_string()), 2u);
  // One that cannot reach the default state is kept, with a WARN.
  rig.merge(listing("lab"));
  with_state(rig.dp, *rig.inner, [&](agent::State& st) { st.config.network.at(kX).current.hostnames.error = "stuck"; });
  EXPECT_FALSE(rig.merge(O{O::Networks{}}));
  EXPECT_EQ(logs.count("Controller network " + kX.to_string() + " not yet in default state, keeping it"), 1u);
  EXPECT_THAT(rig.summary(), HasSubstr("X=lab"));
}

TEST(ControllerPass, JoinsLeavesSavesOnChangeAndUploadsMetricsEveryPass) {
  Rig rig;
  LogCapture logs;
  const auto previous = os::set_command_runner(canned({}));
  rig.controller.serve(rig.me(), entry(kId1, "lab", rig.dp.a.pk()));
  rig.pass();
  EXPECT_EQ(rig.summary(), "Ok | X=lab,Ok");

  std::filesystem::remove(rig.path());
  rig.controller.behave({{"metrics", {{"status", 500}}}});
  rig.pass();
  EXPECT_FALSE(std::filesystem::exists(rig.path())) << "the same answer again: nothing to write";
  EXPECT_TRUE(logs.contains(
      "warning", "Metrics upload failed: Controller response error 500 Internal Server Error: status 500\n"));

  rig.controller.behave({{"networks", {{"status", 404}}}});
  rig.pass();
  EXPECT_EQ(rig.summary(), "Err: Controller response error 404 Not Found: status 404\n | X=lab,Ok");

  rig.controller.behave({});
  rig.controller.serve(rig.me(), "network = []\n");
  rig.pass();
  EXPECT_EQ(rig.summary(), "Ok |");
  // Without a shared secret nothing is asked or sent.
  with_state(rig.dp, *rig.inner, [](agent::State& st) { st.config.controller->shared_secret.reset(); });
  rig.pass();
  EXPECT_EQ(rig.summary(), "LoggedOut |");
  std::string requests;  // each one's method and MAC check
  for (const auto& r : rig.controller.requests())
    requests += fmt::format("{} {},", r["method"].get<std::string>(), r["auth"].get<std::string>());
  EXPECT_EQ(requests, "GET ok,PUT ok,GET ok,PUT ok,GET ok,PUT ok,GET ok,PUT ok,");
  os::set_command_runner(previous);
}

// A slow controller holds no lock while the list is fetched, and shutdown
// cuts both the list request and the metrics upload short.
TEST(ControllerPass, ShutdownCutsSlowControllerRequestsShort) {
  const auto previous = os::set_command_runner(canned({}));
  for (const char* slow : {"networks", "metrics"}) {
    Rig rig;
    LogCapture logs;
    rig.controller.serve(rig.me(), entry(kId1, "lab", rig.dp.a.pk()));
    rig.controller.behave({{slow, {{"delay", 10}}}});
    auto pass = asio::co_spawn(rig.dp.io, agent::housekeeping(*rig.inner), asio::use_future);
    const std::size_t asked = std::string(slow) == "networks" ? 1 : 2;
    ASSERT_TRUE(eventually([&] { return rig.controller.requests().size() == asked; })) << slow;
    if (asked == 1) {
      auto report = asio::co_spawn(rig.dp.io, agent::status_report(*rig.inner), asio::use_future);
      EXPECT_EQ(report.wait_for(1s), std::future_status::ready) << "a status report waits for no controller";
    }
    auto down = asio::co_spawn(rig.dp.io, rig.inner->shutdown(), asio::use_future);
    ASSERT_EQ(down.wait_for(2s), std::future_status::ready) << slow;
    ASSERT_EQ(pass.wait_for(2s), std::future_status::ready) << slow;
    EXPECT_TRUE(pass.get());
    EXPECT_EQ(logs.count("Finished housekeeping"), asked - 1) << slow;
    // A cancelled list request changes nothing; after an upload the pass was done.
    EXPECT_EQ(rig.summary(), asked == 1 ? "Initializing |" : "Ok | X=lab,Ok") << slow;
  }
  os::set_command_runner(previous);
}

TEST(Metrics, ErrorLinesAndTheUploadedJson) {
  Rig rig;
  const auto previous = os::set_command_runner(canned({{"uname -m", "iPad8,1\n"}, {"uname -r", "23.1.0\n"}}));
  const struct {
    const char* url;
    H health;
    const char* addr;
    bool disabled = false;
  } networks[] = {
      {"controller://a", H::retrieve_config_error("boom"), nullptr},
      {"controller://b", H::invalid_config_error("bad"), nullptr},
      {"controller://c", H::pending(), nullptr},
      {"controller://d", H::not_a_member_error(), nullptr},
      {"controller://e", H::ok(), "10.1.2.9/24"},
      {"controller://f", H::disabled(), "10.1.2.1/24", true},
      {"controller://u:p@g", H::pending(), "10.1.2.200/25"},
      {"https://u:p@h/n.toml", H::retrieve_config_error("x"), "10.1.0.5/16"},
  };
  agent::State state{agent::AgentConfig(rig.dp.a)};
  for (const auto& n : networks) {
    const auto u = *util::Url::parse(n.url);
    auto& net = state.config.network.emplace(u, network::Network(u, n.disabled)).first->second;
    net.health = n.health;
    if (n.addr) net.desired.ip = {sarvolt::test::net(n.addr), std::nullopt};
  }
  const std::string lines =
      "Network controller://a: RetrieveConfigError - boom\nNetwork controller://b: InvalidConfigError - bad\n"
      "Network controller://c: Cannot apply desired configuration\nNetwork controller://d: Cannot join network - not a "
      "member\nNetwork controller://****:****@g: Cannot apply desired configuration\nSubnet conflict: Network "
      "controller://e (10.1.2.9/24) overlaps with Network controller://****:****@g (10.1.2.200/25)\nSubnet conflict: "
      "Network controller://e (10.1.2.9/24) overlaps with Network https://****:****@h/n.toml (10.1.0.5/16)\nSubnet "
      "conflict: Network controller://****:****@g (10.1.2.200/25) overlaps with Network https://****:****@h/n.toml (10.1.0.5/16)";
  EXPECT_EQ(agent::metrics_error_lines(*rig.inner, state.config), lines);

  state.config.controller.emplace().url = rig.controller.base_url();
  ASSERT_TRUE(rig.dp.run(agent::send_metrics(*rig.inner, kSecret, "ui 1", state)));
  const VersionInfo v;
  EXPECT_EQ(rig.controller.requests().at(0)["body"],
            R"({"os":"iPadOS","os_version":"19.1","os_arch":"aarch64","rust_version":null,"ips":null,)"
            R"("sarvolt_agent_version":")" + v.version + " (" + v.full_commit() +
                R"x()","sarvolt_ui_version":"ui 1","super_peers":null,"networks":null,"error_logs":")x" +
                std::regex_replace(lines, std::regex("\n"), "\\n") + "\"}");
  // A failed upload (here: a secret that is not unpadded base64url) is only logged.
  EXPECT_TRUE(rig.dp.run(agent::send_metrics(*rig.inner, "a+b", std::nullopt, state)));
  os::set_command_runner(previous);
}

TEST(Metrics, OsNameAndVersionFromTheCommands) {
  const std::optional<std::string> no;
  const struct {
    std::optional<std::string> machine, model, product, release;
    std::string os_and_version;
    int commands;
  } cases[] = {
      {"arm64\n", "iPhone14,2", no, "23.1.0\n", "iOS 19.1", 4},
      {" IPad13,4 \n", no, no, "23.1.0", "iPadOS 19.1", 3},
      {"arm64", "J517AP iPad", "17.1.2\n", no, "iPadOS 17.1.2", 3},
      {"\xffipad", "\xffipad", " \n", "22.0.0", "iOS 18.0", 4},
      {no, no, no, no, "iOS null", 4},
      {no, no, no, " \n", "iOS null", 4},
      {no, no, no, "\xff", "iOS null", 4},
  };
  for (const auto& c : cases) {
    int runs = 0;
    const auto run = canned({{"uname -m", c.machine}, {"sysctl -n hw.model", c.model},
                             {"sw_vers -productVersion", c.product}, {"uname -r", c.release}}, &runs);
    const auto r = agent::build_metrics_request("ui", "lines", run);
    EXPECT_EQ(*r.os + " " + r.os_version.value_or("null"), c.os_and_version);
    EXPECT_EQ(runs, c.commands);
  }
  for (const auto& [release, version] : std::initializer_list<std::pair<const char*, const char*>>{
           {"23.1.0", "19.1"}, {"5.0.0", "1.0"}, {"103.2.1", "99.2"}, {"+23.-1.x", "19.-1"}, {"4.1.0", "4.1.0"},
           {"104.0.0", "104.0.0"}, {"23.1", "23.1"}, {"abc.1.2", "abc.1.2"}, {"23..0", "23..0"},
           {"2147483648.1.0", "2147483648.1.0"}, {"+-23.1.0", "+-23.1.0"}, {"23.+-1.0", "23.+-1.0"},
           {"23.-+1.0", "23.-+1.0"}, {"23.--1.0", "23.--1.0"}, {"23.++1.0", "23.++1.0"}, {"-+23.1.0", "-+23.1.0"},
           {"23.-.0", "23.-.0"}, {"23.+.0", "23.+.0"}, {"23. 1.0", "23. 1.0"}, {"23.-0.0", "19.0"},
           {"+23.+1.0", "19.1"}, {"23.-2147483648.0", "19.-2147483648"}, {"23.2147483648.0", "23.2147483648.0"}})
    EXPECT_EQ(agent::os_version_from_release(release), version) << release;
}

TEST(OsFacts, CommandsRunWithoutAShellAndBounded) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> out;
  } cases[] = {
      {"printf", {"%s|", "$HOME;x", "*"}, "$HOME;x|*|"},
      {"sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\n"},
      {"head", {"-c", "65536", "/dev/zero"}, std::string(65536, '\0')},
      {"head", {"-c", "65537", "/dev/zero"}, std::nullopt},
      {"no-such-command-for-sure", {}, std::nullopt},
      {"sleep", {"5"}, std::nullopt},
      {"sh", {"-c", "sleep 5 & echo started"}, std::nullopt},  // the output stays open: timed out
  };
  for (const auto& c : cases) EXPECT_EQ(os::run_command(c.program, c.args, {300ms, 64 * 1024}), c.out) << c.program;
  const auto previous = os::set_command_runner(canned({{"uname -m", "canned"}}));
  EXPECT_EQ(os::command_runner()("uname", {"-m"}), "canned");
  os::set_command_runner(previous);
  EXPECT_EQ(os::command_runner()("printf", {"x"}), "x");
}

}  // namespace
}  // namespace sarvolt::test
