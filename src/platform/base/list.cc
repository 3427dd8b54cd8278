// LIST: an ordered list of items with an index for long lists.
#include "mailstor/base/list.h"

#include <mutex>
#include <new>
#include <vector>

namespace {

// The ninth item gives a list its index; up to eight, find walks the nodes. A list that shrinks
// again keeps its index until qorUninit drops it.
constexpr std::uint32_t kIndexThreshold = 8;

#if !defined(__SANITIZE_ADDRESS__)
// Fixed-size blocks handed out from chunks and taken back onto a free list;
// the chunks live as long as the process, so a block is only ever reused as
// another block of the same size.
class BlockPool {
 public:
  // A free block holds the free-list link in its own first bytes, so no block may be smaller than
  // Free.
  explicit BlockPool(std::size_t size) : size_(size < sizeof(Free) ? sizeof(Free) : size) {}
  void* get() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!free_) grow();
    Free* b = free_;
    free_ = b->next;
    return b;
  }
  void put(void* p) {
    if (!p) return;
    std::lock_guard<std::mutex> g(mutex_);
    Free* b = static_cast<Free*>(p);
    b->next = free_;
    free_ = b;
  }

 private:
  struct Free {
    Free* next;
  };
  static constexpr std::size_t kBlocksPerChunk = 2048;
  // Called by get with mutex_ held, and only when the free list is empty.
  void grow() {
    // An allocation that fails throws, as operator new does.
    char* chunk = static_cast<char*>(::operator new(size_* kBlocksPerChunk));
    // Pushing from the last block down leaves the lowest address on top, so a new chunk is handed
    // out in ascending order.
    for (std::size_t i = kBlocksPerChunk; i-- > 0;) {
      Free* b = reinterpret_cast<Free*>(chunk + i * size_);
      b->next = free_;
      free_ = b;
    }
  }
  const std::size_t size_;
  std::mutex mutex_;
  Free* free_ = nullptr;
};

// One pool for each size up to kMaxPooled bytes, by steps of kStep.
constexpr std::size_t kStep = 16;
constexpr std::size_t kMaxPooled = 256;
// Rounds a size up to its pool: 40 bytes gives (40 - 1) / 16 = 2, the pool of 48-byte blocks, and
// 256 gives 15, the last one. Null sends the caller to the global operator new; size 0 must go
// that way because size - 1 would wrap round.
BlockPool* pool_for(std::size_t size) {
  static BlockPool** pools = [] {
    auto** p = new BlockPool*[kMaxPooled / kStep];  // lives until the process ends
    for (std::size_t i = 0; i < kMaxPooled / kStep; ++i) p[i] = new BlockPool((i + 1) * kStep);
    return p;
  }();
  return size == 0 || size > kMaxPooled ? nullptr : pools[(size - 1) / kStep];
}

void* pooled_new(std::size_t size) {
  BlockPool* pool = pool_for(size);
  return pool ? pool->get() : ::operator new(size);
}

// The size must equal the one given to pooled_new, as nothing in the block itself tells which pool
// it came from.
void pooled_delete(void* p, std::size_t size) {
  if (!p) return;
  if (BlockPool* pool = pool_for(size))
    pool->put(p);
  else
    ::operator delete(p);
}
#endif

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer sees each object alone, so that one used after it was freed
// is found.
void* LISTITEM::operator new(std::size_t size) { return ::operator new(size); }
void LISTITEM::operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void* LIST::Node::operator new(std::size_t size) { return ::operator new(size); }
void LIST::Node::operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
#else
void* LISTITEM::operator new(std::size_t size) { return pooled_new(size); }
void LISTITEM::operator delete(void* p, std::size_t size) noexcept { pooled_delete(p, size); }
void* LIST::Node::operator new(std::size_t size) { return pooled_new(size); }
void LIST::Node::operator delete(void* p, std::size_t size) noexcept { pooled_delete(p, size); }
#endif

QOR_DEFINE_CLASS(LISTITEM, QorClass, nullptr, nullptr,
                 qorDescribe<LISTITEM>("LISTITEM", "QorObject", {}, false, false))
QOR_DEFINE_CLASS(LIST, QorClass, nullptr, nullptr,
                 qorDescribe<LIST>("LIST", "QorObject",
                                   {"ListInsertItem", "ListAppendItem", "ListRemoveItem",
                                    "ListDeleteItem", "ListDeleteAllItems", "ListQueryFirstItem",
                                    "ListQueryLastItem", "ListQueryNextItem", "ListQueryItemCount",
                                    "ListContainsItem"},
                                   false, true))
QOR_DEFINE_CLASS(M_PTR, QorClass, nullptr, nullptr,
                 qorDescribe<M_PTR>("M_PTR", "QorClass", {"M_PtrCreate"}, false, false))
QOR_DEFINE_CLASS(PTR, M_PTR, &LISTITEMNewClass, &M_PTRNewClass,
                 qorDescribe<PTR>("PTR", "LISTITEM", {"PtrQueryValue", "PtrSetValue"}, false,
                                  false))

PTR* M_PTR::M_PtrCreate(Environment* ev, void* value) {
  PTR* p = qorNew<PTR>(this, ev);
  if (p) p->PtrSetValue(ev, value);
  return p;
}

void LIST::qorUninit(Environment* ev) {
  // The list owns its items; an item listed twice is destroyed once, at its
  // first occurrence. A long list has its index, which holds each item's
  // first occurrence; a short one is searched.
  std::vector<LISTITEM*> items;
  items.reserve(count_);
  for (Node* n = head_; n; n = n->next) {
    bool first;
    if (index_) {
      const IndexEntry* e = index_->find(n->item);
      // An item's node is the first occurrence exactly when the index points at it, which spares
      // long lists the quadratic search below.
      first = !e || e->first == n;
    } else {
      first = true;
      for (LISTITEM* seen : items)
        if (seen == n->item) {
          first = false;
          break;
        }
    }
    if (first) items.push_back(n->item);
  }
  // Items are collected before this and freed only after the nodes, count and index are gone, so
  // the teardown of an item that looks at this list finds it empty.
  for (Node* n = head_; n;) {
    Node* next = n->next;
    delete n;
    n = next;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
  index_.reset();
  for (LISTITEM* item : items) qorFree(item, ev);
}

// Puts n in front of before, or at the tail when before is null. In an empty list head_ and tail_
// are both null, so either way n becomes both ends.
void LIST::link(Node* n, Node* before) {
  n->next = before;
  n->prev = before ? before->prev : tail_;
  if (n->prev)
    n->prev->next = n;
  else
    head_ = n;
  if (before)
    before->prev = n;
  else
    tail_ = n;
  ++count_;
}

void LIST::unlink(Node* n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    head_ = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    tail_ = n->prev;
  --count_;
}

// Walking from the head makes the first node met for an item its first occurrence; later ones only
// raise the count.
void LIST::buildIndex() {
  index_ = std::make_unique<PtrTable<IndexEntry>>();
  index_->reserve(count_ * 2);
  for (Node* n = head_; n; n = n->next) {
    IndexEntry& e = (*index_)[n->item];
    if (!e.first) e.first = n;
    ++e.count;
  }
}

// Runs after link, so count_ and the chain already include n. That is why it returns once
// buildIndex has run: adding n again would count it twice. A node put at the head becomes its
// item's first occurrence even if the item was listed before.
void LIST::indexAdd(Node* n, bool atHead) {
  if (!index_) {
    if (count_ > kIndexThreshold) buildIndex();
    return;
  }
  IndexEntry& e = (*index_)[n->item];
  if (!e.first || atHead) e.first = n;
  ++e.count;
}

// Must run before unlink and delete, since it reads n's item and its next pointer. With A, B, A
// listed, removing the first A lowers the count from 2 to 1 and moves first to the third node;
// removing B erases its entry.
void LIST::indexRemove(Node* n) {
  if (!index_) return;
  IndexEntry* found = index_->find(n->item);
  if (!found) return;
  IndexEntry& e = *found;
  if (--e.count == 0) {
    index_->erase(n->item);
    return;
  }
  if (e.first == n) {
    // Only for an item listed more than once: find its next occurrence.
    Node* m = n->next;
    while (m && m->item != n->item) m = m->next;
    e.first = m;
  }
}

// Gives the first occurrence with or without an index, so removal and lookup act the same on short
// and long lists.
LIST::Node* LIST::find(LISTITEM* item) {
  if (index_) {
    const IndexEntry* e = index_->find(item);
    return e ? e->first : nullptr;
  }
  for (Node* n = head_; n; n = n->next)
    if (n->item == item) return n;
  return nullptr;
}

std::uint32_t LIST::ListInsertItem(Environment*, LISTITEM* item) {
  Node* n = new Node{nullptr, nullptr, item};
  link(n, head_);
  indexAdd(n, true);
  return 0;
}

std::uint32_t LIST::ListAppendItem(Environment*, LISTITEM* item) {
  Node* n = new Node{nullptr, nullptr, item};
  link(n, nullptr);
  indexAdd(n, false);
  return 0;
}

// Takes out the first occurrence only and leaves the item itself alive; an item that is not listed
// still gives 0.
std::uint32_t LIST::ListRemoveItem(Environment*, LISTITEM* item) {
  Node* n = find(item);
  if (n) {
    indexRemove(n);
    unlink(n);
    delete n;
  }
  return 0;
}

// Unlike ListRemoveItem this also frees the item, and returns 1 without freeing anything when it
// is not listed.
std::uint32_t LIST::ListDeleteItem(Environment* ev, LISTITEM* item) {
  Node* n = find(item);
  if (!n) return 1;
  indexRemove(n);
  unlink(n);
  delete n;
  qorFree(item, ev);
  return 0;
}

std::uint32_t LIST::ListDeleteAllItems(Environment* ev) {
  qorUninit(ev);
  return 0;
}

LISTITEM* LIST::ListQueryFirstItem(Environment*) { return head_ ? head_->item : nullptr; }
LISTITEM* LIST::ListQueryLastItem(Environment*) { return tail_ ? tail_->item : nullptr; }

// The position comes from the item's first occurrence: in A, B, A, C the successor of A is B. Null
// means that the item is the last one or is not listed.
LISTITEM* LIST::ListQueryNextItem(Environment*, LISTITEM* item) {
  Node* n = find(item);
  return n && n->next ? n->next->item : nullptr;
}

std::uint32_t LIST::ListQueryItemCount(Environment*) { return count_; }

int LIST::ListContainsItem(Environment*, LISTITEM* item) { return find(item) ? 1 : 0; }
