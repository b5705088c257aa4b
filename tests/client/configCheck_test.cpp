#include "src/client/configCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/client/agentSettings.h"
#include "src/client/liveConfig.h"
#include "src/common/iniConfig.h"
#include "src/service/landlock.h"
#include "tests/common/tempDirTest.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// A configuration the agent starts with, every key on and every file it names in the test's
// directory; a test changes one thing and looks at what the check says.
class ConfigCheckTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const std::string openssl =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -days 1 -subj /CN=agent >/dev/null 2>&1";
    ASSERT_EQ(std::system(
                  (openssl + " -keyout " + path("key.pem") + " -out " + path("cert.pem")).c_str()),
              0);
    prepare();
  }

  // Every file but the certificate and its key, and the keys, as they are before any change.
  void prepare() {
    std::filesystem::create_directories(path("plugins"));
    std::filesystem::create_directories(path("log"));
    writeFile("sn", "SN-0001\n");
    writeFile("server_url", "127.0.0.1:8443\n");
    writeFile("plugins.list", "check_a\n");
    writeFile("plugin-rules", "check_a args=-w [0-9]+\n");
    writeFile("plugins/check_a", "#!/bin/sh\necho OK\n");
    chmod(path("plugins/check_a").c_str(), 0755);
    keys_ = {
        {"LOG",
         {{"info", path("log/status")},
          {"log_file", path("log/agent.log")},
          {"lastExec", path("log/lastexec")},
          {"metrics_file", path("log/agent.prom")}}},
        {"SSL",
         {{"cafile", path("cert.pem")},
          {"local_cert", path("cert.pem")},
          {"verify_server", "1"},
          {"client_key", path("key.pem")}}},
        {"NIVO",
         {{"plugin_list", path("plugins.list")},
          {"plugin_dir", path("plugins")},
          {"server_url", "wss://127.0.0.1:8443"},
          {"ip_command", "/bin/true"},
          {"thread", "2"},
          {"plugin_timeout", "60"},
          {"max_output", "65536"},
          {"max_workers", "64"},
          {"open_timeout", "10"},
          {"unknown_on_failure", "1"},
          {"pong_timeout", "30"},
          {"plugin_rules", path("plugin-rules")},
          {"max_queue", "100"},
          {"proxy_url", "HTTP://bob:pa%40ss@[fd00::1]:3128/"},
          {"fallback_urls", "wss://b.example:8443  wss://c.example:8443"},
          {"confine_plugins", "1"}}},
    };
  }

  void set(const std::string& section, const std::string& key, const std::string& value) {
    for (auto& [name, lines] : keys_)
      for (auto& line : lines)
        if (name == section && line.first == key) line.second = value;
  }

  void writeConfig() {
    std::string text;
    for (const auto& [section, lines] : keys_) {
      text += "[" + section + "]\n";
      for (const auto& [key, value] : lines) text += key + "=" + value + "\n";
    }
    writeFile("qavel.conf", text);
  }

  configCheck::FixedFiles fixedFiles() const { return {path("sn"), path("server_url")}; }

  std::vector<std::string> check() {
    writeConfig();
    return configCheck::problems(path("qavel.conf"), fixedFiles());
  }

  Keys keys_;
};

TEST_F(ConfigCheckTest, EachFaultIsOneLineNamingItsKeyOrFile) {
  using Change = std::function<void()>;
  const struct Case {
    const char* fault;
    Change change;
    std::string lineStart;  // of the one line expected
  } cases[] = {
      {"nothing", [] {}, ""},
      {"files the agent writes already there",
       [this] {
         for (const char* name : {"log/status", "log/agent.log", "log/lastexec"})
           writeFile(name, "");
       },
       ""},
      {"no serial number", [this] { std::remove(path("sn").c_str()); },
       "serial number file: cannot read "},
      {"empty serial number", [this] { writeFile("sn", "\nSN\n"); },
       "serial number file " + path("sn") + ": the first line is empty"},
      {"log directory missing", [this] { set("LOG", "log_file", path("none/agent.log")); },
       "LOG/log_file: cannot create "},
      {"status file is a directory", [this] { set("LOG", "info", path("log")); },
       "LOG/info: " + path("log") + " is a directory"},
      {"no last-execution file", [this] { set("LOG", "lastExec", ""); }, "LOG/lastExec is empty"},
      {"metrics directory missing", [this] { set("LOG", "metrics_file", path("none/a.prom")); },
       "LOG/metrics_file: cannot write in " + path("none") + ": "},
      {"plugin directory missing", [this] { set("NIVO", "plugin_dir", path("none")); },
       "NIVO/plugin_dir: cannot list "},
      {"blank after a plugin name", [this] { writeFile("plugins.list", "check_a \n"); },
       "NIVO/plugin_list: line 1, 'check_a '"},
      {"CR after a plugin name", [this] { writeFile("plugins.list", "check_a\ncheck_a\r\n"); },
       "NIVO/plugin_list: line 2, 'check_a\\r'"},
      {"listed plugin without its file",
       [this] { writeFile("plugins.list", "check_a\n\ncheck_b\ncheck_b\n"); },
       "NIVO/plugin_list: check_b: "},
      {"plugin not executable", [this] { chmod(path("plugins/check_a").c_str(), 0644); },
       "NIVO/plugin_list: check_a: "},
      {"plugin list missing", [this] { set("NIVO", "plugin_list", path("none.list")); },
       "NIVO/plugin_list: cannot read "},
      {"server URL from a missing file",
       [this] {
         set("NIVO", "server_url", "");
         std::remove(path("server_url").c_str());
       },
       "NIVO/server_url is empty, and " + path("server_url") + ": cannot read "},
      {"server URL file with an empty line",
       [this] {
         set("NIVO", "server_url", "");
         writeFile("server_url", "\n");
       },
       "NIVO/server_url is empty, and " + path("server_url") + ": 'wss://' is not"},
      {"blank before the URL", [this] { set("NIVO", "server_url", " wss://h:1"); },
       "NIVO/server_url: ' wss://h:1' is not wss://HOST:PORT"},
      {"ip program missing", [this] { set("NIVO", "ip_command", path("none")); },
       "NIVO/ip_command: "},
      {"worker count not a number", [this] { set("NIVO", "thread", "four"); },
       "NIVO/thread: 'four'"},
      {"no worker", [this] { set("NIVO", "thread", "0"); }, "NIVO/thread: '0'"},
      {"opt-in key with a typo", [this] { set("NIVO", "max_output", "64K"); },
       "NIVO/max_output: '64K'"},
      {"rules file missing", [this] { set("NIVO", "plugin_rules", path("none")); },
       "NIVO/plugin_rules: cannot read the plugin rules " + path("none")},
      {"write= path that is not there",
       [this] { writeFile("plugin-rules", "check_a write=/nonexistent args=-w [0-9]+\n"); },
       "NIVO/plugin_rules: " + path("plugin-rules") +
           ":1: cannot allow writing beneath /nonexistent: No such file or directory"},
      {"rule for a plugin outside the catalogue",
       [this] { writeFile("plugin-rules", "check_a\ncheck_b\n"); },
       "NIVO/plugin_rules: " + path("plugin-rules") + ":2: check_b is not in the plugin catalogue"},
      // The whole line: no part of the password may show.
      {"proxy without a port", [this] { set("NIVO", "proxy_url", "http://bob:pa%40ss@proxy"); },
       "NIVO/proxy_url: 'http://bob:***@proxy' is not http://[USER:PASSWORD@]HOST:PORT: no port; "
       "the link is not opened without it"},
      {"fallback URL of another scheme",
       [this] { set("NIVO", "fallback_urls", "wss://b.example:8443 https://c.example"); },
       "NIVO/fallback_urls: 'https://c.example' is not wss://HOST:PORT"},
      {"CA file without a certificate", [this] { set("SSL", "cafile", path("sn")); },
       "SSL/cafile: no certificate in "},
      {"client key without its certificate", [this] { set("SSL", "local_cert", ""); },
       "SSL/local_cert is empty"},
      {"client key of another certificate",
       [this] {
         ASSERT_EQ(std::system(("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 "
                                "-out " +
                                path("other.pem") + " 2>/dev/null")
                                   .c_str()),
                   0);
         set("SSL", "client_key", path("other.pem"));
       },
       "SSL/client_key: " + path("other.pem") + " is not the unencrypted key of "},
      // A pass phrase asked for on the terminal would hang a package installation.
      {"encrypted client key",
       [this] {
         ASSERT_EQ(std::system(("openssl pkey -aes128 -passout pass:secret -in " + path("key.pem") +
                                " -out " + path("locked.pem"))
                                   .c_str()),
                   0);
         set("SSL", "client_key", path("locked.pem"));
       },
       "SSL/client_key: " + path("locked.pem") + " is not the unencrypted key of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    prepare();
    c.change();
    const std::vector<std::string> lines = check();
    if (c.lineStart.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines[0].rfind(c.lineStart, 0), 0u) << lines[0];
    }
  }
}

TEST_F(ConfigCheckTest, UnusableConfigurationIsOneLine) {
  EXPECT_EQ(configCheck::problems(path("none.conf"), fixedFiles()),
            std::vector<std::string>{"configuration " + path("none.conf") +
                                     ": cannot read it: No such file or directory"});
  writeFile("crlf.conf", "[NIVO]\r\nthread=2\r\n");
  EXPECT_EQ(configCheck::problems(path("crlf.conf"), fixedFiles()),
            std::vector<std::string>{"configuration " + path("crlf.conf") +
                                     ": CR LF line ends; the agent finds no section in it"});
}

// A regular expression matching `text` and nothing else.
std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (const char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

// What the kernel cannot enforce is said without failing the check (a reload runs it), and no
// Landlock at all fails it. The ABI cap NIVO_LANDLOCK_ABI_MAX is read once per process: each case
// runs the check in a process of its own.
TEST_F(ConfigCheckTest, RestrictionsTheKernelCannotEnforceAreSaid) {
  // Asked of the kernel itself: this process's answer would be capped in each case's process.
  ASSERT_GE(landlock::createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION), 6)
      << "this test wants a kernel with Landlock ABI 6";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string key = "NIVO/confine_plugins: ";
  const auto cannot = [&key](int abi, std::vector<const char*> restrictions) {
    std::string lines;
    for (const char* restriction : restrictions)
      lines += key + "Landlock ABI " + std::to_string(abi) + " cannot restrict " + restriction +
               "; plugins run without that restriction\n";
    return lines;
  };
  const char* const fromAbi4[] = {"TCP bind and connect (ABI 4)", "ioctl on devices (ABI 5)",
                                  "signals and abstract UNIX sockets (ABI 6)"};
  const struct {
    const char* cap;
    const char* confine;
    int status;
    std::string out;
  } cases[] = {
      {"6", "1", 0, ""},
      {"3", "1", 0, cannot(3, {fromAbi4[0], fromAbi4[1], fromAbi4[2]})},
      {"2", "1", 0, cannot(2, {"truncating files (ABI 3)", fromAbi4[0], fromAbi4[1], fromAbi4[2]})},
      {"0", "1", 1,
       key + "NIVO_LANDLOCK_ABI_MAX=0 leaves no Landlock ABI (a test setting); every order is "
             "refused\n"},
      {"0", "0", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("cap ") + c.cap + ", confine_plugins=" + c.confine);
    set("NIVO", "confine_plugins", c.confine);
    writeConfig();
    ::setenv("NIVO_LANDLOCK_ABI_MAX", c.cap, 1);
    EXPECT_EXIT(
        {
          std::ostringstream out;
          const int status =
              configCheck::answer(configCheck::kCheckConfig, path("qavel.conf"), fixedFiles(), out);
          std::cerr << out.str();
          std::filesystem::remove_all(dir_);
          std::exit(status);
        },
        ::testing::ExitedWithCode(c.status), exactly(c.out));
  }
  ::unsetenv("NIVO_LANDLOCK_ABI_MAX");
}

// The key reader takes the first line of a section that holds the key's text anywhere: in the
// shipped sample, every key must be read from its own line, and every key the agent knows is on,
// or shown commented out as an example that reads right and is usable once it is put in force.
using SampleConfiguration = TempDirTest;

TEST_F(SampleConfiguration, EveryKeyIsOnAndReadFromItsOwnLine) {
  std::ostringstream shipped;
  shipped << std::ifstream(NIVO_SAMPLE_CONFIG).rdbuf();
  std::string text = shipped.str();
  for (const std::string example : {"proxy_url=", "fallback_urls="}) {
    const std::size_t at = text.find("\n#" + example);
    ASSERT_NE(at, std::string::npos) << "no example #" << example;
    text.erase(at + 1, 1);
  }
  writeFile("sample.conf", text);
  iniConfig sample(path("sample.conf"));
  for (const ConfigKey& key : configKeys()) {
    SCOPED_TRACE(std::string(key.section) + "/" + key.name);
    const std::map<std::string, std::string> lines =
        iniConfig(path("sample.conf")).getSection(key.section);
    const auto own = lines.find(key.name);
    ASSERT_NE(own, lines.end()) << "no line " << key.name << "=";
    EXPECT_FALSE(own->second.empty());
    EXPECT_EQ(sample.getKey(key.section, key.name), own->second);
  }
  std::vector<std::string> problems;
  const AgentSettings settings = readAgentSettings(sample, problems);
  EXPECT_TRUE(settings.proxy);
  EXPECT_EQ(settings.fallbackUrls.size(), 2u);
  for (const std::string& problem : problems) EXPECT_EQ(problem.find("_url"), std::string::npos);
}

}  // namespace
