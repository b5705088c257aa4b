// An HTTP proxy as the configuration names it: http://[USER:PASSWORD@]HOST:PORT. The link opens a
// CONNECT tunnel through it and runs TLS end to end inside. Callers may rely on parse() accepting
// only what the link can use, and on masked() never giving a password back, whatever the text.
#pragma once

#include <optional>
#include <string>

struct ProxyUrl {
  std::string address;   // "http://HOST:PORT", without the user part
  std::string user;      // percent-decoded; empty: no authentication
  std::string password;  // percent-decoded
  std::string shown;     // for logs and messages: "http://USER:***@HOST:PORT"

  // The proxy `text` names, or nullopt with `why` saying what is wrong with it.
  static std::optional<ProxyUrl> parse(const std::string& text, std::string& why);
};

// `text` with the password of its user part, if any, replaced by "***"; for any text that may be
// a proxy URL, well-formed or not.
std::string masked(const std::string& text);
