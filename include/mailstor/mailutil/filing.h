// Filing mail: moving and copying notes and folders into another folder of
// the store, on disk and in every session's view.
//
// Both calls work through handles, as a session of the server does: source
// is the handle on a note (its envelope D/n.ENV) or a folder, target the
// handle on the folder it goes into, in the same session. Nothing may be
// moved or copied into itself or below itself, and a move into the folder
// the object is in already is refused.
//
//   A note is copied like a delivered one (ObjCopyToFolder): its part files
//   and envelope under the target folder's next number, its index entry
//   added to the target's index last. A move then takes the source out of
//   its folder's index and removes its envelope, part files and body-part
//   directory; the handles on the note (and on its parts) take the copy's
//   names and follow it (HandleMove).
//
//   A folder keeps its tree and its extended information (.XTR) and gets a
//   name that is free in the target's directory (Work, then Work1, ...). A
//   move enters it in the target's index first, then renames the directory
//   (a copy, flushed, across file systems) and then takes it out of the
//   source's index; handles on it and on what it holds follow it. A copy
//   is built and flushed under a hidden name in the target's directory and
//   then renamed into place and entered in the target's index.
//
// Everything written is flushed before the source is touched, so a crash
// at any point leaves the mail in the source, in the target or in both,
// and every index whole (at worst one entry that a rebuild drops or adds).
// The recorded child counts of the two folders follow. Sessions that have
// the target folder but no handle on the object are told of the new entry
// (0xA0, with the entry); sessions that have the source folder but no
// handle on a moved object are told of its going (0x90).
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class HANDLE;
struct Environment;

// Results, beside 0 (done).
constexpr std::uint32_t MAILSTOR_MOVE_INVALID =
    87;  // not a note or folder handle, or no folder target
constexpr std::uint32_t MAILSTOR_MOVE_NOT_FOUND = 2;    // the source or target is not on disk
constexpr std::uint32_t MAILSTOR_MOVE_NOT_A_NOTE = 13;  // the envelope can't be read as a note
constexpr std::uint32_t MAILSTOR_MOVE_INTO_ITSELF =
    0xE0000701;  // a folder into itself or below itself
constexpr std::uint32_t MAILSTOR_MOVE_SAME_FOLDER = 0xE0000702;  // a move into the folder it is in
constexpr std::uint32_t MAILSTOR_MOVE_FAILED =
    0xE0000703;  // writing the copy failed; nothing changed
constexpr std::uint32_t MAILSTOR_MOVE_BUSY = 0xE0000705;  // another move of it is running
// The object was copied into the target, but the source could not be taken
// out of its folder's index: the mail is in both places.
constexpr std::uint32_t MAILSTOR_MOVE_SOURCE_KEPT = 0xE0000704;
// A part file of the note is not the note's own: it leads through a
// symbolic link or has a second hard link (to another note's or another
// store's file). Nothing is copied.
constexpr std::uint32_t MAILSTOR_MOVE_PART_LINKED = 0xE0000706;

// A short text for a result ("moved into itself", ...); never null.
const char* MailStoreMoveResultText(std::uint32_t rc);

// Moves the object of source into the folder of target. On 0, *newName
// (when given) is the object's new physical name (the caller frees it) and
// *moved (when given) the source handle, now under the session's open
// handle on the target folder, or null when the source handle went because
// the session has the target folder closed (it is destroyed then: use
// *moved, never source, after the call). On any other result the source
// handle is untouched.
std::uint32_t MailStoreMoveObject(Environment* ev, HANDLE* source, HANDLE* target, char** newName,
                                  HANDLE** moved);

// Copies the object of source into the folder of target. On 0, *newName
// (when given) is the copy's physical name (the caller frees it) and *copy
// (when given) the session's new handle on the copy, a child of target.
std::uint32_t MailStoreCopyObject(Environment* ev, HANDLE* source, HANDLE* target, char** newName,
                                  HANDLE** copy);

MAILSTOR_API_END
