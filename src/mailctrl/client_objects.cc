/*
 * Sets up the session, folder, note, index entries and handles needed to work on one folder and
 * one note in it, and takes them all down in the destructor. The calls have an order: a session,
 * if wanted, comes before makeFolder, which hands it to the folder's handle and picks the teardown
 * by it, and makeNote fails until a folder handle exists. A step that fails halfway leaves what it
 * made in the members, so the destructor clears up after partial setups too.
 */
#include "mailstor/mailctrl/client_objects.h"

#include <string>

#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"

namespace {

SINDEX* new_entry(Environment* ev) {
  return static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
}

}  // namespace

ClientObjects::ClientObjects(Environment* ev) : ev_(ev) {}

ClientObjects::~ClientObjects() {
  qorFree(parser_, ev_);
  // The objects let go of their handles first, because the handles are closed or freed before the
  // objects are.
  if (note_) note_->ObjSetHandle(ev_, nullptr);
  if (noteEntry_) noteEntry_->ObjSetHandle(ev_, nullptr);
  if (folder_) folder_->ObjSetHandle(ev_, nullptr);
  if (folderEntry_) folderEntry_->ObjSetHandle(ev_, nullptr);
  // Must precede the folder's close, which frees the handles under it.
  if (noteHandle_ && noteOpen_) noteHandle_->HandleClose(ev_);
  switch (folderEnd_) {
    case FolderEnd::Close:
      // Closing the folder's handle frees it and the handles under it.
      if (folderHandle_) folderHandle_->HandleClose(ev_);
      break;
    case FolderEnd::CloseOrFree:
      // A folder handle that was never opened is not freed by a close.
      if (folderHandle_ && folderHandle_->HandleClose(ev_) != 0) qorFree(folderHandle_, ev_);
      break;
    case FolderEnd::Free:
      // The child goes before its parent.
      qorFree(noteHandle_, ev_);
      qorFree(folderHandle_, ev_);
      break;
  }
  qorFree(note_, ev_);
  qorFree(noteEntry_, ev_);
  qorFree(folder_, ev_);
  qorFree(folderEntry_, ev_);
  qorFree(session_, ev_);
}

bool ClientObjects::makeSession(const char* rootPath, SessionNotificationFn handler,
                                void* context) {
  session_ = qorNew<SSESSION>(SSESSIONClass(), ev_);
  if (!session_) return false;
  session_->SessionSetRootPath(ev_, rootPath);
  if (handler) session_->SessionSetNotificationHandler(ev_, handler, context);
  return true;
}

bool ClientObjects::makeFolder(const char* dir, const FolderSetup& setup) {
  folder_ = qorNew<SFOLDER>(SFOLDERClass(), ev_);
  if (!folder_) return false;
  folder_->ObjSetName(ev_, dir);
  folder_->FolderSetFlags(ev_, FOLDER_EXISTING);
  if (setup.entry) {
    folderEntry_ = new_entry(ev_);
    if (!folderEntry_) return false;
    folderEntry_->IndexSetKind(ev_, setup.entryKind);
    folderEntry_->ObjSetParent(ev_, nullptr);
    folderEntry_->SIndexSetFileName(ev_, FileQueryBaseName(dir));
    folderEntry_->ObjSetName(ev_, dir);
    folder_->ObjSetParent(ev_, folderEntry_);
  }
  folderHandle_ = HANDLEClass()->HandleCreate(ev_, nullptr, folder_, session_);
  if (!folderHandle_) return false;
  // An open folder gets Close even without a session; an unopened one gets CloseOrFree with a
  // session and Free without.
  folderEnd_ = setup.open ? FolderEnd::Close : session_ ? FolderEnd::CloseOrFree : FolderEnd::Free;
  if (setup.named) {
    // HandleSetName cuts a trailing separator in place, "/m/box/" becoming "/m/box", so it gets a
    // writable copy and dir stays untouched.
    std::string name = dir;
    folderHandle_->HandleSetName(ev_, name.data());
  }
  if (setup.open) folderHandle_->HandleSetFlag(ev_, HF_OPEN | HF_OPENED, 1);
  folder_->ObjSetHandle(ev_, folderHandle_);
  if (folderEntry_) folderEntry_->ObjSetHandle(ev_, folderHandle_);
  return true;
}

bool ClientObjects::makeNote(const char* path, const char* name, const NoteSetup& setup) {
  if (!folderHandle_) return false;
  note_ = qorNew<SNOTE>(SNOTEClass(), ev_);
  if (!note_) return false;
  if (setup.parser) {
    parser_ = MIMEClass()->M_MimeCreate(ev_, note_);
    if (!parser_) return false;
  }
  if (setup.entry) {
    noteEntry_ = new_entry(ev_);
    if (!noteEntry_) return false;
  }
  noteHandle_ = folderHandle_->HandleMakeChild(ev_, path, HT_NOTE);
  if (!noteHandle_) return false;
  if (setup.open) {
    noteHandle_->HandleSetFlag(ev_, HF_OPEN | HF_OPENED, 1);
    noteOpen_ = true;
  }
  if (name) note_->ObjSetName(ev_, name);
  if (noteEntry_) {
    noteEntry_->IndexSetKind(ev_, setup.entryKind);
    if (setup.addressFlags) noteEntry_->IndexSetAddressFlags(ev_, setup.addressFlags);
    // With both entries present the parents run note, note entry, folder, folder entry; without a
    // note entry the note gets no parent here.
    noteEntry_->ObjSetParent(ev_, folder_);
    noteEntry_->SIndexSetFileName(ev_, name);
    noteEntry_->ObjSetName(ev_, name);
    QLOBJ* objects[1] = {note_};
    noteEntry_->ObjSetObjects(ev_, objects, 1);
    noteEntry_->ObjSetHandle(ev_, noteHandle_);
    noteEntry_->ObjSetParentHandle(ev_, folderHandle_);
    note_->ObjSetParent(ev_, noteEntry_);
  }
  note_->ObjSetHandle(ev_, noteHandle_);
  note_->ObjSetParentHandle(ev_, folderHandle_);
  return true;
}

// Forgets the note's handle without closing it, so the destructor neither closes nor frees it
// directly; closing the folder's handle still frees it if it remains a child there.
void ClientObjects::releaseNoteHandle() {
  noteHandle_ = nullptr;
  noteOpen_ = false;
}
