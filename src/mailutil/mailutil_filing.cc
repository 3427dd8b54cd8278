// Filing mail: notes and folders moved and copied into another folder, on
// disk, in the folder indexes and in every session's view.
//
// The order of the steps is what keeps mail safe: whatever is written in
// the target is complete and flushed before anything of the source goes,
// and an index entry names the object wherever it lies at every moment (a
// folder is entered in the target's index before it is renamed there, and
// taken out of the source's after). A crash thus leaves the mail in the
// source, in the target or in both, and at worst one entry too many.
#include "mailstor/mailutil/filing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/named_handle.h"
#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "internal/mailctrl/handle_follow.h"
#include "internal/mailctrl/part_file.h"
#include "internal/mailutil/folder_hold.h"
#include "internal/store/session_storage.h"
#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/base/session.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/physname.h"
#include "mailstor/store/storage.h"

namespace {

constexpr const char* kModule = "MAILSTOR";

template <class T>
using Owned = std::unique_ptr<T, QorDeleter>;

std::string name_of(Environment* ev, HANDLE* h) {
  const char* n = h->HandleQueryName(ev);
  std::string s = n ? n : "";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_object(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// True when dir is the folder or lies anywhere below it, whatever links or
// ".." lead there.
bool lies_within(const std::string& dir, const std::string& folder) {
  struct stat f;
  if (::stat(folder.c_str(), &f) != 0) return false;
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return false;
  std::string p = real;
  std::free(real);
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == f.st_dev && st.st_ino == f.st_ino) return true;
    if (p == "/" || p.empty()) return false;
    p = pathname::ContainingDirectory(p);
  }
}

SINDEX* new_entry(Environment* ev) {
  return static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
}

// The record of the object named physName in the index of its directory.
Owned<SINDEX> read_entry(Environment* ev, StoreHandle* named) {
  Owned<SINDEX> e(new_entry(ev));
  if (!e) return e;
  e->ObjSetHandle(ev, named);
  if (e->SIndexReadEntry(ev) != 0) e.reset();
  return e;
}

// Counts follow the move; a count that can't be changed is mended by the
// next listing of the folder.
void adjust_count(Environment* ev, const std::string& folder, std::int32_t delta) {
  NamedHandle named(folder);
  Owned<SINDEX> e(new_entry(ev));
  if (!e) return;
  e->ObjSetHandle(ev, &named);
  if (std::uint32_t rc = e->SIndexAdjustChildCount(ev, delta))
    MS_LOG(kModule, 3, "MailStoreMoveObject: child count of '%s' not changed, rc=%u",
           folder.c_str(), rc);
}

// Takes the object named physName out of its directory's index: 0, or the code.
std::uint32_t remove_entry(Environment* ev, const std::string& physName) {
  NamedHandle named(physName);
  Owned<SINDEX> e(new_entry(ev));
  if (!e) return MAILSTOR_MOVE_FAILED;
  e->ObjSetHandle(ev, &named);
  e->SIndexSetFileName(ev, pathname::BaseName(physName).c_str());
  std::uint32_t rc = e->SIndexDeleteEntry(ev);
  return rc == SINDEX_RC_NOT_FOUND ? 0 : rc;
}

// The part files of a note, in the order of its envelope.
bool part_files(Environment* ev, const std::string& envelope, std::vector<std::string>* out,
                NOTE** parsedOut = nullptr) {
  Owned<SNOTE> note(qorNew<SNOTE>(SNOTEClass(), ev));
  if (!note || MIMENOTEParse(note.get(), envelope.c_str(), 1) != 0) return false;
  out->clear();
  for (QLOBJ* p = note->ObjQueryFirstItem(ev); p; p = note->ObjQueryNextItem(ev, p))
    out->push_back(p->ObjQueryName(ev) ? p->ObjQueryName(ev) : "");
  if (parsedOut) *parsedOut = note.release();
  return true;
}

// --- Copying a folder's tree ----------------------------------------------------

constexpr int kMaxDepth = 64;

bool copy_fd(int in, int out, const std::string& what, std::string* why) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = sysio::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 || sysio::write(out, buf.data(), static_cast<std::size_t>(n)) < 0) {
      *why = "can't copy " + what + ": " + std::strerror(errno);
      return false;
    }
  }
  if (sysio::fsync(out) != 0) {
    *why = "can't flush the copy of " + what + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Copies the regular file name of the directory srcFd to the new file to,
// flushed.
bool copy_file_at(int srcFd, const char* name, const std::string& from, const std::string& to,
                  std::string* why) {
  int in = sysio::openat(srcFd, name, O_RDONLY);
  if (in < 0) {
    *why = "can't open " + from + ": " + std::strerror(errno);
    return false;
  }
  int out = sysio::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (out < 0) {
    *why = "can't create " + to + ": " + std::strerror(errno);
    sysio::close(in);
    return false;
  }
  bool ok = copy_fd(in, out, from, why);
  if (sysio::close(out) != 0 && ok) {
    *why = "can't close " + to + ": " + std::strerror(errno);
    ok = false;
  }
  sysio::close(in);
  return ok;
}

// The tree of the directory srcFd into the new directory to: directories
// and regular files, every file flushed and every directory too. Links and
// other special files are not mail and are left out (logged); so are names
// that begin with a dot (leftovers of interrupted writes).
bool copy_tree_at(int srcFd, const std::string& from, const std::string& to, int depth,
                  std::string* why) {
  if (depth > kMaxDepth) {
    *why = from + " is nested too deep";
    return false;
  }
  if (sysio::mkdir(to.c_str(), 0700) != 0) {
    *why = "can't create " + to + ": " + std::strerror(errno);
    return false;
  }
  std::vector<sysio::DirEntry> entries;
  if (sysio::listDir(srcFd, &entries) != 0) {
    *why = "can't list " + from + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  for (const sysio::DirEntry& e : entries) {
    const char* name = e.name.c_str();
    if (name[0] == '.') continue;
    const std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st;
    if (sysio::fstatat(srcFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *why = "can't read " + src + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = sysio::openat(srcFd, name, O_RDONLY | O_DIRECTORY);
      if (sub < 0) {
        *why = "can't open " + src + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      ok = copy_tree_at(sub, src, dst, depth + 1, why);
      sysio::close(sub);
    } else if (S_ISREG(st.st_mode)) {
      ok = copy_file_at(srcFd, name, src, dst, why);
    } else {
      MS_LOG(kModule, 4, "MailStoreCopyObject: '%s' is not a file or folder; not copied",
             src.c_str());
    }
    if (!ok) break;
  }
  if (ok && sysio::fsyncDirOf((to + "/.").c_str()) != 0) {
    *why = "can't flush " + to + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// The folder's tree, built under a hidden name in the target directory and
// renamed to `to` when it is complete and flushed; its extended information
// beside it. Nothing is left behind when it fails.
bool copy_folder(Environment* ev, MAILSTOR* store, const std::string& from, const std::string& to,
                 std::string* why) {
  const std::string targetDir = pathname::ContainingDirectory(to);
  char* temp = FileMakeTempName(nullptr, nullptr);
  const std::string staging = targetDir + "/." + (temp ? temp : "copy") + ".copy";
  std::free(temp);
  int srcFd = sysio::open(from.c_str(), O_RDONLY | O_DIRECTORY);
  if (srcFd < 0) {
    *why = "can't open " + from + ": " + std::strerror(errno);
    return false;
  }
  bool ok = copy_tree_at(srcFd, from, staging, 0, why);
  sysio::close(srcFd);
  const std::string xtr = from + ".XTR";
  if (ok && is_file(xtr)) {
    const std::string stagedXtr = staging + ".XTR";
    int dirFd = sysio::openDir(pathname::ContainingDirectory(xtr).c_str());
    ok = dirFd >= 0 && copy_file_at(dirFd, pathname::BaseName(xtr).c_str(), xtr, stagedXtr, why);
    if (dirFd >= 0) sysio::close(dirFd);
    if (ok && sysio::rename(stagedXtr.c_str(), (to + ".XTR").c_str()) != 0) {
      *why = "can't put " + to + ".XTR in place: " + std::strerror(errno);
      ok = false;
    }
    if (!ok) sysio::unlink(stagedXtr.c_str());
  }
  if (ok && sysio::rename(staging.c_str(), to.c_str()) != 0) {
    *why = "can't put " + to + " in place: " + std::strerror(errno);
    ok = false;
    sysio::unlink((to + ".XTR").c_str());
  }
  if (ok && sysio::fsyncDirOf(to.c_str()) != 0) {
    *why = "can't flush " + targetDir + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok && is_dir(staging)) store->MailStoreDeleteTree(ev, staging.c_str());
  return ok;
}

// --- Notes ------------------------------------------------------------------------

void remove_note_files(Environment* ev, MAILSTOR* store, const std::string& env,
                       const std::vector<std::string>& parts) {
  const std::string envDir = pathname::ContainingDirectory(env);
  // The envelope first: the note is gone from the folder at once, and no
  // envelope is ever left naming missing parts.
  if (store->MailStoreDelete(ev, env.c_str()) != 0)
    MS_LOG(kModule, 4, "MailStoreMoveObject: can't delete the envelope %s", env.c_str());
  for (const std::string& p : parts) {
    if (!HandleIsPartFile(envDir.c_str(), p.c_str())) {
      MS_LOG(kModule, 5,
             "MailStoreMoveObject: part file '%s' of %s is not inside its directory; "
             "not deleted",
             p.c_str(), env.c_str());
      continue;
    }
    if (store->MailStoreQueryExist(ev, p.c_str())) store->MailStoreDelete(ev, p.c_str());
  }
  if (char* partDir = FileGetNameWithoutExt(env.c_str())) {
    const std::string d = partDir;
    std::free(partDir);
    if (d != env && is_dir(d) &&
        !store->MailStoreQueryExist(ev, (d + "/" + SFOLDER_INDEX_FILE_NAME).c_str()))
      store->MailStoreDeleteTree(ev, d.c_str());
  }
}

// The note's entry goes with it; a note without one gets one from its
// header. Null when no entry object can be made.
Owned<SINDEX> entry_to_carry(Environment* ev, StoreHandle* envHandle, NOTE* parsed) {
  Owned<SINDEX> entry = read_entry(ev, envHandle);
  if (!entry) {
    entry.reset(new_entry(ev));
    if (!entry) return entry;
    parsed->ObjUpdateIndexEntry(ev, entry.get());
  }
  entry->ObjSetHandle(ev, nullptr);
  return entry;
}

// The data objects that carry a note's copy: the note at its envelope, under
// its entry, and the target folder. They live as long as the filing.
struct CopyCarrier {
  Owned<SNOTE> note;
  Owned<SFOLDER> folder;
};

// The copy of the note at envHandle, complete and flushed, with its entry in
// the target's index: its envelope's name, and 0 in *rc.
std::string copy_into_target(Environment* ev, const char* op, StoreHandle* envHandle, SINDEX* entry,
                             HANDLE* target, const std::string& env, const std::string& targetDir,
                             CopyCarrier* c, std::uint32_t* rc) {
  *rc = MAILSTOR_MOVE_FAILED;
  c->note.reset(qorNew<SNOTE>(SNOTEClass(), ev));
  c->folder.reset(qorNew<SFOLDER>(SFOLDERClass(), ev));
  Owned<SNOTE>& carrier = c->note;
  Owned<SFOLDER>& folder = c->folder;
  if (!carrier || !folder) return {};
  carrier->ObjSetHandle(ev, envHandle);
  carrier->ObjSetParent(ev, entry);
  folder->ObjSetHandle(ev, target);
  char* copied = nullptr;
  if (carrier->NoteCopyToFolder(ev, folder.get(), 1, &copied) != 0 || !copied) {
    std::free(copied);
    MS_LOG(kModule, 5, "%s: can't copy %s into %s", op, env.c_str(), targetDir.c_str());
    return {};
  }
  const std::string copyEnv = copied;
  std::free(copied);
  *rc = 0;
  return copyEnv;
}

// The copy's entry, handed to the sessions that have the target folder:
// bound to no handle of theirs, under the target.
Owned<SINDEX> entry_for_sessions(Environment* ev, StoreHandle* copyHandle, HANDLE* target) {
  Owned<SINDEX> added = read_entry(ev, copyHandle);
  if (added) {
    added->ObjSetHandle(ev, nullptr);
    added->ObjSetParentHandle(ev, target);
  }
  return added;
}

// A moved note's source leaves its folder's index, then the disk. A source
// that can't be taken out of the index stays whole: MAILSTOR_MOVE_SOURCE_KEPT.
std::uint32_t remove_moved_source(Environment* ev, const char* op, SESSION* session,
                                  const std::string& env, const std::string& copyEnv,
                                  const std::string& sourceDir,
                                  const std::vector<std::string>& oldParts) {
  // Under the source's lock, so that a rebuild of it sees the note whole
  // with its entry or not at all; its count (in the parent's index, a lock
  // taken parent first) after.
  FolderHold sourceHeld(sourceDir);
  if (std::uint32_t rc = remove_entry(ev, env)) {
    MS_LOG(kModule, 5,
           "%s: %s was copied to %s, but can't be taken out of its folder's index, "
           "rc=%u; it stays",
           op, env.c_str(), copyEnv.c_str(), rc);
    return MAILSTOR_MOVE_SOURCE_KEPT;
  }
  SessionStorage storage(ev, session);
  if (storage.get()) remove_note_files(ev, storage.get(), env, oldParts);
  sourceHeld.release();
  adjust_count(ev, sourceDir, -1);
  return 0;
}

std::uint32_t file_note(Environment* ev, HANDLE* source, HANDLE* target, bool move,
                        std::string* newName, HANDLE** made) {
  const char* op = move ? "MailStoreMoveObject" : "MailStoreCopyObject";
  const std::string env = name_of(ev, source), targetDir = name_of(ev, target);
  const std::string sourceDir = pathname::ContainingDirectory(env);
  if (!is_file(env) || !is_dir(targetDir)) {
    MS_LOG(kModule, 5, "%s: '%s' or '%s' is not there", op, env.c_str(), targetDir.c_str());
    return MAILSTOR_MOVE_NOT_FOUND;
  }
  if (move && same_object(sourceDir, targetDir)) return MAILSTOR_MOVE_SAME_FOLDER;

  std::vector<std::string> oldParts;
  NOTE* parsedRaw = nullptr;
  if (!part_files(ev, env, &oldParts, &parsedRaw)) {
    MS_LOG(kModule, 5, "%s: %s is not a note the store can read", op, env.c_str());
    return MAILSTOR_MOVE_NOT_A_NOTE;
  }
  Owned<NOTE> parsed(parsedRaw);
  // Only the note's own files are carried: a part that leads elsewhere
  // would copy (and a move then keep) another note's mail.
  for (const std::string& p : oldParts)
    if (struct stat st; sysio::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        !HandleIsPartFile(sourceDir.c_str(), p.c_str())) {
      MS_LOG(kModule, 5, "%s: part file '%s' of %s is not the note's own; nothing copied", op,
             p.c_str(), env.c_str());
      return MAILSTOR_MOVE_PART_LINKED;
    }
  NamedHandle envHandle(env);
  Owned<SINDEX> entry = entry_to_carry(ev, &envHandle, parsed.get());
  if (!entry) return MAILSTOR_MOVE_FAILED;

  // 1. The copy, complete and flushed, with its entry in the target's index,
  // under the target's lock: a rebuild or an import of the target never sees
  // the copy without its entry (a rebuild would enter it twice, an import
  // would not know the letter is there).
  std::uint32_t rc = 0;
  CopyCarrier carrier;
  FolderHold targetHeld(targetDir);
  const std::string copyEnv =
      copy_into_target(ev, op, &envHandle, entry.get(), target, env, targetDir, &carrier, &rc);
  targetHeld.release();
  if (rc != 0) return rc;
  *newName = copyEnv;
  adjust_count(ev, targetDir, 1);
  NamedHandle copyHandle(copyEnv);
  Owned<SINDEX> added = entry_for_sessions(ev, &copyHandle, target);
  SESSION* session = static_cast<SESSION*>(source->HandleQueryFirstItem(ev, HI_SESSION));

  if (!move) {
    HANDLE* h = target->HandleMakeChild(ev, copyEnv.c_str(), HT_NOTE);
    HandleTellCopied(ev, source, target, added.get());
    if (made) *made = h;
    MS_LOG(kModule, 3, "%s: copied %s to %s", op, env.c_str(), copyEnv.c_str());
    return 0;
  }

  // 2. The source leaves its folder's index, then the disk.
  if (std::uint32_t kept = remove_moved_source(ev, op, session, env, copyEnv, sourceDir, oldParts))
    return kept;

  // 3. The views: the note's and its parts' handles take the copy's names
  // and follow it.
  std::vector<std::string> newParts;
  part_files(ev, copyEnv, &newParts);
  HANDLE* kept = HandleFollowMovedNote(ev, op, source, target, sourceDir, oldParts, newParts,
                                       copyEnv, added.get());
  if (made) *made = kept;
  MS_LOG(kModule, 3, "%s: moved %s to %s", op, env.c_str(), copyEnv.c_str());
  return 0;
}

// --- Folders ----------------------------------------------------------------------

// The folder's entry, as its parent's index has it (or a new one of a
// folder of that name), under its new name in the target. Null when no
// entry object can be made.
Owned<SINDEX> entry_to_file(Environment* ev, StoreHandle* fromHandle, HANDLE* target,
                            const std::string& base, const std::string& to) {
  Owned<SINDEX> entry = read_entry(ev, fromHandle);
  if (!entry) {
    entry.reset(new_entry(ev));
    if (!entry) return entry;
    entry->IndexSetKind(ev, INDEX_KIND_FOLDER);
    entry->ObjSetName(ev, base.c_str());
  }
  entry->ObjSetHandle(ev, nullptr);
  entry->ObjSetParentHandle(ev, target);
  entry->SIndexSetFileName(ev, pathname::BaseName(to).c_str());
  return entry;
}

// A copy of the folder's tree at to, then its entry in the target's index
// (a copy that is not entered is still a copy: a rebuild enters it).
std::uint32_t copy_folder_into(Environment* ev, const char* op, MAILSTOR* store,
                               const std::string& from, const std::string& to,
                               const std::string& targetDir, SINDEX* entry) {
  std::string why;
  if (!copy_folder(ev, store, from, to, &why)) {
    MS_LOG(kModule, 5, "%s: can't copy %s to %s: %s", op, from.c_str(), to.c_str(), why.c_str());
    return MAILSTOR_MOVE_FAILED;
  }
  if (std::uint32_t rc = entry->SIndexAddEntry(ev))
    MS_LOG(kModule, 4, "%s: %s is copied but not entered in the index of %s, rc=%u", op, to.c_str(),
           targetDir.c_str(), rc);
  adjust_count(ev, targetDir, 1);
  return 0;
}

// The folder's move on disk: 1. entered in the target's index before it is
// there, so that from then on an entry names it wherever it lies; 2. the
// tree in one rename, or across file systems a copy and then the source's
// removal; 3. out of the source's index.
std::uint32_t move_folder_tree(Environment* ev, const char* op, MAILSTOR* store,
                               const std::string& from, const std::string& to,
                               const std::string& targetDir, const std::string& sourceParent,
                               SINDEX* entry) {
  if (std::uint32_t rc = entry->SIndexAddEntry(ev)) {
    MS_LOG(kModule, 5, "%s: can't enter %s in the index of %s, rc=%u", op, to.c_str(),
           targetDir.c_str(), rc);
    remove_entry(ev, to);  // it may be there all the same, written but not flushed
    return MAILSTOR_MOVE_FAILED;
  }
  std::string why;
  bool renamed = store->MailStoreRename(ev, from.c_str(), to.c_str()) == 0;
  if (!renamed) {
    if (!copy_folder(ev, store, from, to, &why)) {
      MS_LOG(kModule, 5, "%s: can't move %s to %s: %s", op, from.c_str(), to.c_str(), why.c_str());
      remove_entry(ev, to);
      return MAILSTOR_MOVE_FAILED;
    }
    store->MailStoreDeleteTree(ev, from.c_str());
    store->MailStoreDelete(ev, (from + ".XTR").c_str());
  } else {
    if (is_file(from + ".XTR") &&
        store->MailStoreRename(ev, (from + ".XTR").c_str(), (to + ".XTR").c_str()) != 0)
      MS_LOG(kModule, 4, "%s: the extended information %s.XTR stays where it was", op,
             from.c_str());
    sysio::fsyncDirOf(from.c_str());
  }
  if (std::uint32_t rc = remove_entry(ev, from))
    MS_LOG(kModule, 4, "%s: the entry of %s stays in the index of %s, rc=%u (a rebuild drops it)",
           op, from.c_str(), sourceParent.c_str(), rc);
  adjust_count(ev, sourceParent, -1);
  adjust_count(ev, targetDir, 1);
  return 0;
}

std::uint32_t file_folder(Environment* ev, HANDLE* source, HANDLE* target, bool move,
                          std::string* newName, HANDLE** made) {
  const char* op = move ? "MailStoreMoveObject" : "MailStoreCopyObject";
  const std::string from = name_of(ev, source), targetDir = name_of(ev, target);
  if (!is_dir(from) || !is_dir(targetDir)) {
    MS_LOG(kModule, 5, "%s: '%s' or '%s' is not there", op, from.c_str(), targetDir.c_str());
    return MAILSTOR_MOVE_NOT_FOUND;
  }
  if (lies_within(targetDir, from)) {
    MS_LOG(kModule, 5, "%s: '%s' lies in the folder '%s' itself; refused", op, targetDir.c_str(),
           from.c_str());
    return MAILSTOR_MOVE_INTO_ITSELF;
  }
  const std::string sourceParent = pathname::ContainingDirectory(from);
  if (move && same_object(sourceParent, targetDir)) return MAILSTOR_MOVE_SAME_FOLDER;
  const std::string base = pathname::BaseName(from);
  if (!MailStoreIsSafeComponent(base.c_str())) return MAILSTOR_MOVE_INVALID;
  char* unique = FileMakeUniqueName(targetDir.c_str(), base.c_str(), nullptr, 0);
  if (!unique) return MAILSTOR_MOVE_FAILED;
  const std::string to = unique;
  std::free(unique);
  *newName = to;

  NamedHandle fromHandle(from);
  Owned<SINDEX> entry = entry_to_file(ev, &fromHandle, target, base, to);
  if (!entry) return MAILSTOR_MOVE_FAILED;
  SESSION* session = static_cast<SESSION*>(source->HandleQueryFirstItem(ev, HI_SESSION));
  SessionStorage storage(ev, session);
  MAILSTOR* store = storage.get();
  if (!store) return MAILSTOR_MOVE_FAILED;

  if (!move) {
    if (std::uint32_t rc = copy_folder_into(ev, op, store, from, to, targetDir, entry.get()))
      return rc;
    HANDLE* h = target->HandleMakeChild(ev, to.c_str(), HT_FOLDER);
    HandleTellCopied(ev, source, target, entry.get());
    if (made) *made = h;
    MS_LOG(kModule, 3, "%s: copied %s to %s", op, from.c_str(), to.c_str());
    return 0;
  }
  if (std::uint32_t rc =
          move_folder_tree(ev, op, store, from, to, targetDir, sourceParent, entry.get()))
    return rc;
  // 4. The views.
  HANDLE* kept =
      HandleFollowMovedFolder(ev, op, source, target, sourceParent, from, to, entry.get());
  if (made) *made = kept;
  MS_LOG(kModule, 3, "%s: moved %s to %s", op, from.c_str(), to.c_str());
  return 0;
}

// Objects being moved in this process, by physical name: a second move of
// one of them, from another session, would copy it a second time.
class MovesRunning {
 public:
  bool claim(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    return names_.insert(name).second;
  }
  void release(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    names_.erase(name);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> names_;
};
MovesRunning& moves_running() {
  static auto* m = new MovesRunning;
  return *m;
}

std::uint32_t file_object(Environment* ev, HANDLE* source, HANDLE* target, bool move,
                          char** newName, HANDLE** made) {
  if (newName) *newName = nullptr;
  if (made) *made = nullptr;
  const char* op = move ? "MailStoreMoveObject" : "MailStoreCopyObject";
  if (!source || !qorObjIsA(source, HANDLEClass()) || !target ||
      !qorObjIsA(target, HANDLEClass()) || target->HandleQueryType(ev) != HT_FOLDER ||
      !source->HandleQueryName(ev) || !target->HandleQueryName(ev)) {
    MS_LOG(kModule, 5, "%s: a note or folder handle and a folder handle are needed", op);
    return MAILSTOR_MOVE_INVALID;
  }
  const std::string sourceName = name_of(ev, source);
  if (move && !moves_running().claim(sourceName)) {
    MS_LOG(kModule, 4, "%s: '%s' is being moved already", op, sourceName.c_str());
    return MAILSTOR_MOVE_BUSY;
  }
  struct Release {
    bool on;
    const std::string& name;
    ~Release() {
      if (on) moves_running().release(name);
    }
  } release{move, sourceName};
  std::string name;
  std::uint32_t rc;
  switch (source->HandleQueryType(ev)) {
    case HT_NOTE:
      rc = file_note(ev, source, target, move, &name, made);
      break;
    case HT_FOLDER:
      rc = file_folder(ev, source, target, move, &name, made);
      break;
    default:
      MS_LOG(kModule, 5, "%s: only notes and folders are moved or copied", op);
      return MAILSTOR_MOVE_INVALID;
  }
  if ((rc == 0 || rc == MAILSTOR_MOVE_SOURCE_KEPT) && newName) *newName = strdup(name.c_str());
  return rc;
}

}  // namespace

const char* MailStoreMoveResultText(std::uint32_t rc) {
  switch (rc) {
    case 0:
      return "done";
    case MAILSTOR_MOVE_INVALID:
      return "only a note or a folder goes into a folder";
    case MAILSTOR_MOVE_NOT_FOUND:
      return "not there";
    case MAILSTOR_MOVE_NOT_A_NOTE:
      return "not a note the store can read";
    case MAILSTOR_MOVE_INTO_ITSELF:
      return "a folder can't go into itself or a folder below it";
    case MAILSTOR_MOVE_SAME_FOLDER:
      return "it is in that folder already";
    case MAILSTOR_MOVE_FAILED:
      return "the copy could not be written (nothing was changed)";
    case MAILSTOR_MOVE_BUSY:
      return "it is being moved already";
    case MAILSTOR_MOVE_PART_LINKED:
      return "a part file of the note leads through a symbolic link or has a second hard link: "
             "it is not the note's own (nothing was copied)";
    case MAILSTOR_MOVE_SOURCE_KEPT:
      return "copied, but the original could not be taken out of its folder (it is in both)";
    default:
      return "failed";
  }
}

std::uint32_t MailStoreMoveObject(Environment* ev, HANDLE* source, HANDLE* target, char** newName,
                                  HANDLE** moved) {
  return file_object(ev, source, target, true, newName, moved);
}

std::uint32_t MailStoreCopyObject(Environment* ev, HANDLE* source, HANDLE* target, char** newName,
                                  HANDLE** copy) {
  return file_object(ev, source, target, false, newName, copy);
}
