// The storage interface of the store (MAILSTOR) and its file-system
// implementation (MSFILE).
//
// Every raw file operation of the store goes through a storage object: the
// session's own (SSessionQueryMailStore) or, for work without a session, a
// temporary one from M_SSessionQueryMailStore that the caller frees.
//
// MAILSTOR has no instance data; its bodies do no work and answer a fixed
// value each. MSFILE overrides every method and hands its arguments to one
// function of the base services library (file.h), or to the file pipe
// (PIPEF) for folder index files. Storage objects keep no state and take no
// locks: callers serialise work on a folder index with the folder lock
// (SFolderLockFileName).
//
// The class data records hold the class object, then one method token per
// slot in slot order: a pointer to the member function, which dispatches
// virtually, so (obj->*MAILSTORClassData.MailStoreOpen)(ev, path, "r") calls
// the override of obj's class.
#pragma once

#include <cstdint>

#include "mailstor/base/file.h"
#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class PIPE;
class INDEX;

// Fixed results of the MAILSTOR bodies that are not 0, 1 or null.
constexpr std::uint32_t MAILSTOR_DEFAULT_FIND = 87;      // invalid parameter
constexpr std::uint32_t MAILSTOR_DEFAULT_FINDCLOSE = 6;  // invalid handle
constexpr std::uint32_t MAILSTOR_DEFAULT_QUERYSIZE = 0xE0081;
constexpr std::int64_t MAILSTOR_DEFAULT_INDEXPOSITION = -1;

class MAILSTOR : public QLANY {
 public:
  // 1 Open a file; mode "r" or "w". The open file, FILE_INVALID on failure.
  virtual HFILE MailStoreOpen(Environment* ev, const char* path, const char* mode);
  // 2
  virtual std::uint32_t MailStoreClose(Environment* ev, HFILE file);
  // 3 Nonzero when data was read, 0 at the end of the file (see FileRead).
  virtual std::uint32_t MailStoreRead(Environment* ev, HFILE file, void* buffer, std::uint32_t size,
                                      std::uint32_t count);
  // 4
  virtual std::uint32_t MailStoreWrite(Environment* ev, HFILE file, const void* data,
                                       std::uint32_t length);
  // 5 The error state of the file.
  virtual std::uint32_t MailStoreError(Environment* ev, HFILE file);
  // 6 Moves the file position; the error and end-of-file indicators are
  // cleared afterwards.
  virtual std::uint32_t MailStorePosition(Environment* ev, HFILE file, std::int32_t offset,
                                          std::int32_t origin);
  // 7 A new name (the caller frees it), or null.
  virtual char* MailStoreMakeTempName(Environment* ev, const char* dir, const char* ext);
  // 8 A new name (the caller frees it), or null. The flags are not used.
  virtual char* MailStoreMakeUniqueName(Environment* ev, const char* dir, const char* name,
                                        const char* ext, std::uint32_t flags);
  // 9 0 when an entry was found.
  virtual std::uint32_t MailStoreFindFirst(Environment* ev, const char* pattern, HDIR* hdir,
                                           std::uint32_t attrMask, std::uint32_t* nameSize,
                                           char* name, std::uint32_t* attr);
  // 10 0 for the next entry, 18 when none is left.
  virtual std::uint32_t MailStoreFindNext(Environment* ev, HDIR hdir, std::uint32_t* nameSize,
                                          char* name, std::uint32_t* attr);
  // 11
  virtual std::uint32_t MailStoreFindClose(Environment* ev, HDIR hdir);
  // 12
  virtual std::uint32_t MailStoreDeleteTree(Environment* ev, const char* dir);
  // 13 0 when created, else an errno (strerror describes it).
  virtual std::uint32_t MailStoreMakeTree(Environment* ev, const char* dir);
  // 14
  virtual std::uint32_t MailStoreTestTree(Environment* ev, const char* dir);
  // 15 0 when deleted.
  virtual std::uint32_t MailStoreDelete(Environment* ev, const char* path);
  // 16
  virtual std::uint32_t MailStoreRename(Environment* ev, const char* from, const char* to);
  // 17
  virtual std::uint32_t MailStoreMove(Environment* ev, const char* from, const char* to);
  // 18
  virtual std::uint32_t MailStoreCopy(Environment* ev, const char* from, const char* to);
  // 19 As FileLoadIntoMemory.
  virtual std::uint32_t MailStoreLoadIntoMemory(Environment* ev, const char* path, void** data,
                                                std::uint32_t* size);
  // 20 As FileWriteMemoryToFile.
  virtual std::uint32_t MailStoreWriteFromMemory(Environment* ev, const char* path,
                                                 const void* data, std::uint32_t size,
                                                 std::uint32_t flags);
  // 21 Nonzero when the path exists.
  virtual int MailStoreQueryExist(Environment* ev, const char* path);
  // 22 As FileQuerySize.
  virtual std::uint32_t MailStoreQuerySize(Environment* ev, const char* path, std::uint32_t* size);
  // 23 Nonzero when the file is read-only.
  virtual int MailStoreQueryReadonly(Environment* ev, const char* path);
  // 24
  virtual std::uint32_t MailStoreSetReadonly(Environment* ev, const char* path, int readonly);
  // 25..28
  virtual std::uint32_t MailStoreCopyToFile(Environment* ev, const char* from, const char* to);
  virtual std::uint32_t MailStoreCopyFromFile(Environment* ev, const char* from, const char* to);
  virtual std::uint32_t MailStoreMoveToFile(Environment* ev, const char* from, const char* to);
  virtual std::uint32_t MailStoreMoveFromFile(Environment* ev, const char* from, const char* to);
  // 29 Opens a folder index file. Mode R reads, W writes a whole new index,
  // X rewrites the index, A appends to it (either case; anything else reads).
  // The index pipe, or null.
  virtual PIPE* MailStoreOpenIndex(Environment* ev, const char* path, char mode);
  // 30 Closes the pipe and destroys it, whatever the close reports; the
  // result of the close.
  virtual std::uint32_t MailStoreCloseIndex(Environment* ev, PIPE* pipe);
  // 31 0: the next entry was read into entry; 0xE0000401: it was read and is
  // of the old record version; anything else: no entry was read.
  virtual std::uint32_t MailStoreReadIndex(Environment* ev, PIPE* pipe, INDEX* entry);
  // 32
  virtual std::uint32_t MailStoreWriteIndex(Environment* ev, PIPE* pipe, INDEX* entry);
  // 33..35
  virtual std::uint32_t MailStoreMoveIndex(Environment* ev, const char* from, const char* to);
  virtual std::uint32_t MailStoreCopyIndex(Environment* ev, const char* from, const char* to);
  virtual std::uint32_t MailStoreDeleteIndex(Environment* ev, const char* path);
  // 36 The reading position, or -1.
  virtual std::int64_t MailStoreQueryIndexPosition(Environment* ev, PIPE* pipe);
  // 37
  virtual std::uint32_t MailStoreSetIndexPosition(Environment* ev, PIPE* pipe, std::int64_t offset,
                                                  std::int32_t origin);
  // 38 Nonzero when the index file exists.
  virtual int MailStoreQueryIndexExist(Environment* ev, const char* path);
};

class MSFILE : public MAILSTOR {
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
  char* MailStoreMakeUniqueName(Environment* ev, const char* dir, const char* name, const char* ext,
                                std::uint32_t flags) override;
  std::uint32_t MailStoreFindFirst(Environment* ev, const char* pattern, HDIR* hdir,
                                   std::uint32_t attrMask, std::uint32_t* nameSize, char* name,
                                   std::uint32_t* attr) override;
  std::uint32_t MailStoreFindNext(Environment* ev, HDIR hdir, std::uint32_t* nameSize, char* name,
                                  std::uint32_t* attr) override;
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
  std::uint32_t MailStoreQuerySize(Environment* ev, const char* path, std::uint32_t* size) override;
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

// The class data record of MAILSTOR and MSFILE: the class object, then one
// method token per slot, in slot order. C is the class whose members the
// tokens point to.
template <class C>
struct MailStoreClassDataRecord {
  QorClass* classObject;
  HFILE (C::*MailStoreOpen)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreClose)(Environment*, HFILE);
  std::uint32_t (C::*MailStoreRead)(Environment*, HFILE, void*, std::uint32_t, std::uint32_t);
  std::uint32_t (C::*MailStoreWrite)(Environment*, HFILE, const void*, std::uint32_t);
  std::uint32_t (C::*MailStoreError)(Environment*, HFILE);
  std::uint32_t (C::*MailStorePosition)(Environment*, HFILE, std::int32_t, std::int32_t);
  char* (C::*MailStoreMakeTempName)(Environment*, const char*, const char*);
  char* (C::*MailStoreMakeUniqueName)(Environment*, const char*, const char*, const char*,
                                      std::uint32_t);
  std::uint32_t (C::*MailStoreFindFirst)(Environment*, const char*, HDIR*, std::uint32_t,
                                         std::uint32_t*, char*, std::uint32_t*);
  std::uint32_t (C::*MailStoreFindNext)(Environment*, HDIR, std::uint32_t*, char*, std::uint32_t*);
  std::uint32_t (C::*MailStoreFindClose)(Environment*, HDIR);
  std::uint32_t (C::*MailStoreDeleteTree)(Environment*, const char*);
  std::uint32_t (C::*MailStoreMakeTree)(Environment*, const char*);
  std::uint32_t (C::*MailStoreTestTree)(Environment*, const char*);
  std::uint32_t (C::*MailStoreDelete)(Environment*, const char*);
  std::uint32_t (C::*MailStoreRename)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreMove)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreCopy)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreLoadIntoMemory)(Environment*, const char*, void**, std::uint32_t*);
  std::uint32_t (C::*MailStoreWriteFromMemory)(Environment*, const char*, const void*,
                                               std::uint32_t, std::uint32_t);
  int (C::*MailStoreQueryExist)(Environment*, const char*);
  std::uint32_t (C::*MailStoreQuerySize)(Environment*, const char*, std::uint32_t*);
  int (C::*MailStoreQueryReadonly)(Environment*, const char*);
  std::uint32_t (C::*MailStoreSetReadonly)(Environment*, const char*, int);
  std::uint32_t (C::*MailStoreCopyToFile)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreCopyFromFile)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreMoveToFile)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreMoveFromFile)(Environment*, const char*, const char*);
  PIPE* (C::*MailStoreOpenIndex)(Environment*, const char*, char);
  std::uint32_t (C::*MailStoreCloseIndex)(Environment*, PIPE*);
  std::uint32_t (C::*MailStoreReadIndex)(Environment*, PIPE*, INDEX*);
  std::uint32_t (C::*MailStoreWriteIndex)(Environment*, PIPE*, INDEX*);
  std::uint32_t (C::*MailStoreMoveIndex)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreCopyIndex)(Environment*, const char*, const char*);
  std::uint32_t (C::*MailStoreDeleteIndex)(Environment*, const char*);
  std::int64_t (C::*MailStoreQueryIndexPosition)(Environment*, PIPE*);
  std::uint32_t (C::*MailStoreSetIndexPosition)(Environment*, PIPE*, std::int64_t, std::int32_t);
  int (C::*MailStoreQueryIndexExist)(Environment*, const char*);
};

// Number of method slots of the storage interface.
constexpr int MAILSTOR_METHOD_COUNT = 38;

using MAILSTORClassDataStructure = MailStoreClassDataRecord<MAILSTOR>;
using MSFILEClassDataStructure = MailStoreClassDataRecord<MSFILE>;

extern MAILSTORClassDataStructure MAILSTORClassData;
extern QorCClassData MAILSTORCClassData;
extern MSFILEClassDataStructure MSFILEClassData;
extern QorCClassData MSFILECClassData;

// Creation functions: build the class object on the first call (version
// major.minor), and give it on every call.
QorClass* MAILSTORNewClass(int major, int minor);
QorClass* MSFILENewClass(int major, int minor);

inline QorClass* MAILSTORClass() {
  if (auto* c = qorLoadClassObject(MAILSTORClassData.classObject)) return c;
  MAILSTORNewClass(0, 0);
  return qorLoadClassObject(MAILSTORClassData.classObject);
}
inline QorClass* MSFILEClass() {
  if (auto* c = qorLoadClassObject(MSFILEClassData.classObject)) return c;
  MSFILENewClass(0, 0);
  return qorLoadClassObject(MSFILEClassData.classObject);
}

// The slot names in slot order (1-based slot n is kMailStoreMethodNames[n - 1]).
extern const char* const kMailStoreMethodNames[MAILSTOR_METHOD_COUNT];

MAILSTOR_API_END
