// LMTP: the store behind the sessions (lmtp_store.h).
//
// A letter becomes the store's in three steps. It is written into the
// arrival directory with its log already claimed (STEM.QLX), so the
// new-mail thread never takes it and recovery after a crash delivers it as
// any claimed log. It is delivered to every recipient through the delivery
// steps, by serve's workers (MailStoreServeDeliver), which record each copy
// in the log; the session hears what became of each copy. And what is left
// of a letter that some recipient did not get (a kept log, the letter, what it was
// burst into) is removed: that recipient was told to try again, and the
// MTA's next try makes its only copy.
#include "internal/lmtp/lmtp_store.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mailstor/base/avp.h"
#include "mailstor/base/file.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/lmtp/lmtp.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "mailstor/mailutil/cell.h"
#include "mailstor/mailutil/handover.h"
#include "mailstor/mailutil/mailbox.h"
#include "mailstor/mailutil/recipient.h"
#include "mailstor/mailutil/serve.h"
#include "mailstor/qor.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/storage.h"

namespace lmtp {
namespace {

constexpr const char* kModule = "LMTP";
// How long a letter waits for another delivery of the same hand-over (a
// copy a crash cut short that recovery delivers, a session the MTA gave up
// on) before its recipients are told to try again.
constexpr int kHandoverWaitMs = 60000;

// A tag's value of a profile entry or pair, "" without one.
std::string tag_value(const char* text, const char* tag) {
  if (!text) return std::string();
  char* v = GmlStrParseValue(text, tag, nullptr, 0);
  std::string s = v ? v : "";
  std::free(v);
  return s;
}

// The value of the profile's pair of that name, "" without one.
std::string profile_pair(const char* name) {
  if (!pServerMailEngine) return std::string();
  Environment ev;
  AVPLIST* list = pServerMailEngine->MEngineQueryProfile(&ev);
  AVP* pair = list ? list->AvpListFind(&ev, name) : nullptr;
  if (!pair || !qorObjIsA(pair, AVPSTRClass())) return std::string();
  const char* value = static_cast<AVPSTR*>(pair)->AvpStrQueryValue(&ev);
  return value ? value : "";
}

std::string join_path(const std::string& dir, const char* name) {
  return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
}

// A user of the profile, as the new-mail thread resolves one.
struct User {
  enum Kind { kFound, kUnknown, kNoRoot } kind = kUnknown;
  std::string id;     // as the profile spells it
  std::string entry;  // the profile entry
  std::string root;
};

User look_up(const char* userId) {
  User u;
  Environment ev;
  char* entry = pServerMailEngine ? pServerMailEngine->MEngineQueryUserEntry(&ev, userId) : nullptr;
  if (!entry) return u;
  u.entry = entry;
  std::free(entry);
  u.root = tag_value(u.entry.c_str(), "root");
  u.id = tag_value(u.entry.c_str(), "user");
  if (u.id.empty() && userId) u.id = userId;
  if (u.root.empty()) {
    u.kind = User::kNoRoot;
    return u;
  }
  MAILSTOR* store = SSESSIONClass()->M_SSessionQueryMailStore(&ev, nullptr);
  bool exists = store && store->MailStoreQueryExist(&ev, u.root.c_str());
  if (store) qorFree(store, &ev);
  u.kind = exists ? User::kFound : User::kUnknown;
  return u;
}

// The postmaster: the :user. of the entry of no user, or "postmaster".
User look_up_postmaster() {
  std::string id = "postmaster";
  Environment ev;
  if (char* entry =
          pServerMailEngine ? pServerMailEngine->MEngineQueryUserEntry(&ev, nullptr) : nullptr) {
    std::string pm = tag_value(entry, "user");
    if (!pm.empty()) id = pm;
    std::free(entry);
  }
  return look_up(id.c_str());
}

// The user's inbox, the mailbox set up first when this is its first mail.
std::string inbox_of(const User& u) {
  Environment ev;
  MAILSTOR* store = SSESSIONClass()->M_SSessionQueryMailStore(&ev, nullptr);
  if (store && !store->MailStoreQueryIndexExist(&ev, join_path(u.root, "QLBOX.NDX").c_str())) {
    AVPSTR* access = AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", u.entry.c_str());
    MailStoreCreateUserID(access);
    if (access) qorFree(access, &ev);
  }
  if (store) qorFree(store, &ev);
  return join_path(u.root, "InBox");
}

char* copy_string(const std::string& s) { return strdup(s.c_str()); }

// One recipient of a letter as delivery takes it.
struct Copy {
  std::string user, addressee, inbox;
  std::string refusal;  // when it cannot be delivered at all
};

Copy resolve_for_delivery(const std::string& id) {
  Copy c;
  User u = look_up(id.c_str());
  if (u.kind == User::kFound) {
    c.user = c.addressee = u.id;
    c.inbox = inbox_of(u);
    return c;
  }
  if (u.kind == User::kNoRoot) {
    c.refusal = "451 4.3.0 the profile names no root directory for " + id;
    return c;
  }
  User pm = look_up_postmaster();
  if (pm.kind != User::kFound) {
    c.refusal = "451 4.3.0 " + id + " is no longer a user here, and there is no postmaster";
    return c;
  }
  c.user = pm.id;
  c.addressee = id;
  c.inbox = inbox_of(pm);
  return c;
}

// The reply for a copy that was not made, by the reason the kept log gives.
std::string refusal_for(const std::string& user, const std::string& kept, bool tried) {
  if (kept.find("not a valid mail file") != std::string::npos)
    return "554 5.6.0 the letter is not a valid mail file";
  if (kept.find("arrival party refused") != std::string::npos)
    return "550 5.7.1 the letter was refused (" + kept + ")";
  if (kept.find("space") != std::string::npos || kept.find("quota") != std::string::npos)
    return "452 4.3.1 " + kept;
  if (tried) return "451 4.2.0 the copy into " + user + "'s inbox failed; try again later";
  return "451 4.3.0 the letter could not be delivered" + (kept.empty() ? "" : " (" + kept + ")");
}

enum : unsigned char {
  kCopyNotMade = MAILSTOR_COPY_NOT_MADE,
  kCopyOnDisk = MAILSTOR_COPY_ON_DISK,
  kCopyFailed = MAILSTOR_COPY_FAILED,
};

constexpr const char* kMovedOn = "451 4.3.0 this mailbox has moved to another host; try again";

class StoreLetter : public Letter {
 public:
  bool write(const char* data, std::size_t size) override {
    bytes_.append(data, size);
    return true;
  }
  std::string failure() const override { return "451 4.3.0 the letter could not be kept"; }
  std::vector<Reply> deliver(const std::vector<std::string>& recipients, const std::string& queueId,
                             const std::string& peer) override;

 private:
  std::string bytes_;
};

std::vector<Reply> StoreLetter::deliver(const std::vector<std::string>& ids,
                                        const std::string& mtaQueueId, const std::string& peer) {
  std::vector<Reply> replies(ids.size());
  const std::string queueId = MailStoreArrivalQueueIdFault(mtaQueueId) ? "" : mtaQueueId;
  // The MTA may hand a letter over again that it never heard the answer to:
  // who got it then is answered as delivered, and only the others get it.
  // The hand-over is held until its delivery is over, so two at once (a
  // retry beside a session the MTA gave up on) never both deliver.
  MailStoreHandoverCheck handover(MailStoreArrivalQueueIdFault(peer) ? "" : peer, queueId,
                                  bytes_.data(), bytes_.size(), kHandoverWaitMs);
  if (!handover.held()) {
    replies.assign(ids.size(),
                   "451 4.3.0 the same letter is still being delivered; try again later");
    return replies;
  }
  std::vector<Copy> copies;
  std::vector<std::size_t> slot;  // the recipient each copy is for
  std::vector<std::string> logged;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Copy c = resolve_for_delivery(ids[i]);
    if (!c.refusal.empty()) {
      replies[i] = c.refusal;
      continue;
    }
    if (handover.delivered(c.user, c.addressee)) {
      MS_LOG(kModule, 3, "LMTP: %s got this letter in an earlier hand-over; not delivered again",
             c.user.c_str());
      replies[i] = "250 2.0.0 delivered to " + c.user + " already";
      continue;
    }
    logged.push_back(c.addressee == c.user ? c.user : c.addressee);
    copies.push_back(std::move(c));
    slot.push_back(i);
  }
  if (copies.empty()) return replies;
  // A serve that lost its cell to another host takes nothing more: the MTA
  // asks again, and finds the new owner.
  if (!MailStoreCellEpochHolds()) {
    for (std::size_t i : slot) replies[i] = kMovedOn;
    return replies;
  }

  MailStoreArrivalLetter letter;
  letter.data = bytes_.data();
  letter.size = bytes_.size();
  letter.name = "the LMTP letter";
  MailStoreArrivalDropOptions options;
  options.claimed = true;
  options.queueId = queueId;
  if (!MailStoreArrivalQueueIdFault(peer)) options.peer = peer;
  std::string error;
  if (!MailStoreArrivalDrop(letter, logged, &options, &error) || options.logs.size() != 1) {
    MS_LOG(kModule, 5, "LMTP: can't hand the letter over: %s", error.c_str());
    bool space =
        error.find("No space") != std::string::npos || error.find("quota") != std::string::npos;
    for (std::size_t i : slot) replies[i] = (space ? "452 4.3.1 " : "451 4.3.0 ") + error;
    return replies;
  }
  const std::string log = options.logs[0];
  const std::string mail = MailStoreArrivalWithExtension(log, MAILSTOR_ARRIVAL_EXT_LETTER);

  DELIVERY d{};
  d.cRecipients = static_cast<std::int32_t>(copies.size());
  std::vector<char*> users(2 * copies.size()), inboxes(copies.size());
  for (std::size_t k = 0; k < copies.size(); ++k) {
    users[2 * k] = copy_string(copies[k].user);
    users[2 * k + 1] = copy_string(copies[k].addressee);
    inboxes[k] = copy_string(copies[k].inbox);
  }
  d.apszUsers = users.data();
  d.apszInboxes = inboxes.data();
  d.pszMailFile = copy_string(mail);
  std::vector<unsigned char> results(copies.size(), kCopyNotMade);
  // serve's workers deliver it beside the other items, in turn with the
  // other copies into the same inboxes (in this thread when no serve runs);
  // each recipient's answer waits for its copy on disk.
  int rc = MailStoreServeDeliver(&d, results.data());
  for (char* s : users) std::free(s);
  for (char* s : inboxes) std::free(s);
  std::free(d.pszMailFile);

  if (rc != 0 && MailStoreCellFenced()) {
    // The cell was taken over while the copies were made: the claimed log
    // and the letter stay for the new owner's recovery, which makes the
    // copies still missing (and knows the MTA's next hand-over of them as a
    // second one).
    for (std::size_t k = 0; k < copies.size(); ++k)
      if (results[k] != kCopyOnDisk) replies[slot[k]] = kMovedOn;
  } else if (rc != 0) {
    // Somebody did not get the letter: what stays of it goes, on disk, as
    // each of them is told to try again (or that it is refused).
    char* reason = nullptr;
    if (MailStoreServeTakeBack(mail.c_str(), &reason) != 0)
      MS_LOG(kModule, 5, "LMTP: what is left of %s could not all be removed", mail.c_str());
    const std::string keptReason = reason ? reason : "";
    std::free(reason);
    MS_LOG(kModule, 4, "LMTP: %s was not delivered to every recipient%s%s; its rest removed",
           mail.c_str(), keptReason.empty() ? "" : ": ", keptReason.c_str());
    for (std::size_t k = 0; k < copies.size(); ++k)
      if (results[k] != kCopyOnDisk)
        replies[slot[k]] = refusal_for(copies[k].user, keptReason, results[k] == kCopyFailed);
  }
  for (std::size_t k = 0; k < copies.size(); ++k)
    if (results[k] == kCopyOnDisk) replies[slot[k]] = "250 2.0.0 delivered to " + copies[k].user;
  return replies;
}

}  // namespace

StoreSettings ReadStoreSettings() {
  StoreSettings s;
  s.maxSize = MAILSTOR_LMTP_DEFAULT_MAX_SIZE;
  const std::string pair = profile_pair("LMTP");
  const std::string size = tag_value(pair.c_str(), "size");
  if (!size.empty()) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(size.c_str(), &end, 10);
    if (errno == 0 && end && !*end && n > 0 && size[0] != '-')
      s.maxSize = n;
    else
      MS_LOG(kModule, 4, "LMTP: the profile's LMTP :size.%s is no number of bytes; %llu is taken",
             size.c_str(), static_cast<unsigned long long>(s.maxSize));
  }
  const std::string unknown = tag_value(pair.c_str(), "unknown");
  if (strcasecmp(unknown.c_str(), "postmaster") == 0)
    s.unknownToPostmaster = true;
  else if (!unknown.empty() && strcasecmp(unknown.c_str(), "refuse") != 0)
    MS_LOG(kModule, 4,
           "LMTP: the profile's LMTP :unknown.%s is neither refuse nor postmaster; "
           "unknown recipients are refused",
           unknown.c_str());
  return s;
}

Limits StoreBackend::limits() { return {ReadStoreSettings().maxSize}; }

RecipientVerdict StoreBackend::recipient(const std::string& local) {
  RecipientVerdict v;
  if (MailStoreArrivalRecipientFault(local)) return v;
  // An address's extension ("alice+lists") names its user.
  User u = look_up(MailStoreRecipientUser(local).c_str());
  if (u.kind == User::kUnknown && strcasecmp(local.c_str(), "postmaster") == 0)
    u = look_up_postmaster();  // every site has a postmaster (RFC 5321)
  switch (u.kind) {
    case User::kFound:
      v.kind = RecipientVerdict::kAccepted;
      v.userId = u.id;
      return v;
    case User::kNoRoot:
      v.kind = RecipientVerdict::kTemporary;
      v.why = "the profile names no root directory for this user";
      return v;
    case User::kUnknown:
      break;
  }
  if (ReadStoreSettings().unknownToPostmaster && look_up_postmaster().kind == User::kFound) {
    v.kind = RecipientVerdict::kAccepted;
    v.userId = local;
  }
  return v;
}

std::unique_ptr<Letter> StoreBackend::begin(std::string*) {
  return std::make_unique<StoreLetter>();
}

}  // namespace lmtp
