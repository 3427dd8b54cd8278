// Testing seam of the module start-up: the heap the message texts are
// allocated from and freed to (malloc and free unless replaced).
#pragma once

#include <cstddef>

struct MailStoreTextHeap {
  void* (*alloc)(std::size_t size);
  void (*release)(void* p);
};

// null restores malloc and free.
void MailStoreSetTextHeap(const MailStoreTextHeap* heap);
