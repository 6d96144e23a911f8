/*
 * Runs the local file bridges against real files in a temporary folder and compares exact error
 * texts, JSON fields and limits. The fixture supplies the folder, a way to spell absolute paths in
 * it and a default policy, while the test for secrets builds a policy of its own. Write and Sparse
 * create the files a test needs, and most expectations sit right at a boundary: the last byte
 * allowed, one more, or a cut inside a character.
 */
#include "preview/local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "tests/support/temp_home.h"

namespace kelvanto::preview {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kelvanto::testing::TempDir;
using namespace std::string_view_literals;

// The sv suffix keeps the zero bytes: as a plain C string the text would end at the first of them.
// It holds the eight-byte PNG signature and the start of the IHDR chunk, enough to be recognized
// but no complete image.
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// bridges see the full content.
void Write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file of `size` bytes that starts with `head`; the rest is a hole, so it costs no disk.
void Sparse(const fs::path& p, std::string_view head, off_t size) {
  Write(p, head);
  // Extends the file to the wanted size; the added part reads as zeros. A failed assertion here
  // leaves this helper, not the calling test.
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

// Tests that are not about secrets pass none_, a default policy, so that their results come from
// the path and the content.
class LocalFiles : public ::testing::Test {
 protected:
  // Resolves links in the temporary folder's own path, so the paths expected in answers have one
  // fixed spelling.
  fs::path Root() const { return fs::canonical(dir_.path()); }
  // The argument must be relative, since joining an absolute path would replace the root. P("")
  // yields the root with a slash at its end, so tests that use it also cover a trailing slash.
  std::string P(std::string_view rel) const { return (Root() / rel).string(); }
  TempDir dir_;
  SensitivePolicy none_;
};

TEST_F(LocalFiles, EveryBridgeRefusesBlankAndRelativePaths) {
  for (const char* path : {"", "  ", "relative/a.txt", "./a"}) {
    // A blank path gets its own message; "./a" counts as relative although it names its starting
    // point.
    const std::string want = base::IsBlank(path) ? "path is required" : "path must be absolute";
    EXPECT_EQ(StatLocalPreviewPath(path).error().text(), want) << path;
    EXPECT_EQ(ListLocalPreviewDirectory(path, 0, none_).error().text(), want) << path;
    EXPECT_EQ(ReadLocalPreviewTextFile(path, 0, none_).error().text(), want) << path;
    EXPECT_EQ(ReadLocalFileAsDataURL(path, none_).error().text(), want) << path;
  }
}

TEST_F(LocalFiles, StatReportsMissingPathsAndFolderExtensions) {
  auto missing = StatLocalPreviewPath(P("nope/x.txt"));
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(*missing, (Json{{"path", P("nope/x.txt")}, {"exists", false}}));
  // The three bridges share this text because each stats the path before it does anything else
  // with the file.
  const std::string want_error = "stat " + P("nope/x.txt") + ": no such file or directory";
  EXPECT_EQ(ReadLocalPreviewTextFile(P("nope/x.txt"), 0, none_).error().text(), want_error);
  EXPECT_EQ(ReadLocalFileAsDataURL(P("nope/x.txt"), none_).error().text(), want_error);
  EXPECT_EQ(ListLocalPreviewDirectory(P("nope/x.txt"), 0, none_).error().text(), want_error);

  fs::create_directories(Root() / "data.old");
  Write(Root() / "Notes.TXT", "hello");
  // The added slash must not end up in the name or hide the extension.
  auto folder = StatLocalPreviewPath(P("data.old") + "/");
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)["isDir"], true);
  EXPECT_EQ((*folder)["ext"], ".old");
  EXPECT_EQ((*folder)["name"], "data.old");
  auto file = StatLocalPreviewPath(P("Notes.TXT"));
  ASSERT_TRUE(file);
  std::vector<std::string> keys;
  for (const auto& [k, v] : file->items()) keys.push_back(k);
  // Compares the order of the keys too, so moving a field in the answer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "isDir", "name", "ext", "size", "modTime", "fileURL"}));
  EXPECT_EQ((*file)["ext"], ".txt");
  EXPECT_EQ((*file)["size"], 5);
  // The path brings its own leading slash, so two slashes in front of it make the three of a file
  // URL.
  EXPECT_EQ((*file)["fileURL"], "file://" + P("Notes.TXT"));
  // The time depends on the clock and the zone, so the test asks only that it parses.
  EXPECT_TRUE(base::ParseRFC3339((*file)["modTime"].get<std::string>()));

  auto entries = ListLocalPreviewDirectory(P(""), 0, none_);
  ASSERT_TRUE(entries);
  // "data.old" is at index 0 because folders precede files, so "Notes.TXT" follows it.
  EXPECT_EQ((*entries)[0]["name"], "data.old");
  EXPECT_EQ((*entries)[0]["ext"], "") << "a folder entry has no extension";
}

TEST_F(LocalFiles, FoldersComeFirstThenNamesWithoutRegardToCase) {
  Write(Root() / "b.txt", "");
  fs::create_directories(Root() / "A");
  Write(Root() / "a.TXT", "");
  fs::create_directories(Root() / "c");
  auto entries = ListLocalPreviewDirectory(P(""), 0, none_);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const Json& e : *entries) names.push_back(e["name"]);
  // The folder "c" stands before "a.TXT" although its name sorts later: the kind is compared
  // before the name.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "c", "a.TXT", "b.txt"}));
  EXPECT_EQ((*entries)[2]["path"], P("a.TXT"));
  EXPECT_EQ((*entries)[2]["ext"], ".txt");
  EXPECT_EQ(ListLocalPreviewDirectory(P("b.txt"), 0, none_).error().text(), "path is not a directory");
}

TEST_F(LocalFiles, ListingLimitsAndPages) {
  // Three digits make byte order equal to number order, so the entry at position 500 is f500.txt.
  for (int i = 0; i < 600; ++i) Write(Root() / "many" / fmt::format("f{:03}.txt", i), "");
  EXPECT_EQ(ListLocalPreviewDirectory(P("many"), 0, none_)->size(), 200u);
  // 800 is cut to the maximum of 500, while the 0 above stands for the default of 200.
  EXPECT_EQ(ListLocalPreviewDirectory(P("many"), 800, none_)->size(), 500u);
  EXPECT_EQ(ListLocalPreviewDirectory(P("many"), 3, none_)->size(), 3u);

  auto first = PageLocalPreviewDirectory(P("many"), 0, 1000, none_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["total"], 600);
  EXPECT_EQ((*first)["items"].size(), 500u);
  // The limit of 1000 becomes 500, the page covers positions 0 to 499, and as 500 is below 600
  // there is a next page. The cursor comes back as a string.
  EXPECT_EQ((*first)["nextCursor"], "500");
  auto rest = PageLocalPreviewDirectory(P("many"), 500, 500, none_);
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)["items"].size(), 100u);
  EXPECT_EQ((*rest)["items"][0]["name"], "f500.txt");
  EXPECT_EQ((*rest)["nextCursor"], "");
  // The cursor 700 is pulled back to 600 and the limit -1 becomes 200, so the page is empty but no
  // error.
  auto past = PageLocalPreviewDirectory(P("many"), 700, -1, none_);
  ASSERT_TRUE(past);
  EXPECT_EQ((*past)["cursor"], 600);
  // An empty page must still be an array, not null, so a reader can loop over it.
  EXPECT_TRUE((*past)["items"].is_array());
  EXPECT_TRUE((*past)["items"].empty());
}

TEST_F(LocalFiles, TextIsCutAtACharacterBoundaryAndMustBeUTF8) {
  // 262143 ASCII bytes, then a three-byte character across the limit of 262144.
  std::string text(262143, 'a');
  // Takes three bytes in UTF-8, at offsets 262143 to 262145, so the default limit keeps just the
  // first of them.
  text += "中";
  text += std::string(300000 - text.size(), 'b');
  Write(Root() / "long.txt", text);
  auto cut = ReadLocalPreviewTextFile(P("long.txt"), 0, none_);
  ASSERT_TRUE(cut) << cut.error().text();
  // The read stops at 262144 bytes, and the lone first byte of the character is then dropped,
  // which leaves 262143.
  EXPECT_EQ((*cut)["text"].get<std::string>(), std::string(262143, 'a'));
  EXPECT_EQ((*cut)["truncated"], true);
  EXPECT_EQ((*cut)["size"], 300000);
  // Reports the limit in force, not the length of the text, which is one byte shorter here.
  EXPECT_EQ((*cut)["maxBytes"], 262144);

  // The limit right after the character keeps it whole.
  auto whole = ReadLocalPreviewTextFile(P("long.txt"), 262146, none_);
  ASSERT_TRUE(whole);
  // 262143 + 3 = 262146, so the limit falls just behind the character and nothing has to be
  // dropped.
  EXPECT_EQ((*whole)["text"].get<std::string>(), std::string(262143, 'a') + "中");
  EXPECT_EQ(ReadLocalPreviewTextFile(P("long.txt"), 5000000, none_).value()["maxBytes"], 1048576);

  Write(Root() / "empty.txt", "");
  // An empty file is valid text: nothing is read, nothing is cut, and the limit shown is the
  // default.
  EXPECT_EQ(ReadLocalPreviewTextFile(P("empty.txt"), 0, none_).value(),
            (Json{{"path", P("empty.txt")}, {"text", ""}, {"truncated", false}, {"size", 0}, {"maxBytes", 262144}}));
  Write(Root() / "exact.txt", "中");
  // The file is as long as the limit. The bridge asks for a fourth byte and gets three, so it
  // knows that the file ends there.
  EXPECT_EQ(ReadLocalPreviewTextFile(P("exact.txt"), 3, none_).value()["truncated"], false);

  Write(Root() / "latin1.txt", "caf\xe9 cr\xe8me");
  // E9 opens a three-byte character, but a space follows. The file is below the limit, so no bytes
  // are trimmed and the check sees it as it is.
  EXPECT_EQ(ReadLocalPreviewTextFile(P("latin1.txt"), 0, none_).error().text(), "file is not valid utf-8 text");
  // A bad byte just before the limit is not taken for a cut character.
  Write(Root() / "bad-end.txt", "ab\xff" "cdef");
  // The cut leaves "ab" and FF. FF starts no character, so it is kept and the text is refused. The
  // literal above is in two pieces because the hex escape would otherwise take in the letters c to
  // f.
  EXPECT_EQ(ReadLocalPreviewTextFile(P("bad-end.txt"), 3, none_).error().text(), "file is not valid utf-8 text");
  EXPECT_EQ(ReadLocalPreviewTextFile(P(""), 0, none_).error().text(), "path is a directory");
}

TEST_F(LocalFiles, ImagesBecomeDataURLsByContentOrExtension) {
  Write(Root() / "photo.dat", std::string(kPNG) + "rest");
  auto png = ReadLocalFileAsDataURL(P("photo.dat"), none_);
  ASSERT_TRUE(png) << png.error().text();
  // The extension names no image, so the signature decides; the encoded part is the whole file,
  // not just the header.
  EXPECT_EQ(*png, "data:image/png;base64," + base::Base64Encode(std::string(kPNG) + "rest"));

  Write(Root() / "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_TRUE(ReadLocalFileAsDataURL(P("logo.svg"), none_)->starts_with("data:image/svg+xml;base64,"));
  Write(Root() / "x.txt", "just text");
  EXPECT_EQ(ReadLocalFileAsDataURL(P("x.txt"), none_).error().text(), "not a recognized image file");
  EXPECT_EQ(ReadLocalFileAsDataURL(P(""), none_).error().text(), "not a file");

  const std::pair<const char*, std::string_view> types[] = {
      {"a.ico", "image/x-icon"}, {"a.JPG", "image/jpeg"}, {"a.webp", "image/webp"}, {"a.tif", "image/tiff"},
      {"a.bin", ""},             {"a.svg", "image/svg+xml"},
  };
  // The content "data" has no image signature, so these types come from the extension alone, in
  // either case of letters; ".bin" gives none.
  for (const auto& [name, want] : types) EXPECT_EQ(detectImageMIME(name, "data"), want) << name;
  // The last part of the path has no extension, so the GIF signature has to settle it.
  EXPECT_EQ(detectImageMIME("/a.d/noext", "GIF87a..."), "image/gif");
}

TEST_F(LocalFiles, TheImageSizeLimitIsTwentyMebibytes) {
  // The limit itself is allowed: 20 * 1024 * 1024 = 20971520 bytes pass, and one more is refused
  // below.
  Sparse(Root() / "limit.png", kPNG, kMaxDataURLBytes);
  auto at_limit = ReadLocalFileAsDataURL(P("limit.png"), none_);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_TRUE(at_limit->starts_with("data:image/png;base64,"));
  Sparse(Root() / "over.png", kPNG, kMaxDataURLBytes + 1);
  EXPECT_EQ(ReadLocalFileAsDataURL(P("over.png"), none_).error().text(),
            "file too large for preview (20971521 bytes, max 20971520)");
  Sparse(Root() / "big.png", kPNG, 25 * 1024 * 1024);
  // 25 * 1024 * 1024 = 26214400, so the message gives the file's real size, not the point where
  // reading would stop.
  EXPECT_EQ(ReadLocalFileAsDataURL(P("big.png"), none_).error().text(),
            "file too large for preview (26214400 bytes, max 20971520)");
}

TEST_F(LocalFiles, SecretsAndTheAppDataAreRefusedByTheReads) {
  // Names one folder as off limits; the .ssh and .env.local cases below lie outside it and must be
  // refused all the same.
  const SensitivePolicy policy{{P("appdata/kelvanto")}};
  Write(Root() / "home" / ".ssh" / "config", "Host x");
  Write(Root() / "proj" / ".env.local", "KEY=1");
  Write(Root() / "appdata" / "kelvanto" / "u1" / "kelvanto.json", "{}");
  Write(Root() / "appdata" / "kelvanto" / "u1" / "workspace" / "b1" / "tmp" / "out.txt", "result");
  Write(Root() / "proj" / "avatar.png", kPNG);
  // The harmless name points at a secret, so the policy has to judge the target and not just the
  // name it was given.
  fs::create_symlink(Root() / "proj" / ".env.local", Root() / "proj" / "innocent.txt");

  for (const char* rel : {"home/.ssh/config", "proj/.env.local", "appdata/kelvanto/u1/kelvanto.json", "proj/innocent.txt"}) {
    auto text = ReadLocalPreviewTextFile(P(rel), 0, policy);
    ASSERT_FALSE(text) << rel;
    EXPECT_EQ(text.error().text(), "sensitive file is blocked") << rel;
    // The kind is checked besides the text, so callers can tell a refusal from a failed read
    // without comparing messages.
    EXPECT_EQ(text.error().kind(), ErrorKind::kPermission) << rel;
  }
  EXPECT_EQ(ListLocalPreviewDirectory(P("home/.ssh"), 0, policy).error().text(), "sensitive file is blocked");
  // The workspace lies inside the blocked folder but stays readable, unlike kelvanto.json two
  // levels above b1.
  EXPECT_EQ(ReadLocalPreviewTextFile(P("appdata/kelvanto/u1/workspace/b1/tmp/out.txt"), 0, policy)
                .value()["text"],
            "result");
  // An ordinary image beside a secret file still loads: the block applies to .env.local, not to
  // its folder.
  EXPECT_TRUE(ReadLocalFileAsDataURL(P("proj/avatar.png"), policy));
  // The file information alone stays available.
  EXPECT_EQ(StatLocalPreviewPath(P("home/.ssh/config")).value()["exists"], true);
}

}  // namespace
}  // namespace kelvanto::preview
