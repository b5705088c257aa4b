#include "src/client/configCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/common/tempDirTest.h"

namespace {

// A configuration the agent starts with: every key on, every file it names in the test's
// directory, which $D stands for. The server's address comes from its file.
const char kConfig[] =
    "[LOG]\ninfo=$D/log/status\nlog_file=$D/log/agent.log\nlastExec=$D/log/lastexec\n"
    "metrics_file=$D/log/agent.prom\n"
    "[SSL]\ncafile=$D/cert.pem\nlocal_cert=$D/cert.pem\nverify_server=1\nclient_key=$D/key.pem\n"
    "[NIVO]\nplugin_list=$D/plugins.list\nplugin_dir=$D/plugins\nserver_url=\n"
    "ip_command=/bin/true\nthread=2\nplugin_timeout=60\nmax_output=65536\nmax_workers=64\n"
    "open_timeout=10\nunknown_on_failure=1\npong_timeout=30\nplugin_rules=$D/plugin-rules\n"
    "max_queue=100\nmax_order_bytes=65536\nproxy_url=HTTP://bob:pa%40ss@[fd00::1]:3128/\n"
    "fallback_urls=wss://b.example:8443  wss://c.example:8443\nconfine_plugins=1\n";

// The files it names, as they are before a change; the status file is left by an earlier run.
const std::map<std::string, std::string> kFiles = {
    {"sn", "SN-0001\n"},
    {"server_url", "127.0.0.1:8443\n"},
    {"plugins.list", "check_a\n"},
    {"plugin-rules", "check_a args=-w [0-9]+\n"},
    {"log/status", "STATUS=RUNNING\n"},
};

class ConfigCheckTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The agent's certificate and key, the key of another certificate, the key encrypted.
    const std::string make =
        "(cd $D && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=agent -keyout key.pem -out cert.pem && openssl genpkey -algorithm ec -pkeyopt "
        "ec_paramgen_curve:P-256 -out other.pem && openssl pkey -aes128 -passout pass:secret "
        "-in key.pem -out locked.pem) >/dev/null 2>&1";
    ASSERT_EQ(std::system(inDir(make).c_str()), 0);
    for (const char* directory : {"log", "plugins", "noexec"})
      std::filesystem::create_directory(path(directory));
    writeFile("plugins/check_a", "#!/bin/sh\necho OK\n");
    ::chmod(path("plugins/check_a").c_str(), 0755);
    writeFile("noexec/check_a", "#!/bin/sh\necho OK\n");
  }

  // The configuration and its files with one change: `what` names a key as SECTION/key, or a file
  // of the directory, which `to` is then written into (null: removed).
  void write(const std::string& what = "", const char* to = "") {
    std::string config = kConfig;
    const std::size_t slash = what.find('/');
    if (slash != std::string::npos) {
      const std::size_t at = config.find("\n" + what.substr(slash + 1) + "=",
                                         config.find("[" + what.substr(0, slash) + "]"));
      const std::size_t value = config.find('=', at) + 1;
      config.replace(value, config.find('\n', value) - value, to);
    }
    writeFile("qavel.conf", inDir(config));
    for (const auto& [name, content] : kFiles) writeFile(name, content);
    if (slash == std::string::npos && !what.empty()) {
      if (to == nullptr) std::remove(path(what).c_str());
      if (to != nullptr) writeFile(what, to);
    }
  }

  configCheck::FixedFiles fixedFiles() const { return {path("sn"), path("server_url")}; }
};

TEST_F(ConfigCheckTest, EachFaultIsOneLineNamingItsKeyOrFile) {
  write();
  EXPECT_EQ(configCheck::problems(path("qavel.conf"), fixedFiles()), std::vector<std::string>{});
  const struct {
    const char* what;
    const char* to;
    const char* line;  // the start of the one line expected, $D for the directory
  } cases[] = {
      {"qavel.conf", nullptr, "configuration $D/qavel.conf: cannot read it: No such file or "},
      {"qavel.conf", "[NIVO]\r\nthread=2\r\n",
       "configuration $D/qavel.conf: CR LF line ends; the agent finds no section in it"},
      {"sn", nullptr, "serial number file: cannot read $D/sn: No such file or directory"},
      {"sn", "\nSN\n", "serial number file $D/sn: the first line is empty"},
      {"LOG/log_file", "$D/none/agent.log", "LOG/log_file: cannot create $D/none/agent.log: "},
      {"LOG/info", "$D/log", "LOG/info: $D/log is a directory"},
      {"LOG/lastExec", "", "LOG/lastExec is empty"},
      {"LOG/metrics_file", "$D/none/a.prom", "LOG/metrics_file: cannot write in $D/none: "},
      {"NIVO/plugin_dir", "", "NIVO/plugin_dir is empty: the agent ends at start-up"},
      {"NIVO/plugin_dir", "$D/none", "NIVO/plugin_dir: cannot list $D/none"},
      {"NIVO/plugin_dir", "$D/noexec", "NIVO/plugin_list: check_a: $D/noexec/check_a is not an"},
      {"NIVO/plugin_list", "$D/none.list", "NIVO/plugin_list: cannot read $D/none.list"},
      {"plugins.list", "check_a \n", "NIVO/plugin_list: line 1, 'check_a '"},
      {"plugins.list", "check_a\ncheck_a\r\n", "NIVO/plugin_list: line 2, 'check_a\\r'"},
      {"plugins.list", "check_a\n\ncheck_b\ncheck_b\n", "NIVO/plugin_list: check_b: "},
      {"server_url", nullptr, "NIVO/server_url is empty, and $D/server_url: cannot read "},
      {"server_url", "\n", "NIVO/server_url is empty, and $D/server_url: 'wss://' is not"},
      {"NIVO/server_url", " wss://h:1", "NIVO/server_url: ' wss://h:1' is not wss://HOST:PORT"},
      {"NIVO/ip_command", "$D/none", "NIVO/ip_command: $D/none is not an executable file"},
      {"NIVO/thread", "four", "NIVO/thread: 'four' is not a worker count of 1 or more"},
      {"NIVO/thread", "0", "NIVO/thread: '0'"},
      {"NIVO/max_output", "64K", "NIVO/max_output: '64K' is not a whole number"},
      {"NIVO/unknown_on_failure", "2",
       "NIVO/unknown_on_failure: '2' is not a whole number from 0 to 1"},
      {"NIVO/max_queue", "10000001", "NIVO/max_queue: '10000001' is not a whole number from 0 to "},
      {"NIVO/max_order_bytes", "1073741825", "NIVO/max_order_bytes: '1073741825' is not a whole"},
      {"NIVO/plugin_rules", "$D/none", "NIVO/plugin_rules: cannot read the plugin rules $D/none"},
      {"plugin-rules", "check_a write=/nonexistent args=-w [0-9]+\n",
       "NIVO/plugin_rules: $D/plugin-rules:1: cannot allow writing beneath /nonexistent: No such"},
      {"plugin-rules", "check_a\ncheck_b\n",
       "NIVO/plugin_rules: $D/plugin-rules:2: check_b is not in the plugin catalogue"},
      // The whole line: no part of the password may show.
      {"NIVO/proxy_url", "http://bob:pa%40ss@proxy",
       "NIVO/proxy_url: 'http://bob:***@proxy' is not http://[USER:PASSWORD@]HOST:PORT: no port; "
       "the link is not opened without it"},
      {"NIVO/fallback_urls", "wss://b.example:8443 https://c.example",
       "NIVO/fallback_urls: 'https://c.example' is not wss://HOST:PORT"},
      {"SSL/cafile", "$D/sn", "SSL/cafile: no certificate in $D/sn"},
      {"SSL/local_cert", "", "SSL/local_cert is empty"},
      {"SSL/client_key", "$D/other.pem", "SSL/client_key: $D/other.pem is not the unencrypted key"},
      // A pass phrase asked for on the terminal would hang a package installation.
      {"SSL/client_key", "$D/locked.pem", "SSL/client_key: $D/locked.pem is not the unencrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + (c.to ? c.to : "removed"));
    write(c.what, c.to == nullptr ? nullptr : inDir(c.to).c_str());
    const std::vector<std::string> lines = configCheck::problems(path("qavel.conf"), fixedFiles());
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(inDir(c.line), 0), 0u) << lines[0];
  }
}

}  // namespace
