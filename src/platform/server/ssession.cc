// SSESSION: the server session with its handle set and storage object.
//
// The storage objects come from the factory the store registers
// (storage_factory.h), so that this library needs nothing of the store.
#include "mailstor/server/ssession.h"

#include <atomic>

#include "internal/base/guard.h"
#include "internal/server/storage_factory.h"
#include "mailstor/base/log.h"

QOR_DEFINE_CLASS(M_SSESSION, QorClass, &M_QLANYNewClass, nullptr,
                 qorDescribe<M_SSESSION>("M_SSESSION", "M_QLANY",
                                         {"M_SSessionQueryMailStore",
                                          "M_SSessionSetMailStoreClass"},
                                         false, false))
QOR_DEFINE_CLASS(SSESSION, M_SSESSION, &SESSIONNewClass, &M_SSESSIONNewClass,
                 qorDescribe<SSESSION>("SSESSION", "SESSION",
                                       {"SSessionInsertItem", "SSessionRemoveItem",
                                        "SSessionContainsItem", "SSessionQueryItemCount",
                                        "SSessionQueryMailStore", "SSessionSetMailStore"},
                                       false, true))

namespace {

std::atomic<const SSessionStorageFactory*> g_factory{nullptr};
std::atomic<QorClass*> g_storageClass{nullptr};

MAILSTOR* new_storage_object(Environment* ev) {
  const SSessionStorageFactory* f = g_factory.load();
  QorClass* cls = g_storageClass.load();
  if (f && !cls) cls = f->defaultClass();
  if (!f || !cls) {
    MS_LOG("SSESSION", 5, "SSessionQueryMailStore: no storage class");
    return nullptr;
  }
  return f->create(ev, cls);
}

void free_storage_object(Environment* ev, MAILSTOR* store) {
  if (!store) return;
  if (const SSessionStorageFactory* f = g_factory.load()) f->destroy(ev, store);
}

}  // namespace

void SSessionRegisterStorageFactory(const SSessionStorageFactory* factory) {
  g_factory.store(factory);
}

void SSESSION::qorUninit(Environment* ev) try {
  std::lock_guard<std::mutex> g(mutex_);
  free_storage_object(ev, mailStore_);
  mailStore_ = nullptr;
  handles_.clear();
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "qorUninit", return )

std::uint32_t SSESSION::SSessionInsertItem(Environment*, std::uint32_t kind,
                                           StoreHandle* handle) try {
  if (kind != SSESSION_ITEM_HANDLE || !handle) return 87;
  std::lock_guard<std::mutex> g(mutex_);
  handles_.insert(handle);
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "SSessionInsertItem", return 1)

std::uint32_t SSESSION::SSessionRemoveItem(Environment*, std::uint32_t kind,
                                           StoreHandle* handle) try {
  if (kind != SSESSION_ITEM_HANDLE) return 87;
  std::lock_guard<std::mutex> g(mutex_);
  return handles_.erase(handle) ? 0 : 1;
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "SSessionRemoveItem", return 1)

int SSESSION::SSessionContainsItem(Environment*, StoreHandle* handle) try {
  std::lock_guard<std::mutex> g(mutex_);
  return handles_.contains(handle) ? 1 : 0;
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "SSessionContainsItem", return 0)

std::uint32_t SSESSION::SSessionQueryItemCount(Environment*) try {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<std::uint32_t>(handles_.size());
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "SSessionQueryItemCount", return 0)

MAILSTOR* SSESSION::SSessionQueryMailStore(Environment* ev) try {
  std::lock_guard<std::mutex> g(mutex_);
  if (!mailStore_) mailStore_ = new_storage_object(ev);
  return mailStore_;
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "SSessionQueryMailStore", return nullptr)

std::uint32_t SSESSION::SSessionSetMailStore(Environment* ev, MAILSTOR* store) try {
  MAILSTOR* old;
  {
    std::lock_guard<std::mutex> g(mutex_);
    old = mailStore_;
    mailStore_ = store;
  }
  if (old != store) free_storage_object(ev, old);
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "SSessionSetMailStore", return 1)

MAILSTOR* M_SSESSION::M_SSessionQueryMailStore(Environment* ev, const char* userId) try {
  MAILSTOR* store = new_storage_object(ev);
  MS_LOG("SSESSION", 3, "M_SSessionQueryMailStore: user=%s, store=%p", userId ? userId : "(none)",
         static_cast<void*>(store));
  return store;
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "M_SSessionQueryMailStore", return nullptr)

std::uint32_t M_SSESSION::M_SSessionSetMailStoreClass(Environment*, QorClass* cls) try {
  if (cls) {
    const SSessionStorageFactory* f = g_factory.load();
    if (!f || !f->isStorageClass(cls)) return 87;
  }
  g_storageClass.store(cls);
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("SSESSION", "M_SSessionSetMailStoreClass", return 1)
