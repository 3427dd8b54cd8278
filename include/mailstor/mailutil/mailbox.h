// MAILUTIL: user mailboxes. A user's mailbox is the tree under the root
// directory that the user's profile entry names: the root folder, SentMail,
// InBox, the names file ADDRESSB.HNM, the folder indexes and the root
// folder's default sort settings (extended information).
//
// Both functions take the user's profile entry as the value of a string
// pair (the new-mail thread names it "ACCESS"): a string of tagged values of
// which :root. :user. and :name. are read. The pair stays the caller's.
// Both always return 0; the steps log their own failures.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class AVPSTR;
struct Environment;

// Sets up (or completes) the mailbox of the entry's root directory. An
// existing ADDRESSB.HNM is the user's address book and is kept. Nothing is
// made for a value longer than the profile allows (root 259, user 31, name
// 127 characters), nor at the file system's root, the server's mail root or
// a directory above it, a directory that holds another user's root, or one
// inside another user's mailbox (every entry of pServerMailEngine counts).
std::uint32_t MailStoreCreateUserID(AVPSTR* pAccess);
// Removes the mailbox tree of the entry's root directory, and the root
// folder's extended information beside it. Only a directory that is a
// mailbox (it holds QLBOX.NDX), is not a symbolic link, and passes the
// checks above is removed; symbolic links inside are removed, never
// followed, and another file system mounted inside is left alone. A refusal
// is logged at level 5.
std::uint32_t MailStoreDeleteUserID(AVPSTR* pAccess);

// What the removal of a mailbox tree takes. Folders are the directories
// below the root other than a note's body-part directory (N beside N.ENV);
// files every other entry (a symbolic link counts as one); bytes the sizes
// of the regular files among them; notes the envelopes (.ENV files).
struct MAILBOXSUMMARY {
  std::uint64_t folders;
  std::uint64_t notes;
  std::uint64_t files;
  std::uint64_t bytes;
};
// Counts what MailStoreDeleteUserID would remove below the directory
// pszRoot, by the walk the removal makes: no symbolic link followed, no
// other file system mounted inside entered, nothing deeper than removal
// goes. The root's own extended information (.XTR beside it) is not
// counted. 0, or an errno when the root cannot be opened as a directory
// (*pSummary is then all zeros).
std::uint32_t MailStoreSummarizeMailbox(const char* pszRoot, MAILBOXSUMMARY* pSummary);

// Writes the three default sort items of the root folder at pszRoot. The
// return code of the write (0 = written).
std::uint32_t MailStoreCreateDefaultExtInfo(const char* pszRoot, Environment* ev);

MAILSTOR_API_END
