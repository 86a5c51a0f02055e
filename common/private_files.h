#pragma once

// Files of one user: the program's data, log and cache folders are 0700 and
// the files it makes there 0600, whatever the umask it was started with (on
// Windows the profile folder is private; here nothing else makes it so).

#include <filesystem>

#include "common/result.h"

namespace velmora {

// Sets the process's umask to 077, so that everything made in velmora's
// folders is private, the web engine's and SQLite's side files included,
// and keeps the umask the program was started with for the files the user
// saves elsewhere (user_file_mode). Called first in main, before any thread
// starts: the umask belongs to the whole process.
void restrict_process_umask();

// 0666 less the umask the user started the program with: the mode of a file
// the user saves (an export). Before restrict_process_umask (tests), the
// process's umask as it is.
unsigned user_file_mode();

// Creates `folder` and its missing parents, each new one 0700. An existing
// `folder` is made 0700 when it is a real folder of this user; anything else
// there (a link, someone else's folder) is left as it is.
Result<void> create_private_folder(const std::filesystem::path& folder);

// Creates `file` empty when missing, and makes it 0600 when it is a regular
// file of this user; SQLite gives its -wal and -shm files the mode of the
// database file, so making that one first covers them.
Result<void> ensure_private_file(const std::filesystem::path& file);

// Makes an existing file 0600 (a file made before this rule); no file is fine.
void make_private_if_present(const std::filesystem::path& file);

}  // namespace velmora
