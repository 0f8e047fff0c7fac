// The transfer journal "transfers.sqlite": one row per job the agent has
// recorded, written before anything is downloaded or sent, so that no job is
// ever carried out twice (not when the service hands it out again, not when
// its result was lost, not after a crash). Rows are never deleted.
//
// Every statement runs outside an explicit transaction, so each write is its
// own transaction and is durable when the call returns: the journal stays in
// SQLite's rollback mode with synchronous EXTRA on every connection, which
// also syncs the folder once a commit has removed its hot journal (FULL
// does not, and a power cut could then undo a committed row). The file is
// readable and writable by its owner only.
// Values only ever reach SQLite as bound parameters.
//
// Thread-safety: a Journal is one database connection and belongs to the
// thread that opened it; it takes no locks of its own. Several Journals may
// use the same file at once, from threads of one process (a stopped agent may
// still finish its job while a newer agent runs) or from several processes:
// SQLite's file locking orders their statements, and a connection waits up to
// JOURNAL_BUSY_WAIT for a lock another connection holds before it fails.
// Every failure is a StorageError.
#pragma once

#include "core/json.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/handles.h"

#include <sqlite3.h>

namespace vx {

inline constexpr const char* JOURNAL_FILE = "transfers.sqlite";
inline constexpr std::chrono::milliseconds JOURNAL_BUSY_WAIT{10000};

// A job's stored outcome: status and path (a text, or null).
struct JournalRow {
  std::string status;
  Json path;
};

class Journal {
 public:
  // Opens the file, creating it when it does not exist.
  explicit Journal(const std::filesystem::path& file);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void create_jobs();
  std::optional<JournalRow> find(const std::string& id);
  // A new row with a null path and the status "unknown". Fails when the id
  // is already there.
  void record(const std::string& id, const std::string& connection, const std::string& kind,
              const std::string& hash);
  // The path of this connection's succeeded upload `id` with digest `hash`;
  // nullopt when there is none or its path is not a text.
  std::optional<std::string> find_upload(const std::string& id, const std::string& connection,
                                         const std::string& hash);
  void create_kobra_starts();
  // Reserves the one start an upload may have on a Kobra X; fails when the
  // upload was reserved before.
  void reserve_kobra_start(const std::string& parent);
  void write_outcome(const std::string& id, const std::string& status, const Json& path);
  // The connection's synchronous setting (3: EXTRA).
  int synchronous();

 private:
  Handle<sqlite3, sqlite3_close> db_;
};

}  // namespace vx
