/*
 * Exercises TrayIcon, its click channels and the tooltip cut against a recording backend, with no
 * desktop needed. Most tests build a TrayFixture, drive the tray through its public calls and
 * compare what the backend recorded or what reached the error stream. Where a second thread takes
 * part, promises, futures, joins and HasWaiter put the steps in order instead of sleeps.
 */
#include "shell/tray_icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/files.h"
#include "shell/testing/fake_tray_backend.h"
#include "shell/testing/test_png.h"
#include "shell/tray_image.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"

namespace kelvanto::shell {
namespace {

namespace fs = std::filesystem;

// Waits (yielding) until a receiver waits on the channel: the click test needs the listener
// in place before it clicks, and the channel offers no signal for that.
void AwaitWaiter(ClickChannel& ch) {
  while (!ch.HasWaiter()) std::this_thread::yield();
}

// Keeps a second reference to the backend's record, since the backend itself is moved into the
// tray. The tray is declared last because its initializer uses the other two members, and so it is
// also destroyed before the icon folder.
struct TrayFixture {
  std::shared_ptr<FakeTrayBackend::Shared> shared = std::make_shared<FakeTrayBackend::Shared>();
  kelvanto::testing::TempDir icons;
  TrayIcon tray{std::make_unique<FakeTrayBackend>(shared), icons.path() / "tray"};
  // Returns a copy made under the lock, so a test can inspect it while another thread is still
  // driving the backend.
  FakeTrayBackend::Record rec() {
    std::lock_guard lock(shared->mu);
    return shared->rec;
  }
};

// The separator takes id 3 from the same counter, so the item after it gets 4. Positions count
// from 0 and ids from 1, which is why each wanted row has an id one above its position.
TEST(TrayIcon, ItemsAndSeparatorsShareOneCounterAndKeepTheirOrder) {
  TrayFixture f;
  auto a = f.tray.AddMenuItem("A", "tip a");
  auto b = f.tray.AddMenuItem("B", "");
  f.tray.AddSeparator();
  auto c = f.tray.AddMenuItem("C", "");
  EXPECT_EQ(a->id(), 1u);
  EXPECT_EQ(b->id(), 2u);
  EXPECT_EQ(c->id(), 4u);
  EXPECT_EQ(a->tooltip(), "tip a");
  auto inserted = f.rec().inserted;
  ASSERT_EQ(inserted.size(), 4u);
  const std::vector<std::tuple<size_t, uint32_t, std::string, bool>> want = {
      {0, 1, "A", false}, {1, 2, "B", false}, {2, 3, "", true}, {3, 4, "C", false}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::tie(inserted[i].position, inserted[i].id, inserted[i].title, inserted[i].separator),
              std::tie(std::get<0>(want[i]), std::get<1>(want[i]), std::get<2>(want[i]),
                       std::get<3>(want[i])))
        << "entry " << i;
  }
}

TEST(TrayIcon, ClickReachesOnlyAWaitingListener) {
  TrayFixture f;
  auto show = f.tray.AddMenuItem("Show", "");
  auto quit = f.tray.AddMenuItem("Quit", "");

  // Nobody listens: the click is dropped, not kept for later.
  EXPECT_FALSE(f.tray.ReportMenuItem(show->id()));

  std::vector<ClickChannel*> channels = {&show->ClickedCh(), &quit->ClickedCh()};
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return WaitForClick(channels, stop.get_token()); });
  // WaitForClick registers in span order, so a waiter on quit, the last channel, means that show
  // has one too.
  AwaitWaiter(quit->ClickedCh());
  EXPECT_TRUE(f.tray.ReportMenuItem(quit->id()));
  EXPECT_EQ(got.get(), 1);
  // The waiter is removed from both channels before WaitForClick returns, so once the future is
  // ready this needs no further waiting.
  EXPECT_FALSE(show->ClickedCh().HasWaiter());
  EXPECT_FALSE(f.tray.ReportMenuItem(show->id()));  // the listener has gone again

  // A listener that is told to stop returns -1.
  auto stopped = std::async(std::launch::async, [&] { return WaitForClick(channels, stop.get_token()); });
  // Waiting for the first channel is enough: a stop requested before the wait begins still ends it
  // with -1.
  AwaitWaiter(show->ClickedCh());
  stop.request_stop();
  EXPECT_EQ(stopped.get(), -1);
}

// The listener's "waiting" notice comes once a click would reach it: a click made from the
// notice itself is taken, on whichever entry it lands.
TEST(TrayIcon, AClickMadeWhenTheListenerSaysItWaitsIsTaken) {
  TrayFixture f;
  auto show = f.tray.AddMenuItem("Show", "");
  auto quit = f.tray.AddMenuItem("Quit", "");
  std::vector<ClickChannel*> channels = {&show->ClickedCh(), &quit->ClickedCh()};
  std::stop_source stop;
  // The notice runs on the calling thread, so no second thread is needed: the click sets the
  // result before the wait starts. The second round also needs the first to have unregistered its
  // waiter, which would otherwise still be on the channels.
  for (auto [item, index] : {std::pair{show, 0}, std::pair{quit, 1}}) {
    bool taken = false;
    // A dropped click would leave the wait without a click: it is stopped instead.
    const int got = WaitForClick(channels, stop.get_token(), [&] {
      taken = f.tray.ReportMenuItem(item->id());
      if (!taken) stop.request_stop();
    });
    EXPECT_TRUE(taken);
    EXPECT_EQ(got, index);
  }
}

TEST(TrayIcon, UnknownItemOnlyComplains) {
  TrayFixture f;
  f.tray.AddMenuItem("A", "");
  kelvanto::testing::StderrCapture err;
  // The only item has id 1, so 99 matches nothing.
  EXPECT_FALSE(f.tray.ReportMenuItem(99));
  EXPECT_EQ(err.Stop(), "No menu item with ID 99\n");
}

TEST(TrayIcon, IconClickRunsTheHandlerElseOpensTheMenu) {
  TrayFixture f;
  f.tray.HandleIconClick();
  EXPECT_EQ(f.rec().menus_shown, 1);
  EXPECT_FALSE(f.rec().click_handler_active);

  // The promise carries the id of the thread that ran the handler. Getting its future also blocks
  // until that detached thread has run, so the menu count is checked after the click was handled.
  std::promise<std::thread::id> ran;
  f.tray.SetIconClickHandler([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_TRUE(f.rec().click_handler_active);
  f.tray.HandleIconClick();
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());  // a thread of its own
  EXPECT_EQ(f.rec().menus_shown, 1);

  // nullptr becomes an empty std::function, which counts as no handler and brings the menu back.
  f.tray.SetIconClickHandler(nullptr);
  EXPECT_FALSE(f.rec().click_handler_active);
  f.tray.HandleIconClick();
  EXPECT_EQ(f.rec().menus_shown, 2);
}

TEST(TooltipText, KeepsAt127Utf16Units) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emoji63, emoji64;
  for (int i = 0; i < 63; ++i) emoji63 += emoji;
  emoji64 = emoji63 + emoji;
  // With one letter in front, 1 + 63 * 2 = 127 fits exactly. With two, 2 + 62 * 2 = 126 and
  // another pair would need 128, so 62 emoji stay: emoji63 less one sequence of 4 bytes.
  const Case cases[] = {
      {std::string(200, 'x'), std::string(127, 'x')},
      {std::string(127, 'x'), std::string(127, 'x')},
      {"Kelvanto", "Kelvanto"},
      // 63 pairs are 126 units; the 64th pair would need 128.
      {emoji64, emoji63},
      {"a" + emoji64, "a" + emoji63},
      {"ab" + emoji64, "ab" + emoji63.substr(0, emoji63.size() - 4)},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    auto got = TooltipText(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.in.size();
  }
  // The explicit length keeps the NUL in the string; without it the constructor would stop at "a".
  EXPECT_FALSE(TooltipText(std::string("a\0b", 3)));
}

TEST(TrayIcon, TooltipFailureKeepsThePreviousOne) {
  TrayFixture f;
  f.tray.SetTooltip("Kelvanto");
  kelvanto::testing::StderrCapture err;
  f.tray.SetTooltip(std::string("x\0y", 3));
  EXPECT_TRUE(err.Stop().starts_with("Unable to set tooltip: "));
  // The refused text never got as far as the backend, so only the first tooltip is recorded.
  EXPECT_EQ(f.rec().tooltips, std::vector<std::string>{"Kelvanto"});
}

TEST(TrayIcon, SameIconBytesWriteTheFileOnce) {
  TrayFixture f;
  auto ico = pngBytesToICO(testpng::Make(4, 4, [](int x, int y) {
    return testpng::Rgba{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0, 255};
  }));
  ASSERT_TRUE(ico);
  f.tray.SetIcon(*ico);
  auto icons = f.rec().icons;
  ASSERT_EQ(icons.size(), 1u);
  const fs::path file = icons[0];
  EXPECT_EQ(file.parent_path(), f.icons.path() / "tray");
  EXPECT_TRUE(file.filename().string().starts_with("kelvanto-tray-"));
  EXPECT_EQ(file.extension(), ".png");
  // The file holds the PNG taken out of the ICO, not the ICO bytes that its name is hashed from.
  EXPECT_EQ(*base::ReadFile(file), std::string(*IcoPngData(*ico)));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing file is reused as it is.
  ASSERT_TRUE(base::WriteFile(file, "kept"));
  // Equal bytes hash to the same name, and the marker text surviving shows that nothing was
  // written. The backend is still given the path a second time.
  f.tray.SetIcon(*ico);
  EXPECT_EQ(*base::ReadFile(file), "kept");
  EXPECT_EQ(f.rec().icons, (std::vector<fs::path>{file, file}));

  // Other bytes, another file.
  auto other = pngBytesToICO(testpng::Make(2, 2, [](int, int) { return testpng::Rgba{1, 2, 3, 4}; }));
  f.tray.SetIcon(*other);
  EXPECT_NE(f.rec().icons.back(), file);
}

TEST(TrayIcon, BrokenIconBytesLeaveTheIcon) {
  TrayFixture f;
  kelvanto::testing::StderrCapture err;
  // These 11 bytes are shorter than an icon header, so IcoPngData refuses them before a file or
  // the backend is involved.
  f.tray.SetIcon("not an icon");
  EXPECT_TRUE(err.Stop().starts_with("Unable to set icon: ")) ;
  EXPECT_TRUE(f.rec().icons.empty());
}

// A second call of on_ready would make set_value throw, so the promise also checks that it runs
// once. The test waits for it before quitting, because a Quit that came earlier could keep
// on_ready from starting and leave the future blocked.
TEST(TrayIcon, RunCallsReadyOnceAndQuitEndsItOnce) {
  TrayFixture f;
  std::promise<std::thread::id> ready;
  int exits = 0;
  std::thread loop([&] {
    f.tray.Run([&] { ready.set_value(std::this_thread::get_id()); }, [&] { ++exits; });
  });
  const auto ready_thread = ready.get_future().get();
  EXPECT_NE(ready_thread, loop.get_id());
  EXPECT_TRUE(f.rec().created);
  f.tray.Quit();
  f.tray.Quit();
  loop.join();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(f.rec().destroyed, 1);
}

TEST(TrayIcon, FailedCreateNeverCallsReadyButQuitStillEndsRun) {
  TrayFixture f;
  f.shared->create_result = std::unexpected(Error("no session bus"));
  bool ready = false;
  bool exited = false;
  kelvanto::testing::StderrCapture err;
  std::thread loop([&] { f.tray.Run([&] { ready = true; }, [&] { exited = true; }); });
  // Run has created (and failed) before it waits; Quit may come at any point.
  f.tray.Quit();
  // Both flags are plain bools written on the other thread, so they are read only after this join.
  loop.join();
  EXPECT_FALSE(ready);
  EXPECT_TRUE(exited);
  EXPECT_EQ(err.Stop(), "Unable to init instance: no session bus\n");
}

}  // namespace
}  // namespace kelvanto::shell
