/*
 * Drives TrayManager against a fake tray backend that records what it is given and lets a test
 * raise icon events. ManagerFixture bundles the backend's shared record, the icon, a temporary
 * folder and counting actions. Tests that click first wait in AwaitListener, because a click
 * reported before the listener waits is dropped. Log messages are checked through captured stderr,
 * read after Stop has been called.
 */
#include "shell/tray_manager.h"

#include <gtest/gtest.h>

#include <atomic>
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
using namespace std::chrono_literals;

struct Actions {
  // The counters are atomic because actions run on tray threads while the test thread polls them.
  std::atomic<int> shown{0};
  std::atomic<int> abouts{0};
  std::atomic<int> quits{0};
  // A plain bool is enough as long as it is set before Start, since starting a thread makes
  // earlier writes visible to it.
  bool block_about = false;
  std::promise<void> about_entered;
  std::promise<void> release_about;

  TrayActions Make() {
    // A promise hands out its future only once, so Make may be called once per object. The shared
    // form can be copied, which a lambda stored in a std::function must allow.
    auto released = release_about.get_future().share();
    return TrayActions{
        .show_main_window = [this] { ++shown; },
        .show_about =
            [this, released] {
              ++abouts;
              if (block_about) {
                // A promise can be set only once, so with block_about on, a test may let the about
                // action run a single time.
                about_entered.set_value();
                released.wait();
              }
            },
        .quit = [this] { ++quits; },
    };
  }
};

std::string IconPng() {
  return testpng::Make(32, 32, [](int x, int y) {
    // The largest coordinate is 31, and 31 * 8 = 248 still fits a byte, so no colour wraps round.
    return testpng::Rgba{static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8), 90, 255};
  });
}

struct ManagerFixture {
  std::shared_ptr<FakeTrayBackend::Shared> shared = std::make_shared<FakeTrayBackend::Shared>();
  kelvanto::testing::TempDir dir;
  // Members are initialised in the order they are declared, so shared and dir must stand above
  // this one, which uses both.
  std::shared_ptr<TrayIcon> tray =
      std::make_shared<TrayIcon>(std::make_unique<FakeTrayBackend>(shared), dir.path() / "icons");
  Actions actions;

  // The actions point back into this fixture, so it must outlive the manager; the tests declare it
  // first for that reason.
  std::unique_ptr<TrayManager> Make(std::string embedded_png, fs::path icon_path = {}) {
    return std::make_unique<TrayManager>(actions.Make(), tray, std::move(embedded_png),
                                         [icon_path] { return icon_path; });
  }
  // Returns a copy taken under the backend's lock, so a test can look through it while tray
  // threads go on writing.
  FakeTrayBackend::Record rec() {
    std::lock_guard lock(shared->mu);
    return shared->rec;
  }
  // Whether the listener waits on every entry (it registers with them one by one).
  bool Listening() {
    auto inserted = rec().inserted;
    // The full menu has three items and one separator; a smaller number means onReady is still
    // adding entries.
    if (inserted.size() != 4) return false;
    for (const auto& e : inserted)
      if (!e.separator && !tray->Item(e.id)->ClickedCh().HasWaiter()) return false;
    return true;
  }
  // The menu's entries once the listener waits on them (it starts after the last entry).
  std::vector<FakeTrayBackend::Entry> AwaitListener() {
    while (!Listening()) std::this_thread::yield();
    return rec().inserted;
  }
};

TEST(TrayManager, ReadyFillsIconTooltipHandlerAndMenu) {
  ManagerFixture f;
  const std::string png = IconPng();
  kelvanto::testing::StderrCapture err;
  auto mgr = f.Make(png);
  mgr->Start();
  // A second run of the loop would show below as a doubled tooltip, icon or menu.
  mgr->Start();  // once only
  auto entries = f.AwaitListener();

  std::vector<std::pair<std::string, bool>> menu;
  for (const auto& e : entries) menu.emplace_back(e.title, e.separator);
  EXPECT_EQ(menu, (std::vector<std::pair<std::string, bool>>{
                      {"显示主窗口", false}, {"关于", false}, {"", true}, {"退出", false}}));
  EXPECT_EQ(f.tray->Item(entries[0].id)->tooltip(), "显示或激活主窗口");
  EXPECT_EQ(f.tray->Item(entries[1].id)->tooltip(), "显示应用版本信息");
  EXPECT_EQ(f.tray->Item(entries[3].id)->tooltip(), "退出应用");

  auto rec = f.rec();
  EXPECT_EQ(rec.tooltips, std::vector<std::string>{"Kelvanto"});
  EXPECT_TRUE(rec.click_handler_active);
  ASSERT_EQ(rec.icons.size(), 1u);
  auto ico = pngBytesToICO(png);
  // The backend is given the path of an image file, and that file must hold the PNG taken out of
  // the ICO, not the ICO itself.
  EXPECT_EQ(*base::ReadFile(rec.icons[0]), std::string(*IcoPngData(*ico)));

  // A click on the icon itself shows the window.
  rec.events.icon_activated();
  mgr->Stop(2s);
  mgr.reset();  // joins the listener
  std::string log = err.Stop();
  EXPECT_NE(log.find("system tray ready"), std::string::npos);
  while (f.actions.shown.load() == 0) std::this_thread::yield();  // the handler's own thread
  // The second Start must not have led to a second click handler, which would count the one
  // activation twice.
  EXPECT_EQ(f.actions.shown.load(), 1);
}

TEST(TrayManager, MenuClicksRunTheirActionsAndQuitEndsTheListener) {
  ManagerFixture f;
  kelvanto::testing::StderrCapture err;
  auto mgr = f.Make(IconPng());
  f.actions.block_about = true;
  mgr->Start();
  auto entries = f.AwaitListener();
  const uint32_t show = entries[0].id, about = entries[1].id, quit = entries[3].id;

  EXPECT_TRUE(f.tray->ReportMenuItem(show));
  // The listener leaves the channels before it acts, and waits again afterwards.
  while (f.actions.shown.load() == 0) std::this_thread::yield();
  // Without this wait the next click could arrive before the listener is back on its channels and
  // be dropped.
  f.AwaitListener();
  EXPECT_EQ(f.actions.shown.load(), 1);

  // While the about dialog is open the listener waits in it: clicks are dropped.
  EXPECT_TRUE(f.tray->ReportMenuItem(about));
  // From here on the action is known to be running, so the next two reports are sure to find
  // nobody waiting.
  f.actions.about_entered.get_future().wait();
  EXPECT_FALSE(f.tray->ReportMenuItem(show));
  EXPECT_FALSE(f.tray->ReportMenuItem(quit));
  f.actions.release_about.set_value();
  // The listener is waiting again, so a click queued during the dialog would have had its chance
  // to run; the counts below show that none did.
  f.AwaitListener();
  EXPECT_EQ(f.actions.abouts.load(), 1);
  EXPECT_EQ(f.actions.shown.load(), 1);
  EXPECT_EQ(f.actions.quits.load(), 0);

  EXPECT_TRUE(f.tray->ReportMenuItem(quit));
  while (f.actions.quits.load() == 0) std::this_thread::yield();
  mgr->Stop(2s);
  mgr.reset();  // joins the listener: it has ended by itself
  // The quit action ended the listener, so a later click on another entry is not taken either.
  EXPECT_FALSE(f.tray->ReportMenuItem(show));
  EXPECT_EQ(f.actions.shown.load(), 1);

  std::string log = err.Stop();
  const char* order[] = {"system tray menu show clicked", "system tray menu about clicked",
                         "system tray menu quit clicked"};
  size_t at = 0;
  for (const char* msg : order) {
    // Each search starts where the last message was found, so the messages must appear in the
    // order of the clicks.
    size_t found = log.find(msg, at);
    ASSERT_NE(found, std::string::npos) << msg << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("tray quit timed out"), std::string::npos);
}

TEST(TrayManager, UnreadableImageLeavesTheRestOfTheTray) {
  ManagerFixture f;
  kelvanto::testing::StderrCapture err;
  // With no embedded image the manager has to read the file, which does not exist.
  auto mgr = f.Make("", f.dir.path() / "no-icon.png");
  mgr->Start();
  // That this returns at all shows that the menu was built and the listener started in spite of
  // the missing image.
  f.AwaitListener();
  auto rec = f.rec();
  EXPECT_TRUE(rec.icons.empty());
  EXPECT_EQ(rec.tooltips, std::vector<std::string>{"Kelvanto"});
  EXPECT_TRUE(rec.click_handler_active);
  mgr->Stop(2s);
  mgr.reset();
  std::string log = err.Stop();
  const size_t at = log.find("failed to read tray icon, fallback to default icon");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out the log line around the message. Were it the first line, rfind would give npos, and
  // adding 1 wraps that to 0, the start of the text.
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
  EXPECT_NE(line.find("\"iconPath\":\"" + (f.dir.path() / "no-icon.png").string() + "\""),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"error\""), std::string::npos) << line;
}

TEST(TrayManager, StopGivesUpOnATrayThatDoesNotEnd) {
  ManagerFixture f;
  {
    std::lock_guard lock(f.shared->mu);
    f.shared->block_create = true;  // the loop never gets past creating the icon
  }
  kelvanto::testing::StderrCapture err;
  auto mgr = f.Make(IconPng());
  mgr->Start();
  // The loop is held while the icon is created, so the completion signal stays open and the full
  // 20 ms pass.
  mgr->Stop(20ms);
  EXPECT_NE(err.Stop().find("tray quit timed out"), std::string::npos);
  // onReady has not run, so there is no listener to join and the manager goes away while the
  // loop's thread is still held.
  mgr.reset();
  {
    std::lock_guard lock(f.shared->mu);
    // Changed under the mutex the backend waits with, so the notification that follows finds the
    // new value and the held thread can go on.
    f.shared->block_create = false;
  }
  f.shared->cv.notify_all();
}

}  // namespace
}  // namespace kelvanto::shell
