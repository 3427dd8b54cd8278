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

// Every method of the storage interface in slot order:
// X(result type, name, (parameters), (arguments), failure answer). FAILSTOR's
// overrides are generated from this list; its length is checked against the
// slot count, so a method added to the interface cannot be left out.
#define FAILSTOR_METHODS(X)                                                                       \
  X(HFILE, MailStoreOpen, (Environment * ev, const char* path, const char* mode),                 \
    (ev, path, mode), FILE_INVALID)                                                               \
  X(std::uint32_t, MailStoreClose, (Environment * ev, HFILE file), (ev, file), 5)                 \
  X(std::uint32_t, MailStoreRead,                                                                 \
    (Environment * ev, HFILE file, void* buffer, std::uint32_t size, std::uint32_t count),        \
    (ev, file, buffer, size, count), 0)                                                           \
  X(std::uint32_t, MailStoreWrite,                                                                \
    (Environment * ev, HFILE file, const void* data, std::uint32_t length),                       \
    (ev, file, data, length), 29)                                                                 \
  X(std::uint32_t, MailStoreError, (Environment * ev, HFILE file), (ev, file), 1)                 \
  X(std::uint32_t, MailStorePosition,                                                             \
    (Environment * ev, HFILE file, std::int32_t offset, std::int32_t origin),                     \
    (ev, file, offset, origin), 5)                                                                \
  X(char*, MailStoreMakeTempName, (Environment * ev, const char* dir, const char* ext),           \
    (ev, dir, ext), nullptr)                                                                      \
  X(char*, MailStoreMakeUniqueName,                                                               \
    (Environment * ev, const char* dir, const char* name, const char* ext, std::uint32_t flags),  \
    (ev, dir, name, ext, flags), nullptr)                                                         \
  X(std::uint32_t, MailStoreFindFirst,                                                            \
    (Environment * ev, const char* pattern, HDIR* hdir, std::uint32_t attrMask,                   \
     std::uint32_t* nameSize, char* name, std::uint32_t* attr),                                   \
    (ev, pattern, hdir, attrMask, nameSize, name, attr), 3)                                       \
  X(std::uint32_t, MailStoreFindNext,                                                             \
    (Environment * ev, HDIR hdir, std::uint32_t * nameSize, char* name, std::uint32_t* attr),     \
    (ev, hdir, nameSize, name, attr), 30)                                                         \
  X(std::uint32_t, MailStoreFindClose, (Environment * ev, HDIR hdir), (ev, hdir), 5)              \
  X(std::uint32_t, MailStoreDeleteTree, (Environment * ev, const char* dir), (ev, dir), 5)        \
  X(std::uint32_t, MailStoreMakeTree, (Environment * ev, const char* dir), (ev, dir), EACCES)     \
  X(std::uint32_t, MailStoreTestTree, (Environment * ev, const char* dir), (ev, dir), 5)          \
  X(std::uint32_t, MailStoreDelete, (Environment * ev, const char* path), (ev, path), 5)          \
  X(std::uint32_t, MailStoreRename, (Environment * ev, const char* from, const char* to),         \
    (ev, from, to), 5)                                                                            \
  X(std::uint32_t, MailStoreMove, (Environment * ev, const char* from, const char* to),           \
    (ev, from, to), 5)                                                                            \
  X(std::uint32_t, MailStoreCopy, (Environment * ev, const char* from, const char* to),           \
    (ev, from, to), 5)                                                                            \
  X(std::uint32_t, MailStoreLoadIntoMemory,                                                       \
    (Environment * ev, const char* path, void** data, std::uint32_t* size),                       \
    (ev, path, data, size), 5)                                                                    \
  X(std::uint32_t, MailStoreWriteFromMemory,                                                      \
    (Environment * ev, const char* path, const void* data, std::uint32_t size,                    \
     std::uint32_t flags),                                                                        \
    (ev, path, data, size, flags), 29)                                                            \
  X(int, MailStoreQueryExist, (Environment * ev, const char* path), (ev, path), 0)                \
  X(std::uint32_t, MailStoreQuerySize, (Environment * ev, const char* path, std::uint32_t* size), \
    (ev, path, size), 5)                                                                          \
  X(int, MailStoreQueryReadonly, (Environment * ev, const char* path), (ev, path), 1)             \
  X(std::uint32_t, MailStoreSetReadonly, (Environment * ev, const char* path, int readonly),      \
    (ev, path, readonly), 5)                                                                      \
  X(std::uint32_t, MailStoreCopyToFile, (Environment * ev, const char* from, const char* to),     \
    (ev, from, to), 5)                                                                            \
  X(std::uint32_t, MailStoreCopyFromFile, (Environment * ev, const char* from, const char* to),   \
    (ev, from, to), 5)                                                                            \
  X(std::uint32_t, MailStoreMoveToFile, (Environment * ev, const char* from, const char* to),     \
    (ev, from, to), 5)                                                                            \
  X(std::uint32_t, MailStoreMoveFromFile, (Environment * ev, const char* from, const char* to),   \
    (ev, from, to), 5)                                                                            \
  X(PIPE*, MailStoreOpenIndex, (Environment * ev, const char* path, char mode), (ev, path, mode), \
    nullptr)                                                                                      \
  /* unclosed: what the pipe wrote is discarded */                                                \
  X(std::uint32_t, MailStoreCloseIndex, (Environment * ev, PIPE * pipe), (ev, pipe),              \
    (qorFree(pipe, ev), 29))                                                                      \
  X(std::uint32_t, MailStoreReadIndex, (Environment * ev, PIPE * pipe, INDEX * entry),            \
    (ev, pipe, entry), INDEX_RC_DAMAGED)                                                          \
  X(std::uint32_t, MailStoreWriteIndex, (Environment * ev, PIPE * pipe, INDEX * entry),           \
    (ev, pipe, entry), 29)                                                                        \
  X(std::uint32_t, MailStoreMoveIndex, (Environment * ev, const char* from, const char* to),      \
    (ev, from, to), 5)                                                                            \
  X(std::uint32_t, MailStoreCopyIndex, (Environment * ev, const char* from, const char* to),      \
    (ev, from, to), 5)                                                                            \
  X(std::uint32_t, MailStoreDeleteIndex, (Environment * ev, const char* path), (ev, path), 5)     \
  X(std::int64_t, MailStoreQueryIndexPosition, (Environment * ev, PIPE * pipe), (ev, pipe), -1)   \
  X(std::uint32_t, MailStoreSetIndexPosition,                                                     \
    (Environment * ev, PIPE * pipe, std::int64_t offset, std::int32_t origin),                    \
    (ev, pipe, offset, origin), 5)                                                                \
  X(int, MailStoreQueryIndexExist, (Environment * ev, const char* path), (ev, path), 0)

class FAILSTOR : public MSFILE {
 public:
#define FAILSTOR_DECLARE(result, name, params, args, failure) result name params override;
  FAILSTOR_METHODS(FAILSTOR_DECLARE)
#undef FAILSTOR_DECLARE
};

#define FAILSTOR_COUNT(result, name, params, args, failure) +1
static_assert(0 FAILSTOR_METHODS(FAILSTOR_COUNT) == MAILSTOR_METHOD_COUNT,
              "FAILSTOR_METHODS must list every storage method");
#undef FAILSTOR_COUNT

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
