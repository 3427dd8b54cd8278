// The store as an IMAP session sees it: a user's root, the mailbox names
// that map to folders inside it and nothing else, the notes of a folder
// (numbers as UIDs, marks as flags), a note's message, and the filing,
// removal and folder calls of the library. Everything goes through the
// library's public interface.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace imap {

// Flag bits of a note as IMAP sees it.
constexpr std::uint32_t kFlagSeen = 1;
constexpr std::uint32_t kFlagAnswered = 2;
constexpr std::uint32_t kFlagFlagged = 4;
constexpr std::uint32_t kFlagDeleted = 8;
constexpr std::uint32_t kFlagDraft = 16;
constexpr std::uint32_t kFlagRecent = 32;

struct NoteInfo {
  std::uint32_t uid = 0;
  std::uint32_t flags = 0;
  std::time_t received = 0;  // INTERNALDATE
  int zoneMinutes = 0;       // east of UTC
  // The note's keywords: an index into its FolderState's keywordSets (0:
  // none), so that a note costs the same with keywords or without.
  std::uint32_t keywords = 0;
  bool operator==(const NoteInfo&) const = default;
};

using Keywords = std::vector<std::string>;

struct FolderState {
  std::vector<NoteInfo> notes;  // by UID, ascending
  std::uint32_t uidValidity = 1;
  std::uint32_t uidNext = 1;
  // Every set of keywords a note of the folder has, each once, in byte
  // order within a set; [0] is the empty one.
  std::vector<Keywords> keywordSets{Keywords{}};

  const Keywords& keywordsOf(const NoteInfo& n) const {
    return n.keywords < keywordSets.size() ? keywordSets[n.keywords] : keywordSets[0];
  }
  // The index of the set (sorted, without repeats), added when it is new.
  std::uint32_t keywordSet(const Keywords& set);
  // Every keyword of the folder's notes, in byte order.
  Keywords allKeywords() const;
};

struct MailboxEntry {
  std::string name;  // the IMAP name (UTF-8), '/' between levels
  std::string dir;
  bool hasChildren = false;
  const char* specialUse = nullptr;  // "\\Sent", or null
};

// The mail root of the user (their profile entry's :root.), and the user ID
// as the profile spells it. False for an unknown user.
bool StoreUserRoot(const std::string& user, std::string* root, std::string* userId);

// Mailbox names. A name is UTF-8 (a client's modified UTF-7 is decoded by
// the caller); INBOX in any case is the user's InBox. *why is the reason a
// name is refused. Folders below the root only: no empty level, no "." or
// "..", no level that starts with "." or "~" or "#", no control character,
// no level that is a note's body-part directory (all digits).
bool StoreMailboxDir(const std::string& root, const std::string& name, std::string* dir,
                     std::string* why);
// Every folder of the user, INBOX first.
std::vector<MailboxEntry> StoreListMailboxes(const std::string& root);
bool StoreIsFolder(const std::string& dir);

// Reads the folder's notes from its index. False when the index can't be
// read.
bool StoreReadFolder(const std::string& dir, FolderState* state);
// The folder's notes as its index holds them now (stamp: the index's size,
// time and inode, which say when it changed), shared by every session that
// reads the same index: a folder selected by many clients is held once.
// Null when the index can't be read.
std::shared_ptr<const FolderState> StoreFolderSnapshot(const std::string& dir, std::int64_t stamp);
// The stamp of the folder's index (-2 when it can't be seen).
std::int64_t StoreIndexStamp(const std::string& dir);
// The note's envelope path.
std::string StoreNotePath(const std::string& dir, std::uint32_t uid);
// The note's letter as it arrived (as export gives it). False with *why.
// With folderFd (StoreOpenFolderFd of dir), the note's files are opened
// beneath it, without a lookup of the folder's path for each.
bool StoreReadMessage(const std::string& dir, std::uint32_t uid, std::string* message,
                      std::string* why, int folderFd = -1);
// A descriptor of the folder for StoreReadMessage (-1 when it can't be
// had: the path is used then); closed by StoreCloseFolderFd.
int StoreOpenFolderFd(const std::string& dir);
void StoreCloseFolderFd(int fd);

// The letter's header alone, with the blank line after it (what there is,
// for a letter without one). False with *why.
bool StoreReadHeader(const std::string& dir, std::uint32_t uid, std::string* header,
                     std::string* why);

// What FETCH shows of a letter that never changes for a note (its number is
// never given to another): kept for the folders of the process in a cache
// of bounded size, shared by the sessions, so that a client that lists a
// large folder again is not served by reading every letter again. Empty
// fields are not known yet.
struct LetterFacts {
  std::string envelope, body, bodyStructure;
  std::uint64_t size = 0;  // RFC822.SIZE; 0: not known
};
bool StoreCachedFacts(const std::string& dir, std::uint32_t uidValidity, std::uint32_t uid,
                      LetterFacts* facts);
void StoreCacheFacts(const std::string& dir, std::uint32_t uidValidity, std::uint32_t uid,
                     const LetterFacts& facts);

// Puts a letter into the folder as delivery does (APPEND), with the flags
// the store keeps as marks and the received date (0: now). 0
// (MAILSTOR_IMPORT_DONE) with *newUid, or a MAILSTOR_IMPORT_ code with *why.
std::uint32_t StoreAppendLetter(const std::string& dir, const std::string& letter,
                                std::uint32_t flags, std::time_t received, std::uint32_t* newUid,
                                std::string* why);

// A note whose flags a change touched, as they now are.
struct FlagChange {
  std::uint32_t uid = 0;
  std::uint32_t flags = 0;
  Keywords keywords;
};

// Changes the flags (kFlag*) and keywords of the notes uids (ascending) in
// one change of the folder's index, which every session hears of: mode 0
// replaces them, 1 adds, -1 removes. *changed (when given) receives the
// notes that changed, with their flags and keywords now. 0, or a
// MAILSTOR_NOTES_ code.
std::uint32_t StoreChangeFlags(const std::string& dir, const std::vector<std::uint32_t>& uids,
                               int mode, std::uint32_t flags, const Keywords& keywords,
                               std::vector<FlagChange>* changed);

// Folders by mailbox name (the library's folder calls): 0, or a
// MAILSTOR_FOLDER_ code with *why.
std::uint32_t StoreCreateFolder(const std::string& root, const std::string& name, std::string* why);
std::uint32_t StoreDeleteFolder(const std::string& root, const std::string& name, std::string* why);
std::uint32_t StoreRenameFolder(const std::string& root, const std::string& from,
                                const std::string& to, std::string* why);

// Subscriptions (the library's, per user): the mailbox names (UTF-8,
// INBOX as such) the user subscribed to, in byte order.
std::vector<std::string> StoreSubscriptions(const std::string& root);
// Subscribes or unsubscribes the mailbox name, checked as every mailbox
// name is. 0, or a MAILSTOR_FOLDER_ or MAILSTOR_SUBSCRIPTIONS_ code with *why.
std::uint32_t StoreSubscribe(const std::string& root, const std::string& name, bool on,
                             std::string* why);

// Changes this process makes to a folder (a delivery, an APPEND, a flag,
// a filing or removal by any session, a folder made, removed or renamed)
// are heard at once through the library's session notifications: while the
// token is held, changed runs on the thread that made the change (under the
// library's global mutex: it must only hand the news on, never wait). One
// library session per folder serves every listener of the process.
// Changes by other processes are not heard here (the folder's index is
// watched for those). Null when the folder can't be opened.
std::shared_ptr<void> StoreListenFolder(const std::string& root, const std::string& dir,
                                        std::function<void()> changed);
// Tells this process's other listeners of the folder that the notes uids
// were removed from it (removals by handle tell only the note's own sessions).
void StoreTellNotesGone(const std::string& dir, const std::vector<std::uint32_t>& uids);

// Filing through a client session on the root: copy or move a note into
// another folder; *newUid is the copy's number. 0, or a code with *why.
std::uint32_t StoreFileNote(const std::string& root, const std::string& dir, std::uint32_t uid,
                            const std::string& targetDir, bool move, std::uint32_t* newUid,
                            std::string* why);
// Removes the note for good. 0, or a code.
std::uint32_t StoreDeleteNote(const std::string& root, const std::string& dir, std::uint32_t uid);

}  // namespace imap
