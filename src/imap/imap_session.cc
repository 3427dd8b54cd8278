// One IMAP client session (imap_session.h).
#include "internal/imap/imap_session.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>

#include "internal/imap/imap_parser.h"
#include "mailstor/base/log.h"
#include "mailstor/mailutil/filing.h"
#include "mailstor/mailutil/folder_notes.h"
#include "mailstor/mailutil/folders.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/mailutil/passwd.h"
#include "mailstor/mailutil/subscriptions.h"

namespace imap {
namespace {

// Where the delay after failed logins stops growing; ServerShared::failureDelayMs() reaches it at
// the fifth failure.
constexpr int kMaxFailureDelayMs = 8000;
// As many keywords as the store keeps for a note.
constexpr long kMaxNoteKeywords = 64;

// Taken from the steady clock, so setting the system's time neither shortens nor stretches the
// failure window. The value is good for differences and is not a date.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The cast to unsigned char is needed: std::toupper on a negative char, as bytes of UTF-8 are
// where char is signed, is undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ieq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Indexed by tm_mon, 0 for January. Spelled out here because IMAP wants the English names, and
// strftime would follow the locale.
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Shifts the time by the zone and formats it as if it were UTC, so the server's own time zone
// plays no part. Time 0 with zone 120 gives " 1-Jan-1970 02:00:00 +0200"; zone -90 splits into 90
// / 60 = 1 and 90 % 60 = 30, "-0130". The quotes are part of the result.
std::string internal_date(std::time_t t, int zoneMinutes) {
  std::time_t local = t + static_cast<std::time_t>(zoneMinutes) * 60;
  struct tm tm {};
  gmtime_r(&local, &tm);
  char buf[64];
  int z = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
  std::snprintf(buf, sizeof buf, "\"%2d-%s-%04d %02d:%02d:%02d %c%02d%02d\"", tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                zoneMinutes < 0 ? '-' : '+', z / 60, z % 60);
  return buf;
}

// A search date (d-Mon-yyyy) as the day's start, UTC; false when it isn't one.
bool parse_day(const std::string& s, std::time_t* day) {
  int d = 0, y = 0;
  // %3c writes three characters and no terminator: the fourth, zeroed byte ends the string for
  // strcasecmp.
  char mon[4] = {};
  if (std::sscanf(s.c_str(), "%2d-%3c-%4d", &d, mon, &y) != 3) return false;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (strcasecmp(mon, kMonths[i]) == 0) m = i;
  if (m < 0 || d < 1 || d > 31 || y < 1900) return false;
  struct tm tm {};
  tm.tm_mday = d;
  tm.tm_mon = m;
  tm.tm_year = y - 1900;
  *day = timegm(&tm);
  return true;
}

// An APPEND date-time ("dd-Mon-yyyy hh:mm:ss +zzzz") as UTC seconds.
bool parse_date_time(const std::string& s, std::time_t* out) {
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  char mon[4] = {}, sign = 0;
  if (std::sscanf(s.c_str(), "%2d-%3c-%4d %2d:%2d:%2d %c%4d", &d, mon, &y, &hh, &mm, &ss, &sign,
                  &zone) != 8 ||
      (sign != '+' && sign != '-'))
    return false;
  std::time_t day;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%.3s-%d", d, mon, y);
  // Seconds may be 60, for a leap second. The day goes through parse_day(), so both kinds of date
  // accept the same months and years.
  if (!parse_day(buf, &day) || hh > 23 || mm > 59 || ss > 60 || zone % 100 > 59) return false;
  // The zone is read as one number, hours times 100 plus minutes: "+0530" is 530, so 530 / 100 *
  // 60 + 530 % 100 = 330 minutes. It is taken off below, since a clock ahead of UTC shows a later
  // time.
  const int offset = (zone / 100 * 60 + zone % 100) * (sign == '-' ? -1 : 1);
  *out = day + hh * 3600 + mm * 60 + ss - static_cast<std::time_t>(offset) * 60;
  return true;
}

// Start of the day on which t fell in the note's own zone, in the same scale as parse_day(), so
// that the two can be compared directly. The double modulus keeps times before 1970 right: for -1
// the remainder is 86399 and the day starts at -86400.
std::time_t day_of(std::time_t t, int zoneMinutes) {
  std::time_t local = t + static_cast<std::time_t>(zoneMinutes) * 60;
  return local - (local % 86400 + 86400) % 86400;
}

// The Date header's day, for SENTBEFORE and the like.
bool sent_day(const MimePart& root, std::time_t* day) {
  const MimeField* f = root.field("Date");
  if (!f) return false;
  std::string v = f->value;
  // Drops the weekday, which a Date header may or may not have: "Tue, 5 Mar 2024 10:00" leaves " 5
  // Mar 2024 10:00". The time and the zone after the date are not read, so the day is the one the
  // sender wrote.
  std::size_t comma = v.find(',');
  if (comma != std::string::npos) v = v.substr(comma + 1);
  int d = 0, y = 0;
  char mon[4] = {};
  if (std::sscanf(v.c_str(), " %d %3s %d", &d, mon, &y) != 3) return false;
  // Years of two digits: 24 becomes 2024 and 97 becomes 1997, with the split at 50.
  if (y < 100) y += y < 50 ? 2000 : 1900;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%s-%d", d, mon, y);
  return parse_day(buf, day);
}

std::int64_t index_stamp(const std::string& dir) { return StoreIndexStamp(dir); }

}  // namespace

// The wait before the next login answer for this address. It doubles with the failures: 500 ms
// after the first, then 1000, 2000, 4000, and 8000 from the fifth on. The shift is held at 4, so a
// large count can't overflow it. An address without failures waits 0.
int ServerShared::failureDelayMs(const std::string& address) {
  std::lock_guard<std::mutex> lock(failMutex);
  auto it = failures.find(address);
  if (it == failures.end() || it->second.count == 0) return 0;
  // Forgotten after a quiet quarter of an hour.
  if (now_ms() - it->second.last > 15 * 60 * 1000) {
    failures.erase(it);
    return 0;
  }
  int d = 500 << std::min<std::uint32_t>(it->second.count - 1, 4);
  return std::min(d, kMaxFailureDelayMs);
}

void ServerShared::recordFailure(const std::string& address) {
  std::uint32_t n;
  {
    std::lock_guard<std::mutex> lock(failMutex);
    // Bounds the table's memory: past 100000 addresses it is emptied, and counting starts over for
    // them all.
    if (failures.size() > 100000) failures.clear();
    Failures& f = failures[address];
    n = ++f.count;
    f.last = now_ms();
  }
  MS_LOG("IMAP", 5, "failed login from %s (%u in a row)", address.c_str(), n);
}

// One good login wipes the address's failures, so the doubling starts again at 500 ms.
void ServerShared::recordSuccess(const std::string& address) {
  std::lock_guard<std::mutex> lock(failMutex);
  failures.erase(address);
}

Session::Session(ServerShared* shared, ConnectionInfo info)
    : shared_(shared), info_(std::move(info)) {}

Session::~Session() = default;

// Depends on the session's state, so it is built anew for the greeting, for CAPABILITY and for the
// answer to a login. The words about logging in go once the user is in, and STARTTLS is offered
// only while the connection is plain and the server has TLS.
std::string Session::capabilities() const {
  std::string c = "CAPABILITY IMAP4rev2 IMAP4rev1";
  if (state_ == State::NotAuthenticated) {
    if (!info_.tls && shared_->tlsAvailable) c += " STARTTLS";
    if (loginAllowed())
      c += " AUTH=PLAIN SASL-IR";
    else
      c += " LOGINDISABLED";
  }
  c += " LITERAL- ENABLE ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE ESEARCH LIST-EXTENDED "
       "LIST-STATUS SPECIAL-USE CHILDREN BINARY STATUS=SIZE SEARCHRES";
  return c;
}

std::string Session::greeting() { return "* OK [" + capabilities() + "] mailstor IMAP ready\r\n"; }

// Takes one framed command. If an IDLE or AUTHENTICATE is open, the text is instead the line it
// waits for and has no tag of its own; the answer then carries waitingTag_, the tag of the command
// that opened it.
void Session::command(const std::string& text, Reply* r) {
  if (waiting_ == Waiting::Idle) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A wrong line does not end the IDLE: waiting_ stays as it is and DONE is still expected.
    if (!ieq(line, "DONE")) {
      r->out += "* BAD expected DONE\r\n";
      return;
    }
    waiting_ = Waiting::None;
    refresh(r, true);
    r->out += waitingTag_ + " OK IDLE done\r\n";
    return;
  }
  if (waiting_ == Waiting::Authenticate) {
    // Cleared before the line is looked at, so whatever comes of it (a cancel, bad base64, a wrong
    // password) the line after it is read as a command again.
    waiting_ = Waiting::None;
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "*") {
      r->out += waitingTag_ + " BAD authentication cancelled\r\n";
      return;
    }
    authenticatePlain(waitingTag_, line, r);
    return;
  }
  Args a(text);
  std::string tag;
  if (!a.tagAtom(&tag) || !a.sp()) {
    r->out += "* BAD no tag or command\r\n";
    return;
  }
  std::string name;
  if (!a.atom(&name)) {
    r->out += tag + " BAD no command\r\n";
    return;
  }
  name = upper(name);
  bool uid = false;
  // UID is a prefix: the real command follows it and runs with uid set. The list below names the
  // commands that have such a form, so the others never see the flag.
  if (name == "UID") {
    if (!a.sp() || !a.atom(&name)) {
      r->out += tag + " BAD UID needs a command\r\n";
      return;
    }
    name = upper(name);
    uid = true;
    if (name != "FETCH" && name != "STORE" && name != "SEARCH" && name != "COPY" &&
        name != "MOVE" && name != "EXPUNGE") {
      r->out += tag + " BAD no UID " + name + "\r\n";
      return;
    }
  }
  // The answer is built apart from r, so that news of the folder can still be put in front of its
  // tagged line.
  Reply own;
  dispatch(tag, name, uid, a, &own);
  r->delayMs = own.delayMs;
  r->close = own.close;
  r->startTls = own.startTls;
  // What changed in the selected folder meanwhile goes before the tagged
  // answer; notes gone are not told during FETCH, STORE and SEARCH, whose
  // sequence numbers the client is reading (RFC 9051 7.5.1), but are
  // after their UID forms.
  if (state_ == State::Selected && waiting_ == Waiting::None && name != "NOOP" && name != "CHECK" &&
      name != "SELECT" && name != "EXAMINE") {
    Reply updates;
    const bool seqCommand = !uid && (name == "FETCH" || name == "STORE" || name == "SEARCH");
    refresh(&updates, !seqCommand);
    if (!updates.out.empty()) {
      // Finds the start of the last line, the tagged one, by searching from just before the final
      // CRLF. In "* SEARCH 2\r\nA1 OK\r\n", 19 bytes, the search starts at 16 and finds the CRLF
      // at 10, so the updates go in at 12. With a single line nothing is found and they go to the
      // front.
      std::size_t last = own.out.rfind("\r\n", own.out.size() >= 3 ? own.out.size() - 3 : 0);
      std::size_t at = last == std::string::npos ? 0 : last + 2;
      own.out.insert(at, updates.out);
    }
  }
  r->out += own.out;
}

// Sorted by state: what works in any state comes first, then the commands before login, then those
// that need a user, and last those that need a selected mailbox. A command must stand in its own
// block, since the later blocks use root_ and then selected_ without testing them.
void Session::dispatch(const std::string& tag, const std::string& name, bool uid, Args& a,
                       Reply* r) {
  auto bad = [&](const char* why) { r->out += tag + " BAD " + why + "\r\n"; };
  // Commands of any state.
  if (name == "CAPABILITY") {
    if (!a.atEnd()) return bad("CAPABILITY takes no arguments");
    r->out += "* " + capabilities() + "\r\n" + tag + " OK CAPABILITY done\r\n";
    return;
  }
  if (name == "NOOP" || name == "CHECK") {
    if (!a.atEnd()) return bad("no arguments expected");
    if (name == "CHECK" && state_ != State::Selected) return bad("no mailbox selected");
    if (state_ == State::Selected) refresh(r, true);
    r->out += tag + " OK " + name + " done\r\n";
    return;
  }
  if (name == "LOGOUT") {
    if (!a.atEnd()) return bad("LOGOUT takes no arguments");
    r->out += "* BYE logging out\r\n" + tag + " OK LOGOUT done\r\n";
    state_ = State::Logout;
    r->close = true;
    return;
  }
  if (name == "ID") {
    r->out += "* ID (\"name\" \"mailstor\")\r\n" + tag + " OK ID done\r\n";
    return;
  }
  if (state_ == State::NotAuthenticated) {
    if (name == "STARTTLS") {
      if (!a.atEnd()) return bad("STARTTLS takes no arguments");
      if (info_.tls || !shared_->tlsAvailable) return bad("TLS is not available here");
      r->out += tag + " OK begin TLS now\r\n";
      // Only a request: the connection's flush() sends this OK in the clear, and starts the
      // handshake once the output is empty.
      r->startTls = true;
      return;
    }
    if (name == "LOGIN") {
      std::string user, pass;
      if (!a.sp() || !a.astring(&user) || !a.sp() || !a.astring(&pass) || !a.atEnd())
        return bad("LOGIN user password");
      if (!loginAllowed()) {
        r->out += tag + " NO [PRIVACYREQUIRED] log in over TLS (STARTTLS)\r\n";
        return;
      }
      login(tag, user, pass, r);
      return;
    }
    if (name == "AUTHENTICATE") {
      std::string mech;
      if (!a.sp() || !a.atom(&mech)) return bad("AUTHENTICATE mechanism");
      if (!ieq(mech, "PLAIN")) {
        r->out += tag + " NO unsupported mechanism\r\n";
        return;
      }
      if (!loginAllowed()) {
        r->out += tag + " NO [PRIVACYREQUIRED] log in over TLS (STARTTLS)\r\n";
        return;
      }
      if (a.sp()) {
        std::string ir;
        // The initial response is the client's answer sent along with the command (SASL-IR). "="
        // stands for an empty one there, because an empty atom can't be written.
        if (!a.atom(&ir) && !a.astring(&ir)) return bad("bad initial response");
        if (!a.atEnd()) return bad("bad initial response");
        authenticatePlain(tag, ir == "=" ? std::string() : ir, r);
        return;
      }
      if (!a.atEnd()) return bad("AUTHENTICATE mechanism");
      // From here the next line goes to authenticatePlain() through command(), under the tag kept
      // in waitingTag_. The "+ " with nothing behind it is the empty challenge of PLAIN.
      waiting_ = Waiting::Authenticate;
      waitingTag_ = tag;
      r->out += "+ \r\n";
      return;
    }
    if (name == "STARTTLS" || name == "SELECT" || name == "EXAMINE" || name == "LIST")
      return bad("log in first");
    return bad("unknown command, or not before login");
  }
  if (name == "LOGIN" || name == "AUTHENTICATE") return bad("already logged in");
  if (name == "STARTTLS") return bad("already logged in");
  // Authenticated or selected.
  if (name == "ENABLE") {
    std::string cap, enabled;
    // Unknown capabilities are passed over without an error, and the answer names just those that
    // were turned on. rev2_ stays set for the rest of the session; it changes the answers to
    // SELECT, SEARCH and LIST.
    while (a.sp() && a.atom(&cap))
      if (ieq(cap, "IMAP4rev2")) {
        rev2_ = true;
        enabled += " IMAP4rev2";
      }
    if (!a.atEnd()) return bad("ENABLE capability...");
    r->out += "* ENABLED" + enabled + "\r\n" + tag + " OK ENABLE done\r\n";
    return;
  }
  if (name == "NAMESPACE") {
    // One personal namespace with an empty prefix and "/" between the levels; the two NILs say
    // that there are no other users' and no shared mailboxes.
    r->out += "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + tag + " OK NAMESPACE done\r\n";
    return;
  }
  if (name == "LIST") return cmdList(tag, a, false, r);
  if (name == "LSUB") return cmdList(tag, a, true, r);
  if (name == "STATUS") return cmdStatus(tag, a, r);
  if (name == "SELECT" || name == "EXAMINE") return cmdSelect(tag, a, name == "EXAMINE", r);
  if (name == "CREATE") return cmdCreate(tag, a, r);
  if (name == "DELETE") return cmdDelete(tag, a, r);
  if (name == "RENAME") return cmdRename(tag, a, r);
  if (name == "SUBSCRIBE" || name == "UNSUBSCRIBE")
    return cmdSubscribe(tag, a, name == "SUBSCRIBE", r);
  if (name == "APPEND") return cmdAppend(tag, a, r);
  if (name == "IDLE") {
    if (!a.atEnd()) return bad("IDLE takes no arguments");
    waiting_ = Waiting::Idle;
    waitingTag_ = tag;
    // Changes up to now are told before the client starts to wait; later ones come through
    // idleUpdate(). Without a selected mailbox IDLE is allowed too and has nothing to tell.
    if (state_ == State::Selected) refresh(r, true);
    r->out += "+ idling\r\n";
    return;
  }
  if (state_ != State::Selected) {
    if (name == "FETCH" || name == "STORE" || name == "SEARCH" || name == "COPY" ||
        name == "MOVE" || name == "EXPUNGE" || name == "CLOSE" || name == "UNSELECT")
      return bad("no mailbox selected");
    return bad("unknown command");
  }
  if (name == "FETCH") return cmdFetch(tag, a, uid, r);
  if (name == "STORE") return cmdStore(tag, a, uid, r);
  if (name == "SEARCH") return cmdSearch(tag, a, uid, r);
  if (name == "COPY" || name == "MOVE") return cmdCopy(tag, a, uid, name == "MOVE", r);
  if (name == "EXPUNGE") return cmdExpunge(tag, a, uid, r);
  if (name == "CLOSE" || name == "UNSELECT") {
    if (!a.atEnd()) return bad("no arguments expected");
    // CLOSE removes the notes marked \Deleted without telling: their EXPUNGE lines go into a Reply
    // that is thrown away. UNSELECT, and a mailbox opened with EXAMINE, remove nothing.
    if (name == "CLOSE" && !selected_->readOnly) {
      Reply quiet;
      expunge(&quiet, nullptr);
    }
    selected_.reset();
    state_ = State::Authenticated;
    r->out += tag + " OK " + name + " done\r\n";
    return;
  }
  bad("unknown command");
}

void Session::login(const std::string& tag, const std::string& user, const std::string& pass,
                    Reply* r) {
  // Taken before the outcome is known, because a success wipes the count: after two failures the
  // right password is still answered 1000 ms late.
  const int delay = shared_->failureDelayMs(info_.address);
  std::string root, id;
  const bool known = StoreUserRoot(user, &root, &id);
  // The password check runs for an unknown user as well, and unless the password file can't be
  // read, both cases get the same answer.
  const std::uint32_t rc =
      MailStoreCheckPassword(shared_->passwordFile.c_str(), user.c_str(), pass.c_str());
  if (!known || rc != MAILSTOR_PASSWORD_OK) {
    shared_->recordFailure(info_.address);
    // The larger of the delay before this attempt and the one that includes it: for a first
    // failure that is 0 against 500 ms, so 500.
    r->delayMs = std::max(delay, shared_->failureDelayMs(info_.address));
    r->out += tag + (rc == MAILSTOR_PASSWORD_NO_FILE
                         ? " NO [UNAVAILABLE] the password file can't be read\r\n"
                         : " NO [AUTHENTICATIONFAILED] wrong user or password\r\n");
    return;
  }
  shared_->recordSuccess(info_.address);
  // The store's own form of the user's name is kept where it gives one, otherwise the name as
  // typed.
  user_ = id.empty() ? user : id;
  root_ = root;
  state_ = State::Authenticated;
  r->delayMs = delay;
  MS_LOG("IMAP", 4, "session %s: %s logged in", info_.peer.c_str(), user_.c_str());
  r->out += tag + " OK [" + capabilities() + "] logged in\r\n";
}

void Session::authenticatePlain(const std::string& tag, const std::string& b64, Reply* r) {
  std::string plain;
  if (!ImapBase64Decode(b64, Base64Form::Strict, &plain)) {
    r->out += tag + " BAD the answer is not base64\r\n";
    return;
  }
  // authzid NUL authcid NUL password
  std::size_t a = plain.find('\0');
  // If the first NUL is missing, a is npos and is passed on, so the one test below covers both.
  // For NUL "joe" NUL "pw", a is 0 and b is 4: the user is the 3 bytes from 1, the password starts
  // at 5, and the authorization name is empty.
  std::size_t b = a == std::string::npos ? a : plain.find('\0', a + 1);
  if (b == std::string::npos) {
    r->out += tag + " BAD not a PLAIN answer\r\n";
    return;
  }
  std::string authz = plain.substr(0, a), user = plain.substr(a + 1, b - a - 1),
              pass = plain.substr(b + 1);
  // Naming an authorization identity is fine as long as it is the user himself, in any case of
  // letters. Another name counts as a failed login.
  if (!authz.empty() && strcasecmp(authz.c_str(), user.c_str()) != 0) {
    shared_->recordFailure(info_.address);
    r->out += tag + " NO [AUTHORIZATIONFAILED] no logging in as another user\r\n";
    return;
  }
  login(tag, user, pass, r);
}

// From a name as the client sends it to the folder's path below root_. Success means that the name
// is a possible one and not that the folder is there, so callers that need it ask StoreIsFolder()
// as well.
bool Session::mailboxDir(const std::string& name, std::string* dir, std::string* why) {
  std::string utf8;
  if (!MUtf7Decode(name, &utf8)) {
    *why = "the name is not valid modified UTF-7";
    return false;
  }
  return StoreMailboxDir(root_, utf8, dir, why);
}

namespace {

std::string list_name(const MailboxEntry& e) { return ImapQuoted(MUtf7Encode(e.name)); }

}  // namespace

// First the arguments are parsed in full, then the list of mailboxes is put together and narrowed
// down, and then a line is written for each one left. LSUB shares the code: it has no options in
// front, is limited to subscribed names and uses other attributes.
void Session::cmdList(const std::string& tag, Args& a, bool lsub, Reply* r) {
  auto bad = [&](const char* why) { r->out += tag + " BAD " + why + "\r\n"; };
  bool selectSubscribed = false, selectSpecial = false, retChildren = true, retSpecial = true,
       retSubscribed = lsub;
  std::string statusItems;
  if (!a.sp()) return bad("LIST reference pattern");
  // The selection options of extended LIST narrow the mailboxes down. SUBSCRIBED also turns on the
  // \Subscribed attribute in the answer, without the client asking for it under RETURN.
  if (!lsub && a.consume('(')) {
    std::string opt;
    while (a.atom(&opt)) {
      if (ieq(opt, "SUBSCRIBED"))
        selectSubscribed = retSubscribed = true;
      else if (ieq(opt, "SPECIAL-USE"))
        selectSpecial = true;
      else if (!ieq(opt, "RECURSIVEMATCH") && !ieq(opt, "REMOTE"))
        return bad("unknown selection option");
      a.sp();
    }
    if (!a.consume(')') || !a.sp()) return bad("bad selection options");
  }
  std::string ref, pattern;
  if (!a.astring(&ref) || !a.sp()) return bad("LIST reference pattern");
  std::vector<std::string> patterns;
  if (a.consume('(')) {
    while (a.listMailbox(&pattern)) {
      patterns.push_back(pattern);
      a.sp();
    }
    if (!a.consume(')')) return bad("bad pattern list");
  } else {
    if (!a.listMailbox(&pattern)) return bad("LIST reference pattern");
    patterns.push_back(pattern);
  }
  if (a.sp()) {
    std::string word;
    if (!a.atom(&word) || !ieq(word, "RETURN") || !a.sp() || !a.consume('('))
      return bad("RETURN (options)");
    while (!a.peek(')') && !a.atEnd()) {
      if (!a.atom(&word)) return bad("bad return option");
      if (ieq(word, "CHILDREN"))
        retChildren = true;
      else if (ieq(word, "SUBSCRIBED"))
        retSubscribed = true;
      else if (ieq(word, "SPECIAL-USE"))
        retSpecial = true;
      else if (ieq(word, "STATUS")) {
        if (!a.sp() || !a.consume('(')) return bad("STATUS (items)");
        // The items are not parsed here: their text is cut out as it stands, between the
        // parentheses, and given to cmdStatus() for the matching mailboxes below.
        const std::size_t from = a.pos();
        const std::string_view inside = a.rest();
        while (!a.atEnd() && !a.peek(')')) a.seek(a.pos() + 1);
        statusItems = std::string(inside.substr(0, a.pos() - from));
        if (!a.consume(')')) return bad("STATUS (items)");
      } else
        return bad("unknown return option");
      a.sp();
    }
    if (!a.consume(')')) return bad("bad return options");
  }
  if (!a.atEnd()) return bad("junk after LIST");
  const char* verb = lsub ? "LSUB" : "LIST";
  // An empty pattern lists no mailbox: it is the client's way to ask for the hierarchy delimiter.
  if (patterns.size() == 1 && patterns[0].empty()) {
    r->out += std::string("* ") + verb + " (\\Noselect) \"/\" \"\"\r\n" + tag + " OK " + verb +
              " done\r\n";
    return;
  }
  std::vector<MailboxEntry> all = StoreListMailboxes(root_);
  const std::vector<std::string> subs = StoreSubscriptions(root_);
  auto subscribed = [&](const std::string& n) {
    // Depends on the subscriptions being sorted by the same byte order as std::string's less-than.
    return std::binary_search(subs.begin(), subs.end(), n);
  };
  if (selectSubscribed || lsub) {
    // Only what is subscribed, and what is subscribed but not there (any
    // more): a subscription outlives its folder.
    std::vector<MailboxEntry> picked;
    for (const MailboxEntry& e : all)
      if (subscribed(e.name)) picked.push_back(e);
    for (const std::string& n : subs)
      if (std::none_of(all.begin(), all.end(),
                       [&](const MailboxEntry& e) { return e.name == n; })) {
        // Its dir stays empty, and that is how the loop below knows a mailbox that does not exist:
        // it is shown as \NonExistent, or \Noselect for LSUB, and gets no STATUS line.
        MailboxEntry gone;
        gone.name = n;
        picked.push_back(gone);
      }
    all = std::move(picked);
  }
  for (const MailboxEntry& e : all) {
    std::string shown = MUtf7Encode(e.name);
    bool match = false;
    for (const std::string& p : patterns) {
      // The reference is simply put in front of the pattern: "Work/" and "%" make "Work/%", which
      // matches "Work/Plans" but not "Work/Plans/May", as % stops at a slash. Names are compared
      // in modified UTF-7, the form in which the pattern came.
      std::string full = ref + p;
      // INBOX matches in any case.
      if (e.name == "INBOX" && MatchPattern(upper(full), "INBOX")) match = true;
      if (MatchPattern(full, shown)) match = true;
    }
    if (!match) continue;
    if (selectSpecial && !e.specialUse) continue;
    const bool exists = !e.dir.empty();
    std::string attrs;
    auto add = [&](const char* s) {
      if (!attrs.empty()) attrs += ' ';
      attrs += s;
    };
    if (!exists)
      add(lsub ? "\\Noselect" : "\\NonExistent");
    else if (retChildren || rev2_)
      add(e.hasChildren ? "\\HasChildren" : "\\HasNoChildren");
    if (retSubscribed && !lsub && subscribed(e.name)) add("\\Subscribed");
    if (retSpecial && e.specialUse) add(e.specialUse);
    r->out += std::string("* ") + verb + " (" + attrs + ") \"/\" " + list_name(e) + "\r\n";
    if (!statusItems.empty() && exists) {
      // Builds a STATUS command for this mailbox and runs it. The verb is read off first, because
      // cmdStatus() expects to stand at the blank after it.
      Args sa("STATUS " + ImapQuoted(shown) + " (" + statusItems + ")");
      std::string skip;
      sa.atom(&skip);
      Reply sr;
      cmdStatus("", sa, &sr);
      // Cuts off the tagged line, here with an empty tag, and keeps the "* STATUS" line with its
      // CRLF. If the STATUS failed there is just the tagged line, no earlier CRLF is found, and
      // nothing is added.
      std::size_t cut = sr.out.rfind("\r\n", sr.out.size() - 3);
      r->out += cut == std::string::npos ? std::string() : sr.out.substr(0, cut + 2);
    }
  }
  r->out += tag + " OK " + verb + " done\r\n";
}

// Reads the folder's index and answers from it without touching the selected mailbox. The values
// are collected in out first, so an unknown item gives a plain BAD with no half-finished line in
// front.
void Session::cmdStatus(const std::string& tag, Args& a, Reply* r) {
  auto bad = [&](const char* why) { r->out += tag + " BAD " + why + "\r\n"; };
  std::string name;
  if (!a.sp() || !a.astring(&name) || !a.sp() || !a.consume('('))
    return bad("STATUS mailbox (items)");
  std::vector<std::string> items;
  std::string item;
  while (a.atom(&item)) {
    items.push_back(upper(item));
    a.sp();
  }
  if (!a.consume(')') || !a.atEnd() || items.empty()) return bad("STATUS mailbox (items)");
  std::string dir, why;
  if (!mailboxDir(name, &dir, &why) || !StoreIsFolder(dir)) {
    r->out += tag + " NO [NONEXISTENT] no such mailbox\r\n";
    return;
  }
  FolderState f;
  if (!StoreReadFolder(dir, &f)) {
    r->out += tag + " NO [UNAVAILABLE] the folder index can't be read\r\n";
    return;
  }
  std::string out;
  for (const std::string& it : items) {
    std::uint64_t v = 0;
    if (it == "MESSAGES")
      v = f.notes.size();
    else if (it == "UIDNEXT")
      v = f.uidNext;
    else if (it == "UIDVALIDITY")
      v = f.uidValidity;
    else if (it == "UNSEEN")
      v = static_cast<std::uint64_t>(
          std::count_if(f.notes.begin(), f.notes.end(),
                        [](const NoteInfo& n) { return !(n.flags & kFlagSeen); }));
    else if (it == "RECENT")
      v = 0;
    else if (it == "DELETED")
      v = 0;
    else if (it == "SIZE") {
      // The costly item: the folder's letters are read one after another and their lengths counted
      // with CRLF line ends, as a client would fetch them. A letter that can't be read adds
      // nothing to the sum.
      for (const NoteInfo& n : f.notes) {
        std::string m, w;
        if (StoreReadMessage(dir, n.uid, &m, &w)) v += ImapCrlf(m).size();
      }
    } else
      return bad("unknown STATUS item");
    if (!out.empty()) out += ' ';
    out += it + " " + std::to_string(v);
  }
  std::string utf8;
  MUtf7Decode(name, &utf8);
  // INBOX is one mailbox in any spelling: "inbox" is answered as "INBOX".
  if (strcasecmp(utf8.c_str(), "INBOX") == 0) utf8 = "INBOX";
  r->out += "* STATUS " + ImapQuoted(MUtf7Encode(utf8)) + " (" + out + ")\r\n";
  r->out += tag + " OK STATUS done\r\n";
}

// The folder must be the one that n was taken from: a note holds a reference into its folder's
// keywordSets, which means something else, or nothing, in another FolderState.
std::string Session::flagList(const NoteInfo& n, const FolderState& folder) {
  std::string s;
  auto add = [&](const std::string& name) {
    if (!s.empty()) s += ' ';
    s += name;
  };
  const std::uint32_t f = n.flags;
  if (f & kFlagSeen) add("\\Seen");
  if (f & kFlagAnswered) add("\\Answered");
  if (f & kFlagFlagged) add("\\Flagged");
  if (f & kFlagDeleted) add("\\Deleted");
  if (f & kFlagDraft) add("\\Draft");
  for (const std::string& k : folder.keywordsOf(n)) add(k);
  return "(" + s + ")";
}

// Tells the client which flags and keywords exist, but only when a new keyword has come up, unless
// always is set. It has to run before FETCH lines that use the keyword. std::includes and
// std::set_union need both lists sorted.
void Session::tellFlags(Reply* r, bool always) {
  Keywords all = selected_->view().allKeywords();
  if (!always && std::includes(selected_->toldKeywords.begin(), selected_->toldKeywords.end(),
                               all.begin(), all.end()))
    return;
  // Keywords told once stay told: a client may hold them in a menu.
  Keywords told;
  std::set_union(all.begin(), all.end(), selected_->toldKeywords.begin(),
                 selected_->toldKeywords.end(), std::back_inserter(told));
  selected_->toldKeywords = told;
  std::string list = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";
  for (const std::string& k : told) list += " " + k;
  r->out += "* FLAGS (" + list + ")\r\n";
  // The \* in PERMANENTFLAGS lets the client make new keywords with STORE. For a mailbox opened
  // read-only the list is empty: no change would last.
  r->out += selected_->readOnly
                ? std::string("* OK [PERMANENTFLAGS ()] read-only\r\n")
                : "* OK [PERMANENTFLAGS (" + list + " \\*)] flags and keywords are kept\r\n";
}

// Keywords are the same in any case of letters, so the spelling that the folder already has wins:
// if it knows "Work", storing "work" adds no second keyword.
std::string Session::folderKeyword(const std::string& k) const {
  for (const Keywords& set : selected_->view().keywordSets)
    for (const std::string& have : set)
      if (strcasecmp(have.c_str(), k.c_str()) == 0) return have;
  return k;
}

void Session::cmdSelect(const std::string& tag, Args& a, bool readOnly, Reply* r) {
  std::string name;
  if (!a.sp() || !a.astring(&name)) {
    r->out += tag + " BAD SELECT mailbox\r\n";
    return;
  }
  if (a.sp()) {
    // Parameters (CONDSTORE and the like) are not offered.
    r->out += tag + " BAD no SELECT parameters are offered\r\n";
    return;
  }
  // The old mailbox is let go before the new one is looked up, so a SELECT that fails leaves the
  // session with none selected.
  if (state_ == State::Selected) {
    selected_.reset();
    state_ = State::Authenticated;
    r->out += "* OK [CLOSED] previous mailbox closed\r\n";
  }
  std::string dir, why;
  if (!mailboxDir(name, &dir, &why) || !StoreIsFolder(dir)) {
    r->out += tag + " NO [NONEXISTENT] no such mailbox\r\n";
    return;
  }
  auto s = std::make_unique<Selected>();
  s->dir = dir;
  s->letterFd = StoreOpenFolderFd(dir);
  s->readOnly = readOnly;
  // The stamp is taken before the index is read. If the index changes in between, the stamp is the
  // older one, and the next refresh() sees a difference and reads again.
  s->indexStamp = index_stamp(dir);
  s->shared = StoreFolderSnapshot(dir, s->indexStamp);
  if (!s->shared) {
    r->out += tag + " NO [UNAVAILABLE] the folder index can't be read\r\n";
    return;
  }
  std::string utf8;
  MUtf7Decode(name, &utf8);
  s->name = utf8;
  // Up to here s is a local: an index that can't be read leaves the session in the authenticated
  // state, with nothing half set.
  selected_ = std::move(s);
  state_ = State::Selected;
  listen();
  const FolderState& f = selected_->view();
  r->out += "* " + std::to_string(f.notes.size()) + " EXISTS\r\n";
  // IMAP4rev2 has neither RECENT nor the UNSEEN code; it wants a LIST line with the mailbox's name
  // in their place, further down.
  if (!rev2_) r->out += "* 0 RECENT\r\n";
  tellFlags(r, true);
  for (std::size_t i = 0; i < f.notes.size(); ++i)
    if (!(f.notes[i].flags & kFlagSeen)) {
      if (!rev2_) r->out += "* OK [UNSEEN " + std::to_string(i + 1) + "] first unseen\r\n";
      break;
    }
  r->out += "* OK [UIDVALIDITY " + std::to_string(f.uidValidity) + "] UIDs valid\r\n";
  r->out += "* OK [UIDNEXT " + std::to_string(f.uidNext) + "] predicted next UID\r\n";
  if (rev2_) r->out += "* LIST () \"/\" " + ImapQuoted(MUtf7Encode(utf8)) + "\r\n";
  r->out +=
      tag + (readOnly ? " OK [READ-ONLY] EXAMINE done\r\n" : " OK [READ-WRITE] SELECT done\r\n");
}

void Session::listen() {
  if (!selected_ || !onChange_) return;
  // The old listener is dropped before the new one is made, so a session has one at most.
  // cmdRename() calls this again, because the listener is tied to the path.
  selected_->listener.reset();
  selected_->listener = StoreListenFolder(root_, selected_->dir, onChange_);
}

// Brings the client's view up to the index and tells it the difference. Both note lists ascend by
// UID, so one walk over the pair is enough. Old UIDs 1, 2, 3 and new 1, 3, 4 give "* 2 EXPUNGE"
// and "* 3 EXISTS". With mayExpunge false, note 2 keeps its place and the view is 1, 2, 3, 4.
void Session::refresh(Reply* r, bool mayExpunge) {
  if (!selected_) return;
  const std::int64_t stamp = index_stamp(selected_->dir);
  // The usual case: nothing was written to the index since the last look, and no file is read.
  if (stamp == selected_->indexStamp) return;
  std::shared_ptr<const FolderState> now = StoreFolderSnapshot(selected_->dir, stamp);
  // The old stamp is still in place here, so an index that can't be read at the moment is tried
  // again at the next call.
  if (!now) return;
  selected_->indexStamp = stamp;
  const FolderState& was = selected_->view();
  const std::vector<NoteInfo>& old = was.notes;
  // The view that follows: the index's notes, and those gone from it that
  // the client may not be told of yet (their keywords in this view's sets).
  auto next = std::make_unique<FolderState>();
  // Copied before any note: the notes taken from the index refer to these sets by their place, so
  // sets for notes already gone may only be added behind them.
  next->keywordSets = now->keywordSets;
  next->notes.reserve(now->notes.size());
  std::string expunges, fetches;
  std::vector<std::size_t> gone;
  std::size_t j = 0;
  bool keptGone = false;
  for (std::size_t i = 0; i < old.size(); ++i) {
    while (j < now->notes.size() && now->notes[j].uid < old[i].uid) ++j;
    const bool present = j < now->notes.size() && now->notes[j].uid == old[i].uid;
    if (!present && mayExpunge) {
      gone.push_back(i + 1);
      continue;
    }
    NoteInfo n = present ? now->notes[j] : old[i];
    if (!present) {
      // The note's reference is to the old view's sets, so its keywords are looked up there and
      // entered into the new view's sets.
      n.keywords = next->keywordSet(was.keywordsOf(old[i]));
      keptGone = true;
    }
    next->notes.push_back(n);
    // The keywords are compared as lists of names and not by reference, since the two snapshots
    // may hold the same set at different places. The number told is the note's place after the
    // removals, which is right because the EXPUNGE lines are sent ahead of the FETCH lines.
    if (present && (n.flags != old[i].flags || now->keywordsOf(n) != was.keywordsOf(old[i])))
      fetches += "* " + std::to_string(next->notes.size()) + " FETCH (UID " +
                 std::to_string(n.uid) + " FLAGS " + flagList(n, *now) + ")\r\n";
  }
  // Told from the highest sequence number down, so that each number told
  // is still right when the client reads it.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it)
    expunges += "* " + std::to_string(*it) + " EXPUNGE\r\n";
  // UIDs only grow, so what lies above the last one the client knew is new. For a view that was
  // empty the bound is 0 and every note is new.
  const std::uint32_t lastOld = old.empty() ? 0 : old.back().uid;
  std::size_t added = 0;
  for (const NoteInfo& n : now->notes)
    if (n.uid > lastOld) {
      next->notes.push_back(n);
      ++added;
    }
  // The predicted next UID does not go backwards for this client, even if the index now has a
  // smaller one.
  const std::uint32_t uidNext = std::max(was.uidNext, now->uidNext);
  next->uidValidity = now->uidValidity;
  next->uidNext = uidNext;
  const bool same = !keptGone && next->notes == now->notes && uidNext == now->uidNext;
  // The assignments below may free the view that was and old refer to: neither may be used after
  // this point.
  if (same) {
    // The client's view is the index's: shared again.
    selected_->own.reset();
    selected_->shared = std::move(now);
  } else {
    selected_->own = std::move(next);
    selected_->shared = std::move(now);
  }
  tellFlags(r, false);
  r->out += expunges + fetches;
  if (added || !gone.empty())
    r->out += "* " + std::to_string(selected_->view().notes.size()) + " EXISTS\r\n";
}

// Turns the text of a set into positions in the view, counted from 0 and ascending. UIDs that
// don't exist are passed over in silence, while a sequence number beyond the folder is an error:
// with 3 notes, "2:5" fails as a sequence set.
bool Session::resolveSet(const std::string& text, bool uid, std::vector<std::size_t>* idx) {
  idx->clear();
  const auto& notes = selected_->view().notes;
  if (text == "$") {
    // The saved search result, in UID and sequence-number forms alike; its
    // messages expunged since are no longer in it.
    const std::vector<std::uint32_t>& saved = selected_->saved;
    for (std::size_t i = 0; i < notes.size(); ++i)
      if (std::binary_search(saved.begin(), saved.end(), notes[i].uid)) idx->push_back(i);
    return true;
  }
  std::vector<SeqRange> set;
  if (uid) {
    const std::uint32_t max = notes.empty() ? 0 : notes.back().uid;
    // In an empty folder the set is still parsed, against the largest number there is, so that a
    // malformed one gets its BAD.
    if (!ParseSequenceSet(text, max ? max : 0xFFFFFFFFu, &set)) return false;
    if (!max) {
      // "*" in an empty folder names nothing.
      return true;
    }
    for (std::size_t i = 0; i < notes.size(); ++i)
      if (InSet(set, notes[i].uid)) idx->push_back(i);
    return true;
  }
  if (!ParseSequenceSet(text, static_cast<std::uint32_t>(notes.size()), &set)) {
    // "*" of an empty folder: no message.
    return false;
  }
  for (const SeqRange& rg : set)
    if (rg.hi > notes.size() || rg.lo == 0) return false;
  for (std::size_t i = 0; i < notes.size(); ++i)
    if (InSet(set, static_cast<std::uint32_t>(i + 1))) idx->push_back(i);
  return true;
}

// Gives the letter with CRLF line ends and, if root is asked for, its MIME tree. One letter is
// cached, so several items on the same note read it once. The pointers given out hold until the
// next call that reads another letter, or until the cached one is replaced by a fuller reading.
bool Session::message(std::uint32_t uid, const std::string** text, const MimePart** root,
                      bool headerOnly) {
  // A cached whole letter also serves a caller who needs just the header; a cached header does not
  // serve one who needs the letter.
  const bool have =
      cachedUid_ == uid && cachedDir_ == selected_->dir && (headerOnly || !cachedHeaderOnly_);
  if (!have) {
    std::string raw, why;
    // Marked empty before the read, so that a failed read can't leave the old text to be taken for
    // this note's.
    cachedUid_ = 0;
    cachedRoot_.reset();
    const bool ok = headerOnly
                        ? StoreReadHeader(selected_->dir, uid, &raw, &why)
                        : StoreReadMessage(selected_->dir, uid, &raw, &why, selected_->letterFd);
    if (!ok) {
      MS_LOG("IMAP", 5, "session %s: note %u of %s can't be read: %s", info_.peer.c_str(), uid,
             selected_->dir.c_str(), why.c_str());
      return false;
    }
    // A letter whose lines end in CRLF already is kept as it came.
    bool bareLf = false;
    // Looks for the first LF without a CR before it: in "a\r\nb\n" it is the second. One is enough
    // to send the whole text through the conversion.
    for (std::size_t i = raw.find('\n'); i != std::string::npos && !bareLf;
         i = raw.find('\n', i + 1))
      bareLf = i == 0 || raw[i - 1] != '\r';
    cachedText_ = bareLf ? ImapCrlf(raw) : std::move(raw);
    cachedUid_ = uid;
    cachedDir_ = selected_->dir;
    cachedHeaderOnly_ = headerOnly;
  }
  // The structure only for those who ask: BODY[] needs none.
  if (root && !cachedRoot_) cachedRoot_ = MimeParse(cachedText_);
  *text = &cachedText_;
  if (root) *root = cachedRoot_.get();
  return true;
}

namespace {

// One thing asked for in a FETCH. peek means that reading it does not set \Seen; the section,
// label and partial range are used by the kinds Section, Binary and BinarySize.
struct FetchItem {
  enum Kind {
    Flags,
    Uid,
    InternalDate,
    Size,
    Envelope,
    Body,
    BodyStructure,
    Section,
    Binary,
    BinarySize
  } kind;
  bool peek = false;
  MimeSection section;
  std::string label;  // as the answer names it
  bool partial = false;
  std::uint64_t offset = 0, length = 0;
  static FetchItem make(Kind k) {
    FetchItem i;
    i.kind = k;
    return i;
  }
};

bool parse_section(Args& a, MimeSection* s, std::string* label, bool binary) {
  // After "[": part numbers, then a text part, then "]".
  std::size_t start = a.pos();
  std::uint32_t n;
  // The part numbers: "1.2.HEADER" gives 1 and 2, and the loop ends where "HEADER" is no number.
  // "1.2" ends it at the missing dot. Parts count from 1, so 0 is refused.
  while (a.number(&n)) {
    if (n == 0) return false;
    s->parts.push_back(n);
    if (!a.consume('.')) break;
  }
  std::string word;
  if (!a.peek(']')) {
    // BINARY takes part numbers and nothing more, so a word there is an error.
    if (binary || !a.atom(&word)) return false;
    word = upper(word);
    if (word == "HEADER")
      s->what = MimeSection::What::Header;
    else if (word == "TEXT")
      s->what = MimeSection::What::Text;
    else if (word == "MIME" && !s->parts.empty())
      s->what = MimeSection::What::Mime;
    else if (word == "HEADER.FIELDS" || word == "HEADER.FIELDS.NOT") {
      s->what = word == "HEADER.FIELDS" ? MimeSection::What::HeaderFields
                                        : MimeSection::What::HeaderFieldsNot;
      if (!a.sp() || !a.consume('(')) return false;
      std::string f;
      while (a.astring(&f)) {
        s->fields.push_back(upper(f));
        a.sp();
      }
      if (!a.consume(')') || s->fields.empty()) return false;
    } else
      return false;
  }
  std::size_t end = a.pos();
  if (!a.consume(']')) return false;
  std::string_view all = a.rest();
  (void)all;
  *label = std::string(std::string_view(a.rest().data() - (a.pos() - start), end - start));
  // The label is the client's own text between the brackets, letter case and field names included,
  // because the answer repeats it. rest() points into the command, so stepping back by what has
  // been read since start gives the first byte.
  return true;
}

bool parse_fetch_att(Args& a, std::vector<FetchItem>* items) {
  std::string word;
  std::size_t at = a.pos();
  // Read the name up to '[' or a blank.
  while (!a.atEnd() && !a.peek('[') && !a.peek(' ') && !a.peek(')')) a.seek(a.pos() + 1);
  word = upper(std::string(std::string_view(a.rest().data() - (a.pos() - at), a.pos() - at)));
  FetchItem it;
  it.kind = FetchItem::Flags;
  // The macros stand for lists of items: FAST is flags, date and size, ALL adds the envelope, and
  // FULL adds the body structure to that.
  if (word == "ALL" || word == "FAST" || word == "FULL") {
    items->push_back(FetchItem::make(FetchItem::Flags));
    items->push_back(FetchItem::make(FetchItem::InternalDate));
    items->push_back(FetchItem::make(FetchItem::Size));
    if (word != "FAST") items->push_back(FetchItem::make(FetchItem::Envelope));
    if (word == "FULL") items->push_back(FetchItem::make(FetchItem::Body));
    return true;
  }
  if (word == "FLAGS")
    it.kind = FetchItem::Flags;
  else if (word == "UID")
    it.kind = FetchItem::Uid;
  else if (word == "INTERNALDATE")
    it.kind = FetchItem::InternalDate;
  else if (word == "RFC822.SIZE")
    it.kind = FetchItem::Size;
  else if (word == "ENVELOPE")
    it.kind = FetchItem::Envelope;
  else if (word == "BODYSTRUCTURE")
    it.kind = FetchItem::BodyStructure;
  else if (word == "RFC822" || word == "RFC822.HEADER" || word == "RFC822.TEXT") {
    it.kind = FetchItem::Section;
    it.label = word;
    // RFC822 and RFC822.TEXT mark the letter as read; RFC822.HEADER does not.
    it.peek = word == "RFC822.HEADER";
    if (word == "RFC822.HEADER") it.section.what = MimeSection::What::Header;
    if (word == "RFC822.TEXT") it.section.what = MimeSection::What::Text;
  } else if (word == "BODY" && !a.peek('[')) {
    it.kind = FetchItem::Body;
  } else if (word == "BODY" || word == "BODY.PEEK" || word == "BINARY" || word == "BINARY.PEEK" ||
             word == "BINARY.SIZE") {
    const bool binary = word.rfind("BINARY", 0) == 0;
    it.kind = word == "BINARY.SIZE" ? FetchItem::BinarySize
              : binary              ? FetchItem::Binary
                                    : FetchItem::Section;
    it.peek = word.find(".PEEK") != std::string::npos || word == "BINARY.SIZE";
    if (!a.consume('[')) return false;
    std::string label;
    if (!parse_section(a, &it.section, &label, binary)) return false;
    it.label =
        (binary ? (word == "BINARY.SIZE" ? "BINARY.SIZE[" : "BINARY[") : "BODY[") + label + "]";
    // A partial fetch: "<0.1024>" asks for 1024 bytes from offset 0. A length of 0 is refused. The
    // sizes of BINARY have no partial form.
    if (word != "BINARY.SIZE" && a.consume('<')) {
      std::uint64_t o = 0, n = 0;
      if (!a.number64(&o) || !a.consume('.') || !a.number64(&n) || !a.consume('>') || n == 0)
        return false;
      it.partial = true;
      it.offset = o;
      it.length = n;
    }
  } else {
    return false;
  }
  items->push_back(it);
  return true;
}

}  // namespace

// Parses the items, finds the notes and writes one FETCH line for each note that could be read.
// What a line costs is kept low in two ways: the header alone is read if no item needs more, and
// sizes, envelopes and structures are taken from the store's cache of facts.
void Session::cmdFetch(const std::string& tag, Args& a, bool uid, Reply* r) {
  auto bad = [&](const char* why) { r->out += tag + " BAD " + why + "\r\n"; };
  std::string set;
  if (!a.sp() || !a.sequenceSet(&set) || !a.sp()) return bad("FETCH set items");
  std::vector<FetchItem> items;
  if (a.consume('(')) {
    while (!a.peek(')')) {
      if (!parse_fetch_att(a, &items)) return bad("unknown FETCH item");
      if (!a.sp()) break;
    }
    if (!a.consume(')')) return bad("bad FETCH item list");
  } else if (!parse_fetch_att(a, &items)) {
    return bad("unknown FETCH item");
  }
  if (a.sp()) {
    // Modifiers (CHANGEDSINCE) are not offered.
    return bad("no FETCH modifiers are offered");
  }
  if (!a.atEnd() || items.empty()) return bad("bad FETCH");
  std::vector<std::size_t> idx;
  if (!resolveSet(set, uid, &idx)) return bad("bad sequence set (no such message)");
  if (uid && std::none_of(items.begin(), items.end(),
                          [](const FetchItem& i) { return i.kind == FetchItem::Uid; }))
    items.insert(items.begin(), FetchItem::make(FetchItem::Uid));
  // Items that need no more than the header: the rest of the letter is not read.
  bool headerOnly = true;
  for (const FetchItem& it : items) {
    using W = MimeSection::What;
    // A partial header still counts as needing the letter. One item of the wider kind is enough to
    // have the whole letter read for them all: ENVELOPE together with BODY[] reads it once, in
    // full.
    const bool headerSection =
        it.kind == FetchItem::Section && it.section.parts.empty() &&
        (it.section.what == W::Header || it.section.what == W::HeaderFields ||
         it.section.what == W::HeaderFieldsNot) &&
        !it.partial;
    if (it.kind != FetchItem::Flags && it.kind != FetchItem::Uid &&
        it.kind != FetchItem::InternalDate && it.kind != FetchItem::Envelope && !headerSection)
      headerOnly = false;
  }
  bool failed = false;
  for (std::size_t i : idx) {
    // A copy, since edit() further down may change the view that a reference would point into.
    const NoteInfo n = selected_->view().notes[i];
    std::string out;
    bool setSeen = false;
    bool thisFailed = false;
    auto add = [&](const std::string& s) {
      if (!out.empty()) out += ' ';
      out += s;
    };
    LetterFacts facts;
    const std::uint32_t validity = selected_->view().uidValidity;
    const bool cached = StoreCachedFacts(selected_->dir, validity, n.uid, &facts);
    bool learned = false;
    for (const FetchItem& it : items) {
      const std::string* text = nullptr;
      const MimePart* root = nullptr;
      // What the cache knows needs no reading of the letter.
      const bool known = (it.kind == FetchItem::Envelope && !facts.envelope.empty()) ||
                         (it.kind == FetchItem::Size && facts.size) ||
                         (it.kind == FetchItem::Body && !facts.body.empty()) ||
                         (it.kind == FetchItem::BodyStructure && !facts.bodyStructure.empty());
      const bool needs = !known && it.kind != FetchItem::Flags && it.kind != FetchItem::Uid &&
                         it.kind != FetchItem::InternalDate;
      // The whole message (BODY[], BODY.PEEK[], RFC822) needs no parse.
      const bool whole = it.kind == FetchItem::Section && it.section.parts.empty() &&
                         it.section.what == MimeSection::What::All;
      const bool tree = !whole && it.kind != FetchItem::Size;
      // A note that can't be read gets no FETCH line at all, not even with the items already done;
      // the other notes are still answered, and the command ends with NO.
      if (needs && !message(n.uid, &text, tree ? &root : nullptr, headerOnly)) {
        thisFailed = true;
        break;
      }
      // The size is learned in passing, but not from a text that is only the header. 0 in the
      // facts stands for not known.
      if (needs && !headerOnly && !facts.size) {
        facts.size = text->size();
        learned = true;
      }
      if (known) {
        if (it.kind == FetchItem::Envelope) add("ENVELOPE " + facts.envelope);
        if (it.kind == FetchItem::Size) add("RFC822.SIZE " + std::to_string(facts.size));
        if (it.kind == FetchItem::Body) add("BODY " + facts.body);
        if (it.kind == FetchItem::BodyStructure) add("BODYSTRUCTURE " + facts.bodyStructure);
        continue;
      }
      switch (it.kind) {
        case FetchItem::Flags:
          break;  // at the end, with a \Seen the fetch sets
        case FetchItem::Uid:
          add("UID " + std::to_string(n.uid));
          break;
        case FetchItem::InternalDate:
          add("INTERNALDATE " + internal_date(n.received, n.zoneMinutes));
          break;
        case FetchItem::Size:
          add("RFC822.SIZE " + std::to_string(text->size()));
          break;
        case FetchItem::Envelope:
          facts.envelope = MimeEnvelope(*text, *root);
          learned = true;
          add("ENVELOPE " + facts.envelope);
          break;
        case FetchItem::Body:
          facts.body = MimeBodyStructure(*text, *root, false);
          learned = true;
          add("BODY " + facts.body);
          break;
        case FetchItem::BodyStructure:
          facts.bodyStructure = MimeBodyStructure(*text, *root, true);
          learned = true;
          add("BODYSTRUCTURE " + facts.bodyStructure);
          break;
        case FetchItem::Section:
        case FetchItem::Binary:
        case FetchItem::BinarySize: {
          std::string bytes;
          bool ok;
          bool noPart = false;
          if (whole) {
            if (!it.partial) {
              // Straight from the message, without a copy of its own.
              add(it.label + " {" + std::to_string(text->size()) + "}\r\n");
              out += *text;
              if (!it.peek) setSeen = true;
              break;
            }
            bytes = *text;
            ok = true;
          } else if (it.kind == FetchItem::Section) {
            ok = MimeSectionText(*text, *root, it.section, &bytes);
          } else {
            ok = MimeDecodedBody(*text, *root, it.section, &bytes, &noPart);
            // A part in an encoding that can't be decoded ends the whole command with NO; the
            // lines of the notes before it stay in the answer. A part that does not exist is
            // another matter and gives an empty text.
            if (!ok && !noPart) {
              r->out += tag + " NO [UNKNOWN-CTE] unknown transfer encoding\r\n";
              return;
            }
          }
          if (!ok) bytes.clear();
          if (it.kind == FetchItem::BinarySize) {
            add(it.label + " " + std::to_string(bytes.size()));
            break;
          }
          std::string label = it.label;
          if (it.partial) {
            label += "<" + std::to_string(it.offset) + ">";
            // The range is cut to what is there: offset 10 and length 5 of 12 bytes give the last
            // 2, and an offset at or past the end gives an empty string. The test comes first
            // because substr throws for an offset beyond the end.
            bytes = it.offset >= bytes.size() ? std::string() : bytes.substr(it.offset, it.length);
          }
          if (it.kind == FetchItem::Binary) {
            bool hasNul = bytes.find('\0') != std::string::npos;
            // Data with a NUL byte goes out as a literal8, marked by "~", since a plain literal
            // may not hold one.
            add(label + " " + (hasNul ? "~" : "") + ImapLiteral(bytes));
          } else {
            add(label + " " + ImapLiteral(bytes));
          }
          if (!it.peek) setSeen = true;
          break;
        }
      }
    }
    if (thisFailed) {
      failed = true;
      continue;
    }
    if (learned || (!cached && facts.size)) StoreCacheFacts(selected_->dir, validity, n.uid, facts);
    if (setSeen && !selected_->readOnly && !(n.flags & kFlagSeen)) {
      // The view is changed only after the store has kept the flag. refresh() after the command
      // then finds the same flags in the index and in the view, and does not tell them a second
      // time.
      if (StoreChangeFlags(selected_->dir, {n.uid}, 1, kFlagSeen, {}, nullptr) == 0) {
        selected_->edit().notes[i].flags |= kFlagSeen;
      }
    }
    // A fetch that sets \Seen reports the flags even if they were not asked for, so that the
    // client learns of the change.
    bool wantFlags = setSeen;
    for (const FetchItem& it : items)
      if (it.kind == FetchItem::Flags) wantFlags = true;
    if (wantFlags) add("FLAGS " + flagList(selected_->view().notes[i], selected_->view()));
    r->out += "* " + std::to_string(i + 1) + " FETCH (" + out + ")\r\n";
  }

  r->out += failed ? tag + " NO [SERVERBUG] some messages could not be read\r\n"
                   : tag + " OK FETCH done\r\n";
}

// Parses and checks everything, then changes the notes in one call to the store, then brings the
// view in line and answers from the view. mode is 0 to replace the flags, 1 to add to them and -1
// to take away.
void Session::cmdStore(const std::string& tag, Args& a, bool uid, Reply* r) {
  auto bad = [&](const char* why) { r->out += tag + " BAD " + why + "\r\n"; };
  std::string set, op;
  if (!a.sp() || !a.sequenceSet(&set) || !a.sp()) return bad("STORE set op flags");
  std::size_t at = a.pos();
  while (!a.atEnd() && !a.peek(' ')) a.seek(a.pos() + 1);
  op = upper(std::string(std::string_view(a.rest().data() - (a.pos() - at), a.pos() - at)));
  int mode;
  if (op == "FLAGS" || op == "FLAGS.SILENT")
    mode = 0;
  else if (op == "+FLAGS" || op == "+FLAGS.SILENT")
    mode = 1;
  else if (op == "-FLAGS" || op == "-FLAGS.SILENT")
    mode = -1;
  else
    return bad("STORE FLAGS, +FLAGS or -FLAGS");
  const bool silent = op.find(".SILENT") != std::string::npos;
  if (!a.sp()) return bad("STORE needs flags");
  std::uint32_t flags = 0;
  Keywords keywords;
  auto take = [&](const std::string& f) {
    if (f.empty()) return false;
    if (ieq(f, "\\Seen"))
      flags |= kFlagSeen;
    else if (ieq(f, "\\Answered"))
      flags |= kFlagAnswered;
    else if (ieq(f, "\\Flagged"))
      flags |= kFlagFlagged;
    else if (ieq(f, "\\Deleted"))
      flags |= kFlagDeleted;
    else if (ieq(f, "\\Draft"))
      flags |= kFlagDraft;
    else if (f[0] == '\\' || !MailStoreIsKeyword(f.c_str()))
      return false;
    else
      keywords.push_back(folderKeyword(f));
    return true;
  };
  std::string f;
  if (a.consume('(')) {
    while (a.flag(&f)) {
      if (!take(f)) return bad("not a flag or keyword");
      a.sp();
    }
    if (!a.consume(')')) return bad("bad flag list");
  } else {
    while (a.flag(&f)) {
      if (!take(f)) return bad("not a flag or keyword");
      if (!a.sp()) break;
    }
  }
  if (!a.atEnd()) return bad("bad STORE");
  std::vector<std::size_t> idx;
  if (!resolveSet(set, uid, &idx)) return bad("bad sequence set (no such message)");
  if (selected_->readOnly) {
    r->out += tag + " NO [READ-ONLY] the mailbox is read-only\r\n";
    return;
  }
  std::vector<std::uint32_t> uids;
  for (std::size_t i : idx) {
    const NoteInfo& n = selected_->view().notes[i];
    uids.push_back(n.uid);
    // A note keeps a bounded number of keywords: a change past it is
    // refused whole rather than cut short.
    if (mode >= 0 && !keywords.empty()) {
      // Counts what the note would hold afterwards, without doubles: with 63 keywords, adding one
      // it has and one it lacks makes 64 and passes; adding two new ones makes 65 and is refused.
      // Replacing starts from none. The loop runs before the store is called, so a refusal changes
      // no note.
      Keywords after = mode == 0 ? Keywords{} : selected_->view().keywordsOf(n);
      after.insert(after.end(), keywords.begin(), keywords.end());
      std::sort(after.begin(), after.end());
      if (std::unique(after.begin(), after.end()) - after.begin() > kMaxNoteKeywords) {
        r->out += tag + " NO [LIMIT] a message keeps at most " + std::to_string(kMaxNoteKeywords) +
                  " keywords\r\n";
        return;
      }
    }
  }
  std::vector<FlagChange> changed;
  const std::uint32_t rc = StoreChangeFlags(selected_->dir, uids, mode, flags, keywords, &changed);
  // The store reports what it changed, and that is copied into the view by UID; the search relies
  // on the view's ascending order. Since the view then equals the index, a .SILENT change is not
  // told by the refresh() after the command.
  if (!changed.empty()) {
    FolderState& view = selected_->edit();
    for (const FlagChange& c : changed) {
      auto it = std::lower_bound(view.notes.begin(), view.notes.end(), c.uid,
                                 [](const NoteInfo& n, std::uint32_t u) { return n.uid < u; });
      if (it != view.notes.end() && it->uid == c.uid) {
        it->flags = c.flags;
        it->keywords = view.keywordSet(c.keywords);
      }
    }
  }
  tellFlags(r, false);
  // Told for all notes of the set, changed or not, with the flags the view has now. That holds
  // after a failure too, so the client sees what was really kept.
  if (!silent)
    for (std::size_t i : idx) {
      const NoteInfo& n = selected_->view().notes[i];
      r->out += "* " + std::to_string(i + 1) + " FETCH (" +
                (uid ? "UID " + std::to_string(n.uid) + " " : std::string()) + "FLAGS " +
                flagList(n, selected_->view()) + ")\r\n";
    }
  if (rc != 0) {
    r->out += tag + " NO [SERVERBUG] the flags could not be kept (" + std::to_string(rc) + ")\r\n";
    return;
  }
  r->out += tag + " OK STORE done\r\n";
}

namespace {

// One search key, evaluated against one note.
struct SearchCtx {
  Session* s;
};

}  // namespace

// Works in three steps: the options in front of the keys, the keys parsed into a tree, and the
// tree evaluated for one note after another. The options decide the form of the answer and what is
// saved for "$".
void Session::cmdSearch(const std::string& tag, Args& a, bool uid, Reply* r) {
  auto bad = [&](const char* why) { r->out += tag + " BAD " + why + "\r\n"; };
  // RETURN (...) for ESEARCH.
  bool esearch = rev2_;
  bool retMin = false, retMax = false, retCount = false, retAll = false, retSave = false;
  std::size_t save = a.pos();
  std::string word;
  if (a.sp() && a.atom(&word) && ieq(word, "RETURN")) {
    esearch = true;
    if (!a.sp() || !a.consume('(')) return bad("RETURN (options)");
    while (a.atom(&word)) {
      word = upper(word);
      if (word == "MIN")
        retMin = true;
      else if (word == "MAX")
        retMax = true;
      else if (word == "COUNT")
        retCount = true;
      else if (word == "ALL")
        retAll = true;
      else if (word == "SAVE")
        retSave = true;
      else
        return bad("unknown RETURN option");
      a.sp();
    }
    if (!a.consume(')')) return bad("bad RETURN options");
    save = a.pos();
  } else {
    // The word was not RETURN, so it is the first key or CHARSET: back to the blank before it.
    a.seek(save);
  }
  // SAVE alone answers nothing but the tagged OK; a search that fails
  // leaves the saved result empty (RFC 5182).
  const bool saveOnly = retSave && !retMin && !retMax && !retCount && !retAll;
  const bool saveAll = retSave && (retAll || retCount || saveOnly);
  if (retSave) selected_->saved.clear();
  if (esearch && !retMin && !retMax && !retCount) retAll = true;
  a.seek(save);
  if (a.sp() && a.atom(&word) && ieq(word, "CHARSET")) {
    std::string cs;
    if (!a.sp() || !a.astring(&cs)) return bad("CHARSET name");
    if (!ieq(cs, "UTF-8") && !ieq(cs, "US-ASCII")) {
      r->out += tag + " NO [BADCHARSET (UTF-8 US-ASCII)] unknown charset\r\n";
      return;
    }
  } else {
    a.seek(save);
  }
  const auto& notes = selected_->view().notes;
  // The result saved before this search ($), which a SAVE of this one
  // replaces only at its end.
  const std::vector<std::uint32_t> saved = selected_->saved;
  // The keys, parsed into a small program evaluated per note.
  struct Key {
    std::string name;
    std::string arg, arg2;
    std::uint64_t num = 0;
    std::vector<SeqRange> set;
    bool setIsUid = false;
    std::vector<Key> sub;  // NOT: 1, OR: 2, list: n
  };
  std::function<bool(Key*)> parseKey;
  // Keys side by side must all hold. The loop ends where no blank follows, at the closing
  // parenthesis of a group or at the end of the command; the caller checks which.
  std::function<bool(std::vector<Key>*)> parseList = [&](std::vector<Key>* out) {
    do {
      Key k;
      if (!parseKey(&k)) return false;
      out->push_back(std::move(k));
    } while (a.sp());
    return true;
  };
  const std::uint32_t maxSeq = static_cast<std::uint32_t>(notes.size());
  const std::uint32_t maxUid = notes.empty() ? 0 : notes.back().uid;
  parseKey = [&](Key* k) -> bool {
    if (a.consume('(')) {
      k->name = "AND";
      if (!parseList(&k->sub) || !a.consume(')')) return false;
      return true;
    }
    std::string set;
    std::size_t at = a.pos();
    // Sets are tried before words, since a key that starts with a digit, "*" or "$" has no name in
    // front. The position is put back after each attempt that does not fit.
    if (a.sequenceSet(&set) && set == "$") {
      k->name = "SAVED";
      return true;
    }
    a.seek(at);
    if (a.sequenceSet(&set)) {
      k->name = "SEQ";
      if (!ParseSequenceSet(set, maxSeq ? maxSeq : 1, &k->set)) return false;
      return true;
    }
    a.seek(at);
    std::string w;
    if (!a.atom(&w)) return false;
    w = upper(w);
    k->name = w;
    static const char* noArg[] = {"ALL",       "ANSWERED", "DELETED",   "DRAFT", "FLAGGED",
                                  "NEW",       "OLD",      "RECENT",    "SEEN",  "UNANSWERED",
                                  "UNDELETED", "UNDRAFT",  "UNFLAGGED", "UNSEEN"};
    for (const char* n : noArg)
      if (w == n) return true;
    static const char* strArg[] = {"BCC",  "BODY", "CC",      "FROM",     "SUBJECT",
                                   "TEXT", "TO",   "KEYWORD", "UNKEYWORD"};
    for (const char* n : strArg)
      if (w == n) return a.sp() && a.astring(&k->arg);
    static const char* dateArg[] = {"BEFORE", "ON", "SINCE", "SENTBEFORE", "SENTON", "SENTSINCE"};
    for (const char* n : dateArg)
      if (w == n) {
        std::time_t d;
        if (!a.sp() || !a.date(&k->arg) || !parse_day(k->arg, &d)) return false;
        // The day is kept as an unsigned number and cast back when it is compared, so days before
        // 1970 come out as they went in.
        k->num = static_cast<std::uint64_t>(d);
        return true;
      }
    if (w == "LARGER" || w == "SMALLER") return a.sp() && a.number64(&k->num);
    if (w == "HEADER") return a.sp() && a.astring(&k->arg) && a.sp() && a.astring(&k->arg2);
    if (w == "UID") {
      if (!a.sp() || !a.sequenceSet(&set)) return false;
      if (set == "$") {
        k->name = "SAVED";
        return true;
      }
      k->setIsUid = true;
      return ParseSequenceSet(set, maxUid ? maxUid : 1, &k->set);
    }
    if (w == "NOT") {
      k->sub.resize(1);
      return a.sp() && parseKey(&k->sub[0]);
    }
    if (w == "OR") {
      // Resized before the children are parsed: parseKey() gets pointers to them, and a later
      // growth of the vector would move them.
      k->sub.resize(2);
      return a.sp() && parseKey(&k->sub[0]) && a.sp() && parseKey(&k->sub[1]);
    }
    return false;
  };
  std::vector<Key> keys;
  if (!a.sp() || !parseList(&keys) || !a.atEnd()) return bad("bad search keys");

  std::string searchBody, searchText;
  std::uint32_t searchBodyUid = 0, searchTextUid = 0;
  // Tests one note. The keys that the index can answer are handled first; only those further down
  // read the letter. A list stops at the first key that fails, in the client's order, so "UNSEEN
  // BODY x" reads no letter that has been seen.
  std::function<bool(const Key&, std::size_t)> eval = [&](const Key& k, std::size_t i) -> bool {
    const NoteInfo& n = notes[i];
    const std::uint32_t fl = n.flags;
    const std::string& w = k.name;
    if (w == "AND") {
      for (const Key& s : k.sub)
        if (!eval(s, i)) return false;
      return true;
    }
    if (w == "SEQ") return InSet(k.set, static_cast<std::uint32_t>(i + 1));
    if (w == "SAVED") return std::binary_search(saved.begin(), saved.end(), n.uid);
    if (w == "UID") return InSet(k.set, n.uid);
    if (w == "NOT") return !eval(k.sub[0], i);
    if (w == "OR") return eval(k.sub[0], i) || eval(k.sub[1], i);
    if (w == "ALL") return true;
    if (w == "ANSWERED") return fl & kFlagAnswered;
    if (w == "UNANSWERED") return !(fl & kFlagAnswered);
    if (w == "DELETED") return fl & kFlagDeleted;
    if (w == "UNDELETED") return !(fl & kFlagDeleted);
    if (w == "DRAFT") return fl & kFlagDraft;
    if (w == "UNDRAFT") return !(fl & kFlagDraft);
    if (w == "FLAGGED") return fl & kFlagFlagged;
    if (w == "UNFLAGGED") return !(fl & kFlagFlagged);
    if (w == "SEEN") return fl & kFlagSeen;
    if (w == "UNSEEN") return !(fl & kFlagSeen);
    // No note is ever recent on this server, in line with the "0 RECENT" of SELECT: RECENT and NEW
    // match nothing, and OLD matches everything.
    if (w == "RECENT" || w == "NEW") return false;
    if (w == "OLD") return true;
    if (w == "KEYWORD" || w == "UNKEYWORD") {
      bool has = false;
      for (const std::string& kw : selected_->view().keywordsOf(n))
        if (strcasecmp(kw.c_str(), k.arg.c_str()) == 0) has = true;
      return has == (w == "KEYWORD");
    }
    // Compared by the day in the note's own zone, without the time: a note received at 23:30 -0500
    // counts for that day, though in UTC it is already the next.
    if (w == "BEFORE") return day_of(n.received, n.zoneMinutes) < static_cast<std::time_t>(k.num);
    if (w == "ON") return day_of(n.received, n.zoneMinutes) == static_cast<std::time_t>(k.num);
    if (w == "SINCE") return day_of(n.received, n.zoneMinutes) >= static_cast<std::time_t>(k.num);
    const std::string* text = nullptr;
    const MimePart* root = nullptr;
    // A letter that can't be read makes the key false, and the search goes on with the other
    // notes.
    if (!message(n.uid, &text, &root, false)) return false;
    if (w == "LARGER") return text->size() > k.num;
    if (w == "SMALLER") return text->size() < k.num;
    if (w == "SENTBEFORE" || w == "SENTON" || w == "SENTSINCE") {
      std::time_t d;
      if (!sent_day(*root, &d)) return false;
      const auto want = static_cast<std::time_t>(k.num);
      return w == "SENTBEFORE" ? d < want : w == "SENTON" ? d == want : d >= want;
    }
    // A field matches as written or with its encoded words decoded.
    auto fieldHas = [](const MimeField& f, const std::string& needle) {
      return ImapContainsNoCase(f.value, needle) ||
             (f.value.find("=?") != std::string::npos &&
              ImapContainsNoCase(MimeDecodeHeaderValue(f.value), needle));
    };
    auto header = [&](const char* name, const std::string& needle) {
      for (const MimeField& f : root->fields)
        if (strcasecmp(f.name.c_str(), name) == 0 && fieldHas(f, needle)) return true;
      return false;
    };
    if (w == "FROM" || w == "TO" || w == "CC" || w == "BCC" || w == "SUBJECT")
      return header(w == "FROM"  ? "From"
                    : w == "TO"  ? "To"
                    : w == "CC"  ? "Cc"
                    : w == "BCC" ? "Bcc"
                                 : "Subject",
                    k.arg);
    if (w == "HEADER") {
      for (const MimeField& f : root->fields)
        if (strcasecmp(f.name.c_str(), k.arg.c_str()) == 0 &&
            (k.arg2.empty() || fieldHas(f, k.arg2)))
          return true;
      return false;
    }
    if (w == "BODY" || w == "TEXT") {
      // The decoded text of the note, made once for every key of the search.
      std::string& decoded = w == "BODY" ? searchBody : searchText;
      std::uint32_t& decodedUid = w == "BODY" ? searchBodyUid : searchTextUid;
      // The text is made again when the note changes. UID 0 marks that none has been made yet, as
      // UIDs start at 1. BODY and TEXT have a slot each, because TEXT covers the headers too.
      if (decodedUid != n.uid) {
        decoded = MimeSearchText(*text, *root, w == "TEXT");
        decodedUid = n.uid;
      }
      return ImapContainsNoCase(decoded, k.arg);
    }
    return false;
  };
  std::vector<std::uint32_t> found;
  std::vector<std::uint32_t> foundUids;
  Key all;
  all.name = "AND";
  all.sub = std::move(keys);
  for (std::size_t i = 0; i < notes.size(); ++i)
    if (eval(all, i)) {
      found.push_back(uid ? notes[i].uid : static_cast<std::uint32_t>(i + 1));
      foundUids.push_back(notes[i].uid);
    }
  if (retSave) {
    // Kept as UIDs, so that it still names the same messages after
    // expunges; MIN and MAX alone save only those.
    if (saveAll) {
      selected_->saved = foundUids;
    } else if (!foundUids.empty()) {
      if (retMin) selected_->saved.push_back(foundUids.front());
      // MIN and MAX may be the same note: with a single hit it is saved once if both were asked
      // for. Lowest first keeps the list sorted, as the binary search for "$" needs.
      if (retMax && (foundUids.size() > 1 || !retMin)) selected_->saved.push_back(foundUids.back());
    }
  }
  if (saveOnly) {
    r->out += tag + " OK SEARCH done (result saved)\r\n";
    return;
  }
  if (!esearch) {
    r->out += "* SEARCH";
    for (std::uint32_t v : found) r->out += " " + std::to_string(v);
    r->out += "\r\n";
  } else {
    // The tag inside the answer tells the client which search it belongs to. With nothing found
    // MIN, MAX and ALL are left out, while COUNT says 0.
    r->out += "* ESEARCH (TAG " + ImapQuoted(tag) + ")";
    if (uid) r->out += " UID";
    if (retMin && !found.empty()) r->out += " MIN " + std::to_string(found.front());
    if (retMax && !found.empty()) r->out += " MAX " + std::to_string(found.back());
    if (retCount) r->out += " COUNT " + std::to_string(found.size());
    if (retAll && !found.empty()) {
      std::string s;
      for (std::size_t i = 0; i < found.size();) {
        // Runs of neighbouring numbers are joined: 2, 3, 4, 7 becomes "2:4,7". j goes to the end
        // of the run, and a run of one is written as a single number.
        std::size_t j = i;
        while (j + 1 < found.size() && found[j + 1] == found[j] + 1) ++j;
        if (!s.empty()) s += ',';
        s += std::to_string(found[i]);
        if (j > i) s += ":" + std::to_string(found[j]);
        i = j + 1;
      }
      r->out += " ALL " + s;
    }
    r->out += "\r\n";
  }

  r->out += tag + " OK SEARCH done\r\n";
}

// Files the notes one by one in the target. At the first failure it stops, and for a move the
// notes already gone are still told before the NO, since they have left this mailbox whatever
// happened to the rest.
void Session::cmdCopy(const std::string& tag, Args& a, bool uid, bool move, Reply* r) {
  auto bad = [&](const char* why) { r->out += tag + " BAD " + why + "\r\n"; };
  std::string set, name;
  if (!a.sp() || !a.sequenceSet(&set) || !a.sp() || !a.astring(&name) || !a.atEnd())
    return bad("COPY set mailbox");
  std::vector<std::size_t> idx;
  if (!resolveSet(set, uid, &idx)) return bad("bad sequence set (no such message)");
  std::string dir, why;
  if (!mailboxDir(name, &dir, &why) || !StoreIsFolder(dir)) {
    r->out += tag + " NO [TRYCREATE] no such mailbox\r\n";
    return;
  }
  if (move && selected_->readOnly) {
    r->out += tag + " NO [READ-ONLY] the mailbox is read-only\r\n";
    return;
  }
  if (move && dir == selected_->dir) {
    r->out += tag + " NO [CANNOT] a message can't be moved into its own mailbox\r\n";
    return;
  }
  // Read for its UIDVALIDITY, without which the UIDs in COPYUID would mean nothing to the client.
  FolderState target;
  StoreReadFolder(dir, &target);
  std::string from, to;
  std::vector<std::uint32_t> movedSeqs;
  std::uint32_t failedRc = 0;
  std::string failedWhy;
  for (std::size_t i : idx) {
    const NoteInfo n = selected_->view().notes[i];
    std::uint32_t newUid = 0;
    std::string w;
    std::uint32_t rc = StoreFileNote(root_, selected_->dir, n.uid, dir, move, &newUid, &w);
    // SOURCE_KEPT means that the note is in the target but its original could not be taken away.
    // It counts as filed, and its UID goes into COPYUID, but it is not expunged here.
    if (rc != 0 && rc != MAILSTOR_MOVE_SOURCE_KEPT) {
      failedRc = rc;
      failedWhy = w;
      break;
    }
    if (newUid) {
      if (!from.empty()) {
        from += ',';
        to += ',';
      }
      // The two lists run in step, the first old UID with the first new one: "4,7 31,32" says that
      // 4 became 31 and 7 became 32. A note for which the store names no new UID is left out of
      // both.
      from += std::to_string(n.uid);
      to += std::to_string(newUid);
    }
    if (move && rc == 0) movedSeqs.push_back(static_cast<std::uint32_t>(i + 1));
  }
  const std::string code = from.empty() ? std::string()
                                        : "[COPYUID " + std::to_string(target.uidValidity) + " " +
                                              from + " " + to + "] ";
  if (move) {
    // For a move the code comes in an untagged line ahead of the EXPUNGE lines, so that the client
    // knows the new UIDs before the old ones vanish.
    if (!code.empty()) r->out += "* OK " + code + "moved\r\n";
    // The moved notes are gone from here: told at once, highest first,
    // and to the folder's other sessions of the process.
    std::vector<std::uint32_t> gone;
    // Looked up before the notes are erased, because the sequence numbers are places in the view
    // as it is now.
    for (std::uint32_t seq : movedSeqs) gone.push_back(selected_->view().notes[seq - 1].uid);
    StoreTellNotesGone(selected_->dir, gone);
    auto& notes = selected_->edit().notes;
    for (auto it = movedSeqs.rbegin(); it != movedSeqs.rend(); ++it) {
      r->out += "* " + std::to_string(*it) + " EXPUNGE\r\n";
      // From the highest down, so that erasing one does not shift the places still to come: with 2
      // and 5, 5 goes first and 2 is still at 2.
      notes.erase(notes.begin() + (*it - 1));
    }
  }
  if (failedRc) {
    MS_LOG("IMAP", 5, "session %s: %s into %s failed: %s", info_.peer.c_str(),
           move ? "move" : "copy", dir.c_str(), failedWhy.c_str());
    r->out += tag + " NO " + (move ? "MOVE" : "COPY") + " failed: " + failedWhy + "\r\n";
    return;
  }
  r->out += tag + " OK " + (move ? std::string("MOVE done\r\n") : code + "COPY done\r\n");
}

// Removes the notes marked \Deleted, limited to the given UIDs if there are any (UID EXPUNGE). It
// walks backwards, so the places not yet visited stay put and the numbers told are right as the
// client applies them. A note that can't be removed is logged and stays in the view.
void Session::expunge(Reply* r, const std::vector<SeqRange>* uids) {
  std::vector<std::uint32_t> removed;
  struct Tell {
    const std::string& dir;
    std::vector<std::uint32_t>& uids;
    // Told on leaving the function, in one call for all the notes removed. tell is declared after
    // removed and so is destroyed before it, while the list still exists; the caller must keep
    // selected_ until then.
    ~Tell() { StoreTellNotesGone(dir, uids); }
  } tell{selected_->dir, removed};
  for (std::size_t i = selected_->view().notes.size(); i-- > 0;) {
    const NoteInfo n = selected_->view().notes[i];
    if (!(n.flags & kFlagDeleted)) continue;
    if (uids && !InSet(*uids, n.uid)) continue;
    std::uint32_t rc = StoreDeleteNote(root_, selected_->dir, n.uid);
    if (rc != 0) {
      MS_LOG("IMAP", 5, "session %s: note %u of %s can't be removed (%u)", info_.peer.c_str(),
             n.uid, selected_->dir.c_str(), rc);
      continue;
    }
    removed.push_back(n.uid);
    auto& notes = selected_->edit().notes;
    notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(i));
    r->out += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
  }
}

void Session::cmdExpunge(const std::string& tag, Args& a, bool uid, Reply* r) {
  std::vector<SeqRange> set;
  if (uid) {
    std::string text;
    if (a.sp() && a.sequenceSet(&text) && text == "$" && a.atEnd()) {
      // The saved result is turned into ranges of a single UID, so expunge() handles it like a set
      // that was written out.
      for (std::uint32_t u : selected_->saved) set.push_back(SeqRange{u, u});
    } else if (text == "$" || !a.atEnd() ||
               !ParseSequenceSet(
                   text, selected_->view().notes.empty() ? 1 : selected_->view().notes.back().uid,
                   &set)) {
      r->out += tag + " BAD UID EXPUNGE set\r\n";
      return;
    }
  } else if (!a.atEnd()) {
    r->out += tag + " BAD EXPUNGE takes no arguments\r\n";
    return;
  }
  if (selected_->readOnly) {
    r->out += tag + " NO [READ-ONLY] the mailbox is read-only\r\n";
    return;
  }
  // Done first, so that notes marked \Deleted by another session go too, and so that the numbers
  // told start from what the client knows by then.
  refresh(r, true);
  expunge(r, uid ? &set : nullptr);
  r->out += tag + " OK EXPUNGE done\r\n";
}

// The order on the line is fixed: mailbox, flags, date, message. Nothing is stored until all of it
// has been read; the mailbox itself is looked up after that, so a malformed command gets BAD even
// for a mailbox that is missing.
void Session::cmdAppend(const std::string& tag, Args& a, Reply* r) {
  auto bad = [&](const char* why) { r->out += tag + " BAD " + why + "\r\n"; };
  std::string name;
  if (!a.sp() || !a.astring(&name) || !a.sp()) return bad("APPEND mailbox [flags] [date] message");
  std::uint32_t flags = 0;
  Keywords keywords;
  if (a.consume('(')) {
    std::string f;
    while (a.flag(&f)) {
      if (ieq(f, "\\Seen"))
        flags |= kFlagSeen;
      else if (ieq(f, "\\Answered"))
        flags |= kFlagAnswered;
      else if (ieq(f, "\\Draft"))
        flags |= kFlagDraft;
      else if (ieq(f, "\\Flagged"))
        flags |= kFlagFlagged;
      else if (ieq(f, "\\Deleted"))
        flags |= kFlagDeleted;
      else if (f[0] != '\\' && MailStoreIsKeyword(f.c_str()))
        keywords.push_back(f);
      else if (f[0] != '\\' || ieq(f, "\\Recent"))
        return bad("not a flag or keyword");
      a.sp();
    }
    if (!a.consume(')') || !a.sp()) return bad("bad flag list");
    if (keywords.size() > static_cast<std::size_t>(kMaxNoteKeywords)) {
      r->out += tag + " NO [LIMIT] a message keeps at most " + std::to_string(kMaxNoteKeywords) +
                " keywords\r\n";
      return;
    }
  }
  // Stays 0 when the client sends no date; a quote at this place can only be a date, provided that
  // more text follows it.
  std::time_t received = 0;
  if (a.peek('"')) {
    std::string date;
    if (!a.string(&date) || !a.sp() || !parse_date_time(date, &received))
      return bad("bad date-time (\"dd-Mon-yyyy hh:mm:ss +zzzz\")");
  }
  std::string letter;
  if (!a.string(&letter) || !a.atEnd()) return bad("APPEND needs the message as a literal");
  std::string dir, why;
  if (!mailboxDir(name, &dir, &why) || !StoreIsFolder(dir)) {
    // TRYCREATE tells the client that a CREATE of this name may help, after which it can send the
    // letter again.
    r->out += tag + " NO [TRYCREATE] no such mailbox\r\n";
    return;
  }
  if (letter.empty()) {
    r->out += tag + " NO empty message\r\n";
    return;
  }
  std::uint32_t newUid = 0;
  const std::uint32_t rc = StoreAppendLetter(dir, letter, flags, received, &newUid, &why);
  if (rc != MAILSTOR_IMPORT_DONE) {
    r->out += tag +
              (rc == MAILSTOR_IMPORT_NOT_MAIL ? " NO [CANNOT] not a mail message: "
                                              : " NO [SERVERBUG] not stored: ") +
              why + "\r\n";
    return;
  }
  // The marks go with the letter; \Flagged and \Deleted after it.
  if (newUid && ((flags & (kFlagFlagged | kFlagDeleted)) || !keywords.empty()))
    StoreChangeFlags(dir, {newUid}, 1, flags & (kFlagFlagged | kFlagDeleted), keywords, nullptr);
  // The index is read once more for the UIDVALIDITY that goes with the new UID in APPENDUID.
  FolderState f;
  StoreReadFolder(dir, &f);
  if (selected_ && selected_->dir == dir) {
    // A letter put into the selected mailbox is announced with EXISTS before the tagged OK.
    refresh(r, true);
  }
  r->out +=
      tag + " OK " +
      (newUid ? "[APPENDUID " + std::to_string(f.uidValidity) + " " + std::to_string(newUid) + "] "
              : std::string()) +
      "APPEND done\r\n";
}

namespace {

// The IMAP answer for a folder call's result.
std::string folder_answer(const std::string& tag, const char* verb, std::uint32_t rc,
                          const std::string& why) {
  // The response codes in brackets are what client programs act on; the text after them is for
  // people. Results without a case of their own become CANNOT with the store's reason.
  switch (rc) {
    case 0:
      return tag + " OK " + verb + " done\r\n";
    case MAILSTOR_FOLDER_NOT_FOUND:
      return tag + " NO [NONEXISTENT] no such mailbox\r\n";
    case MAILSTOR_FOLDER_EXISTS:
      return tag + " NO [ALREADYEXISTS] the name is taken\r\n";
    case MAILSTOR_FOLDER_BUSY:
      return tag + " NO [INUSE] the folder is busy, try again\r\n";
    case MAILSTOR_FOLDER_FAILED:
    case MAILSTOR_FOLDER_NO_ROOT:
      return tag + " NO [SERVERBUG] " + why + "\r\n";
    case MAILSTOR_FOLDER_HAS_CHILDREN:
      return tag + " NO [CANNOT] the mailbox has mailboxes below it: delete those first\r\n";
    case MAILSTOR_FOLDER_PROTECTED:
      return tag + " NO [CANNOT] INBOX stays where it is\r\n";
    default:
      return tag + " NO [CANNOT] " + why + "\r\n";
  }
}

}  // namespace

void Session::cmdCreate(const std::string& tag, Args& a, Reply* r) {
  std::string name, utf8;
  if (!a.sp() || !a.astring(&name) || !a.atEnd()) {
    r->out += tag + " BAD CREATE mailbox\r\n";
    return;
  }
  // A trailing delimiter only says that names will be made below it.
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (!MUtf7Decode(name, &utf8)) {
    r->out += tag + " NO [CANNOT] the name is not valid modified UTF-7\r\n";
    return;
  }
  if (strcasecmp(utf8.c_str(), "INBOX") == 0) {
    r->out += tag + " NO [ALREADYEXISTS] INBOX is there always\r\n";
    return;
  }
  std::string why;
  r->out += folder_answer(tag, "CREATE", StoreCreateFolder(root_, utf8, &why), why);
}

void Session::cmdDelete(const std::string& tag, Args& a, Reply* r) {
  std::string name, utf8;
  if (!a.sp() || !a.astring(&name) || !a.atEnd()) {
    r->out += tag + " BAD DELETE mailbox\r\n";
    return;
  }
  // A name that can't be decoded can't be that of a mailbox, so the answer is the same as for one
  // that is missing.
  if (!MUtf7Decode(name, &utf8)) {
    r->out += tag + " NO [NONEXISTENT] no such mailbox\r\n";
    return;
  }
  if (strcasecmp(utf8.c_str(), "INBOX") == 0) {
    r->out += tag + " NO [CANNOT] INBOX can't be deleted\r\n";
    return;
  }
  std::string dir, why;
  // Worked out before the deletion, while the path can still be compared with the selected one.
  const bool isSelected = selected_ && mailboxDir(name, &dir, &why) && dir == selected_->dir;
  const std::uint32_t rc = StoreDeleteFolder(root_, utf8, &why);
  if (rc == 0 && isSelected) {
    // The folder selected is gone: the session is back to no selection.
    selected_.reset();
    state_ = State::Authenticated;
    r->out += "* BYE the selected mailbox was deleted\r\n";
    // The connection ends after this answer: a client has no way to be told that its selected
    // mailbox is gone and go on, so it is sent a BYE.
    r->close = true;
  }
  r->out += folder_answer(tag, "DELETE", rc, why);
}

void Session::cmdRename(const std::string& tag, Args& a, Reply* r) {
  std::string from, to, f8, t8;
  if (!a.sp() || !a.astring(&from) || !a.sp() || !a.astring(&to) || !a.atEnd()) {
    r->out += tag + " BAD RENAME from to\r\n";
    return;
  }
  while (to.size() > 1 && to.back() == '/') to.pop_back();
  if (!MUtf7Decode(from, &f8) || !MUtf7Decode(to, &t8)) {
    r->out += tag + " NO [CANNOT] the name is not valid modified UTF-7\r\n";
    return;
  }
  if (strcasecmp(f8.c_str(), "INBOX") == 0) {
    // RFC 9051 moves INBOX's messages into a new mailbox and leaves INBOX
    // empty; the store keeps the user's InBox as its own folder.
    r->out += tag + " NO [CANNOT] INBOX can't be renamed\r\n";
    return;
  }
  std::string why;
  const std::uint32_t rc = StoreRenameFolder(root_, f8, t8, &why);
  if (rc == 0 && selected_) {
    // A selected folder renamed (or one below it) keeps its notes and UIDs:
    // only its path changes.
    std::string dir, oldDir, w;
    // The slash matters: renaming "Work" must touch "Work/Plans" but not "Workshop". The new path
    // is the new folder's plus what followed the old one, so with "Work" renamed to "Jobs" the
    // "/Plans" is kept.
    if (mailboxDir(to, &dir, &w) && mailboxDir(from, &oldDir, &w) &&
        (selected_->dir == oldDir || selected_->dir.rfind(oldDir + "/", 0) == 0)) {
      selected_->dir = dir + selected_->dir.substr(oldDir.size());
      // The cached letter is filed under the old path, so it is given up; the listener is tied to
      // that path as well and is made anew.
      cachedUid_ = 0;
      listen();
    }
  }
  r->out += folder_answer(tag, "RENAME", rc, why);
}

void Session::cmdSubscribe(const std::string& tag, Args& a, bool on, Reply* r) {
  std::string name, utf8;
  if (!a.sp() || !a.astring(&name) || !a.atEnd()) {
    r->out += tag + " BAD " + (on ? "SUBSCRIBE" : "UNSUBSCRIBE") + " mailbox\r\n";
    return;
  }
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::string dir, why;
  // The name is checked for UNSUBSCRIBE as well, but there the folder itself need not exist.
  if (!MUtf7Decode(name, &utf8) || !StoreMailboxDir(root_, utf8, &dir, &why)) {
    r->out += tag + " NO [CANNOT] not a mailbox name: " + why + "\r\n";
    return;
  }
  // A name is subscribed only while it is a mailbox; one that went may
  // still be unsubscribed.
  if (on && !StoreIsFolder(dir)) {
    r->out += tag + " NO [NONEXISTENT] no such mailbox\r\n";
    return;
  }
  const std::uint32_t rc = StoreSubscribe(root_, utf8, on, &why);
  // A full list has an answer of its own, LIMIT; the store's other failures are worded by
  // folder_answer().
  if (rc == MAILSTOR_SUBSCRIPTIONS_FULL) {
    r->out += tag + " NO [LIMIT] " + why + "\r\n";
    return;
  }
  if (rc) {
    r->out += folder_answer(tag, on ? "SUBSCRIBE" : "UNSUBSCRIBE", rc, why);
    return;
  }
  r->out += tag + " OK " + (on ? "SUBSCRIBE" : "UNSUBSCRIBE") + " done\r\n";
}

// Puts the session straight into the selected state with a given folder, without a login or an
// index read. It is read-only, so STORE, EXPUNGE and MOVE are refused. The stamp is taken from
// dir, so refresh() leaves the given folder alone as long as the stamp there stays the same.
void Session::enterSelectedForFuzzing(const std::string& root, const std::string& dir,
                                      FolderState folder) {
  user_ = "fuzz";
  root_ = root;
  selected_ = std::make_unique<Selected>();
  selected_->dir = dir;
  selected_->name = "INBOX";
  selected_->readOnly = true;
  selected_->shared = std::make_shared<const FolderState>(std::move(folder));
  selected_->indexStamp = index_stamp(dir);
  state_ = State::Selected;
}

// Called on a worker after a change to the folder. Outside IDLE it says nothing, because untagged
// lines may not come unasked there: the refresh() of a later command tells the news.
void Session::idleUpdate(Reply* r) {
  if (waiting_ != Waiting::Idle) return;
  refresh(r, true);
}

}  // namespace imap
