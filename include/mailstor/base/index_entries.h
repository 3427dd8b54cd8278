// IndexEntries: the entries of an open folder index, read one after another
// until the reading ends, as a range.
//
//   IndexEntries entries(ev, pipe, entry);
//   for (INDEX* e : entries) use(e);
//   if (entries.lastRc() != INDEX_RC_END) ...;  // the index was not read whole
//
// Every step reads the next record into the one entry object (a read sets
// every field a record carries, so nothing of the record before stays). An
// entry of the old record version is read like any other (oldVersionSeen
// says one was). The reading ends at the first result that is neither
// INDEX_RC_OK nor INDEX_RC_OLDVERSION: INDEX_RC_END after the last record,
// INDEX_RC_DAMAGED or INDEX_RC_NEWVERSION at a record that can't be read, or
// the reader's own code. A range is read once.
//
// The pipe stays the caller's; MailStoreIndexEntries (store/index_entries.h)
// opens and closes one through a store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>

#include "mailstor/base/index.h"
#include "mailstor/base/pipe.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class IndexEntries {
 public:
  // Reads one record of pipe into entry: an INDEX_RC_* result. Without one,
  // the entry's own IndexReadFromPipe.
  using Reader = std::function<std::uint32_t(Environment* ev, PIPE* pipe, INDEX* entry)>;

  // pipe or entry null: an empty range whose lastRc is INDEX_RC_NOTOPEN
  // (no pipe) or FILE_ERROR_NOT_ENOUGH_MEMORY (no entry).
  IndexEntries(Environment* ev, PIPE* pipe, INDEX* entry, Reader read = {});
  IndexEntries(const IndexEntries&) = delete;
  IndexEntries& operator=(const IndexEntries&) = delete;
  virtual ~IndexEntries();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = INDEX*;
    using difference_type = std::ptrdiff_t;
    using pointer = INDEX**;
    using reference = INDEX*;

    iterator() = default;
    INDEX* operator*() const { return range_->entry_; }
    iterator& operator++() {
      if (!range_->next()) range_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return range_ == o.range_; }

   private:
    friend class IndexEntries;
    explicit iterator(IndexEntries* range) : range_(range) {}
    IndexEntries* range_ = nullptr;
  };

  // Reads the first entry.
  iterator begin();
  iterator end() { return iterator(); }

  // Reads the next entry: true when one was read.
  bool next();
  // Reads every entry that is left (counting them); the result that ended
  // the reading.
  std::uint32_t readToEnd();

  // The result that ended the reading (INDEX_RC_END when the index was read
  // whole); 0 while it goes on.
  std::uint32_t lastRc() const { return lastRc_; }
  // Whether the reading ended at a record it could not read (damaged, or of
  // a later version), not at the end of the index.
  bool endedDamaged() const {
    return lastRc_ == INDEX_RC_DAMAGED || lastRc_ == INDEX_RC_NEWVERSION;
  }
  // Entries read so far.
  std::uint32_t count() const { return count_; }
  bool oldVersionSeen() const { return oldVersionSeen_; }
  INDEX* entry() const { return entry_; }

 protected:
  // For ranges that open their pipe after construction (empty until then).
  explicit IndexEntries(Environment* ev);
  void attach(PIPE* pipe, INDEX* entry, Reader read);
  Environment* ev_;

 private:
  PIPE* pipe_ = nullptr;
  INDEX* entry_ = nullptr;
  Reader read_;
  std::uint32_t lastRc_ = 0;
  std::uint32_t count_ = 0;
  bool oldVersionSeen_ = false;
  bool started_ = false;
};

MAILSTOR_API_END
