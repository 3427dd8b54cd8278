// NICKDB: the shared nickname database of one address book.
#include "mailstor/base/nickdb.h"

#include <strings.h>

#include <chrono>

#include "mailstor/base/sem.h"

// Keeps nicknames in memory and lets several callers share one load of them. NickNames stores the
// entries in a vector and maps each folded nick to its position, so lookups ignore ASCII case
// while the entries keep their order. NICKDB adds a load gate, which one caller at a time passes
// in NickDbBeginLoad and reopens with NickDbEndLoad, and a set of claimed 16-bit keys. Both
// classes lock their own mutex around this state.
QOR_DEFINE_CLASS(NICKDB, QorClass, &QLOBJNewClass, nullptr,
                 qorDescribe<NICKDB>("NICKDB", "QLOBJ",
                                     {"NickDbBeginLoad", "NickDbEndLoad", "NickDbQueryLoaded",
                                      "NickDbQueryLoadCount", "NickDbQueryNames", "NickDbClaimKey",
                                      "NickDbReleaseKey", "NickDbQueryKeyCount"},
                                     false, false))

namespace {
std::string fold(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

const std::string* NickEntry::find(const std::string& tag) const {
  for (const auto& [name, value] : tags)
    if (strcasecmp(name.c_str(), tag.c_str()) == 0) return &value;
  return nullptr;
}

void NickNames::Put(NickEntry entry) {
  std::unique_lock g(mutex_);
  std::string key = fold(entry.nick);
  auto it = byNick_.find(key);
  if (it != byNick_.end()) {
    // The position stays the same, so the map needs no change; the stored spelling of the nick
    // becomes the new one.
    entries_[it->second] = std::move(entry);
    return;
  }
  // The size before the push is the new entry's index, so the map must be filled first.
  byNick_.emplace(std::move(key), entries_.size());
  entries_.push_back(std::move(entry));
}

std::optional<NickEntry> NickNames::Find(const std::string& nick) const {
  std::shared_lock g(mutex_);
  auto it = byNick_.find(fold(nick));
  if (it == byNick_.end()) return std::nullopt;
  return entries_[it->second];
}

bool NickNames::Remove(const std::string& nick) {
  std::unique_lock g(mutex_);
  auto it = byNick_.find(fold(nick));
  if (it == byNick_.end()) return false;
  std::size_t pos = it->second;
  byNick_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // The erase moved later entries down by one, so their indexes must follow: with position 1 of 4
  // removed, 2 and 3 become 1 and 2.
  for (auto& [key, index] : byNick_)
    if (index > pos) --index;
  return true;
}

void NickNames::Clear() {
  std::unique_lock g(mutex_);
  entries_.clear();
  byNick_.clear();
}

std::size_t NickNames::Count() const {
  std::shared_lock g(mutex_);
  return entries_.size();
}

std::vector<NickEntry> NickNames::Entries() const {
  std::shared_lock g(mutex_);
  return entries_;
}

// A negative timeout waits without limit and 0 only tests the gate. After a return of 0 the caller
// must call NickDbEndLoad, or later callers stay blocked.
std::uint32_t NICKDB::NickDbBeginLoad(Environment*, std::int32_t timeoutMs) {
  std::unique_lock g(mutex_);
  auto free = [this] { return !loading_; };
  if (timeoutMs < 0) {
    loadDone_.wait(g, free);
  } else if (!loadDone_.wait_for(g, std::chrono::milliseconds(timeoutMs), free)) {
    return SEM_ERROR_TIMEOUT;
  }
  loading_ = true;
  return 0;
}

std::uint32_t NICKDB::NickDbEndLoad(Environment*) {
  {
    std::lock_guard g(mutex_);
    if (!loading_) return 1;
    loading_ = false;
    ++loads_;
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  loadDone_.notify_all();
  return 0;
}

int NICKDB::NickDbQueryLoaded(Environment*) const {
  std::lock_guard g(mutex_);
  return loads_ > 0 ? 1 : 0;
}

std::uint32_t NICKDB::NickDbQueryLoadCount(Environment*) const {
  std::lock_guard g(mutex_);
  return loads_;
}

std::uint32_t NICKDB::NickDbClaimKey(Environment*, std::uint16_t key) {
  if (key == 0) return 1;  // 0 stands for "no key" in a handle
  std::lock_guard g(mutex_);
  return keys_.insert(key).second ? 0 : 1;
}

std::uint32_t NICKDB::NickDbReleaseKey(Environment*, std::uint16_t key) {
  std::lock_guard g(mutex_);
  return keys_.erase(key) ? 0 : 1;
}

std::uint32_t NICKDB::NickDbQueryKeyCount(Environment*) const {
  std::lock_guard g(mutex_);
  return static_cast<std::uint32_t>(keys_.size());
}
