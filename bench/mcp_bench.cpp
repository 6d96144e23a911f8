// Tool calls through the MCP client against the protocol's reference test server (installed by
// scripts/setup.sh): 1,000 "echo" calls per iteration over stdio and over Streamable HTTP.
//
//   mcp_bench
//
// Reported per benchmark: calls per second ("calls/s"), and the client's own CPU time per
// call ("client_cpu_us", user + system of this process, which runs only the client; the
// server is a separate node process). Logging stays at info level, as in the application.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/env.h"
#include "base/log.h"
#include "executil/executil.h"
#include "mcp/sse_client.h"
#include "mcp/stdio_client.h"

namespace {

using namespace kelvanto;

const std::string kServer = KV_MCP_TEST_SERVER;
constexpr int kCalls = 1000;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void RunCalls(benchmark::State& state, mcp::Transport& t) {
  const base::Json args = {{"message", "hello"}};
  double cpu = 0;
  for (auto _ : state) {
    const double before = CpuSeconds();
    for (int i = 0; i < kCalls; ++i) {
      auto r = t.CallTool(Context::Background(), "echo", args);
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
    }
    cpu += CpuSeconds() - before;
  }
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["calls/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
  state.counters["client_cpu_us"] = cpu / calls * 1e6;
}

void BM_StdioEcho(benchmark::State& state) {
  auto c = mcp::Client::Start("bench", "node", {kServer, "stdio"}, {});
  if (!c || !(*c)->Initialize(Context::Background())) {
    state.SkipWithError("cannot start the stdio server");
    return;
  }
  RunCalls(state, **c);
  (void)(*c)->Close();
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void BM_StreamableHTTPEcho(benchmark::State& state) {
  const int port = FreePort();
  executil::Cmd server = executil::Command("node", {kServer, "streamableHttp"});
  server.SetEnv(base::CurrentEnv()->With("PORT", std::to_string(port)).Entries());
  std::mutex mu;
  std::condition_variable cv;
  std::string said;
  server.SetStderr(executil::Stream::Writer([&](std::string_view chunk) {
    std::lock_guard lock(mu);
    said += chunk;
    cv.notify_all();
  }));
  if (!server.Start()) {
    state.SkipWithError("cannot start the HTTP server");
    return;
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return said.find("port " + std::to_string(port)) != std::string::npos || said.find("Error") != std::string::npos; });
  }
  {
    mcp::SSEClient c("http://127.0.0.1:" + std::to_string(port) + "/mcp", {});
    if (!c.Initialize(Context::Background())) {
      state.SkipWithError("cannot initialise over Streamable HTTP");
    } else {
      RunCalls(state, c);
    }
  }
  (void)server.Stop(std::chrono::seconds(2));
  (void)server.Wait();
}

BENCHMARK(BM_StdioEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StreamableHTTPEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  log::SetMinLevel(log::Level::kInfo);
  if (!std::filesystem::exists(kServer)) {
    std::fprintf(stderr, "%s is missing: run scripts/setup.sh\n", kServer.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
