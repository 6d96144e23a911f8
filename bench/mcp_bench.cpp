// Tool calls through the MCP client against the protocol's reference test server (installed by
// scripts/setup.sh): 1,000 "echo" calls per iteration over stdio and over Streamable HTTP.
// And the memory of large results: 8 calls each answered with 20 MiB of text by a small
// server (python3) over stdio, Streamable HTTP and WebSocket.
//
//   mcp_bench [--benchmark_filter=Large]
//
// And the answers to a flood of the server's own pings (StdioPingFlood: 20,000 asked at once
// by a server that reads only afterwards).
// And the CPU of one 20 MiB result beside the reference client (LargeResultCpu: the TS SDK's
// client from tests/mcp-server on the same server).
//
// Reported per echo benchmark: calls per second ("calls/s"), and the client's own CPU time per
// call ("client_cpu_us", user + system of this process, which runs only the client; the
// server is a separate node process). Per large-result benchmark, in MiB of this process's
// resident memory: "peak_mib" above what it held before the first call, "after_mib" once the
// results have been dropped, and "payload_mib", the size of one result. Logging stays at info
// level and the allocator is tuned (base::TuneAllocator), as in the application.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/memory.h"
#include "executil/executil.h"
#include "mcp/sse_client.h"
#include "mcp/stdio_client.h"
#include "mcp/ws_client.h"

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

// Answers every "tools/call" with `size` bytes of text, over the transport its first
// argument names: "stdio", "http" (Streamable HTTP, JSON bodies, on a port it prints) or "ws"
// (one WebSocket connection, on a port it prints).
constexpr const char* kLargeServer = R"PY(
import base64, hashlib, json, socket, struct, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
mode, size = sys.argv[1], int(sys.argv[2])
def answer(m):
    if "id" not in m:
        return None
    result = {}
    if m["method"] == "initialize":
        result = {"protocolVersion": m["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "large", "version": "1.0.0"}}
    if m["method"] == "tools/call":
        result = {"content": [{"type": "text", "text": "z" * size}]}
    return json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": result}).encode()
if mode == "stdio":
    for line in sys.stdin:
        a = answer(json.loads(line))
        if a:
            sys.stdout.buffer.write(a + b"\n")
            sys.stdout.flush()
elif mode == "http":
    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def do_POST(self):
            a = answer(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(200 if a else 202)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(a or b"")))
            self.end_headers()
            self.wfile.write(a or b"")
        def do_GET(self):
            self.send_response(405)
            self.send_header("Content-Length", "0")
            self.end_headers()
        def log_message(self, *args):
            pass
    server = HTTPServer(("127.0.0.1", 0), H)
    print(server.server_address[1], flush=True)
    server.serve_forever()
else:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    print(s.getsockname()[1], flush=True)
    c, _ = s.accept()
    f = c.makefile("rb")
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += f.read(1)
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    while True:
        b0, b1 = f.read(2)
        n = b1 & 127
        if n == 126:
            n = struct.unpack(">H", f.read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", f.read(8))[0]
        mask = f.read(4)
        data = bytes(x ^ mask[i % 4] for i, x in enumerate(f.read(n)))
        if b0 & 15 == 8:
            break
        a = answer(json.loads(data))
        if a:
            n = len(a)
            length = bytes([n]) if n < 126 else b"\x7e" + struct.pack(">H", n) if n < 65536 else b"\x7f" + struct.pack(">Q", n)
            c.sendall(b"\x81" + length + a)
)PY";

constexpr size_t kLargeResult = 20u << 20;
constexpr int kLargeCalls = 8;

// This process's resident memory, and its peak since the last ResetPeak, in MiB.
double StatusMiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The large server over HTTP or WebSocket, and its port.
struct LargeServer {
  explicit LargeServer(const std::string& mode) : cmd(executil::Command("python3", {"-c", kLargeServer, mode, std::to_string(kLargeResult)})) {
    cmd.SetStdout(executil::Stream::Pipe());
    if (!cmd.Start()) return;
    for (char ch = 0; ::read(cmd.StdoutPipe(), &ch, 1) == 1 && ch != '\n';) port.push_back(ch);
  }
  ~LargeServer() {
    if (port.empty()) return;
    (void)cmd.Stop(std::chrono::seconds(1));
    (void)cmd.Wait();
  }
  executil::Cmd cmd;
  std::string port;
};

void RunLarge(benchmark::State& state, mcp::Transport& t) {
  const double before = StatusMiB("VmRSS:");
  ResetPeak();
  for (auto _ : state) {
    for (int i = 0; i < kLargeCalls; ++i) {
      auto r = t.CallTool(Context::Background(), "big", base::Json::object());
      if (!r || !r->is_string() || r->get_ref<const std::string&>().size() != kLargeResult) {
        state.SkipWithError(r ? "short result" : r.error().text().c_str());
        return;
      }
    }
  }
  state.counters["peak_mib"] = StatusMiB("VmHWM:") - before;
  state.counters["after_mib"] = StatusMiB("VmRSS:") - before;
  state.counters["payload_mib"] = static_cast<double>(kLargeResult) / (1 << 20);
}

void BM_LargeResultsStdio(benchmark::State& state) {
  auto c = mcp::Client::Start("bench", "python3", {"-c", kLargeServer, "stdio", std::to_string(kLargeResult)}, {});
  if (!c || !(*c)->Initialize(Context::Background())) return state.SkipWithError("cannot start the stdio server");
  RunLarge(state, **c);
  (void)(*c)->Close();
}

void BM_LargeResultsStreamableHTTP(benchmark::State& state) {
  LargeServer server("http");
  if (server.port.empty()) return state.SkipWithError("cannot start the HTTP server");
  mcp::SSEClient c("http://127.0.0.1:" + server.port + "/mcp", {});
  if (!c.Initialize(Context::Background())) return state.SkipWithError("cannot initialise over Streamable HTTP");
  RunLarge(state, c);
}

void BM_LargeResultsWebSocket(benchmark::State& state) {
  LargeServer server("ws");
  if (server.port.empty()) return state.SkipWithError("cannot start the WebSocket server");
  auto c = mcp::WSClient::Connect("ws://127.0.0.1:" + server.port + "/", {});
  if (!c || !(*c)->Initialize(Context::Background())) return state.SkipWithError("cannot initialise over WebSocket");
  RunLarge(state, **c);
  (void)(*c)->Close();
}

// The CPU of one 20 MiB tool result, beside the reference client (the protocol's TS SDK, from
// tests/mcp-server) on the same server: "client_cpu_ms" per call is this process's user +
// system time, "reference_cpu_ms" the SDK client's node process's (process.cpuUsage, over
// kReferenceCalls calls), the server (python3) a process of its own in both cases;
// "cpu_vs_reference" is their ratio.
constexpr const char* kReferenceClient = R"JS(
const [sdk, transportName, serverCode, size, calls] = process.argv.slice(1);
const { Client } = await import(sdk + "/dist/esm/client/index.js");
let transport, server;
if (transportName === "stdio") {
  const { StdioClientTransport } = await import(sdk + "/dist/esm/client/stdio.js");
  transport = new StdioClientTransport({ command: "python3", args: ["-c", serverCode, "stdio", size] });
} else {
  const { spawn } = await import("node:child_process");
  server = spawn("python3", ["-c", serverCode, "http", size], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve) => server.stdout.once("data", (d) => resolve(String(d).trim())));
  const { StreamableHTTPClientTransport } = await import(sdk + "/dist/esm/client/streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
}
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(transport);
const before = process.cpuUsage();
for (let i = 0; i < Number(calls); i++) {
  // Its own limit (60 s) is shorter than a 20 MiB line takes its stdio reader on a busy machine.
  const r = await client.callTool({ name: "big", arguments: {} }, undefined, { timeout: 3600000 });
  if (r.content[0].text.length !== Number(size)) throw new Error("short result");
}
const used = process.cpuUsage(before);
console.log(JSON.stringify({ cpu_ms: (used.user + used.system) / 1000 / Number(calls) }));
await client.close();
if (server) server.kill();
)JS";

const std::string kSdk = KV_MCP_SDK_DIR;
// Fewer calls for the reference client: its stdio reader joins the chunks of a line anew at
// each read, and one call of 20 MiB takes it minutes of CPU.
constexpr int kReferenceCalls = 2;

// The reference client's CPU per call over `transport` ("stdio" or "http"); negative when it
// could not run.
double ReferenceCpuMs(const std::string& transport) {
  executil::Cmd cmd = executil::Command(
      "node", {"--input-type=module", "-e", kReferenceClient, kSdk, transport, kLargeServer,
               std::to_string(kLargeResult), std::to_string(kReferenceCalls)});
  std::string out;
  cmd.SetStdout(executil::Stream::Writer([&](std::string_view chunk) { out += chunk; }));
  if (!cmd.Start() || !cmd.Wait()) return -1;
  auto j = base::ParseJson(base::TrimSpace(out));
  return j && j->contains("cpu_ms") ? (*j)["cpu_ms"].get<double>() : -1;
}

void RunLargeCpu(benchmark::State& state, mcp::Transport& t, const std::string& transport) {
  double cpu = 0;
  for (auto _ : state) {
    const double before = CpuSeconds();
    for (int i = 0; i < kLargeCalls; ++i) {
      auto r = t.CallTool(Context::Background(), "big", base::Json::object());
      if (!r || !r->is_string() || r->get_ref<const std::string&>().size() != kLargeResult) {
        state.SkipWithError(r ? "short result" : r.error().text().c_str());
        return;
      }
    }
    cpu += CpuSeconds() - before;
  }
  const double ours = cpu * 1e3 / (static_cast<double>(state.iterations()) * kLargeCalls);
  const double reference = ReferenceCpuMs(transport);
  state.counters["client_cpu_ms"] = ours;
  state.counters["reference_cpu_ms"] = reference;
  if (reference > 0) state.counters["cpu_vs_reference"] = ours / reference;
}

void BM_LargeResultCpuStdio(benchmark::State& state) {
  auto c = mcp::Client::Start("bench", "python3", {"-c", kLargeServer, "stdio", std::to_string(kLargeResult)}, {});
  if (!c || !(*c)->Initialize(Context::Background())) return state.SkipWithError("cannot start the stdio server");
  RunLargeCpu(state, **c, "stdio");
  (void)(*c)->Close();
}

void BM_LargeResultCpuStreamableHTTP(benchmark::State& state) {
  LargeServer server("http");
  if (server.port.empty()) return state.SkipWithError("cannot start the HTTP server");
  mcp::SSEClient c("http://127.0.0.1:" + server.port + "/mcp", {});
  if (!c.Initialize(Context::Background())) return state.SkipWithError("cannot initialise over Streamable HTTP");
  RunLargeCpu(state, c, "http");
}

// Asked "flood", writes kFloodPings pings at once and only then reads, as a busy server may;
// answers the call with the number of answers once every ping has had one.
constexpr const char* kFloodServer = R"PY(
import json, sys
pings = int(sys.argv[1])
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m or "method" not in m:
        continue
    if m["method"] == "initialize":
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {}}) + "\n")
    else:
        sys.stdout.write("".join('{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % (1000 + i) for i in range(pings)))
        sys.stdout.flush()
        answers = 0
        while answers < pings:
            answers += "method" not in json.loads(next(sys.stdin))
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": str(answers)}]}}) + "\n")
    sys.stdout.flush()
)PY";
constexpr int kFloodPings = 20'000;

// Pings of a server that asks before it reads, answered over stdio: "answers/s" from the call
// that sets them off to its reply (which comes once the server has read every answer).
void BM_StdioPingFlood(benchmark::State& state) {
  auto c = mcp::Client::Start("flood", "python3", {"-c", kFloodServer, std::to_string(kFloodPings)}, {});
  if (!c || !(*c)->Initialize(Context::Background())) {
    state.SkipWithError("cannot start the flooding server");
    return;
  }
  for (auto _ : state) {
    auto r = (*c)->CallTool(Context::Background(), "flood", base::Json::object());
    if (!r || *r != base::Json(std::to_string(kFloodPings))) {
      state.SkipWithError(r ? "not every ping was answered" : r.error().text().c_str());
      return;
    }
  }
  state.counters["answers/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFloodPings, benchmark::Counter::kIsRate);
  (void)(*c)->Close();
}

BENCHMARK(BM_StdioEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StdioPingFlood)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StreamableHTTPEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LargeResultsStdio)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LargeResultsStreamableHTTP)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LargeResultsWebSocket)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LargeResultCpuStdio)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LargeResultCpuStreamableHTTP)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the programs set it up.
  base::TuneAllocator();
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
