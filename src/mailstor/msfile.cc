// MSFILE: the storage interface on the file system. Each method hands its
// arguments to one function of the base services library (file.h), or to the
// file pipe PIPEF for folder index files.
#include <cstdio>

#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/pipe.h"
#include "mailstor/store/storage.h"
#include "platform/server/storage_factory.h"

// Implements the store on plain files and makes it available to server sessions. Calls on paths
// and streams go straight to the base file functions, whose results come back unchanged. A folder
// index is worked on through a pipe object instead: MailStoreOpenIndex creates and opens it, the
// INDEX entry reads or writes itself through it, and MailStoreCloseIndex closes and frees it. The
// factory registered during static initialization is how sessions come to create, check and free
// these storage objects.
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
QorCClassData MSFILECClassData;

// The first caller builds the class under the creation lock, with the MAILSTOR class obtained
// first because it is the parent; later callers get the published object. Publishing is the last
// step, after MSFILECClassData has been filled in.
QorClass* MSFILENewClass(int major, int minor) {
  QorClassCreationLock lock;
  if (auto* c = qorLoadClassObject(MSFILEClassData.classObject)) return c;
  QorClass* parent = MAILSTORNewClass(0, 0);
  // No methods of its own: it overrides the 38 of MAILSTOR.
  QorClassDescription desc = qorDescribe<MSFILE>("MSFILE", "MAILSTOR", {}, false, false);
  QorClass* cls = qorBuildClass(desc, parent, nullptr, major, minor);
  MSFILECClassData.parentClass = cls->qorGetParent();
  MSFILECClassData.instanceSize = desc.instanceSize;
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
      // The class is chosen at run time, so the new object's type is tested before the cast. An
      // object that is no MAILSTOR is freed here, and the session gets null instead of a wrongly
      // typed pointer.
      QorObject* obj = cls->qorNewInstance(ev);
      if (obj && qorObjIsA(obj, MAILSTORClass())) return static_cast<MAILSTOR*>(obj);
      qorFree(obj, ev);
      return nullptr;
    },
    [](Environment* ev, MAILSTOR* store) { qorFree(store, ev); },
};
// The constant exists for its initializer, which runs the registration as a side effect. The
// factory is handed over by address, so kStorageFactory has to stay an object with static
// lifetime.
const bool kStorageFactoryRegistered = [] {
  SSessionRegisterStorageFactory(&kStorageFactory);
  return true;
}();

// Both null and FILE_INVALID count as no stream; MailStorePosition needs this test because
// clearerr must be given a real one.
bool valid_stream(HFILE file) { return file && file != FILE_INVALID; }

// The pipe mode of an index open mode character: R, W, X and A in either
// case; anything else reads.
const char* pipe_mode(char mode) {
  switch (mode) {
    case 'W': case 'w': return "w";
    case 'X': case 'x': return "x";
    case 'A': case 'a': return "a";
    default: return "r";
  }
}

// A null result tells the two index position methods that the pipe has no file position to work
// with, so each can give its own fallback answer.
PIPEF* as_file_pipe(PIPE* pipe) {
  return qorObjIsA(pipe, PIPEFClass()) ? static_cast<PIPEF*>(pipe) : nullptr;
}

}  // namespace

HFILE MSFILE::MailStoreOpen(Environment*, const char* path, const char* mode) {
  return FileOpen(path, mode);
}
std::uint32_t MSFILE::MailStoreClose(Environment*, HFILE file) { return FileClose(file); }
std::uint32_t MSFILE::MailStoreRead(Environment*, HFILE file, void* buffer, std::uint32_t size,
                                    std::uint32_t count) {
  return FileRead(file, buffer, size, count);
}
std::uint32_t MSFILE::MailStoreWrite(Environment*, HFILE file, const void* data,
                                     std::uint32_t length) {
  return FileWrite(file, data, length);
}
std::uint32_t MSFILE::MailStoreError(Environment*, HFILE file) { return FileError(file); }

std::uint32_t MSFILE::MailStorePosition(Environment*, HFILE file, std::int32_t offset,
                                        std::int32_t origin) {
  // The result is kept before the flags are cleared, so a failed move is still reported. The
  // clearing happens even after such a failure, and it wipes the stream's error flag along with
  // end of file: a caller that cares about an earlier read or write error has to ask
  // MailStoreError before moving.
  std::uint32_t rc = FilePosition(file, offset, origin);
  // A reader that hit the end or an error reads on from the new position.
  if (valid_stream(file)) std::clearerr(file);
  return rc;
}

char* MSFILE::MailStoreMakeTempName(Environment*, const char* dir, const char* ext) {
  return FileMakeTempName(dir, ext);
}
// The last argument has no effect in this storage: FileMakeUniqueName gets 0 whatever the caller
// passes.
char* MSFILE::MailStoreMakeUniqueName(Environment*, const char* dir, const char* name,
                                      const char* ext, std::uint32_t) {
  return FileMakeUniqueName(dir, name, ext, 0);
}
// Starts a search whose state lives in *hdir; the caller passes that value to MailStoreFindNext
// for further names and to MailStoreFindClose at the end.
std::uint32_t MSFILE::MailStoreFindFirst(Environment*, const char* pattern, HDIR* hdir,
                                         std::uint32_t attrMask, std::uint32_t* nameSize,
                                         char* name, std::uint32_t* attr) {
  return FileFindFirst(pattern, hdir, attrMask, nameSize, name, attr);
}
std::uint32_t MSFILE::MailStoreFindNext(Environment*, HDIR hdir, std::uint32_t* nameSize,
                                        char* name, std::uint32_t* attr) {
  return FileFindNext(hdir, nameSize, name, attr);
}
std::uint32_t MSFILE::MailStoreFindClose(Environment*, HDIR hdir) { return FileFindClose(hdir); }
std::uint32_t MSFILE::MailStoreDeleteTree(Environment*, const char* dir) {
  return FileDeleteDirectoryTree(dir);
}
std::uint32_t MSFILE::MailStoreMakeTree(Environment*, const char* dir) { return FileMakePath(dir); }
std::uint32_t MSFILE::MailStoreTestTree(Environment*, const char* dir) { return FileTestPath(dir); }
std::uint32_t MSFILE::MailStoreDelete(Environment*, const char* path) { return FileDelete(path); }
std::uint32_t MSFILE::MailStoreRename(Environment*, const char* from, const char* to) {
  return FileRename(from, to);
}
std::uint32_t MSFILE::MailStoreMove(Environment*, const char* from, const char* to) {
  return FileMove(from, to);
}
std::uint32_t MSFILE::MailStoreCopy(Environment*, const char* from, const char* to) {
  return FileCopy(from, to);
}
std::uint32_t MSFILE::MailStoreLoadIntoMemory(Environment*, const char* path, void** data,
                                              std::uint32_t* size) {
  return FileLoadIntoMemory(path, data, size);
}
std::uint32_t MSFILE::MailStoreWriteFromMemory(Environment*, const char* path, const void* data,
                                               std::uint32_t size, std::uint32_t flags) {
  return FileWriteMemoryToFile(path, data, size, flags);
}
int MSFILE::MailStoreQueryExist(Environment*, const char* path) { return FileQueryExist(path); }
std::uint32_t MSFILE::MailStoreQuerySize(Environment*, const char* path, std::uint32_t* size) {
  return FileQuerySize(path, size);
}
int MSFILE::MailStoreQueryReadonly(Environment*, const char* path) {
  return FileQueryReadonly(path);
}
std::uint32_t MSFILE::MailStoreSetReadonly(Environment*, const char* path, int readonly) {
  return FileSetReadonly(path, readonly);
}
// In this storage a stored item is itself a file, so copying to or from an outside file is the
// same FileCopy that MailStoreCopy uses. The two move methods below reduce to FileMove in the same
// way.
std::uint32_t MSFILE::MailStoreCopyToFile(Environment*, const char* from, const char* to) {
  return FileCopy(from, to);
}
std::uint32_t MSFILE::MailStoreCopyFromFile(Environment*, const char* from, const char* to) {
  return FileCopy(from, to);
}
std::uint32_t MSFILE::MailStoreMoveToFile(Environment*, const char* from, const char* to) {
  return FileMove(from, to);
}
std::uint32_t MSFILE::MailStoreMoveFromFile(Environment*, const char* from, const char* to) {
  return FileMove(from, to);
}

// Gives back an open pipe that the caller owns and must end with MailStoreCloseIndex, or null on
// failure. The reason for a failure goes only to the log, since the return value has no room for a
// code.
PIPE* MSFILE::MailStoreOpenIndex(Environment* ev, const char* path, char mode) {
  // The pipe is created through the PIPEF class object, which is what the unchecked cast below
  // relies on.
  PIPE* pipe = PIPEFClass()->M_PipeCreate(ev, 0);
  if (!pipe) {
    MS_LOG("MSFILE", 4, "MailStoreOpenIndex: Pipe could not be created for %s",
           path ? path : "(null)");
    return nullptr;
  }
  auto* filePipe = static_cast<PIPEF*>(pipe);
  // File name and mode have to be set before PipeOpen, which takes no arguments for them. For
  // example, mode 'W' is passed on as "w", and an unknown 'q' as "r".
  filePipe->PipeFSetFileName(ev, path);
  filePipe->PipeFSetMode(ev, pipe_mode(mode));
  std::uint32_t rc = filePipe->PipeOpen(ev);
  if (rc == 0) return pipe;
  MS_LOG("MSFILE", 4, "MailStoreOpenIndex: Pipe open failed for %s, rc=%d",
         path ? path : "(null)", static_cast<int>(rc));
  // The caller gets no pipe to close after a failed open, so the object is freed here.
  qorFree(pipe, ev);
  return nullptr;
}

// The pipe is freed even when closing it fails, so the pointer is dead after this call whatever
// the result, and a failed close can't be tried again. The result is saved first because it comes
// from the object about to be freed.
std::uint32_t MSFILE::MailStoreCloseIndex(Environment* ev, PIPE* pipe) {
  if (!pipe) return FILE_ERROR_INVALID_HANDLE;
  std::uint32_t rc = pipe->PipeClose(ev);
  qorFree(pipe, ev);
  return rc;
}

// The entry knows its own format and fills itself from the pipe; this method only refuses a null
// pipe or entry, both with FILE_ERROR_INVALID_HANDLE.
std::uint32_t MSFILE::MailStoreReadIndex(Environment* ev, PIPE* pipe, INDEX* entry) {
  if (!pipe || !entry) return FILE_ERROR_INVALID_HANDLE;
  return entry->IndexReadFromPipe(ev, pipe);
}
// The counterpart of MailStoreReadIndex: the entry writes itself out, under the same null checks.
std::uint32_t MSFILE::MailStoreWriteIndex(Environment* ev, PIPE* pipe, INDEX* entry) {
  if (!pipe || !entry) return FILE_ERROR_INVALID_HANDLE;
  return entry->IndexWriteToPipe(ev, pipe);
}
// Moving, copying and deleting an index work on the whole file by path, with no pipe involved and
// no look at the entries.
std::uint32_t MSFILE::MailStoreMoveIndex(Environment*, const char* from, const char* to) {
  return FileMove(from, to);
}
std::uint32_t MSFILE::MailStoreCopyIndex(Environment*, const char* from, const char* to) {
  return FileCopy(from, to);
}
std::uint32_t MSFILE::MailStoreDeleteIndex(Environment*, const char* path) {
  return FileDelete(path);
}
// The return value is a position and not an error code, so a pipe that is no PIPEF is answered
// with the interface's default position.
std::int64_t MSFILE::MailStoreQueryIndexPosition(Environment* ev, PIPE* pipe) {
  PIPEF* filePipe = as_file_pipe(pipe);
  return filePipe ? filePipe->PipeFQueryPosition(ev) : MAILSTOR_DEFAULT_INDEXPOSITION;
}
// Unlike the query above, this one returns a code, so a pipe of another kind is reported as
// FILE_ERROR_INVALID_HANDLE.
std::uint32_t MSFILE::MailStoreSetIndexPosition(Environment* ev, PIPE* pipe, std::int64_t offset,
                                                std::int32_t origin) {
  PIPEF* filePipe = as_file_pipe(pipe);
  return filePipe ? filePipe->PipeFSetPosition(ev, offset, origin) : FILE_ERROR_INVALID_HANDLE;
}
int MSFILE::MailStoreQueryIndexExist(Environment*, const char* path) {
  return FileQueryExist(path);
}
