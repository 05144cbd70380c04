// The status report: golden texts of fixed records (now is fixed),
// collection from running agent cores (in-memory fabric; a UDP node with a
// super peer on 127.0.0.1), and secrets kept out of a real agent's logs.
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/ostream.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/housekeeping.hpp"
#include "agent/metrics.hpp"
#include "agent/status.hpp"
#include "data_plane.hpp"
#include "http_fixture.hpp"
#include "p2p_net.hpp"
#include "support.hpp"
#include "util/block_on.hpp"

namespace sarvolt::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace agent;
using network::AppliedStatus;
using p2p::PeerPath;

const p2p::Instant kNow = p2p::Instant{} + 10000h;

p2p::PubKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return p2p::PubKey(a);
}
p2p::PeerPathKey path_key(const char* addr, std::uint16_t port, bool tcp = false) {
  return {tcp ? p2p::PeerPathKey::Kind::Tcp : p2p::PeerPathKey::Kind::Udp, {asio::ip::make_address(addr), port}};
}
PeerPath path(std::vector<std::uint64_t> samples = {}, std::optional<std::chrono::nanoseconds> ack_ago = {},
              std::optional<std::chrono::nanoseconds> hello_ago = {}) {
  PeerPath p;
  p.latencies_us = std::move(samples);
  if (ack_ago) p.last_ack = kNow - *ack_ago;
  if (hello_ago) p.unanswered_hello_since = kNow - *hello_ago;
  return p;
}
// Replaces "{11}", "{22}", ... by the key of that byte and "{own}" by `own`.
std::string keys(std::string text, const std::string& own = "") {
  for (std::size_t at; (at = text.find("{own}")) != std::string::npos;) text.replace(at, 5, own);
  for (int b : {0x11, 0x22, 0x33, 0x44})
    for (std::size_t at; (at = text.find(fmt::format("{{{:x}}}", b))) != std::string::npos;)
      text.replace(at, 4, key(static_cast<std::uint8_t>(b)).to_string());
  return text;
}
const std::string kEmptyPath = "Unanswered HELLO Since: No unanswered HELLO\nLast ACK Time: Never\nLatencies:\n"
                               "  Median Latency: None\n[Reachable: false]";
// `text` (no final line break) with `in` before and "\n" after each line.
std::string indent(const std::string& text, const std::string& in) {
  std::string out = in;
  for (char c : text) out += c == '\n' ? "\n" + in : std::string(1, c);
  return out + "\n";
}

SuperPeerStatus super_peer(std::string address, std::uint16_t tcp_port) {
  SuperPeerStatus s;
  s.stats.address = std::move(address);
  s.stats.tcp_port = tcp_port;
  return s;
}
NodePeerStatus node_peer(std::chrono::nanoseconds age) {
  NodePeerStatus s;
  s.stats.created_at = kNow - age;
  return s;
}

NetworkStatus lab_network() {
  NetworkStatus n{network::NetworkHealth::ok(), "lab", {}, {}, false};
  n.current.ip = AppliedStatus<util::Ipv4Net>::value(net("10.1.0.5/24"));
  n.current.access_rules = AppliedStatus<network::EffectiveAccessRuleList>::value({});
  n.current.forwardings.applied = network::EffectiveForwardingList{{net("10.1.0.0/24")}};
  n.current.hostnames.applied = network::HostnameList{{{ip("10.1.0.5"), "a"}}};
  n.desired = n.current;
  return n;
}

Status sample() {
  const auto sp = *p2p::SuperPeerUrl::parse("udp://127.0.0.1:22527?publicKey=" + key(0x22).to_string() + "&networkId=1");
  Status s(p2p::NodeOptsBuilder()
               .identity(identity_from_seed(7)).super_peers({sp}).udp_port(4000).arm_messages(false)
               .udp_addrs({asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")})
               .max_peers(64).min_pow_difficulty(8).hello_timeout(90000).hello_max_age(500).mtu(1400)
               .process_unites(false).housekeeping_interval(3723004).enforce_tcp(true).build().value());
  s.version_info = VersionInfo("1.2.3", "abc1234", "true", "2024-05-06T07:08:09Z", "false", "ffi");
  s.update_available = "1.2.4";
  s.update_status = UpdateStatus::Downloading;
  s.config_path = "/etc/sarvolt/agent.toml";
  s.tun_mtu = 1280;
  s.time_deviation = 1500ms;
  s.controller = {"https://ctl.example/api", kDefaultAuthUrl, "ops@example.com", "s3cr3t-shared",
                  ControllerConnectionStatus::ok()};
  s.default_route = key(0x22);
  s.super_peers[key(0x22)] = super_peer("127.0.0.1:22527", 22527);
  s.node_peers[key(0x33)] = node_peer(61s);
  s.networks.emplace(*util::Url::parse("https://user:pw@nets.example/a.toml"), lab_network());
  return s;
}

const char* const kGolden = R"(Info:
  Version: 1.2.3 (abc1234-dirty)
  Built: 2024-05-06T07:08:09Z
  Profile: release
  Features: ffi
  Update Available: 1.2.4
  Update Status: Downloading
  Agent Status: CONNECTED

Config:
  Config Path: /etc/sarvolt/agent.toml
  Identity:
    Secret Key: ****
    Public Key: {own}
    PoW: 0
  UDP:
    Addresses: 127.0.0.1, ::1
    Port: 4000
  Arm Messages: false
  Max. Peers: 64
  Min. PoW Difficulty: 8
  HELLO Timeout: 1m 30s
  HELLO Max. Age: 500ms
  Super Peers:
    udp://127.0.0.1:22527?publicKey={22}&networkId=1
  Network MTU: 1400
  DNS: enabled
  Process UNITEs: false
  Housekeeping Interval: 1h 2m 3s 4ms
  Enforce TCP: true
  TUN MTU: 1280
Time Synchronization:
  Deviation: 1s 500ms

Controller:
  URL: https://ctl.example/api
  Auth URL: https://auth.sarvolt.dev/application/o/sarvolt-agent/
  Logged in as: ops@example.com
  HMAC Auth Shared Secret: ****
  Connection Status: Ok

Default Route: {22}
Super Peers:
  {22}:
{sp}Node Peers:
  {33}:
{np}
Networks:
  https://****:****@nets.example/a.toml:
{net})";

// {sp}, {np} and {net} stand for the peers' and the network's blocks (their
// texts are checked below), indented under their headers.
TEST(StatusReport, GoldenTextWithAndWithoutSecrets) {
  const Status s = sample();
  std::string without = keys(kGolden, s.opts.identity().pk().to_string());
  const std::pair<std::string, std::string> blocks[] = {
      {"{sp}", s.super_peers.at(key(0x22)).to_string_with_secrets(false, kNow)},
      {"{np}", s.node_peers.at(key(0x33)).to_string_with_secrets(false, kNow)},
      {"{net}", s.networks.begin()->second.to_string()}};
  for (const auto& [mark, block] : blocks)
    without.replace(without.find(mark), mark.size(), indent(block.substr(0, block.size() - 1), "    "));
  EXPECT_EQ(s.to_string_with_secrets(false, kNow), without);
  // The secrets flag changes exactly the secret key, the shared secret and the URL's user info.
  std::string with = without;
  for (auto [from, to] : {std::pair<std::string, std::string>{"Secret Key: ****", "Secret Key: " + s.opts.identity().sk().to_string()},
                          {"Secret: ****", "Secret: s3cr3t-shared"}, {"https://****:****@", "https://user:pw@"}})
    with.replace(with.find(from), from.size(), to);
  EXPECT_EQ(s.to_string_with_secrets(true, kNow), with);
}

TEST(StatusReport, ConditionalLines) {
  const std::string port = fmt::format("    Port: {} (derived from own public key)", sample().opts.identity().pk().udp_port());
  auto opts = [](auto set) { return [set](Status& s) { s.opts = set(p2p::NodeOptsBuilder().identity(s.opts.identity()).super_peers({})).build().value(); }; };
  const std::string error = "  ERROR: System time deviation exceeds threshold ({}s), connectivity with P2P network may be lost!";
  const std::string down = "  Information only available when agent is UP";
  const struct {
    std::function<void(Status&)> change;
    std::vector<std::string> present, absent;  // whole lines; line starts
  } cases[] = {
      {[](Status& s) { s.update_available.reset(), s.update_status.reset(); }, {}, {"  Update"}},
      {[](Status& s) { s.update_status = UpdateStatus::Installing; }, {"  Update Status: Installing"}, {}},
      {[](Status& s) { s.time_deviation.reset(); }, {"  Deviation: Unable to determine (SNTP check failed)"}, {"  ERROR"}},
      {[](Status& s) { s.time_deviation = 45s; }, {"  Deviation: 45s"}, {"  ERROR"}},
      {[](Status& s) { s.time_deviation = 45s + 1ns; }, {"  Deviation: 45s 1ns", fmt::format(fmt::runtime(error), 45)}, {}},
      {[](Status& s) { s.time_deviation = -46s - 2ms; }, {"  Deviation: 46s 2ms", fmt::format(fmt::runtime(error), 46)}, {}},
      {opts([](p2p::NodeOptsBuilder b) { return b.udp_port(0); }), {"    Port: random", "    Addresses: ", "  Super Peers:", "  Network MTU: 1200"}, {"    udp:"}},
      {opts([](p2p::NodeOptsBuilder b) { return b; }), {port, "  HELLO Timeout: 30s", "  HELLO Max. Age: 1m"}, {}},
      {[](Status& s) { s.dns_disabled = true; }, {"  DNS: disabled"}, {}},
      {[](Status& s) { s.controller = ControllerStatus::from_config(std::nullopt); },
       {"  URL: https://api.sarvolt.dev/api", "  Logged in as: None", "  HMAC Auth Shared Secret: None", "  Connection Status: LoggedOut"}, {}},
      {[](Status& s) { s.networks.begin()->second = {network::NetworkHealth::disabled(), {}, {}, {}, true}; },
       {"    Disabled: true", "    Status: Disabled", "    Name: None"}, {}},
      {[](Status& s) { s.controller.connection_status = ControllerConnectionStatus::err("boom"); }, {"  Connection Status: Err: boom"}, {}},
      {[](Status& s) { s.agent_status = AgentStatus::DISCONNECTED, s.time_deviation = 50s; },
       {"  Agent Status: DISCONNECTED", "Time Synchronization:\n" + down + "\n\nController:",
        keys("  Connection Status: Information only available when agent is UP\n\nDefault Route: {22}\nSuper Peers:\n" + down +
             "\nNode Peers:\n" + down + "\n\nNetworks:\n" + down)},
       {"  ERROR", "  https://"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Status s = sample();
    cases[i].change(s);
    const std::string text = "\n" + s.to_string_with_secrets(false, kNow);
    for (const auto& l : cases[i].present) EXPECT_NE(text.find("\n" + l + "\n"), std::string::npos) << i << ": " << l;
    for (const auto& l : cases[i].absent) EXPECT_EQ(text.find("\n" + l), std::string::npos) << i << ": " << l;
  }
  Status s = sample();
  s.super_peers.clear(), s.node_peers.clear(), s.networks.clear();
  EXPECT_TRUE(s.to_string_with_secrets(false, kNow).ends_with("Super Peers:\nNode Peers:\n\nNetworks:\n"));
}

// Networks sort by their URLs, not by the masked texts; a user name or a
// password alone is masked too.
TEST(StatusReport, SectionsSortedByKey) {
  Status s = sample();
  for (int b : {0x44, 0x11, 0x33}) s.super_peers[key(b)], s.node_peers[key(b)];
  for (const char* u : {"https://user@a.example/", "file:///z.toml", "https://:pw@b.example/"})
    s.networks.emplace(*util::Url::parse(u), NetworkStatus{});
  const std::string text = s.to_string_with_secrets(false, kNow);
  const std::string order[] = {keys("Super Peers:\n  {11}:"), keys("  {22}:"), keys("  {33}:"), keys("  {44}:"), keys("Node Peers:\n  {11}:"),
                               keys("  {33}:"), keys("  {44}:"), "  file:///z.toml:", "  https://****:****@b.example/:",
                               "  https://****:****@nets.example/a.toml:", "  https://****:****@a.example/:"};
  for (std::size_t i = 0, at = 0; i < std::size(order); ++i) {
    at = text.find(order[i], at);
    ASSERT_NE(at, std::string::npos) << order[i] << "\n" << text;
  }
}

TEST(StatusText, DurationsAndTimeAgo) {
  const std::pair<std::chrono::nanoseconds, const char*> table[] = {
      {0ns, "0s"}, {1h + 2min + 3s + 4ms + 5us + 6ns, "1h 2m 3s 4ms 5us 6ns"}, {31557600s, "1year"}, {63115201s, "2years 1s"},
      {37091538s, "1year 2months 3days 4h 5m 6s"}, {2630016s + 86400s, "1month 1day"}};
  for (const auto& [d, text] : table) EXPECT_EQ(format_duration(d), text);
  EXPECT_EQ(format_millis(UINT64_MAX), "584542046years 1month 2days 15h 52m 15s 615ms");
  EXPECT_EQ(format_duration(59, 1'000'000'001), "1m 1ns");
  EXPECT_EQ(time_ago_in_words(kNow + 1s, kNow), "0s");
}

TEST(StatusText, PathLinesAndMedian) {
  const std::uint64_t max = UINT64_MAX;
  const std::pair<PeerPath, std::string> table[] = {
      {path({1500, 2500}, 2s), "Last ACK Time: 2s ago\nLatencies: 1.500 ms, 2.500 ms\n  Median Latency: 2.000 ms\n[Reachable: true]"},
      {path({1000, 4000, 2000}, 30s), "Latencies: 1.000 ms, 4.000 ms, 2.000 ms\n  Median Latency: 2.000 ms\n[Reachable: true]"},
      {path({1, 2}, 30s + 1ms), "Last ACK Time: 30s 1ms ago\nLatencies: 0.001 ms, 0.002 ms\n  Median Latency: 0.001 ms\n[Reachable: false]"},
      {path({max, max - 1}), "Latencies: 18446744073709551.615 ms, 18446744073709551.614 ms\n  Median Latency: 18446744073709551.614 ms\n"},
      {path({max, max}), "  Median Latency: 18446744073709551.615 ms\n"},
      {path({}, {}, 90s), "Unanswered HELLO Since: 1m 30s\nLast ACK Time: Never\n"},
  };
  for (const auto& [p, part] : table) {
    const std::string text = format_path(p, kNow);
    EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  }
}

TEST(StatusText, SuperPeerBlocks) {
  const std::string head = "Address: h:1\nResolved Addresses: None\nTCP:\n  Port: 443\n";
  const std::string udp = "UDP:\n  Best Path: None\n  Paths:\n[Reachable: false]\n";
  const struct {
    std::optional<p2p::TcpPathStats> tcp;
    std::string connection;  // the path's lines follow
  } cases[] = {
      {std::nullopt, "  Connection: Not present\n"},
      {p2p::TcpPathStats{std::nullopt, path()}, "  Connection: Establishing\n"},
      {p2p::TcpPathStats{path_key("10.0.0.1", 443, true), path({}, {}, 3s)}, "  Connection: Established (tcp://10.0.0.1:443)\n"},
      {p2p::TcpPathStats{std::nullopt, path({}, 31s)}, "  Connection: Established (None)\n"},
  };
  for (const auto& c : cases) {
    SuperPeerStatus sp = super_peer("h:1", 443);
    sp.stats.tcp_path = c.tcp;
    const std::string lines = c.tcp ? indent(format_path(c.tcp->path, kNow), "  ") : "";
    EXPECT_EQ(sp.to_string_with_secrets(false, kNow), head + c.connection + lines + udp);
  }
  // Listed keys missing from the path map are skipped.
  SuperPeerStatus sp = super_peer("h:1", 443);
  sp.stats.resolved_addresses = {{asio::ip::make_address("10.0.0.4"), 1}, {asio::ip::make_address("::1"), 2}};
  sp.stats.reachable = true;
  sp.stats.udp_path_order = {path_key("10.0.0.2", 1), path_key("10.0.0.3", 1)};
  sp.stats.udp_paths[path_key("10.0.0.3", 1)] = path();
  EXPECT_EQ(sp.to_string_with_secrets(false, kNow),
            "Address: h:1\nResolved Addresses:\n  10.0.0.4:1\n  [::1]:2\nTCP:\n  Port: 443\n  Connection: Not present\nUDP:\n"
            "  Best Path: udp://10.0.0.2:1\n  Paths:\n    udp://10.0.0.3:1:\n" + indent(kEmptyPath, "      ") + "[Reachable: true]\n");
}

TEST(StatusText, NodePeerBlocksOrderPaths) {
  NodePeerStatus np = node_peer(3723s);
  EXPECT_EQ(np.to_string_with_secrets(false, kNow),
            "PoW State: Unknw\nProtocol Version 2 Supported: false\nCreated At: 1h 2m 3s ago\nAPP TX: Never\n"
            "APP RX: Never\nBest Direct Path: None\nDirect Paths: None\nBest Relay Path: None\nRelay Paths: None\n"
            "TX Short ID: None\nRX Short ID: 00000000\n[Reachable: false]\n");
  auto& st = np.stats;
  st.pow_status = p2p::PowStatus::Ok, st.protocol_version_2 = true, st.reachable = true;
  st.app_tx = kNow - 500ms, st.app_rx = kNow - 1s;
  st.direct_path_order = {path_key("10.0.0.9", 1), path_key("10.0.0.7", 1)};
  st.relay_path_order = {key(0x22)};
  st.tx_short_id = p2p::ShortId(0x0a0b0c0d), st.rx_short_id = p2p::ShortId(0x01020304);
  for (const char* a : {"10.0.0.9", "10.0.0.10", "10.0.0.8"}) np.stats.direct_paths[path_key(a, 1)] = path();
  np.stats.direct_paths[path_key("10.0.0.9", 1)] = path({2000}, 1s);
  np.stats.relay_paths = {{key(0x22), path()}, {key(0x11), path()}};
  const std::string e = indent(kEmptyPath, "    ");
  EXPECT_EQ(np.to_string_with_secrets(true, kNow),
            keys("PoW State: Ok\nProtocol Version 2 Supported: true\nCreated At: 1h 2m 3s ago\nAPP TX: 500ms ago\n"
                 "APP RX: 1s ago\nBest Direct Path: udp://10.0.0.9:1\nDirect Paths:\n  udp://10.0.0.9:1:\n"
                 "    Unanswered HELLO Since: No unanswered HELLO\n    Last ACK Time: 1s ago\n    Latencies: 2.000 ms\n"
                 "      Median Latency: 2.000 ms\n    [Reachable: true]\n  udp://10.0.0.10:1:\n" + e +
                 "  udp://10.0.0.8:1:\n" + e + "Best Relay Path: {22}\nRelay Paths:\n  Super Peer {11}:\n" + e +
                 "  Super Peer {22}:\n" + e + "TX Short ID: 0a0b0c0d\nRX Short ID: 01020304\n[Reachable: true]\n"));
}

TEST(StatusText, NetworkBlocks) {
  using Fwd = AppliedStatus<network::EffectiveForwardingList>;
  const std::string head = "Name: None\nDisabled: false\nStatus: Initializing\nIP: None\nAccess Rules:\n  None\nRoutes:\n  None\n";
  const std::pair<Fwd, std::string> lists[] = {
      {{}, "  None\n"}, {Fwd::failed("x"), "  None (Error: x)\n"}, {Fwd::value({}), "  Empty\n"},
      {{network::EffectiveForwardingList{}, "x"}, "  Empty (Error: x)\n"},
      {{network::EffectiveForwardingList{{net("10.2.0.0/16"), net("10.1.0.0/24"), net("10.1.0.0/16")}}, "x"},
       "  10.1.0.0/16\n  10.1.0.0/24\n  10.2.0.0/16\n  Error: x\n"}};
  for (const auto& [fwd, block] : lists) {
    NetworkStatus n;
    n.current.forwardings = n.desired.forwardings = fwd;
    EXPECT_EQ(n.to_string(), head + "Forwardings:\n" + block + "Hostnames:\n  None\n");
  }
  NetworkStatus n = lab_network();
  n.health = network::NetworkHealth::retrieve_config_error("no \"doc\"");
  n.current.ip = {net("10.1.0.5/24"), "busy"};
  n.current.access_rules = {};
  n.desired.hostnames.applied->names.emplace(ip("10.1.0.6"), "b");
  EXPECT_EQ(n.to_string(),
            "Name: lab\nDisabled: false\nStatus: RetrieveConfigError(\"no \\\"doc\\\"\")\nIP:\n  Current: 10.1.0.5/24 (Error: busy)\n"
            "  Desired: 10.1.0.5/24\nAccess Rules:\n  Current:\n    None\n  Desired:\n    Empty\nRoutes:\n  None\n"
            "Forwardings:\n  10.1.0.0/24\nHostnames:\n  Current:\n    IP              Hostname\n    10.1.0.5        a.sarvolt.zz\n"
            "  Desired:\n    IP              Hostname\n    10.1.0.5        a.sarvolt.zz\n    10.1.0.6        b.sarvolt.zz\n"
            "  DNS Server: 10.1.0.254\n");
  // The DNS server line needs a TUN address and host names.
  const std::pair<std::function<void(NetworkStatus&)>, const char*> dns[] = {
      {[](NetworkStatus& n) { n.current.ip.applied = n.desired.ip.applied = net("0.0.0.0/32"); }, "\nDNS Server: 0.0.0.0\n"},
      {[](NetworkStatus& n) { n.current.ip = n.desired.ip = {}; }, nullptr},
      {[](NetworkStatus& n) { n.current.hostnames.applied->names.clear(), n.desired = n.current; }, nullptr}};
  for (const auto& [change, line] : dns) {
    NetworkStatus n = lab_network();
    change(n);
    const std::string text = fmt::format("{}", fmt::streamed(n));
    if (line)
      EXPECT_TRUE(text.ends_with(line)) << text;
    else
      EXPECT_EQ(text.find("DNS Server"), std::string::npos) << text;
  }
}

// --- collection from running cores ----------------------------------------------------

// The collection waits for a pass that holds the state lock, then lists each
// peer of the transmit trie.
TEST(StatusCollect, RunningCoreWaitsForTheStateLockAndListsPeers) {
  LogCapture log;
  std::atomic<bool> locked{false}, release{false};  // outlive the runtime
  DataPlane dp(DataPlane::Options{.with_tun = false, .with_dns = false});
  dp.join();
  with_state(dp, *dp.agent, [&](State& st) {
    st.config.network = dp.networks;
    st.config.controller.emplace().shared_secret = "top-secret-hmac";
  });
  auto held = asio::co_spawn(dp.io, [&]() -> asio::awaitable<void> {
    auto st = co_await dp.agent->state.write();
    locked = true;
    for (int i = 0; i < 2500 && !release; ++i) co_await asio::steady_timer(dp.io, 2ms).async_wait(asio::use_awaitable);
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return locked.load(); }));
  auto report = asio::co_spawn(dp.io, status_report(*dp.agent), asio::use_future);
  ASSERT_TRUE(eventually([&] { return log.count("Locking state to get status") == 1; }));
  EXPECT_EQ(report.wait_for(50ms), std::future_status::timeout);
  release = true;
  ASSERT_EQ(report.wait_for(5s), std::future_status::ready);
  EXPECT_NE(report.get().find("\n  " + dp.b.pk().to_string() + ":\n"), std::string::npos);
  held.get();

  const Status s = util::block_on(dp.io.get_executor(), Status::from_agent(*dp.agent));
  EXPECT_TRUE(s.node_peers.size() == 2 && s.node_peers.contains(dp.b.pk()) && s.node_peers.contains(dp.c.pk()));
  EXPECT_EQ(s.networks.size(), 1u);
  EXPECT_EQ(s.controller.shared_secret, "top-secret-hmac");
  EXPECT_TRUE(s.super_peers.empty() && s.dns_disabled && s.tun_mtu == 1280);
  std::vector<std::string> traces;
  for (const auto& l : log.lines())
    if (l.target == "sarvolt_agent::agent::status") traces.push_back(l.text);
  EXPECT_EQ(traces, (std::vector<std::string>{"Getting peers", "Locking state to get status", "Networks retrieved",
                                              "Status generated", "Status converted to string without secrets",
                                              "Getting peers", "Locking state to get status", "Networks retrieved"}));
}

// A real agent logging at TRACE, with a controller shared secret, URLs
// carrying user names and passwords, its own secret key and a super peer on
// 127.0.0.1, goes through start, passes, status reports and shutdown. Its
// report shows the super peer reachable; once the super peer stops, the
// metrics name it by its configured URL. No secret ever shows in a log line,
// an error text or the report.
TEST(StatusCollect, RealAgentShowsItsSuperPeerAndKeepsSecretsOut) {
  const std::string shared = "c2VjcmV0LXNoYXJlZC1rZXktNzc3";  // base64url, no padding
  TestController controller(shared);
  TestHttpServer files;
  TestSuperPeer sp;
  TempDir dir;
  ScopedEnv port("SARVOLT_UDP_PORT", std::string("0"));
  ScopedEnv interval("SARVOLT_HOUSEKEEPING_INTERVAL", std::string("50"));
  ScopedEnv timeout("SARVOLT_HELLO_TIMEOUT", std::string("400"));

  AgentConfig config(identity(8));
  config.super_peers = std::vector<p2p::SuperPeerUrl>{sp.url()};
  const std::string sk = config.identity.sk().to_string();
  ControllerConfig ctl;
  // User info in the controller URL and in a network URL.
  ctl.url = "http://ctl-user:ctl-pass-5150@" + controller.base_url().substr(7);
  ctl.shared_secret = shared;
  config.controller = ctl;
  const auto net = *util::Url::parse("http://net-user:net-pass-6160@" + files.url("/status/404").substr(7));
  config.network.emplace(net, network::Network(net));
  controller.serve(config.identity.pk().to_string(), "[[network]]\nid = \"1b4e28ba-2fa1-11d2-883f-0016d3cca427\"\n"
                                                     "network = \"10.5.0.0/24\"\n");

  LogCapture logs;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::jthread runner([&] { io.run(); });
  auto started = util::block_on(io.get_executor(), Agent::start(config, (dir / "a.toml").string(), {}));
  ASSERT_TRUE(started) << started.error().to_string();
  auto& agent = *started;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(util::block_on(io.get_executor(), housekeeping(*agent.inner())));
  std::string report;
  EXPECT_TRUE(eventually([&] {
    report = util::block_on(io.get_executor(), status_report(agent));
    return report.find("\n    [Reachable: true]\nNode Peers:\n") != std::string::npos;
  })) << report;
  const std::string pk = sp.url().public_key().to_string();
  for (const std::string& l : {"\nDefault Route: " + pk + "\n", "\n  " + pk + ":\n    Address: 127.0.0.1:" + std::to_string(sp.port()) + "\n",
                              std::string("\n  Housekeeping Interval: 50ms\n"), "\n  Config Path: " + (dir / "a.toml").string() + "\n"})
    EXPECT_NE(report.find(l), std::string::npos) << l;
  AgentConfig listed(config.identity);
  listed.super_peers = config.super_peers;
  EXPECT_EQ(metrics_error_lines(*agent.inner(), listed), "");
  sp.stop();
  const auto line = "Super Peer " + sp.url().to_string() + ": Not reachable";
  EXPECT_TRUE(eventually([&] { return metrics_error_lines(*agent.inner(), listed) == line; }));
  listed.super_peers.reset();  // the default list does not name it
  EXPECT_EQ(metrics_error_lines(*agent.inner(), listed), "");
  util::block_on(io.get_executor(), agent.shutdown());
  util::block_on(io.get_executor(), agent.release());
  work.reset();

  // Errors of the passes are in the networks' health, which the report and
  // the logs show; a file that the pass saved holds the secrets by design.
  ASSERT_GT(logs.lines().size(), 50u);
  EXPECT_NE(report.find("****"), std::string::npos);
  for (const std::string& secret : {sk, shared, std::string("ctl-pass-5150"), std::string("net-pass-6160"),
                                    std::string("ctl-user"), std::string("net-user")}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
    for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(secret), std::string::npos) << secret << " in: " << l.text;
  }
}

}  // namespace
}  // namespace sarvolt::test
