// A storage object whose chosen calls fail: FAILSTOR, a subclass of MSFILE.
// Tests use it to reach the failure paths of the store.
//
// The plan is process-wide (every FAILSTOR instance counts its calls into
// it), so code that makes its own storage objects fails too once the class
// is installed as the storage class of sessions and of work without a
// session. Methods are chosen by name ("MailStoreWriteIndex") or by slot
// (1..38). A failing call does nothing and answers the method's failure:
//   Open: FILE_INVALID; Read: 0 (end); QueryExist, QueryIndexExist: 0;
//   QueryReadonly: 1; MakeTempName, MakeUniqueName, OpenIndex: null;
//   ReadIndex: INDEX_RC_DAMAGED; QueryIndexPosition: -1; MakeTree: EACCES;
//   FindFirst: 3; FindNext: 30; CloseIndex destroys the pipe without closing
//   it (what it wrote is discarded, as after a crash) and answers 29;
//   Write, WriteIndex, WriteFromMemory: 29; Error: 1; every other call: 5.
#pragma once

#include <string>

#include "mailstor/store/storage.h"

class FAILSTOR : public MSFILE {
 public:
  HFILE MailStoreOpen(Environment* ev, const char* path, const char* mode) override;
  std::uint32_t MailStoreClose(Environment* ev, HFILE file) override;
  std::uint32_t MailStoreRead(Environment* ev, HFILE file, void* buffer, std::uint32_t size,
                              std::uint32_t count) override;
  std::uint32_t MailStoreWrite(Environment* ev, HFILE file, const void* data,
                               std::uint32_t length) override;
  std::uint32_t MailStoreError(Environment* ev, HFILE file) override;
  std::uint32_t MailStorePosition(Environment* ev, HFILE file, std::int32_t offset,
                                  std::int32_t origin) override;
  char* MailStoreMakeTempName(Environment* ev, const char* dir, const char* ext) override;
  char* MailStoreMakeUniqueName(Environment* ev, const char* dir, const char* name,
                                const char* ext, std::uint32_t flags) override;
  std::uint32_t MailStoreFindFirst(Environment* ev, const char* pattern, HDIR* hdir,
                                   std::uint32_t attrMask, std::uint32_t* nameSize, char* name,
                                   std::uint32_t* attr) override;
  std::uint32_t MailStoreFindNext(Environment* ev, HDIR hdir, std::uint32_t* nameSize,
                                  char* name, std::uint32_t* attr) override;
  std::uint32_t MailStoreFindClose(Environment* ev, HDIR hdir) override;
  std::uint32_t MailStoreDeleteTree(Environment* ev, const char* dir) override;
  std::uint32_t MailStoreMakeTree(Environment* ev, const char* dir) override;
  std::uint32_t MailStoreTestTree(Environment* ev, const char* dir) override;
  std::uint32_t MailStoreDelete(Environment* ev, const char* path) override;
  std::uint32_t MailStoreRename(Environment* ev, const char* from, const char* to) override;
  std::uint32_t MailStoreMove(Environment* ev, const char* from, const char* to) override;
  std::uint32_t MailStoreCopy(Environment* ev, const char* from, const char* to) override;
  std::uint32_t MailStoreLoadIntoMemory(Environment* ev, const char* path, void** data,
                                        std::uint32_t* size) override;
  std::uint32_t MailStoreWriteFromMemory(Environment* ev, const char* path, const void* data,
                                         std::uint32_t size, std::uint32_t flags) override;
  int MailStoreQueryExist(Environment* ev, const char* path) override;
  std::uint32_t MailStoreQuerySize(Environment* ev, const char* path,
                                   std::uint32_t* size) override;
  int MailStoreQueryReadonly(Environment* ev, const char* path) override;
  std::uint32_t MailStoreSetReadonly(Environment* ev, const char* path, int readonly) override;
  std::uint32_t MailStoreCopyToFile(Environment* ev, const char* from, const char* to) override;
  std::uint32_t MailStoreCopyFromFile(Environment* ev, const char* from, const char* to) override;
  std::uint32_t MailStoreMoveToFile(Environment* ev, const char* from, const char* to) override;
  std::uint32_t MailStoreMoveFromFile(Environment* ev, const char* from, const char* to) override;
  PIPE* MailStoreOpenIndex(Environment* ev, const char* path, char mode) override;
  std::uint32_t MailStoreCloseIndex(Environment* ev, PIPE* pipe) override;
  std::uint32_t MailStoreReadIndex(Environment* ev, PIPE* pipe, INDEX* entry) override;
  std::uint32_t MailStoreWriteIndex(Environment* ev, PIPE* pipe, INDEX* entry) override;
  std::uint32_t MailStoreMoveIndex(Environment* ev, const char* from, const char* to) override;
  std::uint32_t MailStoreCopyIndex(Environment* ev, const char* from, const char* to) override;
  std::uint32_t MailStoreDeleteIndex(Environment* ev, const char* path) override;
  std::int64_t MailStoreQueryIndexPosition(Environment* ev, PIPE* pipe) override;
  std::uint32_t MailStoreSetIndexPosition(Environment* ev, PIPE* pipe, std::int64_t offset,
                                          std::int32_t origin) override;
  int MailStoreQueryIndexExist(Environment* ev, const char* path) override;
};

QOR_DECLARE_CLASS(FAILSTOR, QorClass)

// The nth call of the method from now on (1: the next one) fails, and so do
// the times - 1 calls after it (times 0: every call from the nth on). An
// unknown name or slot is a test error (the test fails).
void FailStorageFailCall(const std::string& method, int nth = 1, int times = 1);
void FailStorageFailSlot(int slot, int nth = 1, int times = 1);
// Calls of the method made since the last reset, and how many of them failed.
int FailStorageCallCount(const std::string& method);
int FailStorageFailedCount(const std::string& method);
// Forgets every plan and count.
void FailStorageReset();

// While it lives, storage objects that sessions and work without a session
// make are FAILSTOR objects; at its end the plan is reset and MSFILE is the
// storage class again.
class FailStorageScope {
 public:
  FailStorageScope();
  ~FailStorageScope();
  FailStorageScope(const FailStorageScope&) = delete;
  FailStorageScope& operator=(const FailStorageScope&) = delete;
};
