#pragma once
// What the user typed and did not send, kept by the application for the page: the browser's
// own storage belongs to one address (its port), and the host may serve at another one on its
// next start, so words kept only there would be out of reach. The page names its entries
// (one per conversation and kind) and reads all of them when it opens; the application keeps
// each entry as a file of its own in the current user's folder ("drafts"), so a write costs
// what that entry holds, not the whole set.
//
// Deleted means deleted: an entry of a conversation (the page names them
// "<kind>:<bot>/<session>", and its list of failure causes holds "<bot>/<session>/<message>")
// is dropped once that conversation is gone, however it went: a delete of the session or of
// its bot drops it at once, and every read drops what was left by a delete made otherwise.
// What a write cut by a kill left (an atomic write's temporary file) is removed at a read too.
//
// Thread model: the bound methods run on the call pool; one lock serialises every read and
// write of the folder.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/service.h"
#include "base/error.h"

namespace kelvanto::app {

class DraftsService final : public Service {
 public:
  // `user` names the current user (its folder holds the entries).
  explicit DraftsService(std::function<Result<std::string>()> user) : user_(std::move(user)) {}
  void Register(rpc::Bindings& b) override;

  // Every entry kept for the current user. Files that cannot be read are left out; entries of
  // conversations that are gone are removed.
  Result<std::map<std::string, std::string>> GetPageDrafts() const;
  // Stores each entry of `changes`; an empty value removes its entry, and so does a value for
  // a conversation that is gone.
  Status SavePageDrafts(const std::map<std::string, std::string>& changes);
  // As SavePageDrafts, but an entry named in `bases` is written only while it still holds
  // that value ("" for none) or already holds the one given: the page's change was made to
  // what it saw. Any entry may be named (typed words, an edit, messages not sent); one not
  // named is written as SavePageDrafts writes it. The entries refused come back with what
  // they hold now, for the page to merge and show; the others are written.
  Result<std::map<std::string, std::string>> SavePageDraftsOver(const std::map<std::string, std::string>& changes,
                                                                const std::map<std::string, std::string>& bases);
  // Removes the entries of conversations that are gone: called after a session or a bot is
  // deleted.
  Status DropGone() const;

 private:
  // Reads the folder, removing leftovers and entries of conversations that are gone.
  Result<std::map<std::string, std::string>> sweep(const std::string& user, const std::filesystem::path& dir) const;
  Result<std::map<std::string, std::string>> write(const std::map<std::string, std::string>& changes,
                                                   const std::map<std::string, std::string>* bases);
  Result<std::string> user() const;
  std::function<Result<std::string>()> user_;
  mutable std::mutex mu_;
};

}  // namespace kelvanto::app
