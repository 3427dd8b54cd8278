// MSFILE: the storage interface on the file system. Each method hands its
// arguments to one function of the base services library (file.h), or to the
// file pipe PIPEF for folder index files. No exception leaves a method: it
// is logged and the method answers its failure value.
#include <cerrno>
#include <cstdio>

#include "internal/base/guard.h"
#include "internal/server/storage_factory.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/pipe.h"
#include "mailstor/store/storage.h"

// Builds the MSFILE class and carries out its storage calls on plain files. MSFILENewClass creates
// the class object on first use, and a factory registered at load time lets server sessions create
// and free stores through it. Stream calls start with MailStoreOpen, whose HFILE the read, write,
// error and position calls take until MailStoreClose. Index calls work alike on a PIPE from
// MailStoreOpenIndex, which MailStoreCloseIndex closes and frees. The methods keep nothing in the
// store object, so a handle or path links one call to the next. The table below is filled by
// position, so its order must match the structure's fields.
MSFILEClassDataStructure MSFILEClassData = {
    nullptr,
    &MSFILE::MailStoreOpen,
    &MSFILE::MailStoreClose,
    &MSFILE::MailStoreRead,
    &MSFILE::MailStoreWrite,
    &MSFILE::MailStoreError,
    &MSFILE::MailStorePosition,
    &MSFILE::MailStoreMakeTempName,
    &MSFILE::MailStoreMakeUniqueName,
    &MSFILE::MailStoreFindFirst,
    &MSFILE::MailStoreFindNext,
    &MSFILE::MailStoreFindClose,
    &MSFILE::MailStoreDeleteTree,
    &MSFILE::MailStoreMakeTree,
    &MSFILE::MailStoreTestTree,
    &MSFILE::MailStoreDelete,
    &MSFILE::MailStoreRename,
    &MSFILE::MailStoreMove,
    &MSFILE::MailStoreCopy,
    &MSFILE::MailStoreLoadIntoMemory,
    &MSFILE::MailStoreWriteFromMemory,
    &MSFILE::MailStoreQueryExist,
    &MSFILE::MailStoreQuerySize,
    &MSFILE::MailStoreQueryReadonly,
    &MSFILE::MailStoreSetReadonly,
    &MSFILE::MailStoreCopyToFile,
    &MSFILE::MailStoreCopyFromFile,
    &MSFILE::MailStoreMoveToFile,
    &MSFILE::MailStoreMoveFromFile,
    &MSFILE::MailStoreOpenIndex,
    &MSFILE::MailStoreCloseIndex,
    &MSFILE::MailStoreReadIndex,
    &MSFILE::MailStoreWriteIndex,
    &MSFILE::MailStoreMoveIndex,
    &MSFILE::MailStoreCopyIndex,
    &MSFILE::MailStoreDeleteIndex,
    &MSFILE::MailStoreQueryIndexPosition,
    &MSFILE::MailStoreSetIndexPosition,
    &MSFILE::MailStoreQueryIndexExist,
};
// Filled in by MSFILENewClass before the class object is published; until then it holds no parent
// class and no instance size.
QorCClassData MSFILECClassData;

// Answers the one class object, building it on the first call. The lock is taken before the test,
// so two threads cannot both find it missing and build it twice. The version numbers are used just
// by the call that builds; later calls get the existing class whatever they pass.
QorClass* MSFILENewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (auto* c = qorLoadClassObject(MSFILEClassData.classObject)) return c;
  // The parent has to exist first, because qorBuildClass takes it as an argument.
  QorClass* parent = MAILSTORNewClass(0, 0);
  // No methods of its own: it overrides the 38 of MAILSTOR.
  QorClassDescription desc = qorDescribe<MSFILE>("MSFILE", "MAILSTOR", {}, false, false);
  QorClass* cls = qorBuildClass(desc, parent, nullptr, major, minor);
  MSFILECClassData.parentClass = cls->qorGetParent();
  MSFILECClassData.instanceSize = desc.instanceSize;
  // Publishing comes last: from here on qorLoadClassObject finds the class, so the parent class
  // and instance size must already be in place.
  qorPublishClassObject(MSFILEClassData.classObject, cls);
  return cls;
}

namespace {

// The server sessions' storage objects are MSFILEs (or another storage class
// a host or test names): this store's factory is registered when the library
// is loaded, before anything can ask a session for its storage.
const SSessionStorageFactory kStorageFactory = {
    [] { return MSFILENewClass(0, 0); },
    [](QorClass* cls) { return cls->qorIsDescendantOf(MAILSTORClass()); },
    [](Environment* ev, QorClass* cls) -> MAILSTOR* {
      // The class was chosen at run time, so the new object is known just as a QorObject until the
      // next line has tested it; the cast to MAILSTOR is valid after that test.
      QorObject* obj = cls->qorNewInstance(ev);
      if (obj && qorObjIsA(obj, MAILSTORClass())) return static_cast<MAILSTOR*>(obj);
      // An object of some other class is freed here, since the caller gets null and would have
      // nothing left to free.
      qorFree(obj, ev);
      return nullptr;
    },
    [](Environment* ev, MAILSTOR* store) { qorFree(store, ev); },
};
// The initializer of this constant does the registering, as a side effect while the library's
// globals are set up. It must stay below kStorageFactory, whose address it hands out and which
// lives as long as the library.
const bool kStorageFactoryRegistered = [] {
  SSessionRegisterStorageFactory(&kStorageFactory);
  return true;
}();

// Both null and FILE_INVALID, the failure value of MailStoreOpen, count as no stream. The C
// library's stream functions may be called with neither.
bool valid_stream(HFILE file) { return file && file != FILE_INVALID; }

// The pipe mode of an index open mode character: R, W, X and A in either
// case; anything else reads.
const char* pipe_mode(char mode) {
  switch (mode) {
    case 'W':
    case 'w':
      return "w";
    case 'X':
    case 'x':
      return "x";
    case 'A':
    case 'a':
      return "a";
    // 'r' and 'R' land here together with unknown characters and a zero character, so a mistaken
    // mode opens for reading and cannot overwrite an index.
    default:
      return "r";
  }
}

// The index methods accept a PIPE of whatever class, but the position calls belong to PIPEF. The
// run-time test makes the downcast valid, and null tells the caller that the pipe has no file
// position.
PIPEF* as_file_pipe(PIPE* pipe) {
  return qorObjIsA(pipe, PIPEFClass()) ? static_cast<PIPEF*>(pipe) : nullptr;
}

}  // namespace

HFILE MSFILE::MailStoreOpen(Environment*, const char* path, const char* mode) try {
  return FileOpen(path, mode);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreOpen", return FILE_INVALID)
std::uint32_t MSFILE::MailStoreClose(Environment*, HFILE file) try { return FileClose(file); }
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreClose", return 1)
std::uint32_t MSFILE::MailStoreRead(Environment*, HFILE file, void* buffer, std::uint32_t size,
                                    std::uint32_t count) try {
  return FileRead(file, buffer, size, count);
}
// Zero is the failure value here, while the write below answers 1, so the two results cannot be
// tested in the same way.
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreRead", return 0)
std::uint32_t MSFILE::MailStoreWrite(Environment*, HFILE file, const void* data,
                                     std::uint32_t length) try {
  return FileWrite(file, data, length);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreWrite", return 1)
std::uint32_t MSFILE::MailStoreError(Environment*, HFILE file) try { return FileError(file); }
// An exception while asking for the error state is itself reported as an error, not as a healthy
// stream.
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreError", return 1)

std::uint32_t MSFILE::MailStorePosition(Environment*, HFILE file, std::int32_t offset,
                                        std::int32_t origin) try {
  // The result is kept before the stream's flags are cleared, so a failed move still reaches the
  // caller through rc.
  std::uint32_t rc = FilePosition(file, offset, origin);
  // A reader that hit the end or an error reads on from the new position.
  if (valid_stream(file)) std::clearerr(file);
  return rc;
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStorePosition", return 1)

char* MSFILE::MailStoreMakeTempName(Environment*, const char* dir, const char* ext) try {
  return FileMakeTempName(dir, ext);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreMakeTempName", return nullptr)
char* MSFILE::MailStoreMakeUniqueName(Environment*, const char* dir, const char* name,
                                      const char* ext, std::uint32_t) try {
  // The caller's last argument is left unnamed and ignored; FileMakeUniqueName gets 0 whatever was
  // passed.
  return FileMakeUniqueName(dir, name, ext, 0);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreMakeUniqueName", return nullptr)
std::uint32_t MSFILE::MailStoreFindFirst(Environment*, const char* pattern, HDIR* hdir,
                                         std::uint32_t attrMask, std::uint32_t* nameSize,
                                         char* name, std::uint32_t* attr) try {
  // The search handle comes back through hdir. MailStoreFindNext goes on from it, and
  // MailStoreFindClose ends the search.
  return FileFindFirst(pattern, hdir, attrMask, nameSize, name, attr);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreFindFirst", return 1)
std::uint32_t MSFILE::MailStoreFindNext(Environment*, HDIR hdir, std::uint32_t* nameSize,
                                        char* name, std::uint32_t* attr) try {
  return FileFindNext(hdir, nameSize, name, attr);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreFindNext", return 1)
std::uint32_t MSFILE::MailStoreFindClose(Environment*, HDIR hdir) try {
  return FileFindClose(hdir);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreFindClose", return 1)
std::uint32_t MSFILE::MailStoreDeleteTree(Environment*, const char* dir) try {
  return FileDeleteDirectoryTree(dir);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreDeleteTree", return 1)
std::uint32_t MSFILE::MailStoreMakeTree(Environment*, const char* dir) try {
  return FileMakePath(dir);
}
// The failure value is an errno code and not the plain 1 of the neighbours, because make_folder in
// physname.cc passes this result to strerror; a 1 would be logged as a missing permission.
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreMakeTree", return ENOMEM)
std::uint32_t MSFILE::MailStoreTestTree(Environment*, const char* dir) try {
  return FileTestPath(dir);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreTestTree", return 1)
std::uint32_t MSFILE::MailStoreDelete(Environment*, const char* path) try {
  return FileDelete(path);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreDelete", return 1)
std::uint32_t MSFILE::MailStoreRename(Environment*, const char* from, const char* to) try {
  return FileRename(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreRename", return 1)
std::uint32_t MSFILE::MailStoreMove(Environment*, const char* from, const char* to) try {
  return FileMove(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreMove", return 1)
std::uint32_t MSFILE::MailStoreCopy(Environment*, const char* from, const char* to) try {
  return FileCopy(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreCopy", return 1)
std::uint32_t MSFILE::MailStoreLoadIntoMemory(Environment*, const char* path, void** data,
                                              std::uint32_t* size) try {
  return FileLoadIntoMemory(path, data, size);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreLoadIntoMemory", return 1)
std::uint32_t MSFILE::MailStoreWriteFromMemory(Environment*, const char* path, const void* data,
                                               std::uint32_t size, std::uint32_t flags) try {
  return FileWriteMemoryToFile(path, data, size, flags);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreWriteFromMemory", return 1)
int MSFILE::MailStoreQueryExist(Environment*, const char* path) try { return FileQueryExist(path); }
// After an exception the file counts as absent, so 0 does not prove that the path is free.
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreQueryExist", return 0)
std::uint32_t MSFILE::MailStoreQuerySize(Environment*, const char* path, std::uint32_t* size) try {
  return FileQuerySize(path, size);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreQuerySize", return 1)
int MSFILE::MailStoreQueryReadonly(Environment*, const char* path) try {
  return FileQueryReadonly(path);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreQueryReadonly", return 0)
std::uint32_t MSFILE::MailStoreSetReadonly(Environment*, const char* path, int readonly) try {
  return FileSetReadonly(path, readonly);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreSetReadonly", return 1)
std::uint32_t MSFILE::MailStoreCopyToFile(Environment*, const char* from, const char* to) try {
  // Names in this store are themselves file paths, so copying out to a file is the same work as
  // MailStoreCopy. The same holds for copying in and for both moves below.
  return FileCopy(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreCopyToFile", return 1)
std::uint32_t MSFILE::MailStoreCopyFromFile(Environment*, const char* from, const char* to) try {
  return FileCopy(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreCopyFromFile", return 1)
std::uint32_t MSFILE::MailStoreMoveToFile(Environment*, const char* from, const char* to) try {
  return FileMove(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreMoveToFile", return 1)
std::uint32_t MSFILE::MailStoreMoveFromFile(Environment*, const char* from, const char* to) try {
  return FileMove(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreMoveFromFile", return 1)

PIPE* MSFILE::MailStoreOpenIndex(Environment* ev, const char* path, char mode) try {
  // The pipe is made first and configured afterwards: PipeOpen takes no path or mode, so both must
  // be set before it is called.
  PIPE* pipe = PIPEFClass()->M_PipeCreate(ev, 0);
  if (!pipe) {
    MS_LOG("MSFILE", 4, "MailStoreOpenIndex: Pipe could not be created for %s",
           path ? path : "(null)");
    return nullptr;
  }
  auto* filePipe = static_cast<PIPEF*>(pipe);
  filePipe->PipeFSetFileName(ev, path);
  // The single character is turned into a mode string here; 'a' and 'A' both become "a", and 'q'
  // becomes "r".
  filePipe->PipeFSetMode(ev, pipe_mode(mode));
  std::uint32_t rc = filePipe->PipeOpen(ev);
  // On success the pipe passes to the caller, who must end it with MailStoreCloseIndex.
  if (rc == 0) return pipe;
  MS_LOG("MSFILE", 4, "MailStoreOpenIndex: Pipe open failed for %s, rc=%d", path ? path : "(null)",
         static_cast<int>(rc));
  // A pipe that did not open is freed here, as the caller gets null and never sees it.
  qorFree(pipe, ev);
  return nullptr;
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreOpenIndex", return nullptr)

std::uint32_t MSFILE::MailStoreCloseIndex(Environment* ev, PIPE* pipe) try {
  if (!pipe) return FILE_ERROR_INVALID_HANDLE;
  // The close result is saved before the object goes. The pipe is freed even when closing fails,
  // so the caller must not use it or close it again, whatever rc says.
  std::uint32_t rc = pipe->PipeClose(ev);
  qorFree(pipe, ev);
  return rc;
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreCloseIndex", return 1)

std::uint32_t MSFILE::MailStoreReadIndex(Environment* ev, PIPE* pipe, INDEX* entry) try {
  if (!pipe || !entry) return FILE_ERROR_INVALID_HANDLE;
  // The entry reads itself from the pipe, so the record layout stays in INDEX and this method
  // works with other pipes than PIPEF too.
  return entry->IndexReadFromPipe(ev, pipe);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreReadIndex", return 1)
std::uint32_t MSFILE::MailStoreWriteIndex(Environment* ev, PIPE* pipe, INDEX* entry) try {
  if (!pipe || !entry) return FILE_ERROR_INVALID_HANDLE;
  // Mirror of MailStoreReadIndex: the entry writes its own fields, and its result goes back
  // unchanged.
  return entry->IndexWriteToPipe(ev, pipe);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreWriteIndex", return 1)
std::uint32_t MSFILE::MailStoreMoveIndex(Environment*, const char* from, const char* to) try {
  // An index is one ordinary file here, so moving, copying, deleting and testing it take a path
  // and need no open pipe.
  return FileMove(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreMoveIndex", return 1)
std::uint32_t MSFILE::MailStoreCopyIndex(Environment*, const char* from, const char* to) try {
  return FileCopy(from, to);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreCopyIndex", return 1)
std::uint32_t MSFILE::MailStoreDeleteIndex(Environment*, const char* path) try {
  return FileDelete(path);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreDeleteIndex", return 1)
std::int64_t MSFILE::MailStoreQueryIndexPosition(Environment* ev, PIPE* pipe) try {
  PIPEF* filePipe = as_file_pipe(pipe);
  // A pipe that is not a PIPEF answers the default position, the same value as after an exception,
  // so the caller cannot tell these two cases apart.
  return filePipe ? filePipe->PipeFQueryPosition(ev) : MAILSTOR_DEFAULT_INDEXPOSITION;
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreQueryIndexPosition",
                       return MAILSTOR_DEFAULT_INDEXPOSITION)
std::uint32_t MSFILE::MailStoreSetIndexPosition(Environment* ev, PIPE* pipe, std::int64_t offset,
                                                std::int32_t origin) try {
  PIPEF* filePipe = as_file_pipe(pipe);
  // Unlike the query above, setting a position on another kind of pipe is an error and not a
  // silent default.
  return filePipe ? filePipe->PipeFSetPosition(ev, offset, origin) : FILE_ERROR_INVALID_HANDLE;
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreSetIndexPosition", return 1)
int MSFILE::MailStoreQueryIndexExist(Environment*, const char* path) try {
  return FileQueryExist(path);
}
MAILSTOR_CATCH_AT_EDGE("MSFILE", "MailStoreQueryIndexExist", return 0)
