#pragma once
// The signed-in session: what every authenticated cloud call sends.
#include <string>

#include "base/time.h"

namespace kelvanto::cloud {

struct Credential {
  std::string AccessToken;
  std::string RefreshToken;
  base::SysTime ExpiresAt{};
};

}  // namespace kelvanto::cloud
