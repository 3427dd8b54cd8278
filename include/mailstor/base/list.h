// Lists of the base services library: LISTITEM, LIST and PTR.
//
// A LIST holds items in order and may hold one item more than once. It owns
// its items: ListDeleteItem and ListDeleteAllItems destroy them, and so does
// destroying the list. ListRemoveItem only unlinks. Insert puts an item at
// the head, append at the end. Lookups of an item (remove, next) take
// constant time on long lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include "mailstor/base/ptr_table.h"
#include "mailstor/export.h"
#include "mailstor/qor.h"

MAILSTOR_API_BEGIN

class LISTITEM : public QorObject {
 public:
  LISTITEM() = default;
  // Items (handles, object states, pairs, list elements: many small objects
  // made and freed together) come from pools of the process by size, not
  // one allocation each.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

class LIST : public QorObject {
 public:
  LIST() = default;
  void qorUninit(Environment* ev);

  std::uint32_t ListInsertItem(Environment* ev, LISTITEM* item);
  std::uint32_t ListAppendItem(Environment* ev, LISTITEM* item);
  // Unlinks the first occurrence; 0 whether or not it was there.
  std::uint32_t ListRemoveItem(Environment* ev, LISTITEM* item);
  // Unlinks the first occurrence and destroys the item.
  std::uint32_t ListDeleteItem(Environment* ev, LISTITEM* item);
  std::uint32_t ListDeleteAllItems(Environment* ev);
  LISTITEM* ListQueryFirstItem(Environment* ev);
  LISTITEM* ListQueryLastItem(Environment* ev);
  // The item after the first occurrence of item; null when last or absent.
  LISTITEM* ListQueryNextItem(Environment* ev, LISTITEM* item);
  std::uint32_t ListQueryItemCount(Environment* ev);
  // Nonzero when the item is in the list.
  int ListContainsItem(Environment* ev, LISTITEM* item);
  // Calls fn(item) for every element in list order, an item listed twice
  // twice (a walk with ListQueryNextItem cannot get past such an item);
  // stops early when fn returns false. fn must not change the list.
  template <class Fn>
  void ListForEachItem(Environment*, Fn fn) const {
    for (const Node* n = head_; n; n = n->next)
      if (!fn(n->item)) break;
  }

 private:
  struct Node {
    // Nodes come from a pool of the process, like the items.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    Node* prev = nullptr;
    Node* next = nullptr;
    LISTITEM* item = nullptr;
  };
  struct IndexEntry {
    Node* first = nullptr;  // first occurrence in list order
    std::uint32_t count = 0;
  };
  Node* find(LISTITEM* item);
  void link(Node* n, Node* before);
  void unlink(Node* n);
  void indexAdd(Node* n, bool atHead);
  void indexRemove(Node* n);
  void buildIndex();

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::uint32_t count_ = 0;
  std::unique_ptr<PtrTable<IndexEntry>> index_;  // built for long lists
};

// A list element that holds one pointer value.
class PTR : public LISTITEM {
 public:
  void* PtrQueryValue(Environment*) const { return value_; }
  std::uint32_t PtrSetValue(Environment*, void* value) {
    value_ = value;
    return 0;
  }

 private:
  void* value_ = nullptr;
};

// Metaclass of PTR: M_PtrCreate (value) gives a new element, or null.
class M_PTR : public QorClass {
 public:
  PTR* M_PtrCreate(Environment* ev, void* value);
};

QOR_DECLARE_CLASS(LISTITEM, QorClass)
QOR_DECLARE_CLASS(LIST, QorClass)
QOR_DECLARE_CLASS(M_PTR, QorClass)
QOR_DECLARE_CLASS(PTR, M_PTR)

MAILSTOR_API_END
