// The configure-time check of the decision pins, run as a CMake script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "support/test_env.hpp"

namespace {

// True only when the script ends with status 0. A cmake that cannot be started also counts as a
// refusal, so it is the accepted rows of the table that show the script really ran.
bool configure_accepts(const std::string& endpoint, const std::string& key) {
  const auto script = testsupport::source_dir() / "cmake/DecisionPinsCheck.cmake";
  // The -D definitions stand before -P because cmake reads its arguments in order and the script
  // must find them set. Single quotes keep the shell from acting on characters such as "?", so
  // neither value may contain a single quote itself.
  const std::string command = "cmake '-DQUILLMERE_DECISION_ENDPOINT=" + endpoint + "' '-DQUILLMERE_DECISION_PUBLIC_KEY=" +
                              key + "' -P '" + script.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

TEST(DecisionPinsCheck, ConfigureAcceptsBothEmptyOrAnHttpsHostWithA32ByteKey) {
  // The 44 characters end in "f38=". The "8" is 111100 in base64, and its two low bits lie past
  // the 32nd byte. The last row puts "B" there, 000001, which sets one of those bits, while the
  // row with substr(0, 43) only loses the "=".
  const std::string key = common::base64_encode(std::string(32, '\x7f'));
  struct Case {
    std::string endpoint, key;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", true},
           {"https://decisions.example.com", key, true},
           {"https://decisions.example.com:8443", key, true},
           {"https://localhost:1", key, true},
           {"https://decisions.example.com", "", false},          // one without the other
           {"", key, false},
           {"http://decisions.example.com", key, false},          // clear text
           {"https://decisions.example.com/", key, false},        // a path
           {"https://decisions.example.com/v1", key, false},
           {"https://user@decisions.example.com", key, false},    // userinfo
           {"https://decisions.example.com:0", key, false},
           {"https://decisions.example.com:65536", key, false},
           {"https://decisions.example.com?x=1", key, false},
           {"https://-bad.example.com", key, false},
           {"https://decisions.example.com", key.substr(0, 43), false},                               // padding missing
           {"https://decisions.example.com", common::base64_encode(std::string(31, 'k')), false},     // 31 bytes
           {"https://decisions.example.com", common::base64_encode(std::string(33, 'k')), false},     // 33 bytes
           {"https://decisions.example.com", std::string(key).replace(0, 1, "-"), false},             // URL-safe alphabet
           {"https://decisions.example.com", key.substr(0, 42) + "B=", false},                        // bits past the 32nd byte
       })
    EXPECT_EQ(configure_accepts(c.endpoint, c.key), c.accepted) << c.endpoint << " " << c.key;
}
