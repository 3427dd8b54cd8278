// mailstor user: adds users to the profile file and makes their mailboxes,
// removes them (and, when asked, their mail), and lists them. The profile
// editor of the library (mailstor/mailutil/profile_editor.h) does the work;
// this command reads the command line, asks before mail is deleted, and
// prints what was done.
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/mailbox.h"
#include "mailstor/mailutil/passwd.h"
#include "mailstor/mailutil/profile_editor.h"
#include "mailstor/mailutil/text.h"
#include "tools/mailstor/commands.h"
#include "tools/mailstor/output.h"
#include "tools/mailstor/site_tool.h"

namespace {

// Exit statuses.
constexpr int kOk = 0;
// These values are returned to the shell as they are. report also casts the status of a
// MailProfileOutcome straight to an exit status, so the two sets of numbers have to agree.
constexpr int kFailed = 1;  // the work could not be done, or was refused
constexpr int kUsage = 2;   // wrong arguments or values

// Goes to stdout when help was asked for and to stderr when the subcommand is left out, so that a
// failed call puts nothing into redirected output.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user add USER --root DIR [--name \"FULL NAME\"]\n"
               "       mailstor user add USER --site SITE [--cell CELL] [--name \"FULL NAME\"]\n"
               "       mailstor [--profile FILE] user del USER [--remove-mail [--yes]]\n"
               "       mailstor [--profile FILE] user list [--format=text|tsv|json]\n"
               "       mailstor [--profile FILE] user passwd USER\n"
               "\n"
               "Manages the users of the profile file (--profile FILE, or MAILSTOR_PROFILE;\n"
               "see docs/profile.md) and their mailboxes. Run 'mailstor user add --help',\n"
               "'mailstor user del --help', 'mailstor user list --help' or\n"
               "'mailstor user passwd --help' for more.\n");
}

void usage_passwd(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user passwd USER\n"
               "\n"
               "Sets the password with which USER logs in to the IMAP server (mailstor\n"
               "imap). The password is read from the terminal without echo (asked twice),\n"
               "or, when standard input is not a terminal, as its first line; it is never\n"
               "taken from the command line. The store keeps a yescrypt hash of it with a\n"
               "fresh salt in the password file of the mail root (passwd, mode 0600).\n"
               "\n"
               "Exit status: 0 set; 1 the user is not in the profile, or the file can't\n"
               "be written; 2 for a usage error or an empty password.\n");
}

// parse_add sends this to stdout for --help, and to stderr after its message when the user ID or
// the directory is lacking.
void usage_add(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user add USER --root DIR [--name \"FULL NAME\"]\n"
               "       mailstor user add USER --site SITE [--cell CELL] [--name \"FULL NAME\"]\n"
               "\n"
               "Adds the user USER to the profile file and makes the user's mailbox at DIR:\n"
               "the directory (and every missing one above it), the folders InBox and\n"
               "SentMail, the address book ADDRESSB.HNM with the user's own entry, and the\n"
               "folder indexes. A DIR that already holds mail is made a mailbox as it is:\n"
               "its folders are indexed, raw letters in it are burst into the store's form,\n"
               "and an address book there is kept. The profile file is created when it does\n"
               "not exist; its comments and the order of its lines are kept.\n"
               "\n"
               "  USER           the user ID: at most 31 characters, no blanks; compared\n"
               "                 without regard to case, so each user is given once\n"
               "  --root DIR     the mailbox's directory (made absolute; at most 259\n"
               "                 characters). Not the file system's root, not the server's\n"
               "                 mail directory, and not a directory that holds another\n"
               "                 user's mailbox.\n"
               "  --name NAME    the user's full name (at most 127 characters)\n"
               "  --site SITE    a user of a site of several hosts (docs/cluster.md): the\n"
               "                 user is entered into etcd in one cell (users/USER), once\n"
               "                 in the whole site, and added to that cell's profile with\n"
               "                 the mailbox at CELL/users/USER\n"
               "  --cell CELL    the cell (default: the one with the fewest users)\n"
               "  --help         show this text\n"
               "\n"
               "Exit status: 0 when the user was added; 1 when the mailbox could not be made\n"
               "or the profile could not be written; 2 for a usage error, a bad value, or a\n"
               "user who is already in the profile.\n");
}

void usage_del(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user del USER [--remove-mail [--yes]]\n"
               "\n"
               "Removes the user USER from the profile file. The user's mailbox stays on\n"
               "disk unless --remove-mail is given.\n"
               "\n"
               "  --remove-mail  also delete the user's mailbox, the whole tree at the\n"
               "                 user's root directory. The command first says what it will\n"
               "                 delete and asks; it deletes only a directory that is a\n"
               "                 mailbox (it holds QLBOX.NDX) and holds no other user's\n"
               "                 mailbox, and it never follows a symbolic link inside it.\n"
               "  --yes          delete without asking (needed when standard input is\n"
               "                 not a terminal)\n"
               "  --help         show this text\n"
               "\n"
               "Exit status: 0 when the user (and the mail, when asked) was removed; 1 when\n"
               "the profile could not be written, the mailbox may not or could not be\n"
               "deleted, or the question was not answered yes; 2 for a usage error or a\n"
               "user who is not in the profile.\n");
}

void usage_list(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor [--profile FILE] user list [--format=text|tsv|json]\n"
               "\n"
               "Lists the users of the profile file in its order: user ID, root directory,\n"
               "full name, whether the mailbox is set up (its root holds QLBOX.NDX) and the\n"
               "number of notes in the inbox (with the unread ones).\n"
               "\n"
               "For programs, --format=tsv writes a heading (user, root, name, mailbox,\n"
               "notes, unread) and one line a user, fields split by tabs (a tab, line end\n"
               "or backslash in a field written \\t, \\n, \\r or \\\\); --format=json one\n"
               "JSON array of objects with the same fields (mailbox true or false, notes\n"
               "and unread numbers, or null without an inbox).\n"
               "\n"
               "Exit status: 0; 1 when the profile cannot be read; 2 for a usage error.\n");
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
// Text that comes from elsewhere must therefore be passed through "%s", as report does, and not as
// the format itself.
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* fmt, ...) {
  std::fputs("mailstor user: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The store's warnings and errors as plain messages, unless the environment
// set the log up; the rebuild's per-entry records stay out, and so do the
// engine's, whose messages this command shows itself.
void console_log() {
  // Either variable is enough to leave the logging alone; its value is not looked at.
  if (std::getenv("MAILSTOR_LOG_LEVEL") || std::getenv("MAILSTOR_LOG_FILE")) return;
  LogSetSink([](const LogRecord& r) {
    // A record is dropped when any one of the three tests holds. The threshold is asked for at
    // each record, so a later change of it takes effect without setting the sink again.
    if (r.level == 6 || r.level < LogQueryThreshold() || r.module == "MENGINE") return;
    std::fprintf(stderr, "mailstor user: %s\n", r.text.c_str());
  });
}

// Cuts blanks and tabs at both ends, but not line ends. For "  yes" followed by a tab, a is 2 and
// b is 4, so 3 characters are kept. A string of nothing but blanks has no a and gives an empty
// string.
std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b + 1 - a);
}

// Prints an outcome's message, a line at a time; gives its exit status.
int report(const MailProfileOutcome& r) {
  std::size_t pos = 0;
  // A successful outcome prints nothing, even if it carries a message. The test is <= so that an
  // empty message of a failure still gives one line: with size 0 the loop runs once, and pos
  // becomes 1. "a" and "b" split by a line end give two lines, each with the command's prefix.
  while (!r.ok() && pos <= r.message.size()) {
    std::size_t nl = r.message.find('\n', pos);
    if (nl == std::string::npos) nl = r.message.size();
    complain("%s", r.message.substr(pos, nl - pos).c_str());
    pos = nl + 1;
  }
  // Zero exactly when the status is the one numbered 0, which lets callers write "if (int rc =
  // report(...)) return rc;" for each step.
  return static_cast<int>(r.status);
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Gives null only after the reason was printed, so callers just return their status.
const char* need_profile() {
  const char* path = ToolProfilePath();
  if (!path) complain("no profile file: give --profile FILE or set MAILSTOR_PROFILE");
  return path;
}

// An option's value from "--opt VALUE" or "--opt=VALUE"; advances i.
bool option_value(int argc, char** argv, int* i, const char* opt, std::string* value, bool* bad) {
  // The result says whether the argument was this option, not whether it was good. A missing value
  // therefore gives true with bad set; with false, parse_add would go on to call the option
  // unknown.
  std::string a = argv[*i];
  std::string eq = std::string(opt) + "=";
  if (a == opt) {
    if (*i + 1 >= argc) {
      complain("%s needs a value", opt);
      *bad = true;
      return true;
    }
    *value = argv[++*i];
    return true;
  }
  // rfind with position 0 can match only at the start, which makes it a prefix test. For
  // "--root=/m/kim" the prefix is "--root=" and the value "/m/kim"; "--rootx" matches neither
  // form.
  if (a.rfind(eq, 0) == 0) {
    *value = a.substr(eq.size());
    return true;
  }
  return false;
}

// The arguments of add: 0, or the exit status after saying why not (-1
// for --help, shown).
int parse_add(int argc, char** argv, MailProfileUser* v, std::string* site, std::string* cell) {
  bool haveRoot = false, bad = false, optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A lone "-" and anything after "--" count as a user ID here, even if it starts with a dash;
    // whether such an ID is acceptable is left to MailProfileCheckNewUser.
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      if (ToolIsHelp(argv[i])) {
        usage_add(stdout);
        return -1;
      }
      if (a == "--") {
        optionsEnded = true;
      } else if (option_value(argc, argv, &i, "--root", &v->root, &bad)) {
        haveRoot = true;
      } else if (option_value(argc, argv, &i, "--name", &v->name, &bad)) {
      } else if (option_value(argc, argv, &i, "--site", site, &bad)) {
      } else if (option_value(argc, argv, &i, "--cell", cell, &bad)) {
      } else {
        complain("unknown option '%s' (try mailstor user add --help)", a.c_str());
        return kUsage;
      }
      // One test serves the four options above; option_value has already printed which one lacks
      // its value.
      if (bad) return kUsage;
      continue;
    }
    if (!v->user.empty()) {
      complain("one user at a time ('%s' and '%s')", v->user.c_str(), a.c_str());
      return kUsage;
    }
    v->user = a;
  }
  if (!site->empty() && haveRoot) {
    complain("a user of a site has the mailbox in the cell: --root and --site exclude each other");
    return kUsage;
  }
  // run_add takes a nonempty cell as the sign that a site entry was made and may have to be
  // undone, so a cell without a site must not get past this point.
  if (!cell->empty() && site->empty()) {
    complain("--cell needs --site");
    return kUsage;
  }
  // With a site no directory is needed, because SiteToolEnterUser is given v.root to fill in. Only
  // the first lacking item is named, and the user ID comes before the directory.
  if (v->user.empty() || (!haveRoot && site->empty())) {
    if (v->user.empty())
      complain("add needs a user ID");
    else
      complain("add needs the mailbox's directory: --root DIR");
    usage_add(stderr);
    return kUsage;
  }
  return kOk;
}

// Starts the library for an edit of the profile and opens it: 0, or the
// exit status after saying why not.
int open_profile(MailProfileEditor* editor, const char** path, bool create) {
  *path = need_profile();
  // The checks run from cheap to costly: without a path the library is not started at all. The log
  // sink is set after the start and before open, so warnings from opening the profile already come
  // out as plain messages.
  if (!*path) return kUsage;
  if (ToolStartModule() != 0) return kFailed;
  console_log();
  // create is passed on to the editor: run_add gives true, so that a first user can start a new
  // profile, while del and list give false.
  return report(editor->open(*path, create));
}

// Adds a user in up to three stages: the entry in etcd for a site, the profile and mailbox through
// the editor, and the commit of the site entry. A failure between the first and the last stage
// goes through forget, which takes the entry back.
int run_add(int argc, char** argv) {
  MailProfileUser v;
  std::string siteProfile, cell;
  // A nonzero result covers both help and errors; the negative one is help and has to become 0 for
  // the shell.
  if (int rc = parse_add(argc, argv, &v, &siteProfile, &cell)) return rc < 0 ? kOk : rc;
  // A user of a site: entered in etcd in one cell first (so that no other
  // cell takes the same user meanwhile), then added to that cell's profile.
  SiteTool site;
  std::string cellProfile;
  if (!siteProfile.empty()) {
    // User IDs are compared without regard to case in the profile, but etcd keys are compared byte
    // by byte. Lowering A to Z makes "KIM" and "kim" the same key, so that one user can't be
    // entered twice.
    for (char& c : v.user)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Stands in for the real directory so that the user ID and name can be checked before etcd is
    // touched. SiteToolEnterUser replaces it, and the second check below then sees the real value.
    v.root = "/";  // checked once the cell is known
    if (int rc = report(MailProfileCheckNewUser(&v))) return rc;
    if (int rc = SiteToolOpen("mailstor user", siteProfile.c_str(), &site)) return rc;
    // A failure here returns directly and not through forget, which is defined below and serves
    // the steps after a successful entry.
    if (int rc = SiteToolEnterUser("mailstor user", site, v.user, &cell, &cellProfile, &v.root))
      return rc;
    // cellProfile is declared outside this block so that the pointer stays good until run_add
    // returns. The string must not be changed while the path is in use.
    g_toolProfilePath = cellProfile.c_str();
  }
  // Hands rc back unchanged, so that a failing step can undo the entry and return its status in
  // one expression. Without a site the cell is empty, as parse_add makes sure, and nothing is
  // undone.
  auto forget = [&](int rc) {
    if (!cell.empty()) SiteToolForgetUser(site, v.user, cell);
    return rc;
  };
  // The values are checked before anything is read or made.
  if (int rc = report(MailProfileCheckNewUser(&v))) return forget(rc);
  MailProfileEditor editor;
  const char* path = nullptr;
  if (int rc = open_profile(&editor, &path, true)) return forget(rc);
  if (int rc = report(editor.loadIntoServer())) return forget(rc);
  MailProfileAdded added;
  if (int rc = report(editor.addUser(v, &added))) return forget(rc);
  // The user is in the profile by now, so a failed commit gives status 1 without calling forget.
  if (!cell.empty() && !SiteToolCommitUser("mailstor user", site, v.user, cell)) return kFailed;
  // The string built around the full name is a temporary that lives until the end of this
  // statement, so its c_str() may be used as an argument here. Kept in a pointer for a later
  // statement it would dangle.
  std::printf("mailstor user: added %s%s to %s%s, with the mailbox at %s%s\n", v.user.c_str(),
              v.name.empty() ? "" : (" (" + v.name + ")").c_str(), path,
              editor.created() ? " (a new file)" : "", v.root.c_str(),
              added.wasMailbox ? " (it was there already and is kept)"
              : added.existed  ? " (in the directory that was there; what it held is indexed)"
                               : "");
  return kOk;
}

// True only for "y" or "yes" in either case; an empty line is a no, as the capital N in the prompt
// says. The question goes to stderr, so it is seen even when stdout is redirected.
bool ask_yes(const char* question) {
  std::fprintf(stderr, "%s [y/N] ", question);
  std::fflush(stderr);
  char answer[64] = {};
  // End of input or a read error counts as a no, so a closed stdin can't lead to a deletion. The
  // line end closes the prompt's line, as no Enter was typed.
  if (!std::fgets(answer, sizeof answer, stdin)) {
    std::fputc('\n', stderr);
    return false;
  }
  std::string a = trim(answer);
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
  return strcasecmp(a.c_str(), "y") == 0 || strcasecmp(a.c_str(), "yes") == 0;
}

// What parse_del read. It refuses yes without removeMail, so later code may take yes as an answer
// to the question about the mail and nothing else.
struct DelArgs {
  std::string user;
  bool removeMail = false;
  bool yes = false;
};

// The arguments of del: 0, or the exit status after saying why not (-1 for
// --help, shown).
int parse_del(int argc, char** argv, DelArgs* d) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // As in add, "--" ends the options, so a user ID that starts with a dash can still be named
    // and removed.
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      if (ToolIsHelp(argv[i])) {
        usage_del(stdout);
        return -1;
      }
      if (a == "--")
        optionsEnded = true;
      else if (a == "--remove-mail")
        d->removeMail = true;
      else if (a == "--yes" || a == "-y")
        d->yes = true;
      else {
        complain("unknown option '%s' (try mailstor user del --help)", a.c_str());
        return kUsage;
      }
      continue;
    }
    if (!d->user.empty()) {
      complain("one user at a time ('%s' and '%s')", d->user.c_str(), a.c_str());
      return kUsage;
    }
    d->user = a;
  }
  if (d->user.empty()) {
    complain("del needs a user ID");
    usage_del(stderr);
    return kUsage;
  }
  // Refused rather than ignored: someone who gives --yes may expect the mail to go, and would
  // otherwise find just the entry removed.
  if (d->yes && !d->removeMail) {
    complain("--yes goes with --remove-mail (removing the entry alone asks nothing)");
    return kUsage;
  }
  return kOk;
}

// Says what the removal does to the mail and, before a mailbox is deleted,
// asks (unless --yes): 0 to go on, or the exit status when nothing may change.
int confirm_removal(const MailProfileRemoval& plan, const DelArgs& d, const char* path) {
  using Mail = MailProfileRemoval::Mail;
  // The two notices do not stop the removal. They tell a caller who asked for the mail to be
  // deleted that there is none, and the entry is still removed.
  if (plan.mail == Mail::kNoRoot)
    std::fprintf(stderr,
                 "mailstor user: user %s has no root directory; there is no mail to remove\n",
                 plan.user.c_str());
  if (plan.mail == Mail::kNoMailbox)
    std::fprintf(stderr, "mailstor user: there is no mailbox at %s; only the entry is removed\n",
                 plan.root.c_str());
  // In the plan kDeleted means that the mailbox is to be deleted; nothing is gone yet. The other
  // values touch no mail and need no question.
  if (plan.mail != Mail::kDeleted) return kOk;
  const MAILBOXSUMMARY& c = plan.summary;
  // Printed before --yes is looked at, so an unattended run also leaves a record of what was about
  // to be deleted and how much it was.
  std::fprintf(stderr,
               "mailstor user: this removes user %s from %s and deletes the mailbox at %s:\n"
               "  %s, %s, %s in all (%s)\n",
               plan.user.c_str(), path, plan.root.c_str(),
               plural(c.folders, "folder", "folders").c_str(),
               plural(c.notes, "note", "notes").c_str(), plural(c.files, "file", "files").c_str(),
               MailStoreFormatByteCount(c.bytes).c_str());
  if (d.yes) return kOk;
  // Without a terminal the next line of input may be meant for something else, so it is not read
  // as an answer; --yes has to be given instead.
  if (!::isatty(STDIN_FILENO)) {
    complain(
        "not deleting mail without --yes when standard input is not a terminal; "
        "nothing was changed");
    return kUsage;
  }
  if (!ask_yes("Delete it?")) {
    complain("nothing was changed");
    return kFailed;
  }
  return kOk;
}

// Works from one plan: planRemoval fills it, confirm_removal shows it, and removeUser and
// deleteMailbox carry it out, so what is deleted is what the question named.
int run_del(int argc, char** argv) {
  DelArgs d;
  if (int rc = parse_del(argc, argv, &d)) return rc < 0 ? kOk : rc;
  MailProfileEditor editor;
  const char* path = nullptr;
  if (int rc = open_profile(&editor, &path, false)) return rc;
  if (int rc = report(editor.loadIntoServer())) return rc;
  MailProfileRemoval plan;
  if (int rc = report(editor.planRemoval(d.user, d.removeMail, &plan))) return rc;
  // A nonzero status leaves before removeUser, which is what makes the "nothing was changed"
  // messages true.
  if (int rc = confirm_removal(plan, d, path)) return rc;

  // The entry goes first: a mailbox whose deletion is cut short is then
  // nobody's, never a user's half-deleted one.
  bool postmasterGone = false;
  // When the entry can't be removed the command ends here, before deleteMailbox, and the user
  // keeps the mail.
  if (int rc = report(editor.removeUser(plan, &postmasterGone))) return rc;
  // Only a warning: the removal goes on and the exit status does not change.
  if (postmasterGone)
    std::fprintf(stderr,
                 "mailstor user: warning: the POSTMASTER line names %s, who is no longer a user; "
                 "undeliverable mail has no inbox to go to until it names another\n",
                 plan.user.c_str());
  const char* id = plan.user.c_str();
  // Three of the four cases report and return; kDeleted alone leaves the switch and goes on to the
  // deletion below.
  switch (plan.mail) {
    case MailProfileRemoval::Mail::kStays:
      if (plan.root.empty())
        std::printf("mailstor user: removed %s from %s\n", id, path);
      else
        std::printf("mailstor user: removed %s from %s; the mailbox at %s stays\n", id, path,
                    plan.root.c_str());
      return kOk;
    case MailProfileRemoval::Mail::kNoRoot:
    case MailProfileRemoval::Mail::kNoMailbox:
      std::printf("mailstor user: removed %s from %s\n", id, path);
      return kOk;
    case MailProfileRemoval::Mail::kDeleted:
      break;
  }
  // The entry is already gone here, so a failure gives a nonzero status but leaves the user
  // removed, with whatever is left of the mailbox still on disk.
  if (int rc = report(editor.deleteMailbox(plan))) return rc;
  std::printf("mailstor user: removed %s from %s and deleted the mailbox at %s\n", id, path,
              plan.root.c_str());
  return kOk;
}

// The users as a table, each column as wide as its widest cell.
void print_table(const std::vector<std::vector<std::string>>& rows) {
  // The first row sets the number of columns, so rows must not be empty and no row may have more
  // cells than the first. run_list meets this with its heading and five cells a row.
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  for (const auto& r : rows) {
    std::string out;
    for (std::size_t c = 0; c < r.size(); ++c) {
      out += r[c];
      // Fills the cell to the column's width and adds two blanks: "kim" in a column 6 wide gets 6
      // - 3 + 2 = 5. The last column is not filled, so lines have no blanks at their end.
      if (c + 1 < r.size()) out += std::string(width[c] - r[c].size() + 2, ' ');
    }
    std::printf("%s\n", out.c_str());
  }
}

void print_users_for_programs(const std::vector<MailProfileListed>& users, ToolFormat format) {
  std::string out = format == ToolFormat::Tsv ? "user\troot\tname\tmailbox\tnotes\tunread\n" : "[";
  bool first = true;
  for (const MailProfileListed& u : users) {
    // An empty string marks a user without an inbox. An inbox with no notes gives "0", so the two
    // stay apart: TSV shows an empty field or 0, JSON null or 0.
    const std::string notes = u.hasInbox ? std::to_string(u.inboxNotes) : "";
    const std::string unread = u.hasInbox ? std::to_string(u.inboxUnread) : "";
    if (format == ToolFormat::Tsv) {
      out += ToolTsvField(u.values.user) + '\t' + ToolTsvField(u.values.root) + '\t' +
             ToolTsvField(u.values.name) + '\t' + (u.isMailbox ? "yes" : "no") + '\t' + notes +
             '\t' + unread + '\n';
      continue;
    }
    // The separator comes before each object, so none is left over at the end. With no users the
    // output is "[" and "]" together, a valid empty array.
    out += first ? "\n" : ",\n";
    first = false;
    out += "{\"user\":" + ToolJsonString(u.values.user) +
           ",\"root\":" + ToolJsonString(u.values.root) +
           ",\"name\":" + ToolJsonString(u.values.name) +
           ",\"mailbox\":" + (u.isMailbox ? "true" : "false") +
           ",\"notes\":" + (notes.empty() ? "null" : notes) +
           ",\"unread\":" + (unread.empty() ? "null" : unread) + "}";
  }
  if (format == ToolFormat::Json) out += "]\n";
  std::fputs(out.c_str(), stdout);
}

// Reads the profile through the editor without loading it into the server, unlike add and del, and
// changes nothing itself.
int run_list(int argc, char** argv) {
  ToolFormat format = ToolFormat::Text;
  for (int i = 1; i < argc; ++i) {
    if (ToolIsHelp(argv[i])) {
      usage_list(stdout);
      return kOk;
    }
    if (std::strncmp(argv[i], "--format=", 9) == 0) {
      if (!ToolParseFormat("user", argv[i], &format)) return kUsage;
      continue;
    }
    complain("list takes no arguments ('%s')", argv[i]);
    return kUsage;
  }
  MailProfileEditor editor;
  const char* path = nullptr;
  if (int rc = open_profile(&editor, &path, false)) return rc;
  std::vector<MailProfileListed> users;
  if (int rc = report(editor.list(&users))) return rc;
  // Comes before the test for an empty list, so programs always get a well-formed answer: an empty
  // array, or the TSV heading alone.
  if (format != ToolFormat::Text) {
    print_users_for_programs(users, format);
    return kOk;
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"USER", "ROOT", "NAME", "MAILBOX", "INBOX"});
  for (const MailProfileListed& u : users) {
    std::string inbox = "-";
    // Twelve notes with three unread give "12 notes (3 new)", none unread just "12 notes", and an
    // empty inbox "0 notes"; the "-" stays for a user without an inbox.
    if (u.hasInbox)
      inbox = plural(u.inboxNotes, "note", "notes") +
              (u.inboxUnread ? " (" + std::to_string(u.inboxUnread) + " new)" : "");
    rows.push_back({u.values.user, u.values.root.empty() ? "(none)" : u.values.root, u.values.name,
                    u.isMailbox ? "yes" : "no", inbox});
  }
  // One row is the heading alone. The message goes to stderr and the status is still 0, as an
  // empty profile is no failure.
  if (rows.size() == 1) {
    std::fprintf(stderr, "mailstor user: no users in %s\n", path);
    return kOk;
  }
  print_table(rows);
  return kOk;
}

// One line of standard input, without its line end; false at its end.
bool read_line(std::string* line) {
  line->clear();
  // An int and not a char, so that EOF can be told from a byte with the value 255.
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
  // Drops the carriage return of a line that ends in CR LF, which would otherwise become part of
  // the password.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  // A last line without a line end still counts. An empty line gives true with an empty string,
  // while an input that has ended gives false.
  return c != EOF || !line->empty();
}

// Asks for a line on the terminal with echo off.
bool ask_hidden(const char* prompt, std::string* line) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  // tcgetattr fails when stdin is no terminal; the line is then read as it comes and no settings
  // are changed or put back.
  const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    // Clears the echo bit alone in a copy of the settings; old stays as it was, for putting them
    // back after the read.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away input typed before this point, so keys pressed ahead of the
    // prompt, while echo was on, do not become part of the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = read_line(line);
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // The Enter key was not echoed, so the line is ended here or the next prompt would follow on the
  // same line.
  std::fputc('\n', stderr);
  return ok;
}

// The user and the password file are checked before the password is asked for, so nobody types one
// that can't be stored.
int run_passwd(int argc, char** argv) {
  const char* user = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (ToolIsHelp(argv[i])) {
      usage_passwd(stdout);
      return kOk;
    }
    // Refuses anything with a leading dash as well as a second argument, so a password given after
    // the user ID ends in a usage error and is not used.
    if (argv[i][0] == '-' || user) {
      complain("passwd takes one USER and reads the password from standard input ('%s')", argv[i]);
      return kUsage;
    }
    user = argv[i];
  }
  if (!user) {
    usage_passwd(stderr);
    return kUsage;
  }
  // Only the test matters here; the path itself is not used. It gives the clear message about a
  // missing profile before the library is started.
  if (!need_profile()) return kUsage;
  if (ToolStartLibraryQuiet() != 0) return kFailed;
  Environment ev;
  // Asked only to learn whether the user exists. Without an engine the entry is null too, and the
  // command ends as for an unknown user.
  char* entry = pServerMailEngine ? pServerMailEngine->MEngineQueryUserEntry(&ev, user) : nullptr;
  if (!entry) {
    complain("%s is not a user of the profile", user);
    return kFailed;
  }
  // The entry belongs to this function, which needs none of its content and frees it at once.
  std::free(entry);
  const std::string file = MailStorePasswordFile();
  if (file.empty()) {
    complain("the profile names no mail root (MAIL :directory.), where the password file is kept");
    return kFailed;
  }
  std::string password, again;
  if (isatty(STDIN_FILENO)) {
    // When the first prompt gets no line the second is not shown, and the command ends without a
    // change.
    if (!ask_hidden("New password: ", &password) || !ask_hidden("Again: ", &again)) return kUsage;
    if (password != again) {
      complain("the two passwords differ; nothing was changed");
      return kUsage;
    }
  } else if (!read_line(&password)) {
    password.clear();
  }
  // Catches both an empty line and an input that ended at once, from a terminal or a pipe.
  if (password.empty()) {
    complain("an empty password is not allowed; nothing was changed");
    return kUsage;
  }
  // The result is an errno value, 0 for success, which is why strerror can explain it.
  if (int err = MailStoreSetPassword(file.c_str(), user, password.c_str())) {
    complain("can't write %s: %s", file.c_str(), std::strerror(err));
    return kFailed;
  }
  std::printf("password of %s set in %s\n", user, file.c_str());
  return kOk;
}

// Picks the subcommand and hands on the arguments shifted by one, so that its name takes the place
// of argv[0]. For "user add kim" run_add gets argc 2 with "kim" at argv[1], which is why the parse
// loops start at 1.
int run_user(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return kUsage;
  }
  std::string sub = argv[1];
  if (ToolIsHelp(argv[1]) || sub == "help") {
    usage(stdout);
    return kOk;
  }
  if (sub == "add") return run_add(argc - 1, argv + 1);
  if (sub == "del" || sub == "delete" || sub == "remove") return run_del(argc - 1, argv + 1);
  if (sub == "list" || sub == "ls") return run_list(argc - 1, argv + 1);
  if (sub == "passwd" || sub == "password") return run_passwd(argc - 1, argv + 1);
  complain("unknown subcommand '%s' (add, del, list or passwd; try mailstor user --help)",
           sub.c_str());
  return kUsage;
}

// The command table learns of run_user through this object alone; the subcommands are not
// registered one by one but chosen in run_user.
const CommandRegistration kRegistration(
    {"user", "add users and make their mailboxes, remove them, list them", &run_user});

}  // namespace
