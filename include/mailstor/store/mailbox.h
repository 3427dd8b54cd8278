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

class AVPSTR;
struct Environment;

// Sets up (or completes) the mailbox of the entry's root directory.
std::uint32_t MailStoreCreateUserID(AVPSTR* pAccess);
// Removes the mailbox tree of the entry's root directory.
std::uint32_t MailStoreDeleteUserID(AVPSTR* pAccess);
// Writes the three default sort items of the root folder at pszRoot. The
// return code of the write (0 = written).
std::uint32_t MailStoreCreateDefaultExtInfo(const char* pszRoot, Environment* ev);
