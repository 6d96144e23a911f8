// Opening files and addresses: only what the default handler may safely get reaches it.
#include "app/update_service.h"

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace kelvanto::app {
namespace {

class OpenTest : public ::testing::Test {
 protected:
  // The open callback only records its target, so no test starts a real handler. It refers to
  // opened_, which is declared later; that works because the callback first runs inside a test,
  // when the whole fixture exists.
  UpdateService service_{UpdateDeps{.version = [] { return std::string("1.0.0"); },
                                    .open = [this](std::string_view t) {
                                      opened_.emplace_back(t);
                                      return Ok();
                                    },
                                    .launcher = nullptr,
                                    .quit = nullptr}};
  std::vector<std::string> opened_;
};

TEST_F(OpenTest, OnlyWebAndMailAddressesReachTheHandler) {
  // The second address checks that the scheme is compared without regard to case, the third that
  // blanks around an address are dropped.
  for (const char* ok : {"https://example.com/a?b", "HTTP://example.com", " mailto:ann@x.io "}) {
    EXPECT_TRUE(service_.OpenURL(ok)) << ok;
  }
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/a?b", "HTTP://example.com", "mailto:ann@x.io"}));
  // The last two entries hold no colon, so the message ends with an empty scheme after its blank.
  const std::pair<const char*, const char*> refused[] = {
      {"file:///etc/passwd", "unsupported URL scheme: file"},
      {"javascript:alert(1)", "unsupported URL scheme: javascript"},
      {"vscode://open?x", "unsupported URL scheme: vscode"},
      {"/home/u/page.html", "unsupported URL scheme: "},
      {"--help", "unsupported URL scheme: "},
  };
  for (const auto& [url, error] : refused) {
    auto r = service_.OpenURL(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(), error);
  }
  // Still the three accepted addresses: no refused one was recorded.
  EXPECT_EQ(opened_.size(), 3u);
}

TEST_F(OpenTest, OnlyExistingLocalPathsAreOpened) {
  kelvanto::testing::TempDir dir;
  // The added "." shows that the handler gets the normalised path, not the text passed in.
  EXPECT_TRUE(service_.OpenFileInOS((dir.path() / "." ).string()));
  EXPECT_EQ(opened_, std::vector<std::string>{dir.path().string()});
  EXPECT_EQ(service_.OpenFileInOS("relative/file").error().text(), "path must be absolute");
  auto missing = service_.OpenFileInOS((dir.path() / "gone.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat " + (dir.path() / "gone.txt").string() + ": no such file or directory");
  EXPECT_EQ(opened_.size(), 1u);
}

}  // namespace
}  // namespace kelvanto::app
