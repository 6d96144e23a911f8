/*
 * Pins down the path, URL and containment rules of the preview and the list of files it refuses to
 * show. Tests of pure text functions run tables of inputs and expected results, and print the
 * input when a row fails. Tests that involve symlinks build real files in a temporary folder, and
 * compare against its canonical path because the functions return resolved paths. Refusals are
 * checked by their exact text, so rewording a message breaks these tests.
 */
#include "preview/paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "preview/sensitive.h"
#include "tests/support/temp_home.h"

namespace kelvanto::preview {
namespace {

namespace fs = std::filesystem;
using kelvanto::testing::TempDir;

// Creates missing parent folders first, since ofstream does not. The stream is a temporary, so the
// file is written and closed when the statement ends.
void Touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(PreviewPaths, CleanPathAppliesDotsAndSlashesLexically) {
  // "a/../.." shows a relative path going below its start: "a" is cancelled and the second ".."
  // stays. "..a/b" guards against taking a name that merely begins with two dots for a parent
  // step.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},    {"/a/./b/../c", "/a/c"},
      {"/..", "/"},        {"/../a", "/a"},      {"a/../..", ".."},      {"../../a/b/..", "../../a"},
      {"a/b/../../..", ".."}, {"./", "."},       {"..a/b", "..a/b"},     {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PreviewPaths, BridgeNormalisationTrimsCleansAndNeedsAnAbsolutePath) {
  EXPECT_EQ(normalizePathFromPreviewBridge(" \t/a/./b/../c.txt \n").value(), "/a/c.txt");
  EXPECT_EQ(normalizePathFromPreviewBridge("   ").error().text(), "path is required");
  EXPECT_EQ(normalizePathFromPreviewBridge("relative/a.txt").error().text(), "path must be absolute");
  // A backslash is no separator here, so this is one relative name.
  EXPECT_EQ(normalizePathFromPreviewBridge("relative\\a.txt").error().text(), "path must be absolute");
  // The length is given because a string built from the bare literal would stop at the NUL: 14
  // characters, the NUL and ".txt" make 19.
  EXPECT_EQ(normalizePathFromPreviewBridge(std::string("/home/u/id_rsa\0.txt", 19)).error().text(),
            "path contains a NUL byte");
  // No drive letters on Linux: "/C:" is a folder name like any other.
  EXPECT_EQ(normalizePathFromPreviewBridge("/C:/Users/a.txt").value(), "/C:/Users/a.txt");
}

TEST(PreviewPaths, FileURLsAreDecodedOnceAndSymlinksResolved) {
  TempDir dir;
  // The temporary folder may itself lie behind a symlink, and results come back resolved, so the
  // expected paths start from the canonical root.
  const std::string root = fs::canonical(dir.path()).string();
  Touch(dir.path() / "a b.txt");
  // The literal "%" in this name shows up double decoding: "100%25.txt" decodes to "100%.txt", and
  // a second pass would meet the bad escape "%.t".
  Touch(dir.path() / "100%.txt");
  Touch(dir.path() / "real.txt");
  fs::create_symlink(dir.path() / "real.txt", dir.path() / "link.txt");

  EXPECT_EQ(normalizeLocalPreviewCandidate("file://" + root + "/a%20b.txt").value(), root + "/a b.txt");
  // One URL covers the upper-case scheme, the "localhost" authority, the escape, and the query and
  // fragment that are cut off.
  EXPECT_EQ(normalizeLocalPreviewCandidate("FILE://localhost" + root + "/100%25.txt?x=1#y").value(),
            root + "/100%.txt");
  EXPECT_EQ(normalizeLocalPreviewCandidate(root + "/link.txt").value(), root + "/real.txt");
  // A missing file keeps its cleaned path.
  EXPECT_EQ(normalizeLocalPreviewCandidate(root + "/gone/../nope.txt").value(), root + "/nope.txt");

  // The message quotes the whole URL but names just the three characters of the bad escape.
  auto bad = normalizeLocalPreviewCandidate("file:///tmp/a%zzb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid file url: parse \"file:///tmp/a%zzb\": invalid URL escape \"%zz\"");
  // "relative" stands where the authority belongs and no slash follows, so the path is empty, not
  // relative.
  EXPECT_EQ(normalizeLocalPreviewCandidate("file://relative").error().text(), "path is required");
}

TEST(PreviewPaths, EncodedEntryPathsKeepEachSegmentIntact) {
  EXPECT_EQ(encodePreviewPath("index.html"), "index.html");
  EXPECT_EQ(encodePreviewPath("/a b/c#d?.html/"), "a%20b/c%23d%3F.html");
  // Backslashes become separators before escaping, and the leading one is then trimmed, so the
  // result starts with "x".
  EXPECT_EQ(encodePreviewPath("\\x\\100%;,.pdf"), "x/100%25%3B%2C.pdf");
  EXPECT_EQ(encodePreviewPath("//"), "");
  // Non-ASCII text is escaped byte by byte: each of the two characters takes three UTF-8 bytes and
  // so three escapes.
  EXPECT_EQ(encodePreviewPath("中文.html"), "%E4%B8%AD%E6%96%87.html");
  // Decoding must give back the original, including a "%" that was a plain character in the name.
  EXPECT_EQ(PathUnescape(encodePreviewPath("a b/中/%.html")).value(), "a b/中/%.html");
}

TEST(PreviewPaths, TicketAndFilePartsOfRequestPaths) {
  struct Case {
    const char* path;
    const char* segment;
    // nullopt stands for a path that must yield no ticket.
    std::optional<std::string> id;
  };
  // "//x" has an empty ticket part, and "textabc" lacks the slash that ends the segment; both must
  // fail, not yield a ticket by accident.
  const Case cases[] = {
      {"/preview/text/abc", "text", "abc"},
      {"/preview/text/abc/extra", "text", "abc"},
      {"/preview/text/%20abc%20", "text", "abc"},
      {"/preview/text/", "text", std::nullopt},
      {"/preview/text//x", "text", std::nullopt},
      {"/preview/dir/abc", "text", std::nullopt},
      {"/preview/textabc", "text", std::nullopt},
  };
  for (const Case& c : cases) {
    auto ref = extractTicketID(c.path, c.segment);
    // Compares the decoded and trimmed id, so "%20abc%20" counts as "abc".
    EXPECT_EQ(ref ? std::optional<std::string>(ref->id) : std::nullopt, c.id) << c.path;
  }

  // The "%2e%2e" row is meant to come out as "../../etc/passwd": this step decodes, and refusing
  // the climb is left to resolveUnderWebRoot. A bad escape leaves the text unchanged.
  const std::pair<const char*, const char*> web[] = {
      {"/preview/web/T/_/index.html", "index.html"},
      {"/preview/web/T/_/sub/a%20b.css", "sub/a b.css"},
      {"/preview/web/T/_/", ""},
      {"/preview/web/T/_", ""},
      {"/preview/web/T/", ""},
      {"/preview/web/T", ""},
      {"/preview/web/T//_//x.js", "x.js"},
      {"/preview/web/T/_/%2e%2e/%2e%2e/etc/passwd", "../../etc/passwd"},
      {"/preview/web/T/_/bad%zz.html", "bad%zz.html"},
  };
  for (const auto& [path, want] : web) EXPECT_EQ(extractVirtualWebPath(path, "T"), want) << path;
}

TEST(PreviewPaths, QueryValuesDecodeAndTheFirstWins) {
  EXPECT_EQ(QueryValue("path=a+b%2Fc.txt&x=1", "path").value(), "a b/c.txt");
  EXPECT_EQ(QueryValue("limit=5&limit=9", "limit").value(), "5");
  // The first pair has the right key but an undecodable value, so the search goes on to the next
  // one.
  EXPECT_EQ(QueryValue("limit=%zz&limit=7", "limit").value(), "7");
  EXPECT_EQ(QueryValue("a=1;limit=3&b=2", "limit"), std::nullopt);
  // A key without "=" is present with an empty value, unlike the missing key below, which gives
  // nullopt.
  EXPECT_EQ(QueryValue("sessionId", "sessionId").value(), "");
  EXPECT_EQ(QueryValue("", "path"), std::nullopt);
  auto t = SplitTarget("/preview/raw/T?path=x#frag");
  EXPECT_EQ(t.path, "/preview/raw/T");
  EXPECT_EQ(t.query, "path=x");
}

TEST(PreviewPaths, ContainmentComparesExactly) {
  EXPECT_TRUE(isPathWithinRoot("/srv/site", "/srv/site"));
  // The trailing slash of the root is cleaned away before the comparison.
  EXPECT_TRUE(isPathWithinRoot("/srv/site/a/b", "/srv/site/"));
  EXPECT_TRUE(isPathWithinRoot("/x/y", "/"));
  // A bare prefix test would accept this, as "/srv/site2/a" starts with "/srv/site".
  EXPECT_FALSE(isPathWithinRoot("/srv/site2/a", "/srv/site"));
  // Letter case matters on Linux: another folder, not the same one.
  EXPECT_FALSE(isPathWithinRoot("/srv/Site/a", "/srv/site"));
  // The text starts with the root, but cleaning turns it into "/srv/other" before the comparison.
  EXPECT_FALSE(isPathWithinRoot("/srv/site/../other", "/srv/site"));
}

TEST(PreviewPaths, FilesResolveOnlyUnderTheWebRootAndNeverWhenSensitive) {
  TempDir dir;
  // The web root is a subfolder, so that "outside.txt" can lie next to it, within the test's own
  // folder.
  const fs::path root = fs::canonical(dir.path()) / "site";
  Touch(root / "index.html");
  Touch(root / "..hidden.html");
  Touch(root / "sub" / "page.html");
  Touch(root / ".env.local");
  Touch(root / "certs" / "SERVER.PEM");
  Touch(dir.path() / "outside.txt");
  // Two ways out by symlink: a link to a file outside, and a link to the parent folder with a file
  // named below it. Neither path holds a "..", so the refusal has to come from the resolved path.
  fs::create_symlink(dir.path() / "outside.txt", root / "escape.txt");
  fs::create_symlink(dir.path(), root / "up");
  fs::create_directories(dir.path() / "Site");
  // An empty policy: the sensitive names refused below do not depend on a configured folder.
  const SensitivePolicy none;

  struct Case {
    std::string rel;
    std::string want;  // the resolved path, or the refusal
  };
  // "sub/../index.html" steps back but stays inside and is allowed, while "sub/../../outside.txt"
  // cleans to "../outside.txt" and is refused. In the NUL row, 11 is "id_rsa", the NUL and ".txt".
  const Case cases[] = {
      {"index.html", (root / "index.html").string()},
      {"/sub/./page.html", (root / "sub/page.html").string()},
      {"..hidden.html", (root / "..hidden.html").string()},
      {"sub/../index.html", (root / "index.html").string()},
      {"..", "path traversal denied"},
      {"../outside.txt", "path traversal denied"},
      {"sub/../../outside.txt", "path traversal denied"},
      {"escape.txt", "path out of preview root"},
      {"up/outside.txt", "path out of preview root"},
      {".env.local", "sensitive file is blocked"},
      {std::string("id_rsa\0.txt", 11), "path traversal denied"},
      {"certs/SERVER.PEM", "sensitive file is blocked"},
  };
  for (const Case& c : cases) {
    auto r = resolveUnderWebRoot(root.string(), c.rel, none);
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.rel;
    if (!r) {
      // The web route sends these refusals as 403 with their text; the kind is checked here for
      // all of them alike.
      EXPECT_EQ(r.error().kind(), ErrorKind::kPermission);
    }
  }
  // The root itself is given through a symlink: files are found under its real place.
  fs::create_symlink(root, dir.path() / "alias");
  // Works only if both root and candidate are resolved: the candidate lands under "site", which
  // does not start with "alias".
  EXPECT_EQ(resolveUnderWebRoot((dir.path() / "alias").string(), "index.html", none).value(),
            (root / "index.html").string());
}

TEST(PreviewSensitive, CredentialsKeysBrowserProfilesAndTheAppDataAreRefused) {
  // The policy names the application's data folder, which the rows below place at this path. Rows
  // elsewhere, such as "/p/.env", must be refused without its help.
  const SensitivePolicy policy{{"/home/u/.config/kelvanto"}};
  // The same name can go either way by its place: "workspace/bot1/bot.json" is refused,
  // "workspace/bot1/tmp/bot.json" is not. "kelvanto-other" checks that the data folder is matched
  // as a whole name, and ".ENV.production" and "tls.Key" that letter case does not matter.
  const std::pair<const char*, bool> cases[] = {
      {"/p/.env", true},
      {"/p/.ENV.production", true},
      {"/p/id_rsa", true},
      {"/p/known_hosts", true},
      {"/p/tls.Key", true},
      {"/p/cert.p12", true},
      {"/home/u/.ssh/config", true},
      {"/home/u/.ssh", true},
      {"/home/u/.gnupg/pubring.kbx", true},
      {"/home/u/.aws/credentials", true},
      {"/home/u/.netrc", true},
      {"/home/u/.git-credentials", true},
      {"/home/u/.npmrc", true},
      {"/home/u/.pypirc", true},
      {"/home/u/.docker/config.json", true},
      {"/home/u/.kube/config", true},
      {"/home/u/.mozilla/firefox/x.default/logins.json", true},
      {"/home/u/.config/google-chrome/Default/Cookies", true},
      {"/home/u/.config/BraveSoftware/Brave-Browser/Default/Login Data", true},
      {"/home/u/snap/chromium/common/chromium/Default/Cookies", true},
      {"/home/u/.config/kelvanto/default.user", true},
      {"/home/u/.config/kelvanto/instance.json", true},
      {"/home/u/.config/kelvanto/u1/kelvanto.json", true},
      {"/home/u/.config/kelvanto/u1/kelvanto.json.broken-1", true},
      {"/home/u/.config/kelvanto/u1/kelvanto.db-wal", true},
      {"/home/u/.config/kelvanto/u1/logs/app-2026-05-01.log", true},
      {"/home/u/.config/kelvanto/u1/credentials/x", true},
      {"/home/u/.config/kelvanto/u1/literature/vector/vector.db", true},
      {"/home/u/.config/kelvanto/u1/workspace/bot1/bot.json", true},
      // What the previews exist for stays readable.
      {"/home/u/.config/kelvanto", false},
      {"/home/u/.config/kelvanto/u1", false},
      {"/home/u/.config/kelvanto/u1/workspace/bot1/tmp/report.html", false},
      {"/home/u/.config/kelvanto/u1/workspace/bot1/tmp/bot.json", false},
      {"/home/u/.config/kelvanto/u1/special-assistants/x/tmp/a.md", false},
      {"/home/u/.config/kelvanto/u1/doc/paper.pdf", false},
      {"/home/u/.config/kelvanto/u1/literature/tasks/t1/out.md", false},
      {"/home/u/.config/kelvanto-other/kelvanto.json", false},
      {"/home/u/.aws/config", false},
      {"/home/u/.config/other/config", false},
      {"/p/environment.txt", false},
      {"/p/keys.txt", false},
      {"/p/my.ssh.txt", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isSensitivePath(path, policy), want) << path;
}

TEST(PreviewSensitive, ShellHistoriesAndTheTokenFilesOfCommandLineToolsAreRefused) {
  // A tool's folder counts by its place: "hosts.yml" is refused in ".config/gh" but readable in
  // "/p/gh", and "ghostty" must not match as "gh".
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.bash_history", true},
      {"/home/u/.zsh_history", true},
      {"/home/u/.local/share/fish/fish_history", true},
      {"/home/u/.python_history", true},
      {"/home/u/.psql_history", true},
      {"/home/u/.history", true},
      {"/home/u/.viminfo", true},
      {"/home/u/.config/gh/hosts.yml", true},
      {"/home/u/.config/GH/config.yml", true},
      {"/home/u/.config/glab-cli/config.yml", true},
      {"/home/u/.config/gcloud/access_tokens.db", true},
      {"/home/u/.config/git/credentials", true},
      {"/home/u/.config/containers/auth.json", true},
      {"/home/u/.azure/msal_token_cache.json", true},
      {"/home/u/.cargo/credentials.toml", true},
      {"/home/u/.terraform.d/credentials.tfrc.json", true},
      {"/home/u/.cache/huggingface/token", true},
      {"/home/u/.vault-token", true},
      {"/home/u/.pgpass", true},
      // Near names that hold no secret stay readable.
      {"/p/history.md", false},
      {"/p/docs/history/index.html", false},
      {"/home/u/.config/git/config", false},
      {"/home/u/.cargo/config.toml", false},
      {"/home/u/.config/ghostty/config", false},
      {"/p/gh/hosts.yml", false},
  };
  // The policy is empty, so each refusal in this table rests on built-in rules.
  for (const auto& [path, want] : cases) EXPECT_EQ(isSensitivePath(path, {}), want) << path;
}

TEST(PreviewSensitive, ALinkToASecretIsASecret) {
  TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  Touch(home / ".ssh" / "id_ed25519");
  fs::create_symlink(home / ".ssh" / "id_ed25519", home / "notes.txt");
  // The pair of checks shows the difference: isSensitivePath judges the path as written and sees a
  // harmless name, while IsSensitiveTarget follows the link to the key.
  EXPECT_FALSE(isSensitivePath((home / "notes.txt").string(), {}));
  EXPECT_TRUE(IsSensitiveTarget((home / "notes.txt").string(), {}));
  Touch(home / "plain.txt");
  // A plain file in the same folder must pass, which shows that the refusal above comes from the
  // link's target and not from the folder.
  EXPECT_FALSE(IsSensitiveTarget((home / "plain.txt").string(), {}));
}

}  // namespace
}  // namespace kelvanto::preview
