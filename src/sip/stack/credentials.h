#pragma once

#include <string>

namespace kelvaron::sip {

/// For digest authentication. Without a user name no challenge is answered.
struct Credentials {
  std::string username;
  std::string password;
};

}  // namespace kelvaron::sip
