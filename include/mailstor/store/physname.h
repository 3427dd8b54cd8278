// Physical names of store objects, and the checks that keep names from
// outside (object names, file names read from an index or an envelope)
// inside the folder they belong to.
//
// Layout of a user's store tree (docs/store-format.md):
//   root folder      the session's root directory
//   subfolder        a directory in its parent folder's directory, named
//                    after the folder (its extension removed), made unique
//   note             FOLDER/n.ENV, n the folder's next sequence number
//   body parts       FOLDER/n/ beside the envelope (made by the burst)
//   new note part    a temporary name, in the directory of its note's
//                    envelope, with an extension from its content type
//   address book     FOLDER/name.HNM, made unique
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class QLOBJ;

// A new physical name (malloc'd; the caller frees it) for a store object
// that is being given a handle, or null. objType: QLTYPE_FOLDER (a folder:
// under a parent handle its directory is created), QLTYPE_NEWADDRBOOK (an
// address book), QLTYPE_NOTE (a note under a parent folder), QLTYPE_NOTEPART
// or QLTYPE_INDEX (a note part, or an index entry that carries one). The
// object is bound to its handle (ObjSetHandle) and, where it has one, to its
// parent handle (ObjSetParentHandle) before the call. An object name that is
// not a single safe component is refused (level 5, null).
char* MailStoreMakePhysName(std::uint16_t objType, QLOBJ* pObj);

// The directory of an envelope, where new parts of that note are placed: a
// new copy of the name cut before its last '/' ("/" for a name directly in
// the root directory); a name without '/' comes back whole; null gives null.
char* MailStorePartDirNameFromEnvName(const char* envName);

// Nonzero when name may stand as one component of a path inside a folder:
// not null, not empty, not "." or "..", and without '/'. Code that joins a
// name from outside to a folder's path calls it first and refuses the name
// (with a level 5 record) when it answers 0.
int MailStoreIsSafeComponent(const char* name);

// Nonzero when path is relative and each of its components is safe (no
// empty component, so no "//" and no trailing '/'): joined to a directory
// it names something inside that directory. Lexical: links are not followed.
int MailStoreIsSafeRelativePath(const char* path);

// Nonzero when path lies inside the directory dir: dir (without its
// trailing '/'), '/', and a safe relative path.
int MailStoreIsPathInside(const char* dir, const char* path);

MAILSTOR_API_END
