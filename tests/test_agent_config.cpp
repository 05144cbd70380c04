// The agent configuration: its text, read and written, and its file, which
// survives a writer killed at any moment (also on a full disk): it always
// parses and holds one of the identities written, never none or a mix, and
// the next save removes what a killed one left behind. Only a bounded regular
// file is read. Also the agent error texts, HTTP status texts and the
// SARVOLT_ environment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "agent/config.hpp"
#include "agent/env.hpp"
#include "core/error.hpp"
#include "data_plane.hpp"
#include "sarvolt_agent.h"
#include "util/http_status.hpp"

extern char** environ;

namespace sarvolt::agent {
namespace {

namespace fs = std::filesystem;

p2p::Identity identity_from_seed(std::uint32_t seed, std::int32_t pow) {
  return p2p::Identity(test::identity_from_seed(seed).sk(), p2p::Pow(pow));
}

std::string identity_toml(const p2p::Identity& id) {
  return "[identity]\nsk = \"" + id.sk().to_string() + "\"\npow = " + std::to_string(id.pow().value()) + "\n";
}

std::string read_error(const std::string& text) {
  auto r = read_agent_config(text);
  return r ? "<no error>" : r.error().to_string();
}

util::Url url(const char* s) { return *util::Url::parse(s); }

const p2p::Identity id = identity_from_seed(7, 1234);

TEST(AgentConfigText, WritesKeysInTheirFixedOrder) {
  AgentConfig c(identity_from_seed(7, -5));
  c.mtu = 1400;
  c.super_peers = std::vector{p2p::SUPER_PEERS_DEFAULT().front()};
  c.update_check = false;
  c.auto_connect = true;
  c.network.emplace(url("file:///etc/n.toml"),
                    network::Network(url("file:///etc/n.toml"), true, "Lab \"west\"\n\\"));
  c.network.emplace(url("https://h/b.toml"), network::Network(url("https://h/b.toml")));
  c.network.emplace(url("controller://net-1"), network::Network(url("controller://net-1")));
  c.dns = DnsConfig{true};
  c.controller = ControllerConfig{};
  c.controller->url = "https://c.example/api";
  c.controller->shared_secret = "s3cr\x01t";
  c.set_controller_status(ControllerConnectionStatus::err("never written"));

  // One line here per section of the file.
  const std::string expected =
      "mtu = 1400\nsuper_peers = [\n    \"" + p2p::SUPER_PEERS_DEFAULT().front().to_string() + "\",\n]\n"
      "update_check = false\nauto_connect = true\n\n"
      "[identity]\nsk = \"" + c.identity.sk().to_string() + "\"\npow = -5\n\n"
      "[[network]]\nconfig_url = \"controller://net-1\"\ndisabled = false\n\n"
      "[[network]]\nconfig_url = \"file:///etc/n.toml\"\ndisabled = true\nname = \"Lab \\\"west\\\"\\n\\\\\"\n\n"
      "[[network]]\nconfig_url = \"https://h/b.toml\"\ndisabled = false\n\n"
      "[dns]\ndisabled = true\n\n"
      "[controller]\nurl = \"https://c.example/api\"\nshared_secret = \"s3cr\\u0001t\"\n";
  EXPECT_EQ(write_agent_config(c), expected);

  auto back = read_agent_config(expected);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->same_settings(c));
  EXPECT_EQ(back->controller->status.to_string(), "Initializing");
  EXPECT_EQ(write_agent_config(*back), expected);
}

TEST(AgentConfigText, MinimalDocumentBareSectionsAndInlineNetworks) {
  auto c = read_agent_config(identity_toml(id) + "[dns]\n[controller]\nstatus = \"Ok\"\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(write_agent_config(*c), identity_toml(id) + "\n[dns]\n\n[controller]\n");  // nothing else is set

  auto only = read_agent_config("network = []\nsuper_peers = []\n" + identity_toml(id));
  ASSERT_TRUE(only);
  EXPECT_EQ(write_agent_config(*only), "super_peers = []\n\n" + identity_toml(id));
  EXPECT_EQ(only->controller_url(), "https://api.sarvolt.dev/api");
  only->set_controller_status(ControllerConnectionStatus::err("boom"));  // creates the section
  ASSERT_TRUE(only->controller);
  EXPECT_EQ(only->controller->status.to_string(), "Err: boom");
  EXPECT_FALSE(only->controller->url || only->shared_secret());

  auto inline_form = read_agent_config(
      "network = [{ config_url = \"file:///b\" }, { config_url = \"file:///a\", name = \"A\" }]\n" + identity_toml(id));
  ASSERT_TRUE(inline_form) << inline_form.error().to_string();
  EXPECT_EQ(write_agent_config(*inline_form),
            identity_toml(id) + "\n[[network]]\nconfig_url = \"file:///a\"\ndisabled = false\nname = \"A\"\n\n"
                                "[[network]]\nconfig_url = \"file:///b\"\ndisabled = false\n");

  for (const auto& [pow, mtu] : {std::pair{2147483647, 0}, {-2147483647 - 1, 65535}}) {  // the limits read
    const std::string doc = "mtu = " + std::to_string(mtu) + "\n\n" + identity_toml(identity_from_seed(7, pow));
    const auto limits = read_agent_config(doc);
    ASSERT_TRUE(limits) << doc;
    EXPECT_EQ(write_agent_config(*limits), doc);
  }
}

TEST(AgentConfigText, ReaderErrorsGiveThePositionNeverASecret) {
  const std::string ident = identity_toml(id), sk = "[identity]\nsk = \"" + id.sk().to_string() + "\"\n";
  const std::string bad_sk(128, 'b');  // hex, but not a key pair
  const auto two = [&](const char* a, const char* b) {  // two networks
    return ident + "[[network]]\nconfig_url = \"" + a + "\"\n[[network]]\nconfig_url = \"" + b + "\"\n";
  };
  const auto at = [](const char* key, int line, int column) {
    return fmt::format(" for key `{}` at line {} column {}", key, line, column);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing field `identity`"},
      {"Identity = 1\n", "missing field `identity`"},
      // Errors of present keys come before the missing identity.
      {"mtu = \"big\"\n", "invalid type: string \"big\", expected u16" + at("mtu", 1, 7)},
      {"mtu = 65536\n" + ident, "invalid value: integer `65536`, expected u16" + at("mtu", 1, 7)},
      {"mtu = -1\n" + ident, "invalid value: integer `-1`, expected u16" + at("mtu", 1, 7)},
      {"[identity]\n", "missing field `sk`" + at("identity", 1, 1)},
      {sk, "missing field `pow`" + at("identity", 1, 1)},
      {sk + "pow = 2147483648\n", "invalid value: integer `2147483648`, expected i32" + at("identity.pow", 3, 7)},
      {"identity = 5\n", "invalid type: integer, expected struct IdentityHelper" + at("identity", 1, 12)},
      {"network = { config_url = \"file:///x\" }\n" + ident,
       "invalid type: map, expected a sequence" + at("network", 1, 11)},
      {ident + "[[network]]\ndisabled = true\n", "missing field `config_url`" + at("network", 4, 1)},
      {ident + "[[network]]\nconfig_url = \"n.toml\"\n",
       "relative URL without a base: \"n.toml\"" + at("network.config_url", 5, 14)},
      {ident + "[[network]]\nconfig_url = \"http://1.2.3.4.5/\"\n",
       "invalid IPv4 address (too many parts): \"http://1.2.3.4.5/\"" + at("network.config_url", 5, 14)},
      {ident + "[[network]]\nconfig_url = \"https:me:secret@h:99999/\"\n",
       "port out of range: \"https:****:****@h:99999/\"" + at("network.config_url", 5, 14)},
      {"update_check = 1.0\n" + ident,
       "invalid type: floating point `1.0`, expected a boolean" + at("update_check", 1, 16)},
      {ident + "[dns]\ndisabled = \"no\"\n",
       "invalid type: string \"no\", expected a boolean" + at("dns.disabled", 5, 12)},
      // Secrets and source lines are never echoed.
      {"[identity]\nsk = \"" + bad_sk + "\"\npow = 1\n",
       "invalid secret key: public half does not match" + at("identity.sk", 2, 6)},
      {"[identity]\nsk = \"topsecretvalue\npow = 1\n",
       "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly prohibited "
       "at line 2 column 21"},
      {"identity = \"" + bad_sk + "\"\n",
       "invalid type: string, expected struct IdentityHelper" + at("identity", 1, 12)},
      {"[identity]\nsk = 12345678987654321\npow = 1\n",
       "invalid type: integer, expected a string" + at("identity.sk", 2, 6)},
      {"[controller]\nshared_secret = 12345678987654321\n",
       "invalid type: integer, expected a string" + at("controller.shared_secret", 2, 17)},
      {ident + "[[network]]\nconfig_url = \"https://user:hunter2@/n\"\n",
       "missing host: \"https://****:****@/n\"" + at("network.config_url", 5, 14)},
      // Equivalent URL forms are one key; the message masks user info.
      {two("https://example.com/", "HTTPS://Example.COM:443"),
       "duplicate network URL: https://example.com/" + at("network", 4, 1)},
      {two("https://u@example.com/", "https://u:@EX%41MPLE.com"),
       "duplicate network URL: https://****:****@example.com/" + at("network", 4, 1)},
  };
  for (const auto& [doc, error] : cases) EXPECT_EQ(read_error(doc), error) << doc;
  EXPECT_EQ(read_error("super_peers = [\"tcp://x\"]\n" + ident).substr(0, 25), "invalid super peer URL: s");
}

TEST(AgentConfigText, MinimalDocumentAndBareSections) {
  auto c = read_agent_config(identity_toml(id) + "[dns]\n[controller]\nstatus = \"Ok\"\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(c->network.empty());
  EXPECT_FALSE(c->mtu || c->super_peers || c->update_check || c->auto_connect);
  ASSERT_TRUE(c->dns);
  EXPECT_FALSE(c->dns->disabled);
  ASSERT_TRUE(c->controller);
  EXPECT_EQ(c->controller->status.to_string(), "Initializing") << "the status is not read";
  EXPECT_EQ(write_agent_config(*c), identity_toml(id) + "\n[dns]\n\n[controller]\n");

  auto only = read_agent_config("network = []\nsuper_peers = []\n" + identity_toml(id));
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->network.empty());
  ASSERT_TRUE(only->super_peers);
  EXPECT_TRUE(only->super_peers_or_default().empty());
  EXPECT_EQ(write_agent_config(*only), "super_peers = []\n\n" + identity_toml(id));
}

TEST(AgentConfigText, ReaderErrors) {
  const std::string ident = identity_toml(id), sk = "[identity]\nsk = \"" + id.sk().to_string() + "\"\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing field `identity`"},
      {"Identity = 1\n", "missing field `identity`"},
      // Errors of present keys come before the missing identity.
      {"mtu = \"big\"\n", "invalid type: string \"big\", expected u16 for key `mtu` at line 1 column 7"},
      {"mtu = 65536\n" + ident, "invalid value: integer `65536`, expected u16 for key `mtu` at line 1 column 7"},
      {"mtu = -1\n" + ident, "invalid value: integer `-1`, expected u16 for key `mtu` at line 1 column 7"},
      {"[identity]\npow = 1\n", "missing field `sk` for key `identity` at line 1 column 1"},
      {"[identity]\n", "missing field `sk` for key `identity` at line 1 column 1"},
      {sk, "missing field `pow` for key `identity` at line 1 column 1"},
      {sk + "pow = 2147483648\n",
       "invalid value: integer `2147483648`, expected i32 for key `identity.pow` at line 3 column 7"},
      {"identity = 5\n", "invalid type: integer, expected struct IdentityHelper for key `identity` at line 1 column 12"},
      {"network = { config_url = \"file:///x\" }\n" + ident,
       "invalid type: map, expected a sequence for key `network` at line 1 column 11"},
      {ident + "[[network]]\ndisabled = true\n", "missing field `config_url` for key `network` at line 4 column 1"},
      {ident + "[[network]]\nconfig_url = \"n.toml\"\n",
       "relative URL without a base: \"n.toml\" for key `network.config_url` at line 5 column 14"},
      {"update_check = 1.0\n" + ident,
       "invalid type: floating point `1.0`, expected a boolean for key `update_check` at line 1 column 16"},
      {ident + "[dns]\ndisabled = \"no\"\n",
       "invalid type: string \"no\", expected a boolean for key `dns.disabled` at line 5 column 12"},
  };
  for (const auto& [doc, error] : cases) EXPECT_EQ(read_error(doc), error) << doc;
  EXPECT_EQ(read_error("super_peers = [\"tcp://x\"]\n" + ident).substr(0, 25), "invalid super peer URL: s");
}

TEST(AgentConfigText, PowRangeAndMtuRange) {
  for (const char* pow : {"2147483647", "-1", "-2147483648"}) {
    auto c = read_agent_config("[identity]\nsk = \"" + id.sk().to_string() + "\"\npow = " + pow + "\n");
    ASSERT_TRUE(c) << pow;
    EXPECT_EQ(std::to_string(c->identity.pow().value()), pow);
  }
  for (const char* mtu : {"0", "65535"}) {
    auto c = read_agent_config(std::string("mtu = ") + mtu + "\n" + identity_toml(id));
    ASSERT_TRUE(c) << mtu;
    EXPECT_EQ(std::to_string(*c->mtu), mtu);
  }
}

TEST(AgentConfigText, DuplicateNetworksByNormalisedUrl) {
  const std::string doc = identity_toml(id) +
                          "[[network]]\nconfig_url = \"HTTPS://Example.COM\"\n"
                          "[[network]]\nconfig_url = \"https://example.com:443/\"\n";
  EXPECT_EQ(read_error(doc), "duplicate network URL: https://example.com/ for key `network` at line 4 column 1");
  auto inline_form = read_agent_config(
      "network = [{ config_url = \"file:///b\" }, { config_url = \"file:///a\", name = \"A\" }]\n" + identity_toml(id));
  ASSERT_TRUE(inline_form) << inline_form.error().to_string();
  ASSERT_EQ(inline_form->network.size(), 2u);
  EXPECT_EQ(inline_form->network.begin()->first, url("file:///a"));
  EXPECT_EQ(inline_form->network.begin()->second.name, "A");
  EXPECT_FALSE(inline_form->network.begin()->second.disabled);
}

TEST(AgentConfigText, ErrorsNeverEchoSecretsOrSourceLines) {
  const std::string bad_sk(128, 'a');  // hex, but not a key pair
  const auto e = read_error("[identity]\nsk = \"" + bad_sk + "\"\npow = 1\n");
  EXPECT_EQ(e.find("aaaa"), std::string::npos) << e;
  EXPECT_NE(e.find("for key `identity.sk` at line 2"), std::string::npos) << e;

  const auto syntax = read_error("[identity]\nsk = \"topsecretvalue\npow = 1\n");
  EXPECT_EQ(syntax.find("topsecret"), std::string::npos) << syntax;
  EXPECT_NE(syntax.find("at line 2"), std::string::npos) << syntax;
}

TEST(AgentConfigSecrets, WrongTypesAndBadUrlsDoNotEchoSecrets) {
  const std::string sk(128, 'b');
  for (const auto& doc : {"identity = \"" + sk + "\"\n", std::string("[identity]\nsk = 12345678987654321\npow = 1\n"),
                          std::string("[controller]\nshared_secret = 12345678987654321\n")}) {
    const auto e = read_error(doc);
    EXPECT_EQ(e.find("bbbb"), std::string::npos) << e;
    EXPECT_EQ(e.find("12345678987654321"), std::string::npos) << e;
    EXPECT_NE(e.find("invalid type: "), std::string::npos) << e;
  }
  const auto e = read_error(identity_toml(identity_from_seed(7, 1)) +
                            "[[network]]\nconfig_url = \"https://user:hunter2@/n\"\n");
  EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  EXPECT_NE(e.find("for key `network.config_url`"), std::string::npos) << e;
  // A user name alone or with a password: both are masked.
  EXPECT_EQ(util::mask_userinfo("https://user:pw@h/x"), "https://****:****@h/x");
  EXPECT_EQ(util::mask_userinfo("https://user@h/x"), "https://****:****@h/x");
  EXPECT_EQ(util::mask_userinfo("https://h/x?a=b@c"), "https://h/x?a=b@c");
}

TEST(AgentConfigAccessors, DefaultsAndStatus) {
  AgentConfig c(identity_from_seed(1, 0));
  EXPECT_EQ(c.controller_url(), "https://api.sarvolt.dev/api");
  EXPECT_EQ(std::string(kDefaultAuthUrl).size(), 53u);
  EXPECT_FALSE(c.shared_secret());
  EXPECT_EQ(c.super_peers_or_default(), p2p::SUPER_PEERS_DEFAULT());
  ControllerConfig ctl;
  EXPECT_EQ(ctl.auth_url_or_default(), kDefaultAuthUrl);
  EXPECT_EQ(ctl.auth_client_id_or_default(), "Qx7TmR2vLp9KdW4nZs8YbH3cFj6GtV1oNa5EuXkP");
  ctl.url = "";
  c.controller = ctl;
  EXPECT_EQ(c.controller_url(), "");

  AgentConfig fresh(identity_from_seed(1, 0));
  fresh.set_controller_status(ControllerConnectionStatus::logged_out());
  ASSERT_TRUE(fresh.controller);
  EXPECT_EQ(fresh.controller->status.to_string(), "LoggedOut");
  EXPECT_FALSE(fresh.controller->url);
  EXPECT_EQ(ControllerConnectionStatus::err("boom").to_string(), "Err: boom");

  for (auto [value, mtu] : {std::pair<const char*, int>{"false", 1328}, {"true", 1280}, {"FALSE", 1280}, {"0", 1280}}) {
    test::ScopedEnv env("SARVOLT_ARM_MESSAGES", value);
    EXPECT_EQ(AgentConfig::default_mtu(), mtu) << value;
  }
  test::ScopedEnv env("SARVOLT_ARM_MESSAGES", std::nullopt);
  EXPECT_EQ(AgentConfig::default_mtu(), 1280);
}

class AgentConfigFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv difficulty{"SARVOLT_MIN_POW_DIFFICULTY", "4"};
  fs::path path = dir / "agent.toml";
  p2p::Identity one = identity_from_seed(1, 0), two = identity_from_seed(2, 0);

  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
  }
  struct Kills {
    int rounds = 0;    // savers started, told ready and killed
    int intact = 0;    // the file then loaded with one of the allowed identities
    int mid_save = 0;  // a temporary file was there right after the kill
    int leftover = 0;  // a temporary file was still there after the next save
  };
  static int temp_files(const fs::path& target) {
    const auto prefix = "." + target.filename().string() + ".tmp-";
    int n = 0;
    for (const auto& e : fs::directory_iterator(target.parent_path()))
      n += e.path().filename().string().starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Saves `one` and `two` into the directory, then `rounds` times starts a
  // saver of the two to `target`, waits until its first save is done and
  // kills it `pause` later, at random inside the saves that follow; each
  // round ends with a save of `one` (which may fail on a full disk).
  Kills kill_rounds(const fs::path& target, int rounds, const std::vector<p2p::Identity>& allowed,
                    std::chrono::microseconds pause) const {
    Kills k;
    if (!AgentConfig(one).save(dir / "a.toml") || !AgentConfig(two).save(dir / "b.toml")) return k;
    std::mt19937 rng(42);
    std::uniform_int_distribution<long> pause_us(0, pause.count());
    const std::string t = target.string(), sa = (dir / "a.toml").string(), sb = (dir / "b.toml").string();
    for (int i = 0; i < rounds; ++i) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) break;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
      char fd_arg[] = "3";
      char* argv[] = {const_cast<char*>(SARVOLT_CONFIG_SAVER), const_cast<char*>(t.c_str()),
                      const_cast<char*>(sa.c_str()), const_cast<char*>(sb.c_str()), fd_arg, nullptr};
      pid_t pid = -1;
      const int spawned = ::posix_spawn(&pid, SARVOLT_CONFIG_SAVER, &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(ready[1]);
      if (spawned != 0) {
        ::close(ready[0]);
        break;
      }
      pollfd p{ready[0], POLLIN, 0};
      char byte = 0;
      const bool began = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
      ::close(ready[0]);
      if (began) ::usleep(static_cast<useconds_t>(pause_us(rng)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!began) break;
      ++k.rounds;
      k.mid_save += temp_files(target) > 0 ? 1 : 0;
      auto loaded = AgentConfig::load(target);
      if (loaded && std::find(allowed.begin(), allowed.end(), loaded->identity) != allowed.end()) ++k.intact;
      (void)AgentConfig(one).save(target);
      k.leftover += temp_files(target) > 0 ? 1 : 0;
    }
    return k;
  }
  // Twice the time of a save here: kills spread over that land inside saves.
  std::chrono::microseconds save_time_twice(const fs::path& target) const {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) (void)AgentConfig(i % 2 ? two : one).save(target);
    const auto each = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 5;
    return std::clamp(2 * each, std::chrono::microseconds(500), std::chrono::microseconds(50000));
  }
};

TEST_F(AgentConfigFile, GeneratesOnceThenLoadsTheSameIdentity) {
  test::LogCapture logs;
  auto first = AgentConfig::load_or_generate(path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_GE(first->identity.difficulty(), 4u);
  EXPECT_TRUE(logs.contains("trace", "Using min PoW difficulty: 4"));
  const std::string announce = "Config file '" + path.string() +
                               "' does not exist, generating new one (this might take some time due to the PoW)";
  EXPECT_TRUE(logs.contains("info", announce));

  auto second = AgentConfig::load_or_generate(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->identity, first->identity);
  EXPECT_EQ(entries(), 1u) << "no temporary files are left behind";
}

// (A new file is owner-only: the C interface test checks its mode.)
TEST_F(AgentConfigFile, AnOldFileKeepsItsModeThroughASymlink) {
  test::write_file(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  fs::create_symlink(path, dir / "link.toml");
  ASSERT_TRUE(AgentConfig(two).save(dir / "link.toml"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.toml"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(AgentConfig::load(path)->identity, two);
  EXPECT_EQ(entries(), 2u) << "no temporary files are left behind";
}

TEST_F(AgentConfigFile, BrokenFileIsReportedAndLeftByteIdentical) {
  const std::pair<std::string, std::string> cases[] = {
      {"[identity]\nsk = 1\n\x01garbage", "TOML error: Error while parsing root table: expected keys, tables, "
                                           "whitespace or comments, saw '\\u0001' at line 3 column 1"},
      {"", "TOML error: missing field `identity`"},
      {"mtu = \"\xff\"\n", "I/O error: stream did not contain valid UTF-8"}};
  for (const auto& [content, error] : cases) {  // the text tells the kind
    test::write_file(path, content);
    const auto r = AgentConfig::load_or_generate(path);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().to_string(), error);
    EXPECT_EQ(test::read_file(path), content);
  }
}

// Only "no such file" counts as absent (then the write fails); nothing is
// generated or written otherwise.
TEST_F(AgentConfigFile, MissingDirectoryOrMetadataFailureIsAnErrorNotAbsence) {
  test::write_file(dir / "plain", "x");
  test::LogCapture logs;
  const std::pair<fs::path, const char*> cases[] = {
      {dir / "missing" / "agent.toml", "No such file or directory (os error 2)"},
      {dir / "plain" / "agent.toml", "Not a directory (os error 20)"}};
  for (const auto& [where, error] : cases) {
    auto r = AgentConfig::load_or_generate(where);
    ASSERT_FALSE(r) << where;
    EXPECT_EQ(r.error().to_string(), std::string("I/O error: ") + error);
  }
  EXPECT_EQ(logs.count("generating new one"), 1u) << "for the missing directory only";
  EXPECT_EQ(logs.count("Generated new identity"), 0u) << "no proof of work for a file that cannot be written";
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(test::read_file(dir / "plain"), "x");
}

// Kills land inside saves, between writing and renaming too: the file always
// loads with one of the identities, and the next save removes what a killed
// save left behind (it holds the secret key).
TEST_F(AgentConfigFile, SurvivesAWriterKilledInsideItsSaves) {
  ASSERT_TRUE(AgentConfig(one).save(path));
  const auto k = kill_rounds(path, 80, {one, two}, save_time_twice(path));
  EXPECT_EQ(k.rounds, 80);
  EXPECT_EQ(k.intact, k.rounds);
  EXPECT_GE(k.mid_save, k.rounds / 5) << "kills that found a temporary file";
  EXPECT_EQ(k.leftover, 0);
  EXPECT_EQ(temp_files(path), 0);
  EXPECT_EQ(AgentConfig::load(path)->identity, one);
}

// Of a temporary file's name, only exactly ours for this target is removed,
// and only a regular file, never through a link.
TEST_F(AgentConfigFile, NextSaveRemovesOnlyItsOwnAbandonedTemporaryFiles) {
  test::TempDir elsewhere;
  test::write_file(elsewhere / "keep", "k");
  const std::string ours[] = {".agent.toml.tmp-AbC123", ".agent.toml.tmp-zzzzzz"};
  for (const auto& name : ours) test::write_file(dir / name, "sk");
  const std::string kept[] = {".agent.toml.tmp-AbC12", ".agent.toml.tmp-AbC1234", ".agent.toml.tmp-AbC12-",
                              ".other.toml.tmp-AbC123", "agent.toml.tmp-AbC123", ".agent.toml.tmp-AbC12."};
  for (const auto& name : kept) test::write_file(dir / name, "x");
  fs::create_symlink(elsewhere / "keep", dir / ".agent.toml.tmp-Link00");
  fs::create_directory(dir / ".agent.toml.tmp-Dir000");
  ASSERT_EQ(::mkfifo((dir / ".agent.toml.tmp-Fifo00").c_str(), 0600), 0);

  ASSERT_TRUE(AgentConfig(one).save(path));
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(test::read_file(dir / name), "x") << name;
  EXPECT_TRUE(fs::is_symlink(dir / ".agent.toml.tmp-Link00"));
  EXPECT_EQ(test::read_file(elsewhere / "keep"), "k");
  EXPECT_TRUE(fs::is_directory(dir / ".agent.toml.tmp-Dir000"));
  EXPECT_TRUE(fs::is_fifo(dir / ".agent.toml.tmp-Fifo00"));

  // A save in progress holds a lock on its file: that one stays.
  test::write_file(dir / ".agent.toml.tmp-Busy00", "sk");
  const int fd = ::open((dir / ".agent.toml.tmp-Busy00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(AgentConfig(two).save(path));  // (a lock of another open counts, also in this process)
  ::close(fd);
  EXPECT_TRUE(fs::exists(dir / ".agent.toml.tmp-Busy00"));
  ASSERT_TRUE(AgentConfig(one).save(path));
  EXPECT_FALSE(fs::exists(dir / ".agent.toml.tmp-Busy00")) << "abandoned once its lock is gone";
}

TEST_F(AgentConfigFile, SurvivesAWriterKilledOnAFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: mounting a small tmpfs needs root";
  test::TempDir disk;
  if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    const char* path;
    ~Unmount() { ::umount2(path, MNT_DETACH); }
  } unmount{disk.path().c_str()};
  ASSERT_TRUE(AgentConfig(one).save(disk / "agent.toml"));
  {  // fill the disk
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
  }
  EXPECT_FALSE(AgentConfig(two).save(disk / "agent.toml")) << "the disk is full";
  const auto k = kill_rounds(disk / "agent.toml", 200, {one}, std::chrono::microseconds(3000));
  EXPECT_EQ(k.rounds, 200);
  EXPECT_EQ(k.intact, 200);
  EXPECT_EQ(k.leftover, 0);
}

TEST_F(AgentConfigFile, RoundTripThroughARealFile) {
  AgentConfig c(identity_from_seed(3, 99));
  c.mtu = 1300;
  c.network.emplace(url("file:///n.toml"), network::Network(url("file:///n.toml"), false, "n"));
  ASSERT_TRUE(c.save(path));
  auto back = AgentConfig::load(path);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->same_settings(c));
  EXPECT_EQ(test::read_file(path), write_agent_config(c));
}

TEST_F(AgentConfigFile, NewFileIsOwnerOnlyWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const auto saved = AgentConfig(one).save(path);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(AgentConfigFile, ExistingModeIsKeptAndSymlinkFollowed) {
  test::write_file(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  fs::create_symlink(path, dir / "link.toml");
  ASSERT_TRUE(AgentConfig(two).save(dir / "link.toml"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.toml"));
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_NE(test::read_file(path), "old");
  EXPECT_EQ(AgentConfig::load(dir / "link.toml")->identity, two);
  EXPECT_EQ(entries(), 2u) << "no temporary files are left behind";
}

TEST_F(AgentConfigFile, MissingDirectoryFailsWithoutWriting) {
  const auto r = AgentConfig::load_or_generate(dir / "missing" / "agent.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::Error::Kind::IoError);
  EXPECT_EQ(r.error().io_code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(AgentConfigFile, MetadataFailureIsNotAbsence) {
  test::write_file(dir / "plain", "x");
  test::LogCapture logs;
  const auto r = AgentConfig::load_or_generate(dir / "plain" / "agent.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::Error::Kind::IoError);
  EXPECT_EQ(r.error().io_code(), std::errc::not_a_directory);
  EXPECT_EQ(logs.count("generating new one"), 0u);
  EXPECT_EQ(test::read_file(dir / "plain"), "x");
}

// Only a regular file within the size limit is read: a device, a FIFO (which
// must not block the open) or a directory is refused at once, naming the path;
// load_or_generate reports the same and generates nothing.
TEST_F(AgentConfigFile, OnlyABoundedRegularFileIsRead) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "sub");
  {  // one byte over the limit, sparse
    test::write_file(dir / "big.toml", identity_toml(one));
    fs::resize_file(dir / "big.toml", kMaxConfigFileSize + 1);
  }
  const std::pair<fs::path, std::string> cases[] = {
      {"/dev/zero", "not a regular file"},
      {dir / "zero", "not a regular file"},
      {dir / "fifo", "not a regular file"},
      {dir / "sub", "not a regular file"},
      {dir / "big.toml", "file is larger than the 8 MiB limit"},
  };
  for (const auto& [where, reason] : cases) {
    const auto expected = "I/O error: config file '" + where.string() + "': " + reason;
    for (bool generate : {false, true}) {
      const auto r = generate ? AgentConfig::load_or_generate(where) : AgentConfig::load(where);
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(r.error().kind(), core::Error::Kind::IoError);
      EXPECT_EQ(r.error().to_string(), expected);
    }
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_EQ(fs::file_size(dir / "big.toml"), kMaxConfigFileSize + 1);

  // Thousands of networks are far below the limit.
  AgentConfig many(one);
  for (int i = 0; i < 5000; ++i) {
    const auto u = url(fmt::format("https://networks.example.com/config/{:04}/network.toml", i).c_str());
    many.network.emplace(u, network::Network(u, i % 2 == 0, fmt::format("network number {}", i)));
  }
  ASSERT_TRUE(many.save(path));
  EXPECT_LT(fs::file_size(path) * 10, kMaxConfigFileSize);
  const auto back = AgentConfig::load(path);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->same_settings(many));

  // What the next load would refuse is not written; the file stays as it was.
  const auto before = test::read_file(path);
  AgentConfig huge(two);
  const auto u = url("https://h.example/n.toml");
  huge.network.emplace(u, network::Network(u, false, std::string(kMaxConfigFileSize, 'n')));
  const auto saved = huge.save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "I/O error: config file '" + path.string() + "': the configuration is larger than the 8 MiB limit");
  EXPECT_EQ(test::read_file(path), before);
}

// The C interface: the loading error keeps its code (I/O for the export that
// loads, -2 for the editing and listing ones) and is logged with its reason.
TEST_F(AgentConfigFile, CInterfaceReportsARefusedFileWithItsReason) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto fifo = (dir / "fifo").string();
  const auto logged = "Error loading config: I/O error: config file '" + fifo + "': not a regular file";
  test::LogCapture logs;
  AgentConfigPtr* handle = nullptr;
  EXPECT_EQ(sarvolt_agent_config_load_or_generate(fifo.c_str(), &handle), SARVOLT_AGENT_ERR_IO);
  EXPECT_EQ(handle, nullptr);
  NetworkInfo* list = nullptr;
  std::int32_t count = -1;
  EXPECT_EQ(sarvolt_agent_config_networks(fifo.c_str(), &list, &count), SARVOLT_AGENT_ERR_FAILED);
  const char* net = "https://h.example/n.toml";
  EXPECT_EQ(sarvolt_agent_config_network_add(fifo.c_str(), net), SARVOLT_AGENT_ERR_FAILED);
  EXPECT_EQ(sarvolt_agent_config_network_remove(fifo.c_str(), net), SARVOLT_AGENT_ERR_FAILED);
  EXPECT_EQ(sarvolt_agent_config_network_enable(fifo.c_str(), net), SARVOLT_AGENT_ERR_FAILED);
  EXPECT_EQ(sarvolt_agent_config_network_disable(fifo.c_str(), net), SARVOLT_AGENT_ERR_FAILED);
  EXPECT_EQ(logs.count(logged), 6u);
  EXPECT_TRUE(logs.contains("warning", logged));
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

TEST_F(AgentConfigFile, SetControllerStatusCreatesAnEmptySectionThatPersists) {
  AgentConfig c(identity_from_seed(5, 0));
  c.set_controller_status(ControllerConnectionStatus::ok());
  ASSERT_TRUE(c.save(path));
  auto back = AgentConfig::load(path);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_TRUE(back->controller);
  EXPECT_FALSE(back->controller->url || back->controller->shared_secret);
  EXPECT_EQ(back->controller->status.to_string(), "Initializing");
}

// --- the agent error texts, HTTP status texts and the SARVOLT_ environment ---------

TEST(Error, EveryKindDisplaysItsMessageInKindOrder) {
  using core::Error;
  using K = Error::Kind;
  const std::pair<K, std::string> cases[] = {
      {K::HttpClientError, "HTTP client error: x"}, {K::Utf8Error, "UTF8 error: x"}, {K::IoError, "I/O error: x"},
      {K::TomlError, "TOML error: x"}, {K::UrlParseError, "URL parsing error: x"},
      {K::NetworkError, "Network error: x"},
      {K::IdentityError, "Identity error: x"}, {K::NodeError, "Node error: x"},
      {K::TomlSerializationError, "TOML serialization error: x"},
      {K::ConfigParseError, "Configuration parse error: x"}, {K::NetworkAlreadyExists, "Network already exists: x"},
      {K::NetworkNotFound, "Network not found: x"},
      {K::ControllerManagedNetwork, "Controller-managed networks cannot be added or removed manually: x"},
      {K::UnsupportedTunPlatform, "Unsupported TUN creation platform"}, {K::NotLoggedIn, "Not logged in"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ(Error::make(cases[i].first, "x").to_string(), cases[i].second);
  }
  EXPECT_EQ(static_cast<int>(K::ControllerUnlinkFailed), 15);
  EXPECT_EQ(Error::controller_unlink_failed(451, "x").to_string(),
            "Controller unlink failed (HTTP 451 Unavailable For Legal Reasons): x");
  EXPECT_EQ(Error::controller_unlink_failed(599, "odd").to_string(), "Controller unlink failed (HTTP 599): odd");
  // (The text of an I/O error from a code: see the file tests.)
  EXPECT_EQ(Error::io(std::error_code(ENOENT, std::system_category())).io_code(), std::errc::no_such_file_or_directory);
}

TEST(HttpStatus, RegisteredCodesHaveTheirReasonPhrase) {
  const std::pair<int, const char*> table[] = {
      {100, "100 Continue"}, {103, "103 Early Hints"}, {203, "203 Non-Authoritative Information"},
      {208, "208 Already Reported"}, {226, "226 IM Used"}, {308, "308 Permanent Redirect"},
      {406, "406 Not Acceptable"}, {413, "413 Content Too Large"}, {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Content"}, {425, "425 Too Early"}, {431, "431 Request Header Fields Too Large"},
      {505, "505 HTTP Version Not Supported"}, {508, "508 Loop Detected"}, {511, "511 Network Authentication Required"},
      // Unused, unassigned or out of range: the number alone.
      {306, "306"}, {418, "418"}, {419, "419"}, {599, "599"}, {0, "0"}, {-1, "-1"}, {1000, "1000"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(core::http_status_text(code), text);
  int registered = 0;
  for (int code = 100; code < 600; ++code) registered += util::http_reason_phrase(code) ? 1 : 0;
  EXPECT_EQ(registered, 61);
}

TEST(GetEnv, ParsesEachTypeOrGivesTheDefault) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t u64;  // default 7
    std::uint16_t u16;  // default 7
    std::optional<bool> flag;  // nullopt: the default
    int min_pow;        // default 24
  } cases[] = {
      {std::nullopt, 7, 7, {}, 24},   {"4000", 4000, 4000, {}, 24},     {"+30", 30, 30, {}, 30},
      {"030", 30, 30, {}, 30},        {" 4000 ", 7, 7, {}, 24},         {"30 ", 7, 7, {}, 24},
      {"70000", 70000, 7, {}, 24},    {"-5", 7, 7, {}, 24},             {"12a", 7, 7, {}, 24},
      {"+", 7, 7, {}, 24},            {"++30", 7, 7, {}, 24},           {"", 7, 7, {}, 24},
      {"\xff", 7, 7, {}, 24},         {"18446744073709551616", 7, 7, {}, 24},
      {"0", 0, 0, {}, 0},             {"255", 255, 255, {}, 255},       {"256", 256, 256, {}, 24},
      {"true", 7, 7, true, 24},       {"false", 7, 7, false, 24},       {"False", 7, 7, {}, 24},
      {"FALSE", 7, 7, {}, 24},        {"1", 1, 1, {}, 1},               {"yes", 7, 7, {}, 24},
  };
  for (const auto& c : cases) {
    const auto shown = c.value.value_or("<unset>");
    test::ScopedEnv env("SARVOLT_X", c.value), pow("SARVOLT_MIN_POW_DIFFICULTY", c.value);
    EXPECT_EQ(get_env("X", std::uint64_t{7}), c.u64) << shown;
    EXPECT_EQ(get_env("X", std::uint16_t{7}), c.u16) << shown;
    for (bool fallback : {false, true}) EXPECT_EQ(get_env("X", fallback), c.flag.value_or(fallback)) << shown;
    EXPECT_EQ(get_env_min_pow_difficulty(), c.min_pow) << shown;
    const auto text = c.value == "\xff" ? "d" : c.value.value_or("d");  // unchanged when UTF-8
    EXPECT_EQ(get_env("X", std::string("d")), text) << shown;
  }
}

TEST(Error, IoErrorCarriesTheOperatingSystemText) {
  const int fd = ::open("/nonexistent/sarvolt", O_RDONLY);
  ASSERT_LT(fd, 0);
  const auto e = core::Error::io(std::error_code(errno, std::system_category()));
  EXPECT_EQ(e.kind(), core::Error::Kind::IoError);
  EXPECT_EQ(e.to_string(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(e.io_code(), std::errc::no_such_file_or_directory);
}

TEST(GetEnv, MinPowDifficulty) {
  const std::pair<std::optional<std::string>, int> table[] = {
      {std::nullopt, 24}, {"", 24},  {"abc", 24}, {"-1", 24}, {"256", 24}, {" 30", 24},  {"30 ", 24}, {"++30", 24},
      {"+", 24},          {"30", 30}, {"+30", 30}, {"0", 0},   {"255", 255}, {"030", 30}, {"\xff", 24},
  };
  for (const auto& [value, expected] : table) {
    test::ScopedEnv env("SARVOLT_MIN_POW_DIFFICULTY", value);
    EXPECT_EQ(get_env_min_pow_difficulty(), expected) << value.value_or("<unset>");
  }
}

TEST(GetEnv, Boolean) {
  const std::pair<std::optional<std::string>, bool> table[] = {
      {std::nullopt, true}, {"true", true}, {"false", false}, {"False", true},
      {"FALSE", true},      {"0", true},    {"1", true},      {"", true},
  };
  for (const auto& [value, expected] : table) {
    test::ScopedEnv env("SARVOLT_ARM_MESSAGES", value);
    EXPECT_EQ(get_env("ARM_MESSAGES", true), expected) << value.value_or("<unset>");
  }
  test::ScopedEnv env("SARVOLT_ARM_MESSAGES", "yes");
  EXPECT_FALSE(get_env("ARM_MESSAGES", false));
}

}  // namespace
}  // namespace sarvolt::agent
