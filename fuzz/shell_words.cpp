// The shell reader on arbitrary bytes: it never crashes, never nests beyond its limit, keeps
// every index it hands out inside the result, and a command whose words are all static reads
// back as the same words once each is quoted. The risk check on top never crashes either.
#include <string>

#include "fuzz_check.h"
#include "shellread/reader.h"
#include "tools/system/posix_command_check.h"

namespace kv_fuzz_shell_words {

namespace shell = kelvanto::shellread;

namespace {

void CheckIndexes(const shell::Script& s) {
  const size_t n = s.commands.size();
  auto word = [&](const shell::Word& w) { KV_FUZZ_CHECK(w.subs_begin <= w.subs_end && w.subs_end <= n); };
  for (const shell::Command& c : s.commands) {
    for (const shell::Word& w : c.assignments) word(w);
    for (const shell::Word& w : c.words) word(w);
    for (const shell::Redirect& r : c.redirects) {
      word(r.target);
      KV_FUZZ_CHECK(r.heredoc < static_cast<int>(s.heredocs.size()));
    }
    for (auto [id, stage] : c.pipes) {
      KV_FUZZ_CHECK(id < s.pipeline_stages.size());
      KV_FUZZ_CHECK(stage < s.pipeline_stages[id]);
    }
    KV_FUZZ_CHECK(c.depth >= 0 && c.depth <= shell::kMaxDepth);
  }
  for (const shell::Word& w : s.heredocs) word(w);
  for (const shell::Function& f : s.functions) KV_FUZZ_CHECK(f.body_begin <= f.body_end && f.body_end <= n);
}

}  // namespace

KV_FUZZ_TARGET(shell_words) {
  const std::string_view text = kelvanto::fuzz::AsText(data, size);
  const shell::Script s = shell::ReadScript(text);
  KV_FUZZ_CHECK(s.max_depth <= shell::kMaxDepth);
  KV_FUZZ_CHECK(s.complete == s.error.empty());
  CheckIndexes(s);
  const shell::Script shallow = shell::ReadScript(text, 3);
  KV_FUZZ_CHECK(shallow.max_depth <= 3);
  KV_FUZZ_CHECK(!s.complete || shallow.complete || shallow.error == "nested too deeply");

  for (const shell::Command& c : s.commands) {
    bool known = !c.words.empty();
    for (const shell::Word& w : c.words) known = known && w.Static();
    if (!known) continue;
    std::string line;
    for (const shell::Word& w : c.words) line += (line.empty() ? "" : " ") + shell::Quote(w.text);
    const shell::Script back = shell::ReadScript(line);
    KV_FUZZ_CHECK(back.complete);
    KV_FUZZ_CHECK(back.commands.size() == 1);
    const shell::Command& again = back.commands[0];
    KV_FUZZ_CHECK(again.assignments.empty() && again.redirects.empty());
    KV_FUZZ_CHECK(again.words.size() == c.words.size());
    for (size_t i = 0; i < c.words.size(); ++i) {
      KV_FUZZ_CHECK(again.words[i].text == c.words[i].text);
      KV_FUZZ_CHECK(again.words[i].Static() && !again.words[i].pattern && !again.words[i].tilde);
    }
  }

  for (bool strict : {false, true}) {
    auto risk = kelvanto::tools::system::AssessPOSIXCommandRisk(text, strict);
    KV_FUZZ_CHECK(risk.Dangerous == !risk.Reason.empty());
  }
  return 0;
}

}  // namespace kv_fuzz_shell_words
