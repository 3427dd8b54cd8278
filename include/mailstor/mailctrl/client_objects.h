// ClientObjects: the client-side objects through which code that is not a
// client of a session's tree reaches one folder, and one note in it, by
// handles: the folder object of an existing directory with its index entry
// and handle, the note object with its entry and handle (a child of the
// folder's), a parser bound to the note, and a server session to make the
// folder's handle in. Delivery, the index rebuild and the program's commands
// make them in the same order and free them the same way; this is that way.
//
// The objects are made in steps (session, folder, note) and freed together
// in the reverse order of their making: the parser (bound to the note), the
// bindings of the data objects to the handles, the handles, the data
// objects, the session. How the folder's handle goes is decided when it is
// made: one marked open is closed, which frees it and the handles under it;
// one made in the session is the caller's to open, and is closed (or freed,
// when it was never opened and the close refuses it); any other is freed
// without a close, as is the note's handle under it (making a child marks
// the parent open, but such a folder handle was never opened by a client).
#pragma once

#include <cstdint>

#include "mailstor/base/session.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class HANDLE;
class MIME;
class SFOLDER;
class SINDEX;
class SNOTE;
class SSESSION;

class ClientObjects {
 public:
  explicit ClientObjects(Environment* ev);
  ~ClientObjects();
  ClientObjects(const ClientObjects&) = delete;
  ClientObjects& operator=(const ClientObjects&) = delete;

  // A server session whose root is rootPath, in which makeFolder then makes
  // the folder's handle; handler (optional) receives its notifications.
  bool makeSession(const char* rootPath, SessionNotificationFn handler = nullptr,
                   void* context = nullptr);

  struct FolderSetup {
    // With an index entry of this kind: the entry of a folder without a
    // parent (its file name the directory's last name, its name the
    // directory), which becomes the folder's parent.
    bool entry = false;
    std::uint32_t entryKind = 0;
    // The handle is marked open (HF_OPEN | HF_OPENED), as a folder a client
    // opened is: its close frees it and the handles under it.
    bool open = false;
    // The handle takes the directory as its name (HandleSetName).
    bool named = false;
  };
  // The folder object standing for the existing directory dir
  // (FOLDER_EXISTING, so the handle made for it makes no new folder), its
  // entry, and its handle (HandleCreate without a parent, in the session
  // when one was made), with the folder and its entry bound to the handle.
  // False when one of them could not be made.
  bool makeFolder(const char* dir, const FolderSetup& setup);

  struct NoteSetup {
    // With an index entry of this kind (and these address flags, when not
    // 0), whose parent is the folder and whose object is the note.
    bool entry = false;
    std::uint32_t entryKind = 0;
    std::uint32_t addressFlags = 0;
    // The handle is marked open (HF_OPEN | HF_OPENED); it is closed before
    // the folder's.
    bool open = false;
    // With a parser bound to the note.
    bool parser = false;
  };
  // The note of the file path in the folder made by makeFolder: an SNOTE
  // named name (unnamed for null; with the entry as its parent), its entry
  // (which needs a name), and its handle, a
  // child of the folder's (HT_NOTE), with the note and its entry bound to it
  // and to the folder's handle as their parent handle. False when one of
  // them could not be made.
  bool makeNote(const char* path, const char* name, const NoteSetup& setup);

  // The note's handle is no longer this object's to close: the caller
  // deleted it (which frees it) or closed it.
  void releaseNoteHandle();

  Environment* ev() const { return ev_; }
  SSESSION* session() const { return session_; }
  SFOLDER* folder() const { return folder_; }
  SINDEX* folderEntry() const { return folderEntry_; }
  HANDLE* folderHandle() const { return folderHandle_; }
  SNOTE* note() const { return note_; }
  SINDEX* noteEntry() const { return noteEntry_; }
  HANDLE* noteHandle() const { return noteHandle_; }
  MIME* parser() const { return parser_; }

 private:
  Environment* ev_;
  SSESSION* session_ = nullptr;
  SFOLDER* folder_ = nullptr;
  SINDEX* folderEntry_ = nullptr;
  HANDLE* folderHandle_ = nullptr;
  SNOTE* note_ = nullptr;
  SINDEX* noteEntry_ = nullptr;
  HANDLE* noteHandle_ = nullptr;
  bool noteOpen_ = false;
  MIME* parser_ = nullptr;
  enum class FolderEnd { Free, Close, CloseOrFree } folderEnd_ = FolderEnd::Free;
};

MAILSTOR_API_END
