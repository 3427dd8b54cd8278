// Folders of a user's tree by name: making, removing, renaming and listing
// them, as a mail client's server (IMAP CREATE, DELETE, RENAME, LIST) asks.
//
// A folder is named relative to the user's root directory, its levels
// separated by '/': "Work", "Work/Projects". Every level of a name must be
// one plain component: not empty, not "." or "..", not beginning with '.'
// (such names are hidden from listings), without control characters, valid
// UTF-8, not one of the folder's own files ("QLBOX.NDX", "QLBOX.SEQ",
// "QLBOX.UID") and not ending in ".ENV", ".XTR" or ".HNM" (any case), which
// the store reads as notes, extended information and address books. A name
// whose directory would be too long for the store (a folder's path has at
// most 249 characters) is refused too. Every level on the way must be a
// directory of the tree itself: a symbolic link, a note's part directory or
// anything else leads nowhere (MAILSTOR_FOLDER_NOT_FOUND), so no name ever
// reaches outside the root.
//
// The changes are crash-safe and hold the folder locks in the documented
// order (parent first; several folders in the byte order of their paths):
//
//   create  the directory (0700) with its empty index, its extended
//           information (.XTR beside it) and its UIDVALIDITY, then its entry in
//           the parent's index. Missing levels above it are made the same way
//           first. A crash leaves no folder, or an empty one that the next
//           rebuild enters.
//   delete  its .XTR goes first; then the directory is renamed to a hidden
//           name in its parent (".deleted-XXXXXXXX": from then on it is gone
//           for every reader), its entry leaves the parent's index, and last
//           the hidden tree is removed. A delete cut short leaves the folder
//           (without its .XTR, which the next rebuild writes again) or a
//           hidden tree that the next rebuild of the parent removes.
//   rename  the folder's entry is added to the new parent's index, the
//           directory renamed (never over an existing name), its .XTR renamed
//           after it, and its old entry removed: at every moment an entry
//           names the folder where it lies (at worst one entry too many,
//           which a rebuild drops). The folder keeps its notes, their numbers
//           and its UIDVALIDITY. Missing levels above the new name are made
//           first.
//
// The child counts of the parents' own entries follow after the locks are
// let go; a count that can't be changed is mended by the next listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Results, beside 0 (done).
constexpr std::uint32_t MAILSTOR_FOLDER_NOT_FOUND = 2;          // no such folder (or a level above)
constexpr std::uint32_t MAILSTOR_FOLDER_BAD_NAME = 0xE0000801;  // a name the store refuses
constexpr std::uint32_t MAILSTOR_FOLDER_EXISTS = 0xE0000802;    // the name is taken already
constexpr std::uint32_t MAILSTOR_FOLDER_PROTECTED = 0xE0000803;     // the root or the top InBox
constexpr std::uint32_t MAILSTOR_FOLDER_HAS_CHILDREN = 0xE0000804;  // delete without the tree
constexpr std::uint32_t MAILSTOR_FOLDER_INTO_ITSELF = 0xE0000805;   // rename below itself
constexpr std::uint32_t MAILSTOR_FOLDER_BUSY = 0xE0000806;     // a folder lock could not be had
constexpr std::uint32_t MAILSTOR_FOLDER_FAILED = 0xE0000807;   // the disk refused; see the log
constexpr std::uint32_t MAILSTOR_FOLDER_NO_ROOT = 0xE0000808;  // the root is not a directory

// A short text for a result ("no such folder", ...); never null.
const char* MailStoreFolderResultText(std::uint32_t rc);

// 0 when name is a folder name the store accepts (above), else
// MAILSTOR_FOLDER_BAD_NAME. The empty name (the root itself) is accepted.
std::uint32_t MailStoreCheckFolderName(const char* name);

// The directory of the existing folder name below root ("" is the root):
// 0 with *path set, or MAILSTOR_FOLDER_BAD_NAME, _NOT_FOUND, _NO_ROOT.
std::uint32_t MailStoreFolderPath(const char* root, const char* name, std::string* path);

// Makes the folder name (and the missing levels above it). 0, or
// MAILSTOR_FOLDER_BAD_NAME, _EXISTS (a folder, file or note of that name is
// there, or an InBox in another case at the top), _NOT_FOUND (a level above
// is no folder), _NO_ROOT, _BUSY, _FAILED.
std::uint32_t MailStoreCreateFolder(const char* root, const char* name);

// Flags of MailStoreDeleteFolder.
constexpr std::uint32_t MAILSTOR_FOLDER_DELETE_TREE = 1;  // with the folders below it

// Removes the folder name with every note in it; its sub-folders too with
// MAILSTOR_FOLDER_DELETE_TREE, else a folder that has some is refused
// (MAILSTOR_FOLDER_HAS_CHILDREN). The root and the top-level InBox are
// refused (MAILSTOR_FOLDER_PROTECTED). 0, or _BAD_NAME, _NOT_FOUND, _NO_ROOT,
// _BUSY, _FAILED.
std::uint32_t MailStoreDeleteFolder(const char* root, const char* name, std::uint32_t flags);

// Renames the folder from to to (which may lie under another parent; its
// missing levels are made). 0, or _BAD_NAME, _NOT_FOUND, _EXISTS,
// _PROTECTED (the root, the top-level InBox), _INTO_ITSELF (to lies below
// from), _NO_ROOT, _BUSY, _FAILED.
std::uint32_t MailStoreRenameFolder(const char* root, const char* from, const char* to);

// The folders of the tree below root, as names for the calls above, every
// folder after the one that holds it and in the byte order of their names
// ("InBox", "SentMail", "Work", "Work/Projects"). Directories that are not
// folders (hidden names, links, notes' part directories, names the store
// refuses) are left out with what lies below them. 0, or _NO_ROOT.
std::uint32_t MailStoreListFolders(const char* root, std::vector<std::string>* names);

MAILSTOR_API_END
