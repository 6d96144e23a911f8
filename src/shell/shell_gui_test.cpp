// The real program in a window under Xvfb: the page loads and calls the application, an
// event of the application's hub reaches the page, the window menu's actions work over the
// toolkit's D-Bus interface, a second launch hands over to the first, and quitting or
// closing ends the process through the shutdown hook. Run by ctest inside its own
// dbus-run-session and xvfb-run.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config/file.h"
#include "config/paths.h"
#include "shell/testing/fake_status_notifier_host.h"
#include "shell/testing/program_driver.h"
#include "tests/support/temp_home.h"

namespace kelvanto {

// Asks the window titled `title` to close, as a window manager's close button does
// (shell_gui_test_x11.cpp: Xlib's names clash with GoogleTest's).
bool CloseWindowTitled(const std::string& title);
// The X window titled `title`; 0 when there is none.
unsigned long WindowTitled(const std::string& title);

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Longest wait for something the program is expected to do; reaching it is a failure.
constexpr auto kPatience = 90s;

// Reports the page's state whenever it changes, once the change has been painted; listens
// through the page's own bridge (window.kelvanto, the page's module) and asks the
// application's event hub for one event when the page is ready.
constexpr const char* kProbe = R"JS((() => {
  const post = (d) => window.webkit.messageHandlers.kelvantoTest.postMessage(JSON.stringify(d));
  const events = [];
  let listening = false;
  // Header choices to make once the page is ready, as a person does: {theme, language} or null.
  const choose = CHOOSE;
  let chosen = false;
  const rectOf = (sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
  };
  const snapshot = () => ({
    ready: document.body.dataset.ready === "true",
    title: document.title,
    defaultModel: (document.getElementById("default-model") || {}).textContent || "",
    version: (document.getElementById("app-version") || {}).textContent || "",
    screen: (document.querySelector("main h2") || {}).textContent || "",
    theme: document.documentElement.dataset.theme || "",
    lang: document.documentElement.lang || "",
    themeSelect: rectOf("select[name=theme]"),
    themeShown: (document.querySelector("select[name=theme]") || {}).value || "",
    pageHeight: window.innerHeight,
    events: events.slice(),
  });
  let last = "", emitted = false, queued = false;
  const report = () => {
    queued = false;
    if (!listening && window.kelvanto) {
      listening = true;
      window.kelvanto.on("gui-test:ping", (payload, event) => {
        events.push({ event, text: JSON.stringify(payload) });
        later();
      });
    }
    if (choose && !chosen && document.body.dataset.ready === "true") {
      chosen = true;
      for (const [name, value] of Object.entries(choose)) {
        const el = document.querySelector(`select[name=${name}]`);
        if (!el) continue;
        el.value = value;
        el.dispatchEvent(new Event("change", { bubbles: true }));
      }
      later();  // reported once painted
      return;
    }
    const s = snapshot();
    const text = JSON.stringify(s);
    if (text !== last) { last = text; post(s); }
    if (s.ready && listening && !emitted) {
      emitted = true;
      post({ emit: { event: "gui-test:ping", payload: { nonce: "NONCE" } } });
    }
  };
  const later = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => requestAnimationFrame(report));
  };
  new MutationObserver(later).observe(document.documentElement,
    { subtree: true, childList: true, characterData: true, attributes: true });
  later();
})();)JS";

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string ReadText(const fs::path& p) {
  auto text = base::ReadFile(p);
  return text ? *text : std::string();
}

constexpr const char* kAppId = "com.kelvanto.kelvanto";

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// One launch of the program with its own home, report pipe and probe.
class Program {
 public:
  Program() : report_(home_.root() / "report.fifo") {
    nonce_ = std::to_string(getpid()) + "-" + std::to_string(counter_++);
    probe_path_ = home_.root() / "probe.js";
    ChooseWhenReady("null");
  }

  // The next launch's page makes these header choices once ready (a JSON object such as
  // {"theme":"light"}, or "null" for none).
  void ChooseWhenReady(const std::string& choices) {
    EXPECT_TRUE(base::WriteFile(probe_path_,
                                ReplaceAll(ReplaceAll(kProbe, "NONCE", nonce_), "CHOOSE", choices)));
  }
  ~Program() {
    if (pid_ > 0 && !shell::WaitExit(pid_, 0ms)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "--- program output ---\n%s\n", Output().c_str());
  }

  // Gives the current user a default model nobody else would show.
  std::string SetDistinctModel() {
    auto path = config::EnsureSetup();
    EXPECT_TRUE(path);
    auto cfg = config::Load(*path);
    EXPECT_TRUE(cfg);
    // A local server that takes no key is given a placeholder one, as the settings page tells
    // its users to: the provider refuses an empty key, so the page names only a model with a
    // key as one that can answer.
    config::ProviderConfig local;
    local.name = "gui-local";
    local.baseURL = "http://127.0.0.1:9/v1";
    local.apiKey = "none";
    local.models = {"gui-check-" + nonce_};
    cfg->providers.list.push_back(local);
    std::string model = "gui-local/gui-check-" + nonce_;
    cfg->agents.defaults.model.primary = model;
    EXPECT_TRUE(config::Save(*path, *cfg));
    return model;
  }

  void Start() {
    report_.Restart();  // after an earlier launch in this home
    pid_ = shell::SpawnProgram(KV_PROGRAM,
                               {"KELVANTO_TEST_REPORT=" + report_.path().string(),
                                "KELVANTO_TEST_PROBE=" + probe_path_.string(), "NO_AT_BRIDGE=1"},
                               output_path());
    ASSERT_GT(pid_, 0);
  }
  // Another launch with the same home, without the test report; returns its exit code.
  std::optional<int> LaunchAgain(const fs::path& output) {
    pid_t pid = shell::SpawnProgram(
        KV_PROGRAM, {"KELVANTO_TEST_REPORT=", "KELVANTO_TEST_PROBE=", "NO_AT_BRIDGE=1"}, output);
    if (pid <= 0) return std::nullopt;
    auto code = shell::WaitExit(pid, kPatience);
    if (!code) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return code;
  }

  // The next fact named `name` that satisfies `more`; nullopt when the program ended first
  // or the patience ran out.
  std::optional<Json> AwaitFact(const std::string& name,
                                const std::function<bool(const Json&)>& more = nullptr) {
    return report_.Next(
        [&](const Json& f) { return f.value("fact", "") == name && (!more || more(f)); }, pid_,
        kPatience);
  }
  // A fact reported at any time, also before the last wait.
  std::optional<Json> AwaitEver(const std::string& name) {
    for (const auto& f : report_.facts())
      if (f.value("fact", "") == name) return f;
    return AwaitFact(name);
  }
  std::optional<Json> AwaitPage(const std::function<bool(const Json&)>& want) {
    return AwaitFact("page", [&](const Json& f) { return want(f["data"]); });
  }
  // Until the tray menu's listener has started waiting for clicks `n` times in all: a menu
  // click sent after that is taken, one sent before may find nobody and be dropped.
  bool AwaitTrayListening(size_t n) {
    auto seen = [&] {
      return static_cast<size_t>(std::count_if(report_.facts().begin(), report_.facts().end(), [](const Json& f) {
        return f.value("fact", "") == "tray-listening";
      }));
    };
    while (seen() < n)
      if (!AwaitFact("tray-listening")) return false;
    return true;
  }
  std::optional<Json> AwaitVisible(bool visible) {
    return AwaitFact("window", [&](const Json& f) { return f.value("visible", !visible) == visible; });
  }

  bool Activate(const std::string& action) { return shell::ActivateAction(kAppId, action); }
  void Signal(int sig) { kill(pid_, sig); }

  // The exit code once the program ended within `limit`; nothing when it still runs.
  std::optional<int> WaitForExitWithin(std::chrono::milliseconds limit) {
    if (auto status = report_.ended_status()) {
      pid_ = -1;
      return ExitCode(*status);
    }
    auto code = shell::WaitExit(pid_, limit);
    if (code) pid_ = -1;
    return code;
  }

  std::optional<int> WaitForExit() { return WaitForExitWithin(kPatience); }

  // The current user's log records, in file order (messages only).
  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    auto user = config::DefaultUserUUID();
    if (!user) return out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config::LogsPath(*user), ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto rec = base::ParseJson(line);
        if (rec && rec->is_object()) out.push_back(rec->value("message", ""));
      }
    }
    return out;
  }

  fs::path output_path() const { return home_.root() / "program.log"; }
  std::string Output() const { return ReadText(output_path()); }
  const std::string& nonce() const { return nonce_; }
  const testing::TempHome& home() const { return home_; }

 private:
  testing::TempHome home_;
  shell::ReportReader report_;
  fs::path probe_path_;
  pid_t pid_ = -1;
  std::string nonce_;
  static inline int counter_ = 0;
};

// Distinct colours in the middle of a PNG file; 0 when it does not decode.
size_t DistinctColours(const fs::path& png) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pix) return 0;
  std::set<uint32_t> colours;
  const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  const int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  for (int y = 0; y < h; y += 2)
    for (int x = 0; x < w; x += 2) {
      const guchar* p = px + y * stride + x * n;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(pix);
  return colours.size();
}

int PngHeight(const fs::path& png) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pix) return 0;
  const int h = gdk_pixbuf_get_height(pix);
  g_object_unref(pix);
  return h;
}

// The contrast ratio (WCAG) between the most common colour of a rectangle of a PNG file and
// the colour that stands out most from it: the text on its face. 0 when it does not decode.
double TextContrast(const fs::path& png, int x0, int y0, int w, int h) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pix) return 0;
  const int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  auto channel = [](guchar c) {
    double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  std::map<uint32_t, int> counts;
  std::vector<double> lum;
  std::map<uint32_t, double> lum_of;
  const int x1 = std::min(x0 + w, gdk_pixbuf_get_width(pix)), y1 = std::min(y0 + h, gdk_pixbuf_get_height(pix));
  for (int y = std::max(0, y0); y < y1; ++y)
    for (int x = std::max(0, x0); x < x1; ++x) {
      const guchar* p = px + y * stride + x * n;
      const uint32_t c = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      ++counts[c];
      lum_of[c] = 0.2126 * channel(p[0]) + 0.7152 * channel(p[1]) + 0.0722 * channel(p[2]);
    }
  g_object_unref(pix);
  if (counts.empty()) return 0;
  uint32_t face = counts.begin()->first;
  for (const auto& [c, k] : counts)
    if (k > counts[face]) face = c;
  double best = 1;
  for (const auto& [c, l] : lum_of) {
    const double a = std::max(l, lum_of[face]) + 0.05, b = std::min(l, lum_of[face]) + 0.05;
    best = std::max(best, a / b);
  }
  return best;
}

// Checks that `got` holds `want` as a subsequence (in this order, other records between).
void ExpectInOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < got.size() && got[at] != w) ++at;
    ASSERT_LT(at, got.size()) << "missing or out of order: " << w;
    ++at;
  }
}

// Every record the shutdown hook may write, in the order the hook runs its steps.
const std::vector<std::string> kShutdownOrder = {
    "app shutdown started",
    "shutdown: stopping chat streams",
    "shutdown: stopping managed processes",
    "shutdown: stopping wechat file watcher",
    "shutdown: stopping token reporter",
    "shutdown: stopping schedule reminder job",
    "shutdown: stopping browser tool",
    "shutdown: stopping cron manager",
    "shutdown: closing chat store",
    "shutdown: closing literature store",
    "shutdown: stopping preview daemon",
    "shutdown: stopping MCP servers",
    "shutdown: stopping channel connectors",
    "shutdown: disconnecting gateway",
    "shutdown: stopping tray",
    "shutdown: stopping instance guard",
    "app shutdown complete",
};

// The shutdown records in the log keep the hook's order, the tray and the guard were
// stopped, and "app shutdown complete" is the last record of the file.
void ExpectShutdownRecords(const std::vector<std::string>& log) {
  std::vector<std::string> shutdown;
  const std::set<std::string> known(kShutdownOrder.begin(), kShutdownOrder.end());
  for (const auto& m : log)
    if (known.count(m)) shutdown.push_back(m);
  ExpectInOrder(kShutdownOrder, shutdown);
  ExpectInOrder(shutdown, {"app shutdown started", "shutdown: stopping tray",
                           "shutdown: stopping instance guard", "app shutdown complete"});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "app shutdown complete");
}

TEST(DesktopWindow, PageCallsTheApplicationGetsItsEventsAndQuitShutsDown) {
  Program program;
  const std::string model = program.SetDistinctModel();
  program.Start();

  auto loaded = program.AwaitFact("load-finished");
  ASSERT_TRUE(loaded) << "the page never finished loading";
  EXPECT_EQ((*loaded)["uri"], "kelvanto://app/index.html");

  // GetConfig and GetAppVersion went through the native bridge: the page shows the
  // configured model and the version.
  auto page = program.AwaitPage([](const Json& d) {
    return d.value("ready", false) && !d.value("version", "").empty();
  });
  ASSERT_TRUE(page) << "the page never became ready";
  EXPECT_EQ((*page)["data"]["title"], "Kelvanto");
  EXPECT_EQ((*page)["data"]["defaultModel"], model);
  EXPECT_EQ((*page)["data"]["version"], "1.1.11");

  // The application's hub emitted an event; it reached a listener on the page's bridge.
  auto with_event = program.AwaitPage([&](const Json& d) {
    for (const auto& e : d["events"])
      if (e.value("event", "") == "gui-test:ping" &&
          e.value("text", "").find(program.nonce()) != std::string::npos)
        return true;
    return false;
  });
  ASSERT_TRUE(with_event) << "the event never reached the page";

  // What the window shows, painted by now.
  // Taken under a name of its own (runs may overlap), kept as desktop-window.png.
  fs::create_directories(KV_SCREENSHOT_DIR);
  const fs::path shot = fs::path(KV_SCREENSHOT_DIR) / ("desktop-window-" + program.nonce() + ".png");
  ASSERT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
  EXPECT_GT(DistinctColours(shot), 16u) << "screenshot looks blank: " << shot;
  fs::rename(shot, fs::path(KV_SCREENSHOT_DIR) / "desktop-window.png");

  // The window menu's Quit (the application's QuitApp) ends the process normally.
  ASSERT_TRUE(program.Activate("quit"));
  ASSERT_TRUE(program.AwaitFact("shutdown"));
  auto code = program.WaitForExit();
  ASSERT_TRUE(code) << "the program did not end after quitting";
  EXPECT_EQ(*code, 0);

  auto log = program.LogMessages();
  ExpectInOrder(log, {"app started", "system tray ready", "quit requested",
                      "window close allowed because force quit is active", "app shutdown started"});
  ExpectShutdownRecords(log);
  EXPECT_FALSE(fs::exists(config::InstancePath()));
  const std::string output = program.Output();
  EXPECT_EQ(output.find("Unable to"), std::string::npos) << output;
  EXPECT_EQ(output.find("tray quit timed out"), std::string::npos) << output;
  EXPECT_EQ(output.find("force exiting after quit timeout"), std::string::npos);
}

// Theme and language chosen in the window's header are still in force after a restart, and
// the header's select shows its text readably on the bar in the light theme.
TEST(DesktopWindow, ChosenThemeAndLanguageLastAcrossARestart) {
  Program program;
  program.Start();
  auto first = program.AwaitPage([](const Json& d) { return d.value("ready", false); });
  ASSERT_TRUE(first) << "the page never became ready";
  // The language the system would not give, so that only a kept choice can show it.
  const std::string lang = (*first)["data"].value("lang", "") == "en" ? "zh-CN" : "en";
  ASSERT_TRUE(program.Activate("quit"));
  ASSERT_TRUE(program.WaitForExit()) << "the first launch did not end";

  program.ChooseWhenReady(R"({"theme":"light","language":")" + lang + R"("})");
  program.Start();
  auto chosen = program.AwaitPage([&](const Json& d) {
    return d.value("ready", false) && d.value("theme", "") == "light" && d.value("lang", "") == lang &&
           d.value("themeShown", "") == "light";
  });
  ASSERT_TRUE(chosen) << "the choices were not applied";
  const Json rect = (*chosen)["data"]["themeSelect"];
  ASSERT_TRUE(rect.is_object());
  const unsigned long window = WindowTitled("Kelvanto");
  ASSERT_NE(window, 0u);
  fs::create_directories(KV_SCREENSHOT_DIR);
  const fs::path shot = fs::path(KV_SCREENSHOT_DIR) / ("desktop-header-" + program.nonce() + ".png");
  ASSERT_EQ(std::system(("import -window " + std::to_string(window) + " '" + shot.string() + "'").c_str()), 0);
  // The window's menu bar sits above the page; inside the border, left of the arrow: the
  // select's face and its text.
  const int top = PngHeight(shot) - (*chosen)["data"].value("pageHeight", 0);
  ASSERT_GE(top, 0);
  const double contrast = TextContrast(shot, rect.value("x", 0) + 3, top + rect.value("y", 0) + 3,
                                       rect.value("w", 0) * 3 / 5, rect.value("h", 0) - 6);
  EXPECT_GE(contrast, 4.5) << "header select text on its face, in " << shot;
  std::printf("header select contrast %.2f:1\n", contrast);
  ASSERT_TRUE(program.Activate("quit"));
  ASSERT_TRUE(program.WaitForExit()) << "the second launch did not end";

  program.ChooseWhenReady("null");
  program.Start();
  auto again = program.AwaitPage([](const Json& d) { return d.value("ready", false); });
  ASSERT_TRUE(again) << "the page never became ready after the restart";
  EXPECT_EQ((*again)["data"].value("theme", ""), "light");
  EXPECT_EQ((*again)["data"].value("lang", ""), lang);
  ASSERT_TRUE(program.Activate("quit"));
  EXPECT_TRUE(program.WaitForExit());
}

// The tray through a panel, as a desktop shows it: the icon registers as a
// StatusNotifierItem with its image, tooltip and menu, a click on the icon and the menu
// entries act on the application, and "退出" quits it.
TEST(DesktopWindow, TrayIconAndMenuDriveTheApplication) {
  shell::FakeStatusNotifierHost panel;
  ASSERT_TRUE(panel.ok()) << "could not own the StatusNotifierWatcher name";
  Program program;
  program.Start();
  ASSERT_TRUE(program.AwaitPage([](const Json& d) { return d.value("ready", false); }));

  Json props, entries;
  const bool filled = panel.Await([&] {
    if (!panel.HasItem()) return false;
    props = panel.ItemProperties();
    entries = panel.MenuEntries();
    return props.value("Title", "") == "Kelvanto" && !props.value("IconName", "").empty() &&
           entries.size() == 4;
  }, kPatience);
  ASSERT_TRUE(filled) << "tray item: " << props.dump() << " menu: " << entries.dump();
  EXPECT_EQ(props.value("Status", ""), "Active");
  std::vector<std::pair<std::string, std::string>> menu;
  for (const auto& e : entries) menu.emplace_back(e["label"], e["type"]);
  EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{
                      {"显示主窗口", "standard"}, {"关于", "standard"}, {"", "separator"},
                      {"退出", "standard"}}));

  // The image: a private PNG file, named by its absolute path.
  const fs::path icon = props.value("IconName", "");
  EXPECT_TRUE(icon.is_absolute()) << icon;
  EXPECT_EQ(icon.extension(), ".png");
  struct stat st {};
  ASSERT_EQ(stat(icon.c_str(), &st), 0) << icon;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(icon.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  GdkPixbuf* image = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 256);
  g_object_unref(image);

  // A click on the icon itself (the panel's secondary activation) brings the window back.
  ASSERT_TRUE(program.Activate("hide-to-tray"));
  ASSERT_TRUE(program.AwaitVisible(false));
  ASSERT_TRUE(panel.SecondaryActivate());
  ASSERT_TRUE(program.AwaitVisible(true));

  // The menu's listener takes one click at a time and the tray drops a click that finds it
  // busy, as it would a user's: each click waits until the listener waits again.
  ASSERT_TRUE(program.Activate("hide-to-tray"));
  ASSERT_TRUE(program.AwaitVisible(false));
  ASSERT_TRUE(program.AwaitTrayListening(1));
  ASSERT_TRUE(panel.ClickMenuEntry(entries[0]["id"]));
  ASSERT_TRUE(program.AwaitVisible(true));

  ASSERT_TRUE(program.AwaitTrayListening(2));
  ASSERT_TRUE(panel.ClickMenuEntry(entries[1]["id"]));
  auto about = program.AwaitFact("dialog", [](const Json& f) { return f.value("open", false); });
  ASSERT_TRUE(about) << "the about dialog did not open";
  EXPECT_EQ((*about)["title"], "关于");
  EXPECT_EQ((*about)["message"], "Kelvanto 1.1.11");
  EXPECT_EQ((*about)["button"], "确定");
  ASSERT_TRUE(CloseWindowTitled("关于"));
  ASSERT_TRUE(program.AwaitFact("dialog", [](const Json& f) { return !f.value("open", true); }));

  // The listener waited in the about dialog until it closed.
  ASSERT_TRUE(program.AwaitTrayListening(3));
  ASSERT_TRUE(panel.ClickMenuEntry(entries[3]["id"]));
  auto code = program.WaitForExit();
  ASSERT_TRUE(code) << "the tray's quit did not end the program";
  EXPECT_EQ(*code, 0);
  auto log = program.LogMessages();
  ExpectInOrder(log, {"system tray ready", "system tray icon clicked", "show main window requested",
                      "system tray menu show clicked", "show main window requested",
                      "system tray menu about clicked", "show about dialog requested",
                      "system tray menu quit clicked", "quit requested",
                      "window close allowed because force quit is active"});
  ExpectShutdownRecords(log);
  const std::string output = program.Output();
  EXPECT_EQ(output.find("tray quit timed out"), std::string::npos) << output;
}

TEST(DesktopWindow, SecondLaunchShowsTheFirstWindowAndEnds) {
  Program program;
  program.Start();
  ASSERT_TRUE(program.AwaitPage([](const Json& d) { return d.value("ready", false); }));

  // Through the application's instance guard.
  ASSERT_TRUE(program.Activate("hide-to-tray"));
  ASSERT_TRUE(program.AwaitVisible(false));
  const fs::path second = program.home().root() / "second.log";
  auto code = program.LaunchAgain(second);
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(program.AwaitVisible(true)) << "the first window was not shown";
  const std::string second_out = ReadText(second);
  EXPECT_NE(second_out.find("signalled existing app instance"), std::string::npos) << second_out;
  EXPECT_EQ(second_out.find("app started"), std::string::npos) << second_out;

  // Through the toolkit's own lock, when the guard's file is gone.
  ASSERT_TRUE(program.Activate("hide-to-tray"));
  ASSERT_TRUE(program.AwaitVisible(false));
  ASSERT_TRUE(fs::remove(config::InstancePath()));
  const fs::path third = program.home().root() / "third.log";
  code = program.LaunchAgain(third);
  ASSERT_TRUE(code) << "the third launch did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(program.AwaitVisible(true)) << "the first window was not shown";
  const std::string third_out = ReadText(third);
  EXPECT_EQ(third_out.find("app started"), std::string::npos) << third_out;
  EXPECT_EQ(third_out.find("Error: "), std::string::npos) << third_out;

  auto log = program.LogMessages();
  ExpectInOrder(log, {"hide main window to tray requested", "instance guard show request received",
                      "show main window requested", "hide main window to tray requested",
                      "show main window requested"});

  ASSERT_TRUE(program.Activate("quit"));
  auto exit_code = program.WaitForExit();
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, 0);
}

// The toolkit's single-instance identifier is one per desktop session, the data folder one
// per launch: a launch for another folder is never handed to a window that runs on a
// different one. While that folder is held by a headless host it is refused, naming the host;
// once free it gets a window of its own on it, beside the first.
TEST(DesktopWindow, ALaunchForAnotherDataFolderIsNotHandedToTheFirstWindow) {
  Program first;
  first.Start();
  ASSERT_TRUE(first.AwaitPage([](const Json& d) { return d.value("ready", false); }));
  ASSERT_TRUE(first.Activate("hide-to-tray"));
  ASSERT_TRUE(first.AwaitVisible(false));
  {
    Program other;  // its home, hence its data folder, from here to the end of the block
    ASSERT_TRUE(base::MkdirAll(config::BaseDir()));
    const fs::path lock = config::BaseDir() / "instance.lock";
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string holder = std::to_string(::getpid()) + " kelvanto-host\n";
    ASSERT_EQ(::write(held, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));
    const fs::path refused = other.home().root() / "refused.log";
    auto code = other.LaunchAgain(refused);
    ::close(held);
    ASSERT_TRUE(code) << "the launch on a held folder did not end";
    EXPECT_EQ(*code, 1);
    const std::string said = ReadText(refused);
    EXPECT_NE(said.find("in use by kelvanto-host (pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << said;

    other.Start();
    ASSERT_TRUE(other.AwaitPage([](const Json& d) { return d.value("ready", false); }))
        << "the other folder's window did not show";
    ASSERT_TRUE(other.AwaitEver("startup-done"));
    EXPECT_TRUE(fs::exists(config::InstancePath())) << "the other folder's guard did not start";
    EXPECT_NE(other.Output().find("running beside it"), std::string::npos) << other.Output();
    other.Signal(SIGTERM);
    code = other.WaitForExit();
    ASSERT_TRUE(code) << "SIGTERM did not end the other folder's window";
    EXPECT_EQ(*code, 0);
  }
  // The first window was never asked to show itself.
  const auto log = first.LogMessages();
  EXPECT_EQ(std::count(log.begin(), log.end(), "show main window requested"), 0);
  ASSERT_TRUE(first.Activate("quit"));
  auto code = first.WaitForExit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST(DesktopWindow, ClosingTheWindowBeforeSignInEndsTheProgram) {
  Program program;
  program.Start();
  ASSERT_TRUE(program.AwaitPage([](const Json& d) { return d.value("ready", false); }));
  // After start-up the close is decided by the application: nobody signed in, so it ends.
  ASSERT_TRUE(program.AwaitEver("startup-done"));
  ASSERT_TRUE(CloseWindowTitled("Kelvanto"));
  auto code = program.WaitForExit();
  ASSERT_TRUE(code) << "closing the window did not end the program";
  EXPECT_EQ(*code, 0);
  auto log = program.LogMessages();
  ExpectInOrder(log, {"window close allowed before login", "app shutdown started"});
  ExpectShutdownRecords(log);
  for (const auto& m : log) EXPECT_NE(m, "quit requested");
}

TEST(DesktopWindow, TerminationSignalQuitsThroughTheShutdownHook) {
  Program program;
  program.Start();
  ASSERT_TRUE(program.AwaitPage([](const Json& d) { return d.value("ready", false); }));
  ASSERT_TRUE(program.AwaitEver("startup-done"));
  program.Signal(SIGTERM);
  auto code = program.WaitForExit();
  ASSERT_TRUE(code) << "SIGTERM did not end the program";
  EXPECT_EQ(*code, 0);
  auto log = program.LogMessages();
  ExpectInOrder(log, {"quit requested", "window close allowed because force quit is active"});
  ExpectShutdownRecords(log);
  EXPECT_FALSE(fs::exists(config::InstancePath()));
}

// Without a display the window cannot run: said, and a failure status, not success.
TEST(DesktopWindow, NoDisplayIsReportedAndTheProcessEndsWithAFailure) {
  testing::TempHome home;
  const fs::path output = home.root() / "program.log";
  pid_t pid = shell::SpawnProgram(KV_PROGRAM, {"DISPLAY=", "WAYLAND_DISPLAY=", "NO_AT_BRIDGE=1"},
                                  output);
  ASSERT_GT(pid, 0);
  auto code = shell::WaitExit(pid, kPatience);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  const std::string text = ReadText(output);
  EXPECT_NE(text.find("Error: cannot open display"), std::string::npos) << text;
  EXPECT_EQ(text.find("app started"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvanto
