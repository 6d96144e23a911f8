#pragma once
// The cloud service address: no built-in value. The build may set one (the CMake cache
// variable KELVANTO_CLOUD_URL, empty by default); the environment variable of the same name
// (a ".env" file included) overrides it at run time. Without either, every cloud call fails
// with "cloud service address not configured".
//
// The bearer token only ever goes to this address: a caller's absolute address is accepted
// only on the service's own origin (scheme, host and port).
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::cloud {

inline constexpr std::string_view kCloudURLVariable = "KELVANTO_CLOUD_URL";

// The address in force: the environment's value when set and not blank, else the build's;
// trimmed, without a trailing "/". Read at every call, so a reloaded ".env" counts.
std::string CloudServiceAddress();
// The client library's API root: the address followed by "/api/v1" ("" when unset).
std::string APIRoot(std::string_view address);

// The full address of a cloud path: an "http://" or "https://" address unchanged, else the
// service address (trailing "/" removed) followed by the path with a leading "/".
std::string cloudURL(std::string_view address, std::string_view path);
// cloudURL for a request that may carry the token: fails with "cloud service address not
// configured" without an address, and with "cloud path must be relative to the cloud
// service" for an absolute address on another origin.
Result<std::string> CloudRequestURL(std::string_view address, std::string_view path);

// "scheme://host:port" in lower case with the default port filled in; "" when the address
// has no plain origin (no scheme or host, or user information in it).
std::string OriginOf(std::string_view url);

}  // namespace kelvanto::cloud
