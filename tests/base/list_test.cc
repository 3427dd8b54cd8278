// LIST and PTR: order, duplicates, ownership and long lists.
#include <gtest/gtest.h>

#include <vector>

#include "mailstor/base/list.h"

namespace {

// The walk asks for the item after a given item, not after a position. In a list holding an item
// twice that gives the successor of the first occurrence, so this loop would go round forever; use
// it only on lists without duplicates.
std::vector<void*> values(LIST* list, Environment* ev) {
  std::vector<void*> out;
  for (LISTITEM* i = list->ListQueryFirstItem(ev); i; i = list->ListQueryNextItem(ev, i))
    out.push_back(static_cast<PTR*>(i)->PtrQueryValue(ev));
  return out;
}

TEST(List, InsertAtHeadAppendAtEndRemoveUnlinksDeleteDestroys) {
  Environment ev;
  LIST* list = qorNew<LIST>(LISTClass(), &ev);
  int a, b, c;
  PTR* pa = M_PTRClass() ? PTRClass()->M_PtrCreate(&ev, &a) : nullptr;
  PTR* pb = PTRClass()->M_PtrCreate(&ev, &b);
  PTR* pc = PTRClass()->M_PtrCreate(&ev, &c);
  list->ListAppendItem(&ev, pb);
  list->ListInsertItem(&ev, pa);
  list->ListAppendItem(&ev, pc);
  EXPECT_EQ(values(list, &ev), (std::vector<void*>{&a, &b, &c}));
  // Removing hands the item back to the caller, so pb stays live and needs its own qorFree at the
  // end, whereas deleting pc destroys it at once.
  EXPECT_EQ(list->ListRemoveItem(&ev, pb), 0u);
  EXPECT_TRUE(qorIsLive(pb));
  EXPECT_EQ(list->ListRemoveItem(&ev, pb), 0u);  // not there: still 0
  EXPECT_EQ(list->ListDeleteItem(&ev, pc), 0u);
  EXPECT_FALSE(qorIsLive(pc));
  EXPECT_EQ(list->ListQueryItemCount(&ev), 1u);
  qorFree(list, &ev);  // destroys pa
  EXPECT_FALSE(qorIsLive(pa));
  qorFree(pb, &ev);
}

TEST(List, AnItemListedTwiceIsFoundInOrderAndDestroyedOnce) {
  Environment ev;
  for (int n : {3, 40}) {  // short lists walk, long lists use the index
    LIST* list = qorNew<LIST>(LISTClass(), &ev);
    std::vector<PTR*> items;
    for (int i = 0; i < n; ++i) {
      // Values start at 1 so that no item holds a null pointer.
      items.push_back(
          PTRClass()->M_PtrCreate(&ev, reinterpret_cast<void*>(static_cast<intptr_t>(i + 1))));
      list->ListAppendItem(&ev, items.back());
    }
    list->ListAppendItem(&ev, items[0]);  // duplicate at the end
    EXPECT_EQ(list->ListQueryItemCount(&ev), static_cast<uint32_t>(n + 1));
    EXPECT_EQ(list->ListQueryNextItem(&ev, items[0]), items[1]);
    // With n = 3 the list goes from 0, 1, 2, 0 to 1, 2, 0: item 0 is now last and has no
    // successor.
    list->ListRemoveItem(&ev, items[0]);  // removes the first occurrence
    EXPECT_EQ(list->ListQueryFirstItem(&ev), items[1]);
    EXPECT_EQ(list->ListQueryLastItem(&ev), items[0]);
    EXPECT_EQ(list->ListQueryNextItem(&ev, items[0]), nullptr);
    EXPECT_EQ(list->ListQueryNextItem(&ev, items[n - 1]), items[0]);
    // Listed twice again, item 0 is met twice when the list is freed and must still be destroyed
    // once.
    list->ListInsertItem(&ev, items[0]);  // and again at the head
    qorFree(list, &ev);
    for (PTR* p : items) EXPECT_FALSE(qorIsLive(p));
  }
}

}  // namespace
