// Test helper: saves messages into one session as fast as it can and prints each message's
// identifier once its save returned, so a test can kill it at any moment and then check
// that every acknowledged message is still there. Or deletes one session or one bot and
// waits for the removal, for a kill during the delete.
//   chat_crash_writer <bot id> <session id> <first number> <count>
//   chat_crash_writer delete <bot id> <session id>
//   chat_crash_writer delete-bot <bot id>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chat/chat.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "delete") {
    kelvanto::chat::Chat chat({});
    auto deleted = chat.sessions().DeleteChatSession(argv[2], argv[3]);
    if (!deleted) std::fprintf(stderr, "delete: %s\n", deleted.error().text().c_str());
    (void)chat.core().remover().WaitIdle(std::chrono::minutes(5));
    return deleted ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "delete-bot") {
    kelvanto::chat::Chat chat({});
    auto deleted = chat.bots().DeleteBot(argv[2]);
    if (!deleted) std::fprintf(stderr, "delete: %s\n", deleted.error().text().c_str());
    (void)chat.core().remover().WaitIdle(std::chrono::minutes(5));
    return deleted ? 0 : 1;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: chat_crash_writer <bot> <session> <first> <count>\n");
    return 2;
  }
  kelvanto::chat::Chat chat({});
  const long first = std::atol(argv[3]);
  const long count = std::atol(argv[4]);
  for (long i = first; i < first + count; ++i) {
    kelvanto::chat::ChatMessageRecord r;
    r.id = "c-" + std::to_string(i);
    r.role = i % 2 ? "assistant" : "user";
    // Long enough that one save spans several pages of the file.
    r.content = std::string(static_cast<size_t>(2000 + (i * 977) % 6000), static_cast<char>('a' + i % 26));
    auto saved = chat.messages().SaveChatMessage(argv[1], argv[2], r);
    if (!saved) {
      std::fprintf(stderr, "save %ld: %s\n", i, saved.error().text().c_str());
      return 1;
    }
    std::printf("%s\n", r.id.c_str());
    std::fflush(stdout);
  }
  return 0;
}
