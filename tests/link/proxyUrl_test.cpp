#include "src/link/proxyUrl.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyUrl, TakesWhatTheLinkCanUseAndNeverShowsThePassword) {
  const struct {
    const char* text;
    const char* address;
    const char* user;
    const char* password;
    const char* shown;
  } usable[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128", "", "",
       "http://proxy.example:3128"},
      {"HTTP://bob:p%3A%25s@10.0.0.1:8080/", "http://10.0.0.1:8080", "bob", "p:%s",
       "http://bob:***@10.0.0.1:8080"},
      {"http://bob:p@ss@[::1]:3128", "http://[::1]:3128", "bob", "p@ss",
       "http://bob:***@[::1]:3128"},
  };
  for (const auto& url : usable) {
    SCOPED_TRACE(url.text);
    std::string why;
    const std::optional<ProxyUrl> proxy = ProxyUrl::parse(url.text, why);
    ASSERT_TRUE(proxy) << why;
    EXPECT_EQ(proxy->address, url.address);
    EXPECT_EQ(proxy->user, url.user);
    EXPECT_EQ(proxy->password, url.password);
    EXPECT_EQ(proxy->shown, url.shown);
  }
  for (const char* text :
       {"bob:pw@proxy:3128", "https://proxy:3128", "http://bob:pw@proxy", "http://proxy:0",
        "http://proxy:3128/path", "http://[::1:3128", "http://[nope]:3128", "http://:pw@proxy:1",
        "http://bob:pw%4@proxy:3128", "http://pr oxy:3128"}) {
    SCOPED_TRACE(text);
    std::string why;
    EXPECT_FALSE(ProxyUrl::parse(text, why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(masked(text).find("pw"), std::string::npos);
  }
}

}  // namespace
