// The agent configuration: its text, read and written, and its file, which
// survives a writer killed at any moment (also on a full disk): it always
// parses and holds one of the identities written, never none or a mix. Also
// the agent error texts, HTTP status texts and the SARVOLT_ environment.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "agent/config.hpp"
#include "agent/env.hpp"
#include "core/error.hpp"
#include "data_plane.hpp"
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

class AgentConfigFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv difficulty{"SARVOLT_MIN_POW_DIFFICULTY", "4"};
  fs::path path = dir / "agent.toml";
  p2p::Identity one = identity_from_seed(1, 0), two = identity_from_seed(2, 0);

  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
  }
  // Saves `one` and `two` into the directory, then kills a saver of the two
  // to `target` `rounds` times at random moments; returns how many rounds
  // found the file holding one of the `allowed` identities.
  int kill_rounds(const fs::path& target, int rounds, const std::vector<p2p::Identity>& allowed) const {
    if (!AgentConfig(one).save(dir / "a.toml") || !AgentConfig(two).save(dir / "b.toml")) return -1;
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    int intact = 0;
    for (int i = 0; i < rounds; ++i) {
      const std::string t = target.string(), sa = (dir / "a.toml").string(), sb = (dir / "b.toml").string();
      char* argv[] = {const_cast<char*>(SARVOLT_CONFIG_SAVER), const_cast<char*>(t.c_str()),
                      const_cast<char*>(sa.c_str()), const_cast<char*>(sb.c_str()), nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, SARVOLT_CONFIG_SAVER, nullptr, nullptr, argv, environ) != 0) break;
      ::usleep(static_cast<useconds_t>(pause_us(rng)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      auto loaded = AgentConfig::load(target);
      if (loaded && std::find(allowed.begin(), allowed.end(), loaded->identity) != allowed.end()) ++intact;
    }
    return intact;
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
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(test::read_file(dir / "plain"), "x");
}

TEST_F(AgentConfigFile, SurvivesAWriterKilledAtRandomMoments) {
  ASSERT_TRUE(AgentConfig(one).save(path));
  EXPECT_EQ(kill_rounds(path, 1000, {one, two}), 1000);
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
  EXPECT_EQ(kill_rounds(disk / "agent.toml", 200, {one}), 200);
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

}  // namespace
}  // namespace sarvolt::agent
