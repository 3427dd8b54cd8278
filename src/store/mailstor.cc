// MAILSTOR: the storage interface of the store. Its bodies do no work; each
// answers the fixed value that tells a caller the operation did not happen.
// MSFILE (msfile.cc) is the implementation on the file system.
#include "mailstor/store/storage.h"

#include <iterator>

const char* const kMailStoreMethodNames[MAILSTOR_METHOD_COUNT] = {
    "MailStoreOpen",
    "MailStoreClose",
    "MailStoreRead",
    "MailStoreWrite",
    "MailStoreError",
    "MailStorePosition",
    "MailStoreMakeTempName",
    "MailStoreMakeUniqueName",
    "MailStoreFindFirst",
    "MailStoreFindNext",
    "MailStoreFindClose",
    "MailStoreDeleteTree",
    "MailStoreMakeTree",
    "MailStoreTestTree",
    "MailStoreDelete",
    "MailStoreRename",
    "MailStoreMove",
    "MailStoreCopy",
    "MailStoreLoadIntoMemory",
    "MailStoreWriteFromMemory",
    "MailStoreQueryExist",
    "MailStoreQuerySize",
    "MailStoreQueryReadonly",
    "MailStoreSetReadonly",
    "MailStoreCopyToFile",
    "MailStoreCopyFromFile",
    "MailStoreMoveToFile",
    "MailStoreMoveFromFile",
    "MailStoreOpenIndex",
    "MailStoreCloseIndex",
    "MailStoreReadIndex",
    "MailStoreWriteIndex",
    "MailStoreMoveIndex",
    "MailStoreCopyIndex",
    "MailStoreDeleteIndex",
    "MailStoreQueryIndexPosition",
    "MailStoreSetIndexPosition",
    "MailStoreQueryIndexExist",
};

MAILSTORClassDataStructure MAILSTORClassData = {
    nullptr,
    &MAILSTOR::MailStoreOpen,
    &MAILSTOR::MailStoreClose,
    &MAILSTOR::MailStoreRead,
    &MAILSTOR::MailStoreWrite,
    &MAILSTOR::MailStoreError,
    &MAILSTOR::MailStorePosition,
    &MAILSTOR::MailStoreMakeTempName,
    &MAILSTOR::MailStoreMakeUniqueName,
    &MAILSTOR::MailStoreFindFirst,
    &MAILSTOR::MailStoreFindNext,
    &MAILSTOR::MailStoreFindClose,
    &MAILSTOR::MailStoreDeleteTree,
    &MAILSTOR::MailStoreMakeTree,
    &MAILSTOR::MailStoreTestTree,
    &MAILSTOR::MailStoreDelete,
    &MAILSTOR::MailStoreRename,
    &MAILSTOR::MailStoreMove,
    &MAILSTOR::MailStoreCopy,
    &MAILSTOR::MailStoreLoadIntoMemory,
    &MAILSTOR::MailStoreWriteFromMemory,
    &MAILSTOR::MailStoreQueryExist,
    &MAILSTOR::MailStoreQuerySize,
    &MAILSTOR::MailStoreQueryReadonly,
    &MAILSTOR::MailStoreSetReadonly,
    &MAILSTOR::MailStoreCopyToFile,
    &MAILSTOR::MailStoreCopyFromFile,
    &MAILSTOR::MailStoreMoveToFile,
    &MAILSTOR::MailStoreMoveFromFile,
    &MAILSTOR::MailStoreOpenIndex,
    &MAILSTOR::MailStoreCloseIndex,
    &MAILSTOR::MailStoreReadIndex,
    &MAILSTOR::MailStoreWriteIndex,
    &MAILSTOR::MailStoreMoveIndex,
    &MAILSTOR::MailStoreCopyIndex,
    &MAILSTOR::MailStoreDeleteIndex,
    &MAILSTOR::MailStoreQueryIndexPosition,
    &MAILSTOR::MailStoreSetIndexPosition,
    &MAILSTOR::MailStoreQueryIndexExist,
};
QorCClassData MAILSTORCClassData;

QorClass* MAILSTORNewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (auto* c = qorLoadClassObject(MAILSTORClassData.classObject)) return c;
  QorClass* parent = QLANYNewClass(0, 0);
  QorClassDescription desc = qorDescribe<MAILSTOR>("MAILSTOR", "QLANY", {}, false, false);
  desc.methods.assign(std::begin(kMailStoreMethodNames), std::end(kMailStoreMethodNames));
  QorClass* cls = qorBuildClass(desc, parent, nullptr, major, minor);
  MAILSTORCClassData.parentClass = cls->qorGetParent();
  MAILSTORCClassData.instanceSize = desc.instanceSize;
  qorPublishClassObject(MAILSTORClassData.classObject, cls);
  return cls;
}

HFILE MAILSTOR::MailStoreOpen(Environment*, const char*, const char*) { return nullptr; }
std::uint32_t MAILSTOR::MailStoreClose(Environment*, HFILE) { return 1; }
std::uint32_t MAILSTOR::MailStoreRead(Environment*, HFILE, void*, std::uint32_t, std::uint32_t) {
  return 0;
}
std::uint32_t MAILSTOR::MailStoreWrite(Environment*, HFILE, const void*, std::uint32_t) {
  return 1;
}
std::uint32_t MAILSTOR::MailStoreError(Environment*, HFILE) { return 1; }
std::uint32_t MAILSTOR::MailStorePosition(Environment*, HFILE, std::int32_t, std::int32_t) {
  return 1;
}
char* MAILSTOR::MailStoreMakeTempName(Environment*, const char*, const char*) { return nullptr; }
char* MAILSTOR::MailStoreMakeUniqueName(Environment*, const char*, const char*, const char*,
                                        std::uint32_t) {
  return nullptr;
}
std::uint32_t MAILSTOR::MailStoreFindFirst(Environment*, const char*, HDIR*, std::uint32_t,
                                           std::uint32_t*, char*, std::uint32_t*) {
  return MAILSTOR_DEFAULT_FIND;
}
std::uint32_t MAILSTOR::MailStoreFindNext(Environment*, HDIR, std::uint32_t*, char*,
                                          std::uint32_t*) {
  return MAILSTOR_DEFAULT_FIND;
}
std::uint32_t MAILSTOR::MailStoreFindClose(Environment*, HDIR) {
  return MAILSTOR_DEFAULT_FINDCLOSE;
}
std::uint32_t MAILSTOR::MailStoreDeleteTree(Environment*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreMakeTree(Environment*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreTestTree(Environment*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreDelete(Environment*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreRename(Environment*, const char*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreMove(Environment*, const char*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreCopy(Environment*, const char*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreLoadIntoMemory(Environment*, const char*, void**, std::uint32_t*) {
  return 1;
}
std::uint32_t MAILSTOR::MailStoreWriteFromMemory(Environment*, const char*, const void*,
                                                 std::uint32_t, std::uint32_t) {
  return 1;
}
int MAILSTOR::MailStoreQueryExist(Environment*, const char*) { return 0; }
std::uint32_t MAILSTOR::MailStoreQuerySize(Environment*, const char*, std::uint32_t*) {
  return MAILSTOR_DEFAULT_QUERYSIZE;
}
int MAILSTOR::MailStoreQueryReadonly(Environment*, const char*) { return 0; }
std::uint32_t MAILSTOR::MailStoreSetReadonly(Environment*, const char*, int) { return 1; }
std::uint32_t MAILSTOR::MailStoreCopyToFile(Environment*, const char*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreCopyFromFile(Environment*, const char*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreMoveToFile(Environment*, const char*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreMoveFromFile(Environment*, const char*, const char*) { return 1; }
PIPE* MAILSTOR::MailStoreOpenIndex(Environment*, const char*, char) { return nullptr; }
std::uint32_t MAILSTOR::MailStoreCloseIndex(Environment*, PIPE*) { return 1; }
std::uint32_t MAILSTOR::MailStoreReadIndex(Environment*, PIPE*, INDEX*) { return 1; }
std::uint32_t MAILSTOR::MailStoreWriteIndex(Environment*, PIPE*, INDEX*) { return 1; }
std::uint32_t MAILSTOR::MailStoreMoveIndex(Environment*, const char*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreCopyIndex(Environment*, const char*, const char*) { return 1; }
std::uint32_t MAILSTOR::MailStoreDeleteIndex(Environment*, const char*) { return 1; }
std::int64_t MAILSTOR::MailStoreQueryIndexPosition(Environment*, PIPE*) {
  return MAILSTOR_DEFAULT_INDEXPOSITION;
}
std::uint32_t MAILSTOR::MailStoreSetIndexPosition(Environment*, PIPE*, std::int64_t, std::int32_t) {
  return 1;
}
int MAILSTOR::MailStoreQueryIndexExist(Environment*, const char*) { return 0; }
