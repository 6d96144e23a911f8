// The object-storage client against a loopback stand-in that checks the signature the way
// the service does, computed here independently of the client's own code.
#include "wechat/oss_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/hash.h"
#include "tests/support/fake_http_server.h"
#include "wechat/oss_test_store.h"

namespace kelvanto::wechat {
namespace {

// The first endpoint has upper-case letters and a trailing slash, and the expected URL has
// neither: New lower-cases the host and cuts it at the slash.
TEST(OssClient, AddressesHostNamesVirtuallyAndIPAddressesByPath) {
  auto named = OssClient::New("https://OSS-cn-hangzhou.aliyuncs.com/", "id", "secret");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->Bucket("my-bucket")->ObjectURL("wc/a b+c.png"),
            "https://my-bucket.oss-cn-hangzhou.aliyuncs.com/wc/a%20b%2Bc.png");
  auto ip = OssClient::New("http://127.0.0.1:9000", "id", "secret");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->Bucket("b01")->ObjectURL("x/y.png"), "http://127.0.0.1:9000/b01/x/y.png");

  // Each entry fails a different check in New: no "://", a scheme other than http and https, an
  // empty host, and an "@" in the host part.
  for (const char* bad : {"oss.example.com", "ftp://oss.example.com", "https://", "https://user@host"}) {
    EXPECT_FALSE(OssClient::New(bad, "id", "secret")) << bad;
  }
}

TEST(OssClient, BucketNamesAreCheckedBeforeAnythingIsSent) {
  // The long name has 63 characters, the upper limit; the long one in the bad list has one more.
  for (const char* good : {"abc", "a-1", "0123456789012345678901234567890123456789012345678901234567890ab"}) {
    EXPECT_TRUE(CheckBucketName(good)) << good;
  }
  for (const char* bad : {"", "ab", "Abc", "a_b", "-ab", "ab-", "a.b",
                          "0123456789012345678901234567890123456789012345678901234567890abc"}) {
    EXPECT_FALSE(CheckBucketName(bad)) << bad;
  }
}

TEST(OssClient, TheStringToSignSortsAndLowerCasesTheServiceHeaders) {
  // Cache-Control takes part in the sort but not in the result, as its name lacks the x-oss-
  // prefix; " 2 " is signed as "2".
  EXPECT_EQ(OssStringToSign("PUT", "md5", "image/png", "Thu, 01 Jan 2026 00:00:00 GMT",
                            {{"X-OSS-Meta-B", " 2 "}, {"x-oss-meta-a", "1"}, {"Cache-Control", "no"}}, "bk", "k/x.png"),
            "PUT\nmd5\nimage/png\nThu, 01 Jan 2026 00:00:00 GMT\nx-oss-meta-a:1\nx-oss-meta-b:2\n/bk/k/x.png");
  // 1767225600 seconds are 20454 days, exactly 2922 weeks after Thursday, 1 January 1970, hence a
  // Thursday again.
  EXPECT_EQ(HttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600))),
            "Thu, 01 Jan 2026 00:00:00 GMT");
}

TEST(OssClient, PutObjectIsAcceptedByAStoreThatVerifiesTheSignature) {
  testing::OssTestStore store("AKID", "s3cr3t");
  auto client = OssClient::New(store.Endpoint(), "AKID", "s3cr3t");
  ASSERT_TRUE(client);
  auto bucket = client->Bucket("art");
  ASSERT_TRUE(bucket);
  ASSERT_TRUE(bucket->PutObject(Context::Background(), "wechat-misc/ab-x.png", "\x89PNG data", "image/png"));
  // Finding the object under /art shows that the bucket travelled in the path, which is the form
  // the store signs.
  EXPECT_EQ(store.Object("/art/wechat-misc/ab-x.png"), "\x89PNG data");
  EXPECT_EQ(store.ContentType("/art/wechat-misc/ab-x.png"), "image/png");

  // A wrong secret is refused by the store, and the error names neither key.
  auto wrong = OssClient::New(store.Endpoint(), "AKID", "guess")->Bucket("art");
  // The digest still matches the body, so the store gets past its 400 check and refuses on the
  // signature alone.
  auto refused = wrong->PutObject(Context::Background(), "k.png", "x", "image/png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "oss: service returned error: StatusCode=403, ErrorCode=SignatureDoesNotMatch");
}

}  // namespace
}  // namespace kelvanto::wechat
