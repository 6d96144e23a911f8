/*
 * Checks the helpers behind the process tools on fixed input: reading integer arguments, the pid
 * range, tailing and limiting a log, parsing the kernel's TCP tables, and the JSON form of a
 * record. No case starts a process, and each builds its own objects and files, so they share no
 * state and may run in any order. Many expectations compare whole strings, which makes wording,
 * key order and final newlines part of what is fixed here.
 */
#include <fcntl.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "tests/support/temp_home.h"
#include "tools/process/log_writer.h"
#include "tools/process/proc_lookup.h"
#include "tools/process/process_tools.h"
#include "tools/process/registry.h"
#include "tools/process/tool_args.h"

namespace kelvanto::tools::process {
namespace {

namespace fs = std::filesystem;

TEST(IntParam, ReadsLeniently) {
  base::Json args = {{"i", 42},   {"neg", -3},   {"f", 7.9},     {"nf", -7.9},   {"s", "15"},   {"splus", "+4"},
                     {"bad", "1x"}, {"space", " 5"}, {"empty", ""}, {"b", true},   {"n", nullptr}, {"o", {{"a", 1}}}};
  EXPECT_EQ(intParam(args, "i"), 42);
  EXPECT_EQ(intParam(args, "neg"), -3);
  // Fractions are cut towards zero, so -7.9 gives -7 and not -8.
  EXPECT_EQ(intParam(args, "f"), 7);
  EXPECT_EQ(intParam(args, "nf"), -7);
  EXPECT_EQ(intParam(args, "s"), 15);
  EXPECT_EQ(intParam(args, "splus"), 4);
  // A missing value and an unreadable one both give 0. A string must be a number from end to end,
  // so "1x" and " 5" fail, and true does not count as 1.
  for (const char* zero : {"bad", "space", "empty", "b", "n", "o", "missing"}) EXPECT_EQ(intParam(args, zero), 0) << zero;
}

TEST(ProcessStatus, RefusesPidsTheKernelCannotHave) {
  ProcessStatusTool status{std::make_shared<ProcessRegistry>()};
  const struct {
    base::Json pid;
    const char* error;  // nullptr: answered
  } cases[] = {
      {4294967297ull, "pid 4294967297 out of range (1 to 4194304)"},  // 2^32 + 1, cut to int it is pid 1
      {4194305, "pid 4194305 out of range (1 to 4194304)"},
      {"2147483648", "pid 2147483648 out of range (1 to 4194304)"},
      {1e300, "pid 9223372036854775807 out of range (1 to 4194304)"},
      {4194304, nullptr},
  };
  // 1e300 fits no 64-bit integer and is reported as the largest one. The limit 4194304 itself is
  // accepted, but Linux hands out only pids below it, so "running" is false.
  for (const auto& c : cases) {
    auto r = status.Execute(Context::Background(), {{"pid", c.pid}});
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.pid << " -> " << r->dump();
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.pid << ": " << r.error().text();
      EXPECT_EQ(*r, (base::Json{{"pid", c.pid}, {"managed", false}, {"running", false}}));
    }
  }
}

TEST(TailFile, BytesThenLines) {
  testing::TempDir dir;
  fs::path log = dir.path() / "p.log";

  ASSERT_TRUE(base::WriteFile(log, "one\ntwo\nthree\n"));
  // Splitting gives "one", "two", "three" and "", so the last two segments are "three" and ""; the
  // final newline is then dropped from the content.
  auto last_two = tailFile(log, 32768, 2);
  ASSERT_TRUE(last_two.has_value());
  EXPECT_EQ(last_two->content, "three") << "the empty segment after the final newline counts as a line";
  EXPECT_TRUE(last_two->truncated);

  auto all = tailFile(log, 32768, 200);
  EXPECT_EQ(all->content, "one\ntwo\nthree");
  EXPECT_FALSE(all->truncated);

  // 100000 bytes of numbered lines: the last 32768 bytes, from a line boundary, at most 200 lines.
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
  big.resize(100000);
  ASSERT_TRUE(base::WriteFile(log, big));
  auto tail = tailFile(log, 32768, 200);
  ASSERT_TRUE(tail.has_value());
  EXPECT_TRUE(tail->truncated);
  EXPECT_TRUE(tail->content.starts_with("line ")) << tail->content.substr(0, 30);
  EXPECT_LE(base::Split(tail->content, "\n").size(), 200u);
  EXPECT_TRUE(big.ends_with(tail->content));

  // A cut whose only newline is its last byte keeps its text.
  ASSERT_TRUE(base::WriteFile(log, "abcdef\n"));
  // The last 4 bytes are "def\n"; skipping past the first newline would leave nothing. A line
  // limit of 0 sets no limit.
  EXPECT_EQ(tailFile(log, 4, 0)->content, "def");

  auto missing = tailFile(dir.path() / "nope.log", 10, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("no such file"), std::string::npos);
}

TEST(LimitedFileWriter, KeepsTheLimitAndOneMarker) {
  testing::TempDir dir;
  fs::path path = dir.path() / "w.log";
  LimitedFileWriter w(base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)), 10);
  EXPECT_TRUE(w.Write("0123456"));
  // Only "789" still fits after the first 7 bytes. The rest is dropped, yet Write reports success,
  // and the marker comes on top of the limit: 10 + 28 = 38 bytes in the file.
  EXPECT_TRUE(w.Write("789abcdefghijklmnopqr"));  // 25 bytes in all
  EXPECT_TRUE(w.Write("more output"));
  w.Close();
  EXPECT_TRUE(w.Write("after close"));
  EXPECT_TRUE(w.Truncated());
  EXPECT_EQ(*base::ReadFile(path), "0123456789\n...[process log truncated]\n");
  EXPECT_EQ(kProcessLogMarker.size(), 28u);
}

TEST(ProcNetTCP, ParsesPortsAndInodes) {
  const char* text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 1 0 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 0 2 0\n"
      "garbage line\n";
  auto rows = ParseProcNetTCP(text);
  // The header and the garbage line give no row. Ports are hexadecimal, 1F90 being 8080 and C350
  // 50000; the second row's remote 1F90 must not be taken for its local port.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local_port, 8080);
  EXPECT_EQ(rows[0].inode, 123456u);
  EXPECT_EQ(rows[1].local_port, 50000);
  EXPECT_EQ(rows[1].inode, 0u);

  const char* v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 777 1 0 100 0 0 10 0\n";
  rows = ParseProcNetTCP(v6);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].local_port, 80);
  EXPECT_EQ(rows[0].inode, 777u);

  EXPECT_EQ(lookupPIDsByPort(0).error().text(), "port must be positive");
  // For kill, pid 0 means the caller's whole process group, so it has to be refused beforehand.
  EXPECT_EQ(stopExternalPID(0, true).error().text(), "pid must be positive");
}

TEST(ProcessInfoJson, KeyOrderAndOmissions) {
  // An end time of 0 and empty strings are left out, but the exit code -1 of a running process is
  // not zero and is printed.
  ProcessInfo running{"proc-1-1", "", "", "sleep 9", "", "/tmp/p.log", 42, "linux-posix-bash", "", 1000, 0,
                      "running", -1, ""};
  EXPECT_EQ(base::DumpJson(ToJson(running)),
            R"({"processId":"proc-1-1","command":"sleep 9","logPath":"/tmp/p.log","pid":42,)"
            R"("shellBackend":"linux-posix-bash","startedAt":1000,"status":"running","exitCode":-1,"managed":true})");
  ProcessInfo exited{"proc-2-2", "web", "bot:s1", "true", "/w", "/w/l", 43, "linux-posix-bash", "", 1000, 2000,
                     "exited", 0, ""};
  // An exit code of 0 is left out, so a successful end shows only as "exited".
  EXPECT_EQ(base::DumpJson(ToJson(exited)),
            R"({"processId":"proc-2-2","name":"web","ownerKey":"bot:s1","command":"true","cwd":"/w","logPath":"/w/l",)"
            R"("pid":43,"shellBackend":"linux-posix-bash","startedAt":1000,"endedAt":2000,"status":"exited","managed":true})");
}

TEST(ProcessOwner, TrimmedOnTheContext) {
  Context ctx = ContextWithProcessOwner(Context::Background(), "  bot-1:session-2 ");
  EXPECT_EQ(processOwnerFromContext(ctx), "bot-1:session-2");
  // Without an owner the result is an empty string, for which StopByOwner stops nothing.
  EXPECT_EQ(processOwnerFromContext(Context::Background()), "");
}

TEST(ProcessLogDir, WorkFolderOrTemporaryFolder) {
  EXPECT_EQ(processLogDir("/w/repo"), fs::path("/w/repo/.kelvanto/process-logs"));
  EXPECT_EQ(processLogDir(""), fs::temp_directory_path() / "kelvanto-process-logs");
}

}  // namespace
}  // namespace kelvanto::tools::process
