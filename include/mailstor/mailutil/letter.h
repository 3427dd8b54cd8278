// MAILUTIL: a note's letter as it arrived, byte for byte, and a letter put
// into a folder as delivery puts one there (for hosts that serve mail
// clients: a fetch of the whole letter or of a range of it, its size, and a
// letter a client adds to a folder).
//
// A note burst by this store keeps what it takes to give its letter back
// exactly (docs/store-format.md, "The letter file"): the reader gives those
// bytes, whatever the size of the letter, without holding it in memory. A
// note made before, or one whose header or parts were changed since it
// arrived, is rebuilt from its parts instead (MailStoreLetterIsExact says
// which).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mailstor/base/datetime.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct MAILSTORLETTER;

// Opens the letter of the note whose envelope is pszEnvelope (the path of
// its n.ENV). 0 with *ppLetter, or an errno: EINVAL (no name, or not an
// envelope's), ENOENT (no such note), EIO (the note's files can't be read
// or are damaged; a level 4 record of module "MAILUTIL" says which). A
// reader is used by one thread at a time; several may be open on one note.
int MailStoreLetterOpen(const char* pszEnvelope, MAILSTORLETTER** ppLetter);
// A descriptor of the folder pszFolder for MailStoreLetterOpenIn, which a
// host that reads many of its letters keeps (one lookup of the folder's
// path instead of one a file); -1 with errno. It stays on the directory it
// opened, also when the folder is renamed. MailStoreLetterFolderClose closes it.
int MailStoreLetterFolderOpen(const char* pszFolder);
void MailStoreLetterFolderClose(int folderFd);
// MailStoreLetterOpen, the note's files opened beneath folderFd, a
// descriptor of the envelope's own folder (MailStoreLetterFolderOpen); -1
// is MailStoreLetterOpen.
int MailStoreLetterOpenIn(int folderFd, const char* pszEnvelope, MAILSTORLETTER** ppLetter);
// The letter's length in bytes (an IMAP RFC822.SIZE).
std::uint64_t MailStoreLetterSize(const MAILSTORLETTER* pLetter);
// 1 when the bytes are the letter as it arrived; 0 when the note was
// rebuilt from its parts.
int MailStoreLetterIsExact(const MAILSTORLETTER* pLetter);
// Reads up to cb bytes of the letter at offset into pv: the count read (0
// at or past its end), or -1 with errno set (a file of the note changed
// or failed underneath).
std::int64_t MailStoreLetterRead(MAILSTORLETTER* pLetter, std::uint64_t offset, void* pv,
                                 std::size_t cb);
void MailStoreLetterClose(MAILSTORLETTER* pLetter);

// What MailStoreAppendLetter puts into the folder beside the letter.
struct MAILSTORAPPEND {
  std::uint32_t marks = 0;             // NOTE_FLAG_READ, _ANSWERED, _DRAFT
  const DATETIME* received = nullptr;  // the note's received date (IMAP's internal date); null: now
};

// Puts a letter into the folder pszFolder (the absolute path of a folder
// of a store) as a new note, burst as delivery bursts it and entered in the
// folder's index, everything flushed: the cb bytes at pv, or, when pv is
// null, what the descriptor fd holds from its current offset to its end
// (fd is read, never closed). The results are MailStoreImportLetter's
// (mailutil.h): MAILSTOR_IMPORT_DONE with *pulNumber, when asked for, the
// new note's number in the folder (its envelope is <number>.ENV, never
// reused); NOT_MAIL the bytes are not a valid mail file; NOT_WRITTEN the
// store could not write the note or its entry (errno says why where it
// can). Whatever the result but DONE, the folder is as it was, and
// *ppszWhy, when asked for, says why (a heap string the caller frees).
std::uint32_t MailStoreAppendLetter(const char* pszFolder, const void* pv, std::size_t cb, int fd,
                                    const MAILSTORAPPEND* pAppend, std::uint32_t* pulNumber,
                                    char** ppszWhy);

MAILSTOR_API_END
