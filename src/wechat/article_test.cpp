// Article support: the upload's checks in order, object keys and public addresses, the
// settings status, and "morvane://" addresses, against a loopback object store.
#include "wechat/article.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/hash.h"
#include "base/json.h"
#include "tests/support/temp_home.h"
#include "wechat/oss_test_store.h"

namespace kelvanto::wechat {
namespace {

using base::Json;
using kelvanto::testing::TempDir;
namespace fs = std::filesystem;

// The eight-byte PNG signature and 32 bytes of filler. It is no picture that could be shown; the
// upload needs only its type.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\x01');

// Creates missing folders and overwrites an existing file. The temporary stream closes at the end
// of its statement, so the data is on disk for the next reader.
void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Gives each test its own folder of sample files, a loopback object store and complete settings
// for it, which a test then spoils or adjusts.
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    Write(Path("wc_out/a/b/img.png"), kPng);
    Write(Path("misc/fake.png"), "not an image at all");  // the extension alone says image
    Write(Path("misc/empty.png"), "");
    Write(Path("misc/note.txt"), "hello");
    // A folder with an image's name, so that only the check for folders can refuse it.
    fs::create_directories(Path("misc/folder.png"));
    oss_.enabled = true;
    // Members are constructed before this body runs, so the store already has its address.
    oss_.endpoint = store_.Endpoint();
    oss_.bucket = "art";
    oss_.accessKeyId = "AKID";
    oss_.accessKeySecret = "s3cr3t";
  }
  std::string Path(const std::string& rel) const { return (dir_.path() / rel).string(); }
  // Passes one object as both the live and the effective settings, so a case changes just one
  // place.
  Result<Json> Upload(const std::string& path, const config::WechatOssConfig& oss) {
    return UploadWechatOssFile(Context::Background(), path, oss, oss);
  }

  TempDir dir_;
  // Knows the same key pair as the settings above; any other secret makes it refuse the signature.
  testing::OssTestStore store_{"AKID", "s3cr3t"};
  config::WechatOssConfig oss_;
};

TEST_F(UploadTest, EveryCheckFailsWithItsOwnTextInOrder) {
  using Mutate = std::function<void(config::WechatOssConfig&)>;
  struct Case {
    std::string name;
    std::string path;
    Mutate mutate;
    std::string error;  // a prefix when it ends with "*"
  };
  const Mutate none = [](config::WechatOssConfig&) {};
  const std::string img = Path("wc_out/a/b/img.png");
  // Each case breaks one thing and leaves the rest valid, so the expected text can only come from
  // its own check. The rows follow the order of the checks in the upload.
  const Case cases[] = {
      {"disabled", img, [](auto& c) { c.enabled = false; }, "未开启公众号 OSS 上传（app.wechatOss.enabled）"},
      {"blank path", "  ", none, "path is required"},
      {"relative path", "wc_out/img.png", none, "path must be absolute"},
      {"missing file", Path("misc/gone.png"), none, "stat " + Path("misc/gone.png") + ": no such file or directory"},
      {"folder", Path("misc/folder.png"), none, "不是文件"},
      {"empty file", Path("misc/empty.png"), none, "空文件"},
      {"not an image", Path("misc/note.txt"), none, "非图片文件"},
      {"no endpoint", img, [](auto& c) { c.endpoint = "  "; }, "endpoint 为空"},
      {"no bucket", img, [](auto& c) { c.bucket = ""; }, "bucket 为空"},
      {"no key id", img, [](auto& c) { c.accessKeyId = " "; }, "AccessKey 未配置"},
      {"no secret", img, [](auto& c) { c.accessKeySecret = ""; }, "AccessKey 未配置"},
      {"endpoint without host", img, [](auto& c) { c.endpoint = "https://"; }, "OSS 客户端：invalid endpoint*"},
      {"bad bucket name", img, [](auto& c) { c.bucket = "Art_Works"; }, "OSS Bucket：bucket name \"Art_Works\"*"},
      {"refused upload", img, [](auto& c) { c.accessKeySecret = "guess"; },
       "上传失败：oss: service returned error: StatusCode=403, ErrorCode=SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's change does not reach the next.
    config::WechatOssConfig oss = oss_;
    c.mutate(oss);
    auto r = Upload(c.path, oss);
    ASSERT_FALSE(r);
    if (c.error.ends_with('*')) {
      // Compares without the closing "*", which marks a prefix and is not part of the message.
      EXPECT_TRUE(r.error().text().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
    // Neither the right secret nor the wrong one may appear in a message that is shown to users.
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.error().text().find("guess"), std::string::npos);
  }
  // Only the refused upload reached the store.
  EXPECT_EQ(store_.Puts(), 1u);
}

TEST_F(UploadTest, ImagesLandUnderTheirKeysAndComeBackWithPublicAddresses) {
  // The spaces and all three trailing slashes must go, leaving one slash between the base and the
  // key.
  oss_.publicBaseURL = " https://cdn.example/// ";
  auto below = Upload(Path("wc_out/a/b/img.png"), oss_);
  ASSERT_TRUE(below) << below.error().text();
  EXPECT_EQ(*below, Json({{"url", "https://cdn.example/a/b/img.png"}, {"objectKey", "a/b/img.png"}}));
  // The test store files objects under "/bucket/key".
  EXPECT_EQ(store_.Object("/art/a/b/img.png"), kPng);
  EXPECT_EQ(store_.ContentType("/art/a/b/img.png"), "image/png");

  // Outside "wc_out", and without a public base: the bucket on the endpoint's host.
  oss_.publicBaseURL.clear();
  auto misc = Upload(Path("misc/fake.png"), oss_);
  ASSERT_TRUE(misc) << misc.error().text();
  // The temporary folder differs between runs and the key contains a hash of the path, so the
  // expected key is computed, not written out.
  const std::string key = wechatOssObjectKeyFromPath(Path("misc/fake.png"));
  EXPECT_EQ((*misc)["objectKey"], key);
  const std::string host = store_.Endpoint().substr(std::string("http://").size());
  // The loopback endpoint is http, yet the public address is https, and the port stays with the
  // host.
  EXPECT_EQ((*misc)["url"], "https://art." + host + "/" + key);
  // Plain text with a ".png" name is accepted and stored byte for byte.
  EXPECT_EQ(store_.Object("/art/" + key), "not an image at all");
}

TEST(ArticleKeys, ObjectKeysAndPublicAddresses) {
  EXPECT_EQ(wechatOssObjectKeyFromPath("/d/proj/wc_out/x/y/f.png"), "x/y/f.png");
  EXPECT_EQ(wechatOssObjectKeyFromPath("/d/wc_out/x/wc_out/f.png"), "x/wc_out/f.png");  // the first one counts
  const std::string plain = "/d/e/f.png";
  // Sixteen hex digits are the first eight bytes of the hash.
  const std::string digest = base::Sha256Hex(plain).substr(0, 16);
  EXPECT_EQ(wechatOssObjectKeyFromPath(plain), "wechat-misc/" + digest + "-f.png");
  EXPECT_EQ(wechatOssObjectKeyFromPath(plain), wechatOssObjectKeyFromPath(plain));
  // Nothing lies below "wc_out", so the folder name itself becomes the base name of a hashed key.
  EXPECT_EQ(wechatOssObjectKeyFromPath("/d/wc_out"),
            "wechat-misc/" + base::Sha256Hex("/d/wc_out").substr(0, 16) + "-wc_out");

  config::WechatOssConfig oss;
  oss.bucket = "art";
  oss.endpoint = "oss-cn-hangzhou.aliyuncs.com";  // no scheme: used as the host unchanged
  // Backslashes become slashes first, then the leading one is dropped: "\a\b.png" ends as
  // "a/b.png".
  EXPECT_EQ(*publicURLForWechatOssObject(oss, "\\a\\b.png"), "https://art.oss-cn-hangzhou.aliyuncs.com/a/b.png");
  oss.endpoint = "https://oss-cn-hangzhou.aliyuncs.com/";
  EXPECT_EQ(*publicURLForWechatOssObject(oss, "/k.png"), "https://art.oss-cn-hangzhou.aliyuncs.com/k.png");
  // The key is checked before the settings, which are complete here.
  EXPECT_EQ(publicURLForWechatOssObject(oss, "/").error().text(), "empty object key");
  oss.bucket = " ";
  EXPECT_EQ(publicURLForWechatOssObject(oss, "k").error().text(), "bucket 未配置");
  oss.endpoint = "";
  // The bucket is still blank at this point, so this also shows that the endpoint is reported
  // first.
  EXPECT_EQ(publicURLForWechatOssObject(oss, "k").error().text(), "publicBaseURL 或 endpoint 未配置，无法拼公开地址");
}

TEST(ArticleStatus, ReadyOnlyWhenEnabledAndComplete) {
  config::WechatOssConfig oss;
  // Settings left at their defaults are switched off, and that message comes before the one about
  // missing fields.
  EXPECT_EQ(WechatOssStatus(oss), Json({{"ready", false}, {"message", "未在配置中开启 wechatOss.enabled"}}));
  oss.enabled = true;
  oss.endpoint = "e";
  oss.bucket = "b";
  oss.accessKeyId = "i";
  // A secret of spaces alone counts as missing, although the other three fields are filled.
  oss.accessKeySecret = "  ";
  EXPECT_EQ(WechatOssStatus(oss),
            Json({{"ready", false}, {"message", "请填写 wechatOss 的 endpoint、bucket、accessKeyId、accessKeySecret"}}));
  // One-letter values are enough: the status checks that the fields are filled, not that they
  // work.
  oss.accessKeySecret = "s";
  EXPECT_EQ(WechatOssStatus(oss), Json({{"ready", true}, {"message", ""}}));
}

TEST(MorvanePath, ResolvesToAnAbsoluteMarkdownPathOrFails) {
  // In turn: the plain form, an upper-case scheme with outer spaces, backslashes, a first folder
  // read as the host, an escaped space with query and fragment removed, and ".." resolved.
  const std::pair<std::string, std::string> ok[] = {
      {"morvane:///home/u/a.md", "/home/u/a.md"},
      {"  MORVANE:///home/u/A.MD ", "/home/u/A.MD"},
      {"morvane://\\home\\u\\a.md", "/home/u/a.md"},
      {"morvane://home/u/a.markdown", "/home/u/a.markdown"},
      {"morvane:///home/u/a%20b.md?x=1#top", "/home/u/a b.md"},
      {"morvane:///home/u/../../etc/a.md", "/etc/a.md"},
  };
  for (const auto& [in, want] : ok) {
    auto r = resolveMorvaneMarkdownPath(in);
    ASSERT_TRUE(r) << in << ": " << r.error().text();
    EXPECT_EQ(*r, want) << in;
  }
  // The folder named "u.md" shows that a dot before the last slash is no extension. The
  // drive-letter row has a valid extension, so it gets past that check and fails as not absolute.
  const std::pair<std::string, std::string> bad[] = {
      {"  ", "morvane path is required"},
      {"file:///home/u/a.md", "invalid morvane path protocol"},
      {"morvane:///home/u/a.txt", "only .md or .markdown files are supported"},
      {"morvane:///home/u.md/a", "only .md or .markdown files are supported"},
      {"morvane:///home/u/a%zz.md", "parse morvane path failed: invalid URL escape \"%zz\""},
      {"morvane://C:/docs/a.md", "morvane path must be absolute"},
  };
  for (const auto& [in, want] : bad) {
    auto r = resolveMorvaneMarkdownPath(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), want) << in;
  }
}

TEST(MorvanePath, ReadsUpToFourMebibytesOfUtf8) {
  TempDir dir;
  const fs::path exact = dir.path() / "exact.md";
  const fs::path over = dir.path() / "over.md";
  // The last character takes three bytes, so 4,194,304 - 3 + 3 lands exactly on the limit, which
  // is counted in bytes and not in characters.
  Write(exact, std::string(kMaxMarkdownBytes - 3, 'a') + "\xe4\xbd\xa0");
  // One byte over the limit, 4,194,305, which is the number in the message below.
  Write(over, std::string(kMaxMarkdownBytes + 1, 'a'));
  // The byte 0xFF does not occur in valid UTF-8.
  Write(dir.path() / "bad.markdown", "ok \xff");
  // The path starts with a slash, so the address has three and its host part is empty.
  auto r = ReadMarkdownFromMorvanePath("morvane://" + exact.string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), kMaxMarkdownBytes);
  EXPECT_EQ(ReadMarkdownFromMorvanePath("morvane://" + over.string()).error().text(),
            "markdown file too large: 4194305 bytes");
  EXPECT_EQ(ReadMarkdownFromMorvanePath("morvane://" + (dir.path() / "bad.markdown").string()).error().text(),
            "markdown file is not valid utf-8");
  auto missing = ReadMarkdownFromMorvanePath("morvane://" + (dir.path() / "gone.md").string());
  ASSERT_FALSE(missing);
  // Only the prefix is compared, since the rest names a temporary path.
  EXPECT_TRUE(missing.error().text().starts_with("read markdown failed: ")) << missing.error().text();
  fs::create_directories(dir.path() / "folder.md");
  // The name passes the extension check and the folder can be opened, so the refusal comes from
  // the test for a regular file.
  EXPECT_FALSE(ReadMarkdownFromMorvanePath("morvane://" + (dir.path() / "folder.md").string()));
}

}  // namespace
}  // namespace kelvanto::wechat
