// mailstor demo: the first run. Sets up a small site (a profile, a mail root,
// three users and a postmaster), runs the arrival thread in this process,
// hands the sample letters to it through the arrival protocol — by running
// `mailstor drop`, as an MTA would — waits until each is delivered, and shows
// the inboxes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailstor/base/avp.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/base/sem.h"
#include "mailstor/imap/imap_server.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "mailstor/mailutil/mailbox.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/mailutil/passwd.h"
#include "mailstor/server/ssession.h"
#include "mailstor/store/index_entries.h"
#include "mailstor/store/storage.h"
#include "tools/mailstor/client.h"
#include "tools/mailstor/commands.h"

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile mailstor_demo_files[];

extern char** environ;

namespace {

constexpr const char* kMarker = ".mailstor-demo";
constexpr const char* kUsers[] = {"ann", "bob", "carol", "postmaster"};

// Each sample letter and the users it is dropped for.
struct Drop {
  const char* letter;
  std::vector<const char*> to;
};
const std::vector<Drop>& drops() {
  static const std::vector<Drop> list = {
      {"report.eml", {"ann"}},         {"newsletter.eml", {"bob"}}, {"minutes.eml", {"carol"}},
      {"lunch.eml", {"bob", "carol"}}, {"stray.eml", {"dave"}},  // unknown: the postmaster gets it
  };
  return list;
}

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: mailstor demo [DIR] [--timeout SECONDS]\n"
               "\n"
               "Sets up a small mail site in DIR and shows mail arriving in it:\n"
               "\n"
               "  1. writes a profile (DIR/mailstor.profile) with a mail root, the users\n"
               "     ann, bob and carol, and a postmaster, and creates their mailboxes;\n"
               "  2. starts the arrival thread (what `mailstor serve` runs) in this process;\n"
               "  3. hands five sample letters to the site with `mailstor drop`, as an MTA\n"
               "     would: one for each user, one for bob and carol, and one for dave,\n"
               "     whom the site does not know, so that the postmaster gets it;\n"
               "  4. waits until every letter is delivered, lists each inbox and shows\n"
               "     one note with its parts;\n"
               "  5. starts the IMAP server (mailstor imap) on a loopback port, gives ann\n"
               "     a password made for the demo, and reads her first letter back\n"
               "     through it, as a mail client would;\n"
               "  6. prints the commands to try next on the site.\n"
               "\n"
               "DIR defaults to demo-site beside the program when it runs from its build\n"
               "tree (build/plain/demo-site for `make run`), else ./mailstor-demo. A DIR\n"
               "that an earlier demo made is set up anew; any other DIR must be empty or\n"
               "new. The path may not contain blanks (arrival logs separate their fields\n"
               "with blanks).\n"
               "\n"
               "Options:\n"
               "  --timeout SECONDS  how long to wait for the deliveries (default 30)\n"
               "  --help             show this text\n"
               "\n"
               "Exit status: 0 when every letter was delivered; 1 when the site could not\n"
               "be set up or a letter was not delivered in time; 2 for a usage error.\n");
}

std::string program_path() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("mailstor");
}

std::string default_dir() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string dir = ToolDirectoryOf(exe);
    struct stat st;
    if (::stat((dir + "/CMakeCache.txt").c_str(), &st) == 0) return dir + "/demo-site";
  }
  return ToolAbsolutePath("mailstor-demo");
}

// True when the directory holds nothing.
bool is_empty(const std::string& dir) {
  HDIR h = 0;
  char name[260];
  std::uint32_t size = sizeof name, attr = 0;
  for (std::uint32_t rc =
           FileFindFirst((dir + "/*").c_str(), &h, FILE_ATTR_DIRECTORY, &size, name, &attr);
       rc == 0; size = sizeof name, rc = FileFindNext(h, &size, name, &attr)) {
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      FileFindClose(h);
      return false;
    }
  }
  if (h) FileFindClose(h);
  return true;
}

// Makes DIR an empty demo site: a site an earlier demo made is removed first
// (without following links in it); anything else that is not empty is left
// alone and refused.
bool prepare_dir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "mailstor demo: %s exists and is not a directory\n", dir.c_str());
      return false;
    }
    if (::lstat((dir + "/" + kMarker).c_str(), &st) == 0) {
      if (std::uint32_t rc = FileDeleteDirectoryTree(dir.c_str())) {
        std::fprintf(stderr, "mailstor demo: can't remove the earlier demo site %s: %s\n",
                     dir.c_str(), FileErrorText(rc));
        return false;
      }
    } else if (!is_empty(dir)) {
      std::fprintf(stderr,
                   "mailstor demo: %s is not empty and was not made by mailstor demo; "
                   "name another directory\n",
                   dir.c_str());
      return false;
    }
  }
  std::string made;
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    made = dir.substr(0, pos);
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "mailstor demo: can't create %s: %s\n", made.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  std::ofstream(dir + "/" + kMarker)
      << "A site set up by mailstor demo; the next demo replaces it.\n";
  return true;
}

const EmbeddedFile* embedded(const std::string& name) {
  for (const EmbeddedFile* f = mailstor_demo_files; f->name; ++f)
    if (name == f->name) return f;
  return nullptr;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "mailstor demo: can't write %s\n", path.c_str());
    return false;
  }
  return true;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

bool create_mailboxes(const std::string& site) {
  Environment ev;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  // Mailbox creation warns on the console that the new tree's letters will be
  // burst; a new mailbox has none, so the warning would only confuse here.
  MailStoreSetConsoleStreams(devnull, devnull);
  bool ok = true;
  for (const char* user : kUsers) {
    std::string root = site + "/users/" + user;
    ::mkdir((site + "/users").c_str(), 0700);
    ::mkdir(root.c_str(), 0700);
    char* entry = pServerMailEngine->MEngineQueryUserEntry(&ev, user);
    std::unique_ptr<AVPSTR, QorDeleter> pair(
        entry ? AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", entry) : nullptr);
    std::free(entry);
    if (pair) MailStoreCreateUserID(pair.get());
    struct stat st;
    if (!pair || ::stat((root + "/InBox/QLBOX.NDX").c_str(), &st) != 0) {
      std::fprintf(stderr, "mailstor demo: the mailbox of %s could not be created in %s\n", user,
                   root.c_str());
      ok = false;
    }
  }
  MailStoreSetConsoleStreams(nullptr, nullptr);
  if (devnull) std::fclose(devnull);
  return ok;
}

// Runs `mailstor --profile PROFILE drop --to=USER... FILE` and gives its exit status.
int run_drop(const std::string& profile, const Drop& d, const std::string& file) {
  std::vector<std::string> args = {"mailstor", "--profile", profile, "drop"};
  for (const char* u : d.to) args.push_back(std::string("--to=") + u);
  args.push_back(file);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The note entries of a folder index, by file name, in index order.
std::vector<std::string> notes_in(const std::string& folder) {
  std::vector<std::string> names;
  Environment ev;
  std::unique_ptr<MAILSTOR, QorDeleter> ms(SSESSIONClass()->M_SSessionQueryMailStore(&ev, nullptr));
  if (!ms) return names;
  std::string index = folder + "/QLBOX.NDX";
  std::unique_ptr<INDEX, QorDeleter> entry(INDEXClass()->M_IndexCreate(&ev));
  for (INDEX* e : MailStoreIndexEntries(&ev, ms.get(), index.c_str(), entry.get())) {
    std::uint32_t kind = e->IndexQueryKind(&ev);
    if ((kind & 0x00FF0000) == 0 && (kind & 0xFF) != 0) {
      const char* f = e->IndexQueryFileName(&ev);
      names.push_back(f ? f : "");
    }
  }
  return names;
}

int run_command(const char* name, std::vector<std::string> args) {
  for (const Command& c : ToolCommands()) {
    if (std::strcmp(c.name, name) != 0) continue;
    args.insert(args.begin(), name);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    int rc = c.run(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    return rc;
  }
  return 1;
}

struct DemoArgs {
  std::string dir;
  int timeoutSeconds = 30;
};

// The arguments: 0, or the exit status after saying why not (-1 for
// --help, shown).
int parse_demo(int argc, char** argv, DemoArgs* d) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (ToolIsHelp(argv[i])) {
      usage(stdout);
      return -1;
    }
    if (a == "--timeout" || a.rfind("--timeout=", 0) == 0) {
      std::string v = a == "--timeout" ? (i + 1 < argc ? argv[++i] : "") : a.substr(10);
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n <= 0 || n > 3600) {
        std::fprintf(stderr, "mailstor demo: --timeout needs a number of seconds (1 to 3600)\n");
        return 2;
      }
      d->timeoutSeconds = static_cast<int>(n);
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "mailstor demo: unknown option '%s' (try mailstor demo --help)\n",
                   a.c_str());
      return 2;
    } else if (d->dir.empty()) {
      d->dir = a;
    } else {
      std::fprintf(stderr, "mailstor demo: one directory only (try mailstor demo --help)\n");
      return 2;
    }
  }
  return 0;
}

// The site's path must fit into arrival logs (no blanks) and leave room for
// the mailboxes' paths below it. 0, or 2 after saying why not.
int check_site_path(const std::string& site) {
  if (site.find_first_of(" \t\r\n") != std::string::npos) {
    std::fprintf(stderr, "mailstor demo: the site's path may not contain blanks: %s\n",
                 site.c_str());
    return 2;
  }
  if (site.size() > 150) {
    std::fprintf(stderr,
                 "mailstor demo: the site's path is too long (at most 150 characters): %s\n",
                 site.c_str());
    return 2;
  }
  return 0;
}

// The profile (the embedded template with the site's path in it), the
// sample letters, and the server's mail directories: the arrival directory
// and Nowhere.
bool write_site_files(const std::string& site, const std::string& profile) {
  const EmbeddedFile* templ = embedded("site.profile");
  if (!templ) return false;
  if (!write_file(profile,
                  replace_all(std::string(reinterpret_cast<const char*>(templ->data), templ->size),
                              "@SITE@", site)))
    return false;
  ::mkdir((site + "/letters").c_str(), 0755);
  for (const Drop& d : drops()) {
    const EmbeddedFile* f = embedded(std::string("letters/") + d.letter);
    if (!f || !write_file(site + "/letters/" + d.letter,
                          std::string(reinterpret_cast<const char*>(f->data), f->size)))
      return false;
  }
  for (const char* d : {"/server", "/server/InBox", "/server/Nowhere"}) {
    if (::mkdir((site + d).c_str(), 0755) != 0) {
      std::fprintf(stderr, "mailstor demo: can't create %s%s: %s\n", site.c_str(), d,
                   std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Starts the library on the site's profile, under an event name of the
// demo's own, so that it neither wakes nor is woken by a `mailstor serve`
// elsewhere on the machine (the drops it runs inherit it). Warnings and
// errors of the store's log show as the demo's own messages; its traces and
// the per-entry records of mailbox creation stay out of the tour
// (MAILSTOR_LOG_LEVEL or MAILSTOR_LOG_FILE bring the whole log back).
bool start_site(const std::string& profile) {
  std::string ns = "mailstor-demo-" + std::to_string(::getpid());
  ::setenv("MAILSTOR_EVENT_NAMESPACE", ns.c_str(), 1);
  SemSetEventNamespace(ns.c_str());
  g_toolProfilePath = profile.c_str();
  if (ToolStartLibrary() != 0) return false;
  if (!std::getenv("MAILSTOR_LOG_LEVEL") && !std::getenv("MAILSTOR_LOG_FILE")) {
    LogSetSink([](const LogRecord& r) {
      if (r.level == 6 || r.level < LogQueryThreshold()) return;
      if (r.level == 4)
        std::printf("   the store's log says: %s\n", r.text.c_str());
      else
        std::fprintf(stderr, "mailstor demo: %s\n", r.text.c_str());
    });
  }
  return true;
}

// Hands every sample letter over with `mailstor drop`; whether all went.
bool drop_letters(const std::string& site, const std::string& profile) {
  int dropFailures = 0;
  for (const Drop& d : drops()) {
    std::string to;
    for (const char* u : d.to) to += (to.empty() ? "" : ", ") + std::string(u);
    int rc = run_drop(profile, d, site + "/letters/" + d.letter);
    std::printf("   %-15s for %-12s %s\n", d.letter, to.c_str(),
                rc == 0 ? "dropped" : "NOT dropped");
    if (rc != 0) {
      std::fprintf(stderr, "mailstor demo: mailstor drop of %s ended with status %d\n", d.letter,
                   rc);
      ++dropFailures;
    }
  }
  return dropFailures == 0;
}

// Every letter lands in its users' inboxes; the stray one in the postmaster's.
struct Expect {
  const char* user;
  std::size_t notes;
};
constexpr Expect kExpected[] = {{"ann", 1}, {"bob", 2}, {"carol", 2}, {"postmaster", 1}};

// Waits until every expected note is in its inbox, or the time is up;
// whether all arrived.
bool wait_for_deliveries(const std::string& site, int timeoutSeconds) {
  auto missing = [&]() {
    std::size_t n = 0;
    for (const Expect& e : kExpected) {
      std::size_t have = notes_in(site + "/users/" + e.user + "/InBox").size();
      if (have < e.notes) n += e.notes - have;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  std::size_t left = missing();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = missing();
  }
  if (left > 0) {
    std::fprintf(
        stderr,
        "mailstor demo: after %d s, %zu deliveries have not happened; the arrival directory "
        "%s/server/InBox shows what is waiting, and MAILSTOR_LOG_LEVEL=3 shows the "
        "arrival thread's records\n",
        timeoutSeconds, left, site.c_str());
    return false;
  }
  std::printf("   all delivered: ann 1, bob 2, carol 2, postmaster 1 (the letter for dave)\n");
  return true;
}

// Lists each inbox and shows ann's first note, with the commands a user
// would run; the name of that note ("1.ENV" when there is none).
std::string show_inboxes(const std::string& site) {
  for (const Expect& e : kExpected) {
    std::string inbox = site + "/users/" + e.user + "/InBox";
    std::printf("\n== mailstor ls %s\n", inbox.c_str());
    run_command("ls", {inbox});
  }
  std::vector<std::string> annNotes = notes_in(site + "/users/ann/InBox");
  if (annNotes.empty()) return "1.ENV";
  std::string note = site + "/users/ann/InBox/" + annNotes.front();
  std::printf("\n== mailstor show %s\n", note.c_str());
  run_command("show", {note});
  return annNotes.front();
}

void print_next_steps(const std::string& site, const std::string& note) {
  std::printf(
      "\n== Try next on this site (the program is %s)\n"
      "   cd %s && export MAILSTOR_PROFILE=$PWD/mailstor.profile\n"
      "   mailstor serve &                           # deliver as the server does (kill %%1 ends "
      "it)\n"
      "   mailstor drop --to=ann letters/lunch.eml   # hand a letter over, as an MTA does\n"
      "   mailstor ls users/ann/InBox                # list an inbox\n"
      "   mailstor show users/ann/InBox/%s --part 2 > report.pdf\n"
      "   mailstor user list                         # the users and their inboxes\n"
      "   mailstor user add dave --root $PWD/users/dave --name \"Dave Brown\"\n"
      "   mailstor reindex users/bob --user bob      # rebuild a mailbox's indexes from disk\n"
      "   mailstor user passwd bob                   # a password for bob's IMAP login\n"
      "   mailstor imap --listen 127.0.0.1:1143 &    # serve the site to mail clients\n",
      program_path().c_str(), site.c_str(), note.c_str());
}

// A password made for the demo's IMAP login: random, so that no demo site
// anywhere has a known one.
std::string random_password() {
  static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string out;
  for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

// Sends a command on the socket and prints the answer's lines up to the
// tagged one; false when the answer is not OK.
bool imap_exchange(int fd, const std::string& tag, const std::string& command, bool show) {
  const std::string line = tag + " " + command + "\r\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return false;
  std::string in;
  char buf[4096];
  for (;;) {
    std::size_t nl;
    while ((nl = in.find("\r\n")) != std::string::npos) {
      std::string got = in.substr(0, nl);
      in.erase(0, nl + 2);
      if (show) std::printf("   S: %s\n", got.c_str());
      if (got.rfind(tag + " ", 0) == 0) return got.rfind(tag + " OK", 0) == 0;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// Starts the IMAP server on a loopback port, logs in as ann (with a
// password made now) and reads her first letter back through it.
bool read_back_over_imap(const std::string& site) {
  const std::string password = random_password();
  if (password.empty() ||
      MailStoreSetPassword(MailStorePasswordFile().c_str(), "ann", password.c_str()) != 0) {
    std::printf("   can't set ann's password in %s\n", MailStorePasswordFile().c_str());
    return false;
  }
  MAILSTORIMAPOPTIONS o;
  o.listen.push_back("127.0.0.1:0");
  MailStoreImapServer server;
  std::string why;
  if (!server.Start(o, &why)) {
    std::printf("   the IMAP server can't start: %s\n", why.c_str());
    return false;
  }
  const std::string address = server.Addresses().front();
  const int port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  std::printf("   mailstor imap is listening on %s; ann's password (made for this demo) is %s\n",
              address.c_str(), password.c_str());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  char greeting[512];
  ok = ok && ::recv(fd, greeting, sizeof greeting, 0) > 0;
  std::printf("   C: a1 LOGIN ann ********\n");
  ok = ok && imap_exchange(fd, "a1", "LOGIN ann " + password, false);
  for (const char* cmd :
       {"a2 SELECT INBOX", "a3 FETCH 1 (FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])",
        "a4 LOGOUT"}) {
    if (!ok) break;
    std::printf("   C: %s\n", cmd);
    std::string c = cmd;
    ok = imap_exchange(fd, c.substr(0, 2), c.substr(3), true);
  }
  if (fd >= 0) ::close(fd);
  server.Stop();
  if (!ok) std::printf("   reading the letter back over IMAP failed (%s)\n", site.c_str());
  return ok;
}

int run_demo(int argc, char** argv) {
  DemoArgs args;
  if (int rc = parse_demo(argc, argv, &args)) return rc < 0 ? 0 : rc;
  // The demo's lines and those of the commands it runs come in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string site = args.dir.empty() ? default_dir() : ToolAbsolutePath(args.dir);
  if (int rc = check_site_path(site)) return rc;
  if (!prepare_dir(site)) return 1;

  std::printf("== Setting up a demo site in %s\n", site.c_str());
  const std::string profile = site + "/mailstor.profile";
  if (!write_site_files(site, profile) || !start_site(profile)) return 1;
  std::printf("   profile %s: mail root %s/server, users ann, bob, carol, postmaster\n",
              profile.c_str(), site.c_str());
  if (!create_mailboxes(site)) return 1;
  std::printf("   mailboxes created under %s/users\n", site.c_str());

  std::printf("\n== Starting the arrival thread (what `mailstor serve` runs)\n");
  std::thread arrival(MailStoreNewMailThread, nullptr);
  struct Stopper {
    std::thread& t;
    ~Stopper() {
      MailStoreRequestNewMailThreadStop();
      if (t.joinable()) t.join();  // the thread takes its arrival event with it
    }
  } stopper{arrival};

  std::printf("\n== Handing the letters to the site (mailstor drop, as an MTA does)\n");
  if (!drop_letters(site, profile)) return 1;
  if (!wait_for_deliveries(site, args.timeoutSeconds)) return 1;
  const std::string note = show_inboxes(site);
  std::printf("\n== Reading ann's first letter back over IMAP (mailstor imap)\n");
  if (!read_back_over_imap(site)) return 1;
  print_next_steps(site, note);
  return 0;
}

CommandRegistration registration({"demo", "set up a small site and show mail arriving in it",
                                  run_demo});

}  // namespace
