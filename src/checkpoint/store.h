// Per-turn file checkpoints of one REPL process.
//
// Before the model's file tools change a file, the REPL snapshots it, once
// per turn, so that /rewind can put the working tree back to the state
// before any earlier turn. A Store records the turns, copies each file on its
// first change within a turn into a private blob, counts the other mutating
// tool calls (whose effects it cannot undo), restores files and removes its
// copies.
//
// Blobs are exact copies of the files (they may hold secrets: masking them
// would corrupt a restore), mode 0600 in the store's 0700 directory, and live
// only as long as the store: Close (and the destructor) removes the whole
// directory. Snapshots never follow a symbolic link at the path: the link
// itself is recorded and restored as a link; when the link leads to a
// regular file (which the file tools write through), that file is recorded
// too, under its own path. Restoring never writes through a link either: the
// bytes go to a temporary file in the same directory, renamed over the path.
//
// A Store made with an empty directory is disabled: every call is harmless
// and Rewind fails.
//
// Thread-safety: every method holds the store's lock for its whole run, so
// the REPL's /rewind and the tool hook never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace vrn::checkpoint {

// One file as it was before its first change in a turn.
struct Snap {
  std::string path;     // cleaned absolute path
  bool existed = false; // something was at the path
  unsigned mode = 0;    // the low nine permission bits (files only)
  std::string blob;     // the blob holding the bytes; empty unless a file existed
  bool link = false;    // the path was a symbolic link
  std::string target;   // the link's target text, when `link`
};

// One turn of the REPL.
struct Turn {
  int n = 0;                                  // 1 for the first turn of the store
  std::string prompt;                         // the prompt, or the label of the command
  std::chrono::system_clock::time_point at;   // when the turn began
  std::size_t hist_len = 0;                   // the conversation's length then
  int bash = 0;                               // mutating calls without a snapshot
  std::vector<Snap> files;                    // the snapshots, in order
};

// One line of a rewind report.
struct Restored {
  std::string path;
  bool deleted = false;  // removed, because it had not existed
};

// What Rewind did. On success `error` is empty and the turns from `turn.n`
// on are gone; with an error, `restored` holds what was put back anyway and
// the turns and blobs stay as they were.
struct RewindResult {
  std::vector<Restored> restored;
  Turn turn;                   // the turn rewound to, as it was (n 0 when there was none)
  std::optional<Error> error;
};

class Store {
 public:
  // A disabled store.
  Store() = default;
  // Removes the directory (Close).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A store in `dir`, created with mode 0700 (parents too) when `dir` is not
  // empty; an empty `dir` gives a disabled store. Paths at or under one of
  // `private_dirs` (the program's own configuration directory) are never
  // snapshotted.
  static Result<std::unique_ptr<Store>> New(const std::string& dir, std::vector<std::string> private_dirs = {});

  bool Enabled() const;
  std::string Dir() const;

  // Starts a turn; returns its number. Marks the directory as in use (its
  // times are set to now) for the GC of other processes.
  int Begin(const std::string& prompt, std::size_t history_length);

  // Snapshots `path` before a tool changes it. Nothing happens when the store
  // is disabled, no turn has begun, or the current turn already holds the
  // path. Errors (unreadable file, not a regular file or link, a private
  // path, a failed blob write) record nothing.
  Result<void> Save(const std::string& path);

  // Counts one mutating tool call in the current turn that has no snapshot.
  void NoteBash();

  // A copy of the turns, oldest first.
  std::vector<Turn> Turns() const;

  // Restores the files to their state before turn `n` and drops turns `n`
  // and later (see RewindResult). Fails with "checkpoints are disabled" or
  // "no such turn: <n>" without changing anything.
  RewindResult Rewind(int n);

  // Drops every turn and its blobs; the directory stays.
  void Forget();

  // Removes the directory with everything in it and drops every turn; the
  // store is disabled afterwards.
  void Close();

  // Removes every directory directly in `parent` whose modification time is
  // more than `max_age` ago. Links and other entries are left alone; errors
  // are skipped.
  static void GC(const std::string& parent, std::chrono::seconds max_age);

 private:
  Result<void> SaveLocked(const std::string& path, Turn& turn, int hops);
  void DropBlobs(std::size_t from_turn);

  mutable std::mutex mu_;  // guards everything below
  std::string dir_;
  std::vector<std::string> private_dirs_;
  std::vector<Turn> turns_;
  int seq_ = 0;  // the last blob sequence number used
};

// `path` cleaned lexically: repeated separators, "." and ".." elements
// removed, no trailing separator. Links are not resolved.
std::string CleanPath(const std::string& path);

}  // namespace vrn::checkpoint
