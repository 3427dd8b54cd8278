// PtrTable: a hash table keyed by pointers, with open addressing
// (linear probing, deletion by backward shift). It allocates only when it
// grows, where a node-based map allocates for every key: the store's indexes
// of live objects, list items and session handles file and forget one key
// per object made or freed.
//
// Pointers to values stay valid until the next insert or erase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Slot of a key in a table of mask + 1 slots. PtrMix scatters keys. PtrNear
// scatters 4 KiB blocks of memory but keeps the keys of one block in
// neighbouring slots: objects allocated one after another are then filed
// and looked up in the same few cache lines.
struct PtrMix {
  std::size_t operator()(const void* key, std::size_t mask) const {
    auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
};
struct PtrNear {
  std::size_t operator()(const void* key, std::size_t mask) const {
    auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    auto block = static_cast<std::size_t>(((v >> 12) * 0x9E3779B97F4A7C15ull) >> 32);
    return (block + (v >> 4 & 255)) & mask;
  }
};

template <class V, class Hash = PtrMix>
class PtrTable {
 public:
  // The value filed under key, or null.
  V* find(const void* key) {
    if (!key) return hasNull_ ? &nullValue_ : nullptr;
    if (!count_) return nullptr;
    Slot& s = slots_[locate(key)];
    return s.key ? &s.value : nullptr;
  }
  const V* find(const void* key) const { return const_cast<PtrTable*>(this)->find(key); }
  bool contains(const void* key) const { return find(key) != nullptr; }

  // The value filed under key, a value-initialised one filed first when the
  // key is new; inserted is set to whether it was.
  V& insert(const void* key, bool* inserted = nullptr) {
    if (!key) {  // an empty slot holds null: the null key lives apart
      if (inserted) *inserted = !hasNull_;
      if (!hasNull_) nullValue_ = V();
      hasNull_ = true;
      return nullValue_;
    }
    if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = locate(key);
    if (inserted) *inserted = !slots_[i].key;
    if (!slots_[i].key) {
      slots_[i].key = key;
      slots_[i].value = V();
      ++count_;
    }
    return slots_[i].value;
  }
  V& operator[](const void* key) { return insert(key); }

  // True when the key was there.
  bool erase(const void* key) {
    if (!key) {
      bool had = hasNull_;
      hasNull_ = false;
      nullValue_ = V();
      return had;
    }
    if (!count_) return false;
    std::size_t i = locate(key);
    if (!slots_[i].key) return false;
    // Pull later members of the probe run back into the hole, so that a
    // lookup never stops short of them.
    for (std::size_t j = (i + 1) & mask_; slots_[j].key; j = (j + 1) & mask_) {
      std::size_t h = home(slots_[j].key);
      // slots_[j] may fill the hole at i when its home is not in (i, j].
      if (((j - h) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i] = Slot();
    --count_;
    return true;
  }

  std::size_t size() const { return count_ + (hasNull_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  void clear() {
    hasNull_ = false;
    nullValue_ = V();
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }
  // Room for n keys without growing.
  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want * 3 < n * 4) want *= 2;
    if (want > slots_.size()) rehash(want);
  }
  // Calls fn(key, value) for every key, in no particular order; fn must not
  // insert or erase.
  template <class Fn>
  void forEach(Fn fn) {
    if (hasNull_) fn(static_cast<const void*>(nullptr), nullValue_);
    for (Slot& s : slots_)
      if (s.key) fn(s.key, s.value);
  }

 private:
  struct Slot {
    const void* key = nullptr;
    V value{};
  };
  std::size_t home(const void* key) const { return Hash()(key, mask_); }
  // The slot holding key, or the empty slot where its probe run ends.
  std::size_t locate(const void* key) const {
    std::size_t i = home(key);
    while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask_;
    return i;
  }
  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot());
    mask_ = size - 1;
    count_ = 0;
    for (Slot& s : old)
      if (s.key) insert(s.key) = std::move(s.value);
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;  // keys in slots_
  bool hasNull_ = false;
  V nullValue_{};
};

// A set of pointers.
template <class Hash = PtrMix>
class PtrSetOf {
 public:
  // False when p was there already.
  bool insert(const void* p) {
    bool inserted = false;
    table_.insert(p, &inserted);
    return inserted;
  }
  bool erase(const void* p) { return table_.erase(p); }
  bool contains(const void* p) const { return table_.contains(p); }
  std::size_t size() const { return table_.size(); }
  void clear() { table_.clear(); }

 private:
  struct None {};
  PtrTable<None, Hash> table_;
};
using PtrSet = PtrSetOf<>;

MAILSTOR_API_END
