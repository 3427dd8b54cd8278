// MAILUTIL: user mailboxes, their creation and removal.
//
// A mailbox is made in place and completed when part of it is there: the
// directories are made when missing, the names file ADDRESSB.HNM is written
// only when the user has none (it is the user's address book), the indexes
// are rebuilt from what lies on disk and the root folder gets its default
// sort settings.
//
// Removal deletes a whole tree, so it is guarded (mailbox_guard): only a
// directory that is a mailbox (it holds QLBOX.NDX), that is neither the file
// system's root nor the server's mail directories, and that holds no other
// user's mailbox is removed, and the walk never follows a symbolic link.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/file_internal.h"
#include "internal/base/guard.h"
#include "internal/mailutil/mailbox_guard.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailctrl/client_objects.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailutil/mailbox.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"

namespace {

constexpr const char* kModule = "MAILUTIL";
constexpr const char* kNamesFile = "ADDRESSB.HNM";

// The values of a profile entry, each in its buffer of the store's width.
struct UserEntry {
  char root[MENGINE_ROOT_SIZE] = {};
  char user[MENGINE_USER_SIZE] = {};
  char name[MENGINE_NAME_SIZE] = {};
  char node[128] = {};  // no tag fills it
};

// Reads one tag into its buffer. A value that does not fit is refused (a
// root cut short would name another directory): false, with a record.
bool read_tag(const char* op, const char* text, const char* tag, char* buffer, std::uint32_t size) {
  buffer[0] = '\0';
  std::unique_ptr<char, decltype(&std::free)> value(GmlStrParseValue(text, tag, nullptr, 0),
                                                    &std::free);
  if (!value) return true;
  std::size_t len = std::strlen(value.get());
  if (len >= size) {
    MS_LOG(kModule, 5, "%s: the :%s. value is %zu characters long; at most %u are allowed", op, tag,
           len, size - 1);
    return false;
  }
  std::memcpy(buffer, value.get(), len + 1);
  return true;
}

// Reads root and user, and the name unless withName is false; false when
// one of them is too long.
bool read_entry(const char* op, const char* text, UserEntry* e, bool withName) {
  return read_tag(op, text, "root", e->root, sizeof e->root) &&
         read_tag(op, text, "user", e->user, sizeof e->user) &&
         (!withName || read_tag(op, text, "name", e->name, sizeof e->name));
}

// The user's names file, holding the user's own entry. An existing file is
// the user's address book and is kept as it is; a new one is written to a
// temporary file and put in place without replacing one made meanwhile.
void write_names_file(const UserEntry& e) {
  std::string path = std::string(e.root) + "/" + kNamesFile;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    MS_LOG(kModule, 3, "MailStoreCreateUserID: keeping the names file %s", path.c_str());
    return;
  }
  std::string text;
  text += ":nick.ME\n";
  text += std::string("  :name.") + e.name + "\n";
  text += "  :phone.\n";
  text += std::string("  :userid.") + e.user + "\n";
  text += std::string("  :node.") + e.node + "\n";
  text += "  :folder.\n";
  replace_file::Writer out;
  if (fileimpl::writeTemp("MailStoreCreateUserID", path, text.data(), text.size(), &out) != 0)
    return;
  fileimpl::commit("MailStoreCreateUserID", &out, false);
}

}  // namespace

std::uint32_t MailStoreCreateDefaultExtInfo(const char* pszRoot, Environment* ev) {
  Environment own;
  if (!ev) ev = &own;
  if (!pszRoot || !*pszRoot) return FILE_ERROR_INVALID_PARAMETER;
  // The folder stands for the existing root directory, so the handle made
  // for it takes the root as it is and makes no new folder. The handle is
  // never opened: it is freed without a close.
  ClientObjects o(ev);
  if (!o.makeFolder(pszRoot, {.named = true})) return FILE_ERROR_NOT_ENOUGH_MEMORY;
  SFOLDER* folder = o.folder();

  static const unsigned char kDesktop[4] = {0x0A, 0x01, 0x0E, 0x01};
  static const unsigned char kInbox[4] = {0x03, 0xFF, 0x04, 0xFF};
  static const unsigned char kFolder[4] = {0x03, 0xFF, 0x04, 0xFF};
  folder->ObjSetExtInfoItem(ev, "SORTDSK ", kDesktop, sizeof kDesktop);
  folder->ObjSetExtInfoItem(ev, "SORTINB ", kInbox, sizeof kInbox);
  folder->ObjSetExtInfoItem(ev, "SORTFLD ", kFolder, sizeof kFolder);
  std::uint32_t rc = folder->ObjWriteExtInfo(ev);
  if (rc != 0)
    MS_LOG(kModule, 5, "MailStoreCreateDefaultExtInfo: Could not write extended info: rc = %d",
           static_cast<int>(rc));
  return rc;
}

std::uint32_t MailStoreCreateUserID(AVPSTR* pAccess) try {
  Environment ev;
  std::unique_ptr<MAILSTOR, QorDeleter> store(
      SSESSIONClass()->M_SSessionQueryMailStore(&ev, nullptr));
  const char* value = pAccess ? pAccess->AvpStrQueryValue(&ev) : nullptr;
  if (!value || !store) return 0;
  UserEntry e;
  if (!read_entry("MailStoreCreateUserID", value, &e, true)) {
    MS_LOG(kModule, 5, "MailStoreCreateUserID: no mailbox made for the entry \"%.300s\"", value);
    return 0;
  }
  if (!e.root[0]) return 0;
  std::string why;
  if (!MailboxGuardCheck(e.root, e.user, false, &why)) {
    MS_LOG(kModule, 5, "MailStoreCreateUserID: no mailbox made at %s: %s", e.root, why.c_str());
    return 0;
  }

  std::uint32_t made = store->MailStoreMakeTree(&ev, e.root);
  if (made != 0 && store->MailStoreTestTree(&ev, e.root) != 0) {
    // Nothing of a mailbox can go where no directory is (a file of that
    // name, a directory that can't be made): the rest would only leave
    // files beside it.
    MS_LOG(kModule, 5, "MailStoreCreateUserID: no mailbox made at %s: %s", e.root,
           std::strerror(static_cast<int>(made)));
    return 0;
  }
  std::string root = e.root;
  FileMakePath((root + "/SentMail").c_str());
  FileMakePath((root + "/InBox").c_str());
  write_names_file(e);
  MailStoreMakeIndex(e.root, e.user, 0, 1);
  MailStoreCreateDefaultExtInfo(e.root, &ev);
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreCreateUserID", return 0)

std::uint32_t MailStoreDeleteUserID(AVPSTR* pAccess) try {
  Environment ev;
  const char* value = pAccess ? pAccess->AvpStrQueryValue(&ev) : nullptr;
  if (!value) return 0;
  UserEntry e;
  if (!read_entry("MailStoreDeleteUserID", value, &e, false)) {
    MS_LOG(kModule, 5, "MailStoreDeleteUserID: nothing removed for the entry \"%.300s\"", value);
    return 0;
  }
  if (!e.root[0]) return 0;
  MailboxGuardDelete(e.root, e.user);
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreDeleteUserID", return 0)
