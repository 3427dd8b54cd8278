// MAILUTIL: the profile editor. Adds users to the server profile file and
// makes their mailboxes, removes them (and, when asked, their mailboxes),
// and lists them, as `mailstor user` does.
//
// The profile is edited in place as text: a new USER line goes after the
// last one, a removed user's line goes, and every other line (comments,
// blank lines, their order, the line ends) stays as it was. A new text is
// checked by loading it into a scratch engine before it is written, and it
// replaces the file whole (a temporary file in the same directory, flushed,
// renamed over the file, the directory flushed), so a crash leaves the old
// profile or the new one. The file is locked (flock) from open() to the
// editor's end, so that two editors never lose each other's change; a
// profile reached through a symbolic link is written where the link points.
//
// Every call that can fail gives a MailProfileOutcome: its status is the
// exit status `mailstor user` gives, its message the reason, in lines that
// the program prints after its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/export.h"
#include "mailstor/mailutil/mailbox.h"

MAILSTOR_API_BEGIN

enum class MailProfileStatus {
  kDone = 0,
  kFailed = 1,   // the work could not be done, or was refused
  kInvalid = 2,  // a bad value, a user who is (or is not) there already
};

struct MailProfileOutcome {
  MailProfileStatus status = MailProfileStatus::kDone;
  std::string message;  // why, when not done: one line or more
  bool ok() const { return status == MailProfileStatus::kDone; }
};

// A user's values as a USER line holds them.
struct MailProfileUser {
  std::string user;
  std::string root;
  std::string name;
};

// Checks the values of a user to add, before any file is touched, and puts
// them in the form they are written in: the root made absolute (from the
// working directory), lexically normal and without a trailing separator,
// the name without blanks around it. The user ID holds at most 31
// characters and no blank, the root at most 259, the name at most 127; no
// value holds a control character.
MailProfileOutcome MailProfileCheckNewUser(MailProfileUser* values);

// What addUser did beside adding the line.
struct MailProfileAdded {
  bool existed = false;     // the root was a directory already
  bool wasMailbox = false;  // ... and a mailbox (it held QLBOX.NDX), kept as it was
};

// What removal of a user will do, worked out before anything changes.
struct MailProfileRemoval {
  enum class Mail {
    kStays,      // the mailbox stays (removal of the mail was not asked for)
    kNoRoot,     // asked, but the user has no root directory
    kNoMailbox,  // asked, but nothing is at the root
    kDeleted,    // the mailbox tree goes (deleteMailbox)
  };
  std::string user;  // the ID as the profile spells it
  std::string root;
  Mail mail = Mail::kStays;
  MAILBOXSUMMARY summary{};  // what deleteMailbox takes, for kDeleted
};

// One user of list().
struct MailProfileListed {
  MailProfileUser values;
  bool isMailbox = false;  // the root holds QLBOX.NDX
  bool hasInbox = false;   // the inbox has an index; then:
  std::uint32_t inboxNotes = 0;
  std::uint32_t inboxUnread = 0;
};

class MailProfileEditor {
 public:
  MailProfileEditor();
  ~MailProfileEditor();
  MailProfileEditor(const MailProfileEditor&) = delete;
  MailProfileEditor& operator=(const MailProfileEditor&) = delete;

  // Opens the profile file at path (creating it 0600 when create and it is
  // missing), locks it and reads it. A file this editor created and never
  // wrote goes again at the editor's end.
  MailProfileOutcome open(const char* path, bool create);
  // Whether open() created the file.
  bool created() const;

  // Loads the profile as it is into the server mail engine (made when
  // missing), so that the checks of a new or removed mailbox see every
  // user.
  MailProfileOutcome loadIntoServer();

  // Adds the user (values checked by MailProfileCheckNewUser): refuses a
  // user who is there already and a root that is, holds or lies inside
  // another user's mailbox or the server's mail directory (by name, and by
  // the directories that exist); makes the mailbox (MailStoreCreateUserID,
  // its console warnings held back); then writes the profile. Needs
  // loadIntoServer() first.
  MailProfileOutcome addUser(const MailProfileUser& values, MailProfileAdded* added);

  // Works out the removal of a user and, with removeMail, whether the
  // mailbox may go (the checks of MailStoreDeleteUserID) and what it holds.
  // Needs loadIntoServer() first.
  MailProfileOutcome planRemoval(const std::string& user, bool removeMail,
                                 MailProfileRemoval* plan);
  // Writes the profile without the planned user's line. *postmasterGone is
  // set when the POSTMASTER line names that user.
  MailProfileOutcome removeUser(const MailProfileRemoval& plan, bool* postmasterGone);
  // Deletes the planned mailbox (after removeUser).
  MailProfileOutcome deleteMailbox(const MailProfileRemoval& plan);

  // The users in the order of their lines, as the profile gives them.
  MailProfileOutcome list(std::vector<MailProfileListed>* users);

 private:
  struct File;
  std::unique_ptr<File> file_;
};

MAILSTOR_API_END
