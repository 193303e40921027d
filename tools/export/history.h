// The history database as the export reads it: in short runs of lookups,
// each under the page file's sharing lock, which is let go of in between.
// Articles are read and output is written without it, so rehist, convert or
// the reader wait for no longer than one run of lookups, and a reader that
// stops taking our output holds nobody up.
#pragma once

#include <cstddef>
#include <string>

#include "dbm/dbm.h"
#include "store/overview.h"
#include "store/store.h"
#include "tools/export/export.h"

class HistoryReader {
 public:
  // Opens the store's history (store.history) and lets go of its lock.
  // Ends the run with 255 when another program holds it, when a rebuild
  // left it unfinished, or when it is damaged or cannot be read. A store
  // without one is refused when its spool holds day files; otherwise every
  // article is missing.
  void open();
  // Takes the lock for a run of lookups; a history that rehist rewrote
  // meanwhile is loaded afresh. Ends the run with 255 when another program
  // holds it now: a rebuild or a conversion has begun under the export.
  void hold();
  void release();
  // The entries of a run of up to LOOKUP_RUN records' Message-IDs, found[i]
  // false where there is none; each page on its way into memory a few
  // lookups ahead of its own.
  void lookUp(const std::string* ids, size_t n, HistoryEntry* entries, bool* found);

 private:
  bool lookUp(const std::string& id, dbm::Dbm::Place at, HistoryEntry& entry);
  void openHeld();
  dbm::Dbm::Place places_[LOOKUP_RUN];
  std::string base_;
  bool present_ = false;
  bool held_ = false;
};
