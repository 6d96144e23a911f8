// Memory of the desktop program in use, measured from outside: the PSS summed over the
// program and its children (WebKit's web and network processes), read from
// /proc/<pid>/smaps_rollup at three points of one launch:
//   opened   idle with a session of N stored messages open (default 1,000);
//   screens  idle again after every screen of the navigation was opened once;
//   turns    idle again after T streamed turns typed into the composer (default 200);
//   paged    idle after paging back through the whole history.
// A first launch stores the session through the page's own calls and quits; the measured
// launch starts on that data folder. The model is a loopback stand-in speaking the
// OpenAI-compatible wire format; every streamed answer is ~1.5 KB of Markdown with a code
// block, after some reasoning. The page is driven by window_memory_probe.js.
// Needs a display and a session bus; run it as
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" ./window_memory_bench [messages] [turns] [settle-seconds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "desktop_bench.h"
#include "shell/testing/program_driver.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_openai_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bench = kelvanto::bench;
using kelvanto::base::Json;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

namespace {

constexpr auto kPatience = 600s;  // the longest step: all the turns

// The stand-in model and the probe's checkpoints. A checkpoint request is answered once the
// driver has released that step.
class Stand {
 public:
  Stand() : http_([this](const RecordedRequest& req, ResponseWriter& w) { Handle(req, w); }) {}

  std::string URL() const { return http_.URL(""); }
  void Release(const std::string& step) {
    std::lock_guard lock(mu_);
    released_.push_back(step);
  }
  int streamed() const { return streamed_.load(); }

 private:
  bool IsReleased(const std::string& step) {
    std::lock_guard lock(mu_);
    return std::find(released_.begin(), released_.end(), step) != released_.end();
  }

  void Handle(const RecordedRequest& req, ResponseWriter& w) {
    const kelvanto::testing::HeaderList cors = {{"Access-Control-Allow-Origin", "*"}};
    if (req.path == "/bench/wait") {
      const std::string step = req.query.substr(req.query.find('=') + 1);
      while (!IsReleased(step))
        if (!w.Pause(50ms)) return;
      w.Respond(200, "ok", cors);
      return;
    }
    if (req.path == "/v1/models") {
      w.Respond(200, R"({"object":"list","data":[{"id":"bench-model","object":"model"}]})",
                {{"Content-Type", "application/json"}});
      return;
    }
    if (req.path != "/v1/chat/completions") {
      w.Respond(404, "not found");
      return;
    }
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    if (!stream) {  // the session's title and summaries
      w.Respond(200, OpenAIReply().Content("并发写入的问题").Usage(200, 8).BlockingBody("bench-model"),
                {{"Content-Type", "application/json"}});
      return;
    }
    const int n = ++streamed_;
    OpenAIReply reply;
    reply.Reasoning("先看看问题出在哪里，").Reasoning("再给一个例子。");
    reply.Content("## 例子 " + std::to_string(n) + "\n\n");
    for (int i = 0; i < 6; ++i)
      reply.Content("两个线程同时追加到同一个缓冲区，").Content("其中一个的写入被覆盖了。");
    reply.Content("\n\n- 找出共享的状态\n- 给写入加锁\n- 加一个测试\n\n");
    reply.Content("```cpp\nstd::lock_guard lock(mu_);\n").Content("buffer_.append(data);\n```\n\n");
    reply.Content("| 项目 | 之前 | 之后 |\n|---|---|---|\n| 丢失 | 3 | 0 |\n\n").Content("**结论**：加锁之后问题消失。");
    const bool usage = body.contains("stream_options") && body["stream_options"].value("include_usage", false);
    reply.Usage(2000, 400);
    // One event per piece, a little apart, as a model streams.
    const std::string sse = reply.StreamBody("bench-model", usage);
    if (!w.StartChunked(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}})) return;
    size_t at = 0;
    while (at < sse.size()) {
      size_t end = sse.find("\n\n", at);
      end = end == std::string::npos ? sse.size() : end + 2;
      if (!w.WriteChunk(std::string_view(sse).substr(at, end - at))) return;
      at = end;
      if (!w.Pause(4ms)) return;
    }
    w.EndChunked();
  }

  std::mutex mu_;
  std::vector<std::string> released_;
  std::atomic<int> streamed_{0};
  FakeHttpServer http_;  // last: stops before the state above goes away
};

// A Secret Service for the provider's key on this session bus: gnome-keyring with a login
// keyring of its own, unlocked (without it the bus would start one that asks for a password
// on a display nobody watches). -1 when it does not come up.
pid_t StartKeyring(const fs::path& dir) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "control");
  fs::permissions(dir / "control", fs::perms::owner_all, fs::perm_options::replace);
  int in[2];
  if (pipe(in) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const std::string control = "--control-directory=" + (dir / "control").string();
    execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground",
           control.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  if (pid < 0) {
    close(in[1]);
    return -1;
  }
  const char password[] = "throw-away";
  const bool sent = write(in[1], password, sizeof password - 1) == static_cast<ssize_t>(sizeof password - 1);
  close(in[1]);
  if (!sent || std::system("gdbus wait --session --timeout 20 org.freedesktop.secrets") != 0) {
    bench::Kill(pid);
    return -1;
  }
  return pid;
}

std::string MiB(long kb) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f MiB", kb / 1024.0);
  return out;
}

// Writes the probe for one launch: its settings, then the script.
fs::path WriteProbe(const fs::path& root, const Json& settings) {
  auto script = kelvanto::base::ReadFile(KV_PROBE);
  if (!script) {
    std::fprintf(stderr, "window_memory_bench: cannot read %s\n", KV_PROBE);
    std::exit(1);
  }
  const fs::path path = root / ("probe-" + settings.value("phase", std::string()) + ".js");
  if (!kelvanto::base::WriteFileAtomic(path, "const KV_BENCH = " + settings.dump() + ";\n" + *script)) {
    std::fprintf(stderr, "window_memory_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

struct Launch {
  pid_t pid = -1;
  std::unique_ptr<kelvanto::shell::ReportReader> report;
  fs::path output;
};

Launch Start(const fs::path& root, const std::string& phase, const fs::path& probe) {
  Launch l;
  l.report = std::make_unique<kelvanto::shell::ReportReader>(root / ("report-" + phase + ".fifo"));
  l.output = root / ("program-" + phase + ".log");
  l.pid = kelvanto::shell::SpawnProgram(
      KV_PROGRAM,
      {"KELVANTO_TEST_REPORT=" + l.report->path().string(), "KELVANTO_TEST_PROBE=" + probe.string(),
       "NO_AT_BRIDGE=1"},
      l.output);
  return l;
}

// The probe's next report; exits the benchmark when it reports an error or nothing comes.
Json NextStep(Launch& l) {
  auto fact = l.report->Next([](const Json& f) { return f.value("fact", "") == "page"; }, l.pid, kPatience);
  if (!fact) {
    std::fprintf(stderr, "window_memory_bench: the page stopped reporting; see %s\n", l.output.c_str());
    bench::Kill(l.pid);
    std::exit(1);
  }
  Json data = (*fact)["data"];
  if (data.value("step", "") == "error") {
    std::fprintf(stderr, "window_memory_bench: the probe failed: %s\nsee %s\n",
                 data.value("message", "").c_str(), l.output.c_str());
    bench::Kill(l.pid);
    std::exit(1);
  }
  return data;
}

Json Expect(Launch& l, const std::string& step) {
  for (;;) {
    Json data = NextStep(l);
    const std::string got = data.value("step", "");
    if (got == step) return data;
    if (got == "progress") {
      std::printf("  ... %d turns, PSS %s (not settled)\n", data.value("turns", 0),
                  MiB(bench::MeasureTree(l.pid).total_kb).c_str());
      std::fflush(stdout);
      continue;
    }
    std::fprintf(stderr, "window_memory_bench: expected the step %s, the page reported %s\n", step.c_str(),
                 data.dump().c_str());
    bench::Kill(l.pid);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::max(2, std::atoi(argv[1])) : 1000;
  const int turns = argc > 2 ? std::max(0, std::atoi(argv[2])) : 200;
  const auto settle = std::chrono::seconds(argc > 3 ? std::max(0, std::atoi(argv[3])) : 10);
  if (!bench::HaveDesktop("window_memory_bench")) return 2;
  // PSS splits shared pages among the processes that map them: another WebKit program
  // running now would make these figures look smaller than they are.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto comm = kelvanto::base::ReadFile(entry.path() / "comm");
    if (comm && comm->rfind("WebKitWebProces", 0) == 0) {
      std::fprintf(stderr, "window_memory_bench: another WebKit web process (pid %s) runs; the figures will be low\n",
                   entry.path().filename().c_str());
      break;
    }
  }
  const fs::path root = bench::MakeProgramHome("kv-window-memory");
  Stand stand;
  const pid_t keyring = StartKeyring(root / "keyring");
  if (keyring <= 0) {
    std::fprintf(stderr, "window_memory_bench: gnome-keyring-daemon did not start\n");
    return 1;
  }
  struct StopKeyring {
    pid_t pid;
    ~StopKeyring() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop_keyring{keyring};

  // The first launch stores the session.
  Json seed_settings = {{"phase", "seed"}, {"url", stand.URL()}, {"messages", messages}, {"turns", turns}};
  Launch seed = Start(root, "seed", WriteProbe(root, seed_settings));
  if (seed.pid <= 0) return 1;
  const auto t_seed = std::chrono::steady_clock::now();
  Json seeded = Expect(seed, "seeded");
  std::printf("stored %d messages in %.1f s\n", messages,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t_seed).count());
  if (!bench::QuitProgram(seed.pid, 120s)) {
    std::fprintf(stderr, "window_memory_bench: the first launch did not quit cleanly; see %s\n", seed.output.c_str());
    return 1;
  }

  Json settings = seed_settings;
  settings["phase"] = "measure";
  settings["bot"] = seeded["bot"];
  settings["session"] = seeded["session"];
  Launch run = Start(root, "measure", WriteProbe(root, settings));
  if (run.pid <= 0) return 1;

  struct Point {
    std::string step;
    Json page;
    bench::TreePss pss;
  };
  std::vector<Point> points;
  for (const char* step : {"opened", "screens", "turns", "paged"}) {
    const auto t0 = std::chrono::steady_clock::now();
    Json page = Expect(run, step);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(settle);  // let the page's and the program's work settle
    points.push_back({step, page, bench::MeasureTree(run.pid)});
    const Point& p = points.back();
    std::printf("%-7s (after %5.1f s) PSS %s   page: %d elements, %d messages loaded, %d in the document\n",
                step, took, MiB(p.pss.total_kb).c_str(), page.value("elements", 0), page.value("loaded", 0),
                page.value("rendered", 0));
    if (page.contains("last")) std::printf("        the last answer reads: %s\n", page.value("last", "").c_str());
    std::fflush(stdout);
    stand.Release(step);
  }
  Expect(run, "done");
  if (!bench::QuitProgram(run.pid, 120s)) {
    std::fprintf(stderr, "window_memory_bench: the measured launch did not quit cleanly; see %s\n", run.output.c_str());
    return 1;
  }

  std::printf("\n%-26s", "PSS by process");
  for (const auto& p : points) std::printf("%14s", p.step.c_str());
  std::printf("\n");
  std::vector<std::string> names;
  for (const auto& [name, kb] : points.front().pss.by_name) names.push_back(name);
  for (const auto& name : names) {
    std::printf("  %-24s", name.c_str());
    for (const auto& p : points) {
      auto it = p.pss.by_name.find(name);
      std::printf("%14s", MiB(it == p.pss.by_name.end() ? 0 : it->second).c_str());
    }
    std::printf("\n");
  }
  std::printf("  %-24s", "total");
  for (const auto& p : points) std::printf("%14s", MiB(p.pss.total_kb).c_str());
  const auto growth = [&](size_t i) { return 100.0 * (points[i].pss.total_kb - points[0].pss.total_kb) / points[0].pss.total_kb; };
  std::printf("\n\nafter every screen was opened once the tree holds %+.1f %% of the idle figure\n", growth(1));
  std::printf("%d streamed answers; after %d turns the tree holds %+.1f %% of the idle figure\n", stand.streamed(), turns,
              growth(2));
  fs::remove_all(root);
  return 0;
}
