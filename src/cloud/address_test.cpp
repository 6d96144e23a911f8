/*
 * Checks how cloud addresses are joined and which targets a request may have. Plain joining lets
 * an absolute address through unchanged, while the request variant returns an error for a target
 * outside the base's origin. The last test reads the service address with the environment variable
 * set, then without it.
 */
#include "cloud/address.h"

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace kelvanto::cloud {
namespace {

TEST(CloudAddressTest, CloudURL) {
  EXPECT_EQ(cloudURL("https://c.example/", "schedules"), "https://c.example/schedules");
  // Blanks around the path are dropped, and exactly one slash joins the parts whether or not the
  // base ends in one.
  EXPECT_EQ(cloudURL("https://c.example", " /api/v1/x "), "https://c.example/api/v1/x");
  EXPECT_EQ(cloudURL("https://c.example", ""), "https://c.example/");
  // An absolute address replaces the base even on another host; the origin check belongs to
  // CloudRequestURL.
  EXPECT_EQ(cloudURL("https://c.example", "https://other.example/x"), "https://other.example/x");
}

TEST(CloudAddressTest, RequestURLKeepsTheTokenOnTheServiceOrigin) {
  const std::string base = "https://cloud.example";
  struct Case {
    const char* path;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/api/v1/schedules", "https://cloud.example/api/v1/schedules"},
      {"https://cloud.example/api/v1/x", "https://cloud.example/api/v1/x"},
      {"https://CLOUD.example:443/api/v1/x", "https://CLOUD.example:443/api/v1/x"},
      {"https://evil.example/api/v1/x", nullptr},
      {"http://cloud.example/api/v1/x", nullptr},  // another scheme is another origin
      {"https://cloud.example:8443/x", nullptr},
      {"https://cloud.example@evil.example/x", nullptr},
      {"https://cloud.example.evil.example/x", nullptr},
      {"//evil.example/x", nullptr},
      {"javascript:alert(1)", nullptr},
      {"HTTPS://evil.example/x", nullptr},
  };
  // A refused row must give the same fixed text whatever made its origin differ: scheme, host or
  // port.
  for (const Case& c : cases) {
    auto got = CloudRequestURL(base, c.path);
    if (c.want) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.path << " -> " << *got;
      EXPECT_EQ(got.error().text(), "cloud path must be relative to the cloud service");
    }
  }
}

TEST(CloudAddressTest, WithoutAnAddressNothingIsSent) {
  auto got = CloudRequestURL("", "/api/v1/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cloud service address not configured");
}

TEST(CloudAddressTest, EnvironmentOverridesTheBuild) {
  {
    // The value loses its blanks and its trailing slash, so APIRoot can append "/api/v1" without
    // doubling the slash.
    testing::ScopedSnapshotEnv env(std::string(kCloudURLVariable), " http://127.0.0.1:9/ ");
    EXPECT_EQ(CloudServiceAddress(), "http://127.0.0.1:9");
    EXPECT_EQ(APIRoot(CloudServiceAddress()), "http://127.0.0.1:9/api/v1");
  }
  testing::ScopedSnapshotEnv unset(std::string(kCloudURLVariable), std::nullopt);
  EXPECT_EQ(CloudServiceAddress(), KV_CLOUD_URL_FOR_TESTS);
}

}  // namespace
}  // namespace kelvanto::cloud
