#pragma once
// Addresses in error texts and log records: a URL's credentials and query often carry a
// token ("wss://host/ws?token=...", "https://user:key@host"), and both texts end up on
// screens and in the day's log. Every module that reports an address passes it through here.
//
// Threads: pure function, safe from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::base {

// The address with its user information, query and fragment each replaced by "xxxxx"
// ("wss://xxxxx@h:1/p?xxxxx#xxxxx"); scheme, host, port and path stay. An address typed
// without a scheme ("h:1/ws?token=t") is treated the same; text with none of these parts
// comes back unchanged.
std::string RedactURL(std::string_view url);
// What RedactURL hides that a peer may echo back: the user information whole and split at
// ":", and each query value as written and percent-decoded.
std::vector<std::string> URLSecrets(std::string_view url);
// The user information as written ("user:pw"), "" when the address has none.
std::string URLUserInfo(std::string_view url);

}  // namespace kelvanto::base
