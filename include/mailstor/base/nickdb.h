// NICKDB: the nickname database of one address book, shared by every
// session that has the book open; NickNames, the names it holds.
//
// A load runs between NickDbBeginLoad and NickDbEndLoad: the loader (the
// nickname library's NtkLoadNames) fills the container of NickDbQueryNames.
// Sessions claim 16-bit keys on the database while they use it. Everything
// here is thread-safe: a background load runs beside the sessions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// One entry of an address book: its nickname and its tags in file order
// (":name.", ":userid.", ...; the tag names without colon and full stop).
struct NickEntry {
  std::string nick;
  std::vector<std::pair<std::string, std::string>> tags;
  // The value of the first tag of that name (compared without regard to case), or null.
  const std::string* find(const std::string& tag) const;
};

// The entries of one address book, keyed by nickname (compared without
// regard to case), kept in the order they were first put. Thread-safe.
class NickNames {
 public:
  // Adds the entry, or replaces the entry of the same nickname in its place.
  void Put(NickEntry entry);
  // A copy of the entry of that nickname.
  std::optional<NickEntry> Find(const std::string& nick) const;
  bool Remove(const std::string& nick);
  void Clear();
  std::size_t Count() const;
  // A copy of every entry, in order.
  std::vector<NickEntry> Entries() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<NickEntry> entries_;
  std::unordered_map<std::string, std::size_t> byNick_;  // folded nick -> position
};

class NICKDB : public QLOBJ {
 public:
  std::uint16_t AnyQueryType(Environment*) override { return QLTYPE_ADDRBOOK; }

  // Starts a load: waits up to timeoutMs (-1: for ever) until no other load
  // runs. 0 when this caller now loads; 640 (time-out) otherwise.
  std::uint32_t NickDbBeginLoad(Environment* ev, std::int32_t timeoutMs);
  // Ends the load begun by NickDbBeginLoad; the names count as loaded. 1 when
  // no load was running.
  std::uint32_t NickDbEndLoad(Environment* ev);
  // Nonzero once a load has ended.
  int NickDbQueryLoaded(Environment* ev) const;
  // Number of loads ended so far.
  std::uint32_t NickDbQueryLoadCount(Environment* ev) const;
  // The names the loader fills and the sessions read.
  NickNames* NickDbQueryNames(Environment*) { return &names_; }

  // Claims a key for a user of the database: 0 when the key was free and is
  // now claimed, 1 when it is taken (and for key 0, which stands for none).
  std::uint32_t NickDbClaimKey(Environment* ev, std::uint16_t key);
  // Gives a claimed key back: 0, or 1 when it was not claimed.
  std::uint32_t NickDbReleaseKey(Environment* ev, std::uint16_t key);
  std::uint32_t NickDbQueryKeyCount(Environment* ev) const;

 private:
  NickNames names_;
  mutable std::mutex mutex_;
  std::condition_variable loadDone_;
  bool loading_ = false;
  std::uint32_t loads_ = 0;
  std::unordered_set<std::uint16_t> keys_;
};

QOR_DECLARE_CLASS(NICKDB, QorClass)

MAILSTOR_API_END
