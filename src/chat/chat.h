#pragma once
// The chat data of the current user: bots and their folders, chat sessions, message
// histories, session output folders, the special assistants' repair and the registry of
// running turns. One object per application.
//
// Threads: every part may be called from any thread at once (bound methods run on worker
// threads concurrently); each part says how it keeps its files consistent. The parts are
// made once with the object and never replaced.
#include "chat/bots.h"
#include "chat/chat_core.h"
#include "chat/code_projects.h"
#include "chat/messages.h"
#include "chat/output_folders.h"
#include "chat/sessions.h"
#include "chat/special_repair.h"
#include "chat/turns.h"

namespace kelvanto::chat {

class Chat {
 public:
  explicit Chat(ChatDeps deps)
      : core_(std::move(deps)),
        turns_(core_),
        bots_(core_, turns_),
        sessions_(core_, turns_, bots_),
        messages_(core_, turns_, sessions_),
        outputs_(core_, sessions_),
        repair_(core_),
        codeProjects_(core_, turns_) {}
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  ChatCore& core() { return core_; }
  Turns& turns() { return turns_; }
  Bots& bots() { return bots_; }
  Sessions& sessions() { return sessions_; }
  Messages& messages() { return messages_; }
  OutputFolders& outputs() { return outputs_; }
  SpecialAssistantRepair& repair() { return repair_; }
  CodeProjects& codeProjects() { return codeProjects_; }

 private:
  ChatCore core_;
  Turns turns_;
  Bots bots_;
  Sessions sessions_;
  Messages messages_;
  OutputFolders outputs_;
  SpecialAssistantRepair repair_;
  CodeProjects codeProjects_;
};

}  // namespace kelvanto::chat
