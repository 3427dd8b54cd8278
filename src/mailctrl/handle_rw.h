// What the note-part methods of HANDLE share (reading, writing and deleting
// parts and notes): the storage object a handle works through, the line
// rules of envelopes, and the rewrite of a note's envelope.
#pragma once

#include <cstdint>
#include <string>

#include "internal/mime/envelope.h"
#include "mailstor/mailctrl/handle.h"

class MAILSTOR;

// The storage object of a handle's work: the session's own, or, for a handle
// without a server session (or whose session has none), a temporary one that
// is freed with this object. Every handle operation gets its storage here.
class HandleStorage {
 public:
  HandleStorage(Environment* ev, SESSION* session);
  ~HandleStorage();
  HandleStorage(const HandleStorage&) = delete;
  HandleStorage& operator=(const HandleStorage&) = delete;
  // Null only when no storage class is known.
  MAILSTOR* get() const { return store_; }

 private:
  Environment* ev_;
  MAILSTOR* store_ = nullptr;
  bool temporary_ = false;
};

// The HANDLE behind a StoreHandle binding, or null.
HANDLE* HandleFromStoreHandle(StoreHandle* handle);

// Nonzero when path may be the file of a part of the note whose envelope
// lies in envelopeDir ("" for an envelope named without a directory): a path
// strictly inside that directory (MailStoreIsPathInside) that names none of
// the store's own files (a folder index or sequence file, an envelope,
// extended information, an address book). Part file names come from
// envelopes, which are outside input: no part file is read, replaced or
// deleted unless this answers nonzero.
int HandleIsPartFile(const char* envelopeDir, const char* path);

// Reads a note's envelope through the storage object and parses it with the
// one envelope reader of the store (platform/mime/envelope.h), the same that
// shows a note and reads its parts: the text, the note's parts and where its
// sections lie. False (logged by the caller) with *why.
inline constexpr const char* kHandleEnvelopeNotOpened = "can't open it";
bool HandleReadEnvelope(Environment* ev, MAILSTOR* store, const char* envName, std::string* text,
                        mime::Envelope* env, mime::EnvelopeLayout* layout, std::string* why);

// The two uses of the envelope rewrite: a part was written (its section is
// regenerated from the data object), or a part was deleted (its section goes).
enum class HandleRewriteMode { Update, Remove };

// Rewrites the envelope of the note that obj's parent handle stands for, so
// that its part sections match the note's part handles (see handle_rw.cc).
// handle is the part handle written or deleted, obj the data object passed
// to HandleWrite or HandleDelete. 0 when the envelope was replaced by the
// rewritten one; 1 when it was left as it was.
std::uint32_t HandleRewriteEnvelope(Environment* ev, HandleRewriteMode mode, HANDLE* handle,
                                    QLOBJ* obj, MAILSTOR* store);
