#pragma once
// Reading and writing "messages.json" by offset: the helpers the message store's files share.
//
// Threads: plain functions over the file descriptors given.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "chat/message_layout.h"
#include "chat/message_record.h"

namespace kelvanto::chat {

// How much of a long file is read at a time.
inline constexpr size_t kReadChunk = 4u << 20;

Status WriteAllAt(int fd, std::string_view data, off_t offset);
// Fills `buf` from the file at `offset`; a file that ends first has changed under the read.
Status ReadAt(int fd, const std::filesystem::path& file, char* buf, size_t n, size_t offset);
// Opens the file for reading only when it is a regular file: a named pipe or a device in its
// place is refused, never waited on or read.
Result<base::UniqueFd> OpenRegular(const std::filesystem::path& file, struct stat& st);
// Opens a file beside the messages for writing in place only when it is a regular file of its
// own: a symbolic link is not followed, a named pipe is not waited on, a file with another
// name (a hard link) is not written.
Result<base::UniqueFd> OpenRegularToWrite(const std::filesystem::path& file);
// The records of `text`: complete records of our layout, the first from its opening brace,
// the last to its closing one, with separators between them; `count` of them, or an error.
Status DecodeRecords(std::string_view text, size_t count, std::vector<ChatMessageRecord>& out,
                     size_t part_max = kWholeParts);
// The records of a damaged history go to a reader that asked for them (`damage` set, Ok);
// any other is told ("parse messages: ...").
Status Damaged(const std::filesystem::path& file, const Damage& found, Damage* damage);

}  // namespace kelvanto::chat
