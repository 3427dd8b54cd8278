// What the note-part methods of HANDLE share (reading, writing and deleting
// parts and notes): the storage object a handle works through, the line
// rules of envelopes, and the rewrite of a note's envelope.
#pragma once

#include <cstdint>
#include <string>

#include "internal/mailctrl/part_file.h"
#include "internal/mime/envelope.h"
#include "internal/store/session_storage.h"
#include "mailstor/mailctrl/handle.h"

class MAILSTOR;

// The HANDLE behind a StoreHandle binding, or null.
HANDLE* HandleFromStoreHandle(StoreHandle* handle);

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
