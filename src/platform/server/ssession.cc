// SSESSION: the server session with its handle set and storage object.
//
// The storage class is looked up by name so that this library needs nothing
// of the store but the class's name. The store's storage classes derive from
// QorObject through single, non-virtual inheritance (MSFILE → MAILSTOR →
// QLANY → QorObject), so a storage object and its MAILSTOR part share one
// address; the two casts below rely on that (the store's tests check it).
#include "mailstor/server/ssession.h"

#include <atomic>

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

// The store's creation function of MSFILE, when the store is linked in: a
// weak reference, so this library still links without the store. The store's
// start-up creates the class anyway; this covers work that comes first.
QorClass* MSFILENewClass(int major, int minor) __attribute__((weak));

namespace {

std::atomic<QorClass*> g_storageClass{nullptr};

MAILSTOR* as_mail_store(QorObject* obj) { return reinterpret_cast<MAILSTOR*>(obj); }
QorObject* as_object(MAILSTOR* store) { return reinterpret_cast<QorObject*>(store); }

QorClass* storage_class() {
  if (QorClass* cls = g_storageClass.load()) return cls;
  if (QorClass* cls = qorFindClass("MSFILE")) return cls;
  return MSFILENewClass ? MSFILENewClass(0, 0) : nullptr;
}

QorObject* new_storage_object(Environment* ev) {
  QorClass* cls = storage_class();
  if (!cls) {
    MS_LOG("SSESSION", 5, "SSessionQueryMailStore: no storage class");
    return nullptr;
  }
  return cls->qorNewInstance(ev);
}

}  // namespace

void SSESSION::qorUninit(Environment* ev) {
  std::lock_guard<std::mutex> g(mutex_);
  qorFree(mailStore_, ev);
  mailStore_ = nullptr;
  handles_.clear();
}

std::uint32_t SSESSION::SSessionInsertItem(Environment*, std::uint32_t kind, StoreHandle* handle) {
  if (kind != SSESSION_ITEM_HANDLE || !handle) return 87;
  std::lock_guard<std::mutex> g(mutex_);
  handles_.insert(handle);
  return 0;
}

std::uint32_t SSESSION::SSessionRemoveItem(Environment*, std::uint32_t kind, StoreHandle* handle) {
  if (kind != SSESSION_ITEM_HANDLE) return 87;
  std::lock_guard<std::mutex> g(mutex_);
  return handles_.erase(handle) ? 0 : 1;
}

int SSESSION::SSessionContainsItem(Environment*, StoreHandle* handle) {
  std::lock_guard<std::mutex> g(mutex_);
  return handles_.contains(handle) ? 1 : 0;
}

std::uint32_t SSESSION::SSessionQueryItemCount(Environment*) {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<std::uint32_t>(handles_.size());
}

MAILSTOR* SSESSION::SSessionQueryMailStore(Environment* ev) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!mailStore_) mailStore_ = new_storage_object(ev);
  return as_mail_store(mailStore_);
}

std::uint32_t SSESSION::SSessionSetMailStore(Environment* ev, MAILSTOR* store) {
  QorObject* old;
  {
    std::lock_guard<std::mutex> g(mutex_);
    old = mailStore_;
    mailStore_ = as_object(store);
  }
  if (old != as_object(store)) qorFree(old, ev);
  return 0;
}

MAILSTOR* M_SSESSION::M_SSessionQueryMailStore(Environment* ev, const char* userId) {
  QorObject* obj = new_storage_object(ev);
  MS_LOG("SSESSION", 3, "M_SSessionQueryMailStore: user=%s, store=%p", userId ? userId : "(none)",
         static_cast<void*>(obj));
  return as_mail_store(obj);
}

std::uint32_t M_SSESSION::M_SSessionSetMailStoreClass(Environment*, QorClass* cls) {
  if (cls) {
    QorClass* base = qorFindClass("MAILSTOR");
    if (!base || !cls->qorIsDescendantOf(base)) return 87;
  }
  g_storageClass.store(cls);
  return 0;
}
