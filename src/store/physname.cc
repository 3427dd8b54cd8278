// Physical names of new store objects (the layout of a store tree on disk),
// and the checks for names that come from outside.
#include "mailstor/store/physname.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/guard.h"
#include "internal/store/new_folder.h"
#include "internal/store/session_storage.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/base/qlobj.h"
#include "mailstor/base/session.h"
#include "mailstor/base/util.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"

namespace {

// Works out the path of a new folder, address book, note or note part, and makes the directory
// when it is a folder. MailStoreMakePhysName looks up the object's handle, parent and session,
// borrows a storage object, settles a base path and passes both to the helper for the object type.
// Folder and address book names must pass MailStoreIsSafeComponent, on which the two path checks
// at the end are built as well. The pointer here is kept between calls: null until a function is
// registered, and atomic because registering and folder making may run on different threads.
std::atomic<MailStoreNewFolderIndexFn> g_new_folder_index{nullptr};

// Folds "" into null, so that the search for a base name can go on to the next source with a plain
// null test.
const char* nonempty(const char* s) { return s && *s ? s : nullptr; }

// The object behind a handle, for the traces.
const void* object_of(StoreHandle* h) { return h ? dynamic_cast<const void*>(h) : nullptr; }

StoreHandle* parent_of(Environment* ev, StoreHandle* h) {
  return h ? h->StoreHandleQueryParent(ev) : nullptr;
}

SESSION* session_of(Environment* ev, StoreHandle* h) {
  return h ? h->StoreHandleQuerySession(ev) : nullptr;
}

const char* name_of(Environment* ev, StoreHandle* h) {
  return h ? nonempty(h->StoreHandleQueryName(ev)) : nullptr;
}

// The base library's strings held in a HeapString are released with free, so the default delete of
// unique_ptr would be wrong for them.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using HeapString = std::unique_ptr<char, FreeDeleter>;

// An object's name that is to become one component of a new path: null and
// "" give the storage's temporary name; anything else must be safe.
bool refuse_name(const char* name, const char* what) {
  // True means refused. A missing name is not refused, because the storage then makes one up.
  if (!nonempty(name) || MailStoreIsSafeComponent(name)) return false;
  MS_LOG("MAILSTOR", 5, "MailStoreMakePhysName: %s name '%s' is not a single file name, refused",
         what, name);
  return true;
}

char* make_folder(Environment* ev, MAILSTOR* store, const char* base, QLOBJ* obj,
                  StoreHandle* parent) {
  const char* name = obj->ObjQueryName(ev);
  if (refuse_name(name, "folder")) return nullptr;
  // The extension goes before the name is made unique: taken off afterwards
  // it could lead two folders ("Work" and "Work.old") into one directory.
  HeapString stem(nonempty(name) ? FileGetNameWithoutExt(name) : nullptr);
  // The whole name has passed, but the stem is a new string and needs its own test: "...old" is a
  // valid file name, yet without ".old" it is "..", the parent directory.
  if (stem && !MailStoreIsSafeComponent(stem.get())) {
    MS_LOG("MAILSTOR", 5,
           "MailStoreMakePhysName: folder name '%s' is not a single file name, refused", name);
    return nullptr;
  }
  char* result = store ? store->MailStoreMakeUniqueName(ev, base, stem.get(), nullptr, 0) : nullptr;
  // EINVAL stands for the case that no name could be made, so the log line below has an errno code
  // to print.
  std::uint32_t rc = result && store ? store->MailStoreMakeTree(ev, result) : EINVAL;
  if (rc == 0) {
    MS_LOG("MAILSTOR", 3,
           "MailStoreMakePhysName: created new folder, phys name=%s, with parent handle=%p", result,
           object_of(parent));
    // The new folder's empty index, and its not-sorted mark.
    if (auto make_index = g_new_folder_index.load()) make_index(result);
  } else {
    MS_LOG("MAILSTOR", 5, "MailStoreMakePhysName: could not create directory '%s', rc=%d (%s)",
           result ? result : "(null)", static_cast<int>(rc), std::strerror(static_cast<int>(rc)));
  }
  return result;
}

char* make_note(const char* base, StoreHandle* parent) {
  // Takes the folder's next number; 0 means there is none. With base "/mail/in" and number 7 the
  // result is "/mail/in/7.ENV".
  std::uint32_t n = SFolderAdjustSequenceNumber(parent, 1);
  if (n == 0) {
    // Every note without a number would be named 0.ENV, one over the other.
    MS_LOG("MAILSTOR", 5, "MailStoreMakePhysName: no sequence number for folder %s", base);
    return nullptr;
  }
  std::string path(base);
  // back() needs a non-empty string, which holds because base came through nonempty.
  if (path.back() != '/') path += '/';
  path += std::to_string(n);
  path += ".ENV";
  return UtilCopyString(path.c_str());
}

char* make_note_part(Environment* ev, MAILSTOR* store, const char* base, QLOBJ* obj) {
  HeapString dir(FileGetPathName(base));
  // An index entry is not a header itself, so its first item is examined instead. If it has none,
  // header, type and ext all end up null and the temporary name is asked for without an extension.
  if (obj && obj->AnyQueryType(ev) == QLTYPE_INDEX) obj = obj->ObjQueryFirstItem(ev);
  const NPHEADER* header =
      obj && qorObjIsA(obj, NPHEADERClass()) ? static_cast<NPHEADER*>(obj) : nullptr;
  const char* type = header ? header->NpHeaderQueryContentType(ev, NPH_CONTENT_TYPE) : nullptr;
  HeapString mapped;
  const char* ext;
  if (type) {
    const char* subtype = header->NpHeaderQueryContentType(ev, NPH_CONTENT_SUBTYPE);
    // mapped owns the string and ext just points into it, so mapped has to live until the
    // MailStoreMakeTempName call.
    mapped.reset(IndexTypeSubType2Ext(type, subtype));
    ext = mapped.get();
  } else {
    // The header's own subtype text, as it stands: it becomes part of a file
    // name and must not lead out of the directory.
    ext = header ? header->NpHeaderQueryContentType(ev, NPH_CONTENT_SUBTYPE) : nullptr;
    if (ext && std::strchr(ext, '/')) {
      MS_LOG("MAILSTOR", 5,
             "MailStoreMakePhysName: extension '%s' is not part of a file name, refused", ext);
      return nullptr;
    }
  }
  return store ? store->MailStoreMakeTempName(ev, dir.get(), ext) : nullptr;
}

}  // namespace

char* MailStoreMakePhysName(std::uint16_t objType, QLOBJ* pObj) try {
  Environment ev;
  // 1. Relations.
  StoreHandle* handle = pObj ? pObj->ObjQueryHandle(&ev) : nullptr;
  StoreHandle* parent = parent_of(&ev, handle);
  SESSION* session = session_of(&ev, handle);

  // 2. Storage object.
  SessionStorage storage(&ev, session);
  // A temporary store is freed when storage goes out of scope, so this pointer must not outlive
  // the function.
  MAILSTOR* store = storage.get();

  // 3. Base name.
  StoreHandle* recordedParent = pObj ? pObj->ObjQueryParentHandle(&ev) : nullptr;
  // The order decides where the object lands: the parent's name, the session's root path, the
  // recorded parent's name, then the object's own name.
  const char* base = name_of(&ev, parent);
  if (!base && session) base = nonempty(session->SessionQueryRootPath(&ev));
  if (!base) base = name_of(&ev, recordedParent);
  if (!base && pObj) base = nonempty(pObj->ObjQueryName(&ev));
  // Done after the base is settled, so a recorded parent does not push its name ahead of the
  // session's root path.
  if (!parent) parent = recordedParent;

  // 4.
  MS_LOG("MAILSTOR", 3, "MailStoreMakePhysName: ObjType=%x, pObj=%p, handle=%p, parenthndl=%p <%s>",
         objType, static_cast<void*>(pObj), object_of(handle), object_of(parent),
         base ? base : "(none)");

  char* result = nullptr;
  if (!base) {
    // 5.
    MS_LOG("MAILSTOR", 5, "MailStoreMakePhysName: can't find parent physical name");
  } else {
    // 6.
    switch (objType) {
      // pObj cannot be null in these cases: without it there is no handle, session or name, so
      // base stays null. A folder without a parent takes base as its own path, and no directory is
      // made.
      case QLTYPE_FOLDER:
        result = parent ? make_folder(&ev, store, base, pObj, parent) : UtilCopyString(base);
        break;
      case QLTYPE_NEWADDRBOOK: {
        const char* name = pObj->ObjQueryName(&ev);
        if (!refuse_name(name, "address book") && store)
          result = store->MailStoreMakeUniqueName(&ev, base, name, "HNM", 0);
        break;
      }
      case QLTYPE_NOTE:
        // The number in a note's name is counted in its parent folder, so without a parent the
        // result stays null.
        if (parent) result = make_note(base, parent);
        break;
      case QLTYPE_INDEX:
      case QLTYPE_NOTEPART:
        result = make_note_part(&ev, store, base, pObj);
        break;
      default:
        break;
    }
  }

  // 7.
  MS_LOG("MAILSTOR", 3, "MailStoreMakePhysName: pszPhysName=%s", result ? result : "(null)");
  return result;
}
MAILSTOR_CATCH_AT_EDGE("MAILSTOR", "MailStoreMakePhysName", return nullptr)

char* MailStorePartDirNameFromEnvName(const char* envName) try {
  if (!envName) return nullptr;
  char* copy = UtilCopyString(envName);
  if (!copy) return nullptr;
  // "/mail/in/7.ENV" gives "/mail/in", "/7.ENV" gives "/", and a name without a slash comes back
  // whole.
  if (char* slash = std::strrchr(copy, '/')) {
    // A name directly in the root directory keeps the root.
    if (slash == copy)
      slash[1] = '\0';
    else
      *slash = '\0';
  }
  return copy;
}
MAILSTOR_CATCH_AT_EDGE("MAILSTOR", "MailStorePartDirNameFromEnvName", return nullptr)

int MailStoreIsSafeComponent(const char* name) {
  if (!name || !*name) return 0;
  // Just these two exact names are special; "..." and "..a" are ordinary file names and pass.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  return std::strchr(name, '/') ? 0 : 1;
}

int MailStoreIsSafeRelativePath(const char* path) {
  if (!path || !*path || *path == '/') return 0;
  std::string component;
  for (const char* p = path;; ++p) {
    if (*p == '/' || *p == '\0') {
      // The loop also runs on the final zero byte, so the last component is tested too. Empty
      // components fail, which rules out "a//b" and "a/" as well as "a/../b".
      if (!MailStoreIsSafeComponent(component.c_str())) return 0;
      if (*p == '\0') return 1;
      component.clear();
    } else {
      component += *p;
    }
  }
}

int MailStoreIsPathInside(const char* dir, const char* path) {
  if (!dir || !*dir || !path) return 0;
  std::size_t n = std::strlen(dir);
  while (n > 1 && dir[n - 1] == '/') --n;
  if (std::strncmp(path, dir, n) != 0) return 0;
  const char* rest = path + n;
  // A matching prefix is not enough: "/mailbox/x" starts with "/mail", but the rest "box/x" has no
  // slash in front. The root already ends in its slash, so nothing is skipped there. The directory
  // itself does not count as inside.
  if (!(n == 1 && dir[0] == '/')) {
    if (*rest != '/') return 0;
    ++rest;
  }
  return MailStoreIsSafeRelativePath(rest);
}

void MailStoreRegisterNewFolderIndex(MailStoreNewFolderIndexFn fn) { g_new_folder_index.store(fn); }
