// Delivery by the new-mail thread, flushing on, measured against what the
// disk allows in the same run:
//   1. 2,000 pre-dropped letters of the burst benchmark's mix, delivered to
//      one and to three recipients: deliveries per second, and the ratio to
//      a plain loop that copies each letter once per recipient with one
//      flush per file (the copy-and-flush limit; target: within 3x);
//   2. delivery into an inbox that already holds 100,000 notes against an
//      empty inbox (target: within 20%);
//   3. the peak memory of delivering a 200 MB letter against a small one
//      (target: within 16 MiB), each in a process of its own.
//
//   delivery_bench [--letters N] [--inbox-notes K] [--big-mb M] [--dir D]
//                  [--only memory|throughput|inbox]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_text.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/base/sem.h"
#include "mailstor/event/event.h"
#include "mailstor/mailstor.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/mailutil/mailbox.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/module.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/storage.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int g_letters = 2000;
int g_inboxNotes = 100000;
int g_bigMb = 200;
std::string g_base = "/var/tmp";
std::string g_only;  // memory, throughput or inbox: that measurement alone

void die(const std::string& what) {
  std::fprintf(stderr, "delivery_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  if (!out) die("can't write " + path);
}

// A mail root with users u1..uN (mailboxes set up) and the profile loaded.
struct Site {
  std::string dir, arrival;
  std::vector<std::string> inboxes;

  explicit Site(int users) {
    char tmpl[256];
    std::snprintf(tmpl, sizeof tmpl, "%s/mailstor-delivery-bench-XXXXXX", g_base.c_str());
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    dir = tmpl;
    arrival = dir + "/mail/InBox";
    fs::create_directories(arrival);
    std::string profile = "MAIL :directory." + dir + "/mail\n";
    Environment ev;
    for (int u = 1; u <= users; ++u) {
      std::string root = dir + "/users/u" + std::to_string(u);
      fs::create_directories(root);
      std::string entry = ":root." + root + " :user.u" + std::to_string(u);
      AVPSTR* access = AVPSTRClass()->M_AvpStrCreate(&ev, "ACCESS", entry.c_str());
      MailStoreCreateUserID(access);
      qorFree(access, &ev);
      inboxes.push_back(root + "/InBox");
      profile += "USER :user.u" + std::to_string(u) + " :root." + root + "\n";
    }
    write_file(dir + "/profile", profile);
    char* error = nullptr;
    if (MEngineLoadServerProfile((dir + "/profile").c_str(), &error) != 0)
      die(error ? error : "profile");
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Drops the letter (already a file) with its log for the first n users.
  void Drop(const std::string& stem, int users) {
    std::string line = arrival + "/" + stem + ".EML";
    for (int u = 1; u <= users; ++u) line += " u" + std::to_string(u);
    write_file(arrival + "/" + stem + ".QLL", line + "\n");
  }
};

// Counts delivery events until a target is reached.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  long n = 0, target = 0;
};

std::uint32_t on_delivery(void* context, std::uint32_t, void*) {
  auto* c = static_cast<Counter*>(context);
  std::lock_guard<std::mutex> g(c->m);
  if (++c->n >= c->target) c->cv.notify_all();
  return 0;
}

// Runs the new-mail thread until `copies` copies are delivered; seconds.
double deliver(long copies) {
  Counter c;
  c.target = copies;
  EventPartyId id = 0;
  EventRegisterParty(EVENT_TYPE_DELIVERY, &on_delivery, &c, &id);
  auto t0 = Clock::now();
  std::thread t([] { MailStoreNewMailThread(nullptr); });
  {
    std::unique_lock<std::mutex> g(c.m);
    c.cv.wait(g, [&] { return c.n >= c.target; });
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  MailStoreRequestNewMailThreadStop();
  t.join();
  EventUnregisterParty(id);
  return s;
}

std::vector<std::string> make_letters(int n) {
  std::mt19937 rng(42);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(BenchLetter(rng, i));
  return out;
}

// The limit: each letter copied once per recipient, one flush per file.
double copy_and_flush(const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const std::string& d : dirs) {
      int in = ::open(files[i].c_str(), O_RDONLY);
      std::string to = d + "/" + std::to_string(i) + ".copy";
      int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (in < 0 || out < 0) die("copy failed");
      ssize_t r;
      while ((r = ::read(in, buf.data(), buf.size())) > 0)
        if (::write(out, buf.data(), static_cast<size_t>(r)) != r) die("write failed");
      if (::fsync(out) != 0) die("fsync failed");
      ::close(out);
      ::close(in);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void throughput(const std::vector<std::string>& letters, int recipients) {
  Site site(recipients);
  std::vector<std::string> files;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    std::string stem = "L" + std::to_string(i);
    files.push_back(site.arrival + "/" + stem + ".EML");
    write_file(files.back(), letters[i]);
    site.Drop(stem, recipients);
  }
  // The baseline copies the same files before the thread takes them.
  std::vector<std::string> copyDirs;
  for (int u = 0; u < recipients; ++u) {
    copyDirs.push_back(site.dir + "/copies" + std::to_string(u));
    fs::create_directories(copyDirs.back());
  }
  ::sync();
  double base = copy_and_flush(files, copyDirs);
  ::sync();
  double s = deliver(static_cast<long>(letters.size()) * recipients);
  double rate = letters.size() / s;
  std::printf(
      "deliver %zu letters to %d recipient%s: %.2f s, %.0f letters/s (%.0f copies/s); "
      "copy-and-flush: %.2f s, %.0f letters/s; ratio %.2fx (target <= 3x)\n",
      letters.size(), recipients, recipients > 1 ? "s" : "", s, rate, rate * recipients, base,
      letters.size() / base, s / base);
}

// Fills an inbox with n notes: their index entries and envelope files, and
// a sequence number above them.
void fill_inbox(const std::string& inbox, int n) {
  Environment ev;
  MAILSTOR* store = qorNew<MAILSTOR>(MSFILEClass(), &ev);
  PIPE* pipe = store->MailStoreOpenIndex(&ev, (inbox + "/QLBOX.NDX").c_str(), 'W');
  if (!pipe) die("can't write the big inbox's index");
  SINDEX* e = static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev));
  for (int i = 1; i <= n; ++i) {
    std::string name = std::to_string(i) + ".ENV";
    e->IndexSetKind(&ev, INDEX_KIND_READ);
    e->SIndexSetFileName(&ev, name.c_str());
    e->ObjSetName(&ev, name.c_str());
    e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, "an old letter");
    if (store->MailStoreWriteIndex(&ev, pipe, e) != 0) die("index write failed");
    int fd = ::open((inbox + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) die("can't create an envelope");
    ::close(fd);
  }
  store->MailStoreCloseIndex(&ev, pipe);
  qorFree(e, &ev);
  qorFree(store, &ev);
  SFolderAdjustSequenceNumberOfDirectory(inbox.c_str(), n);
}

// Delivers the letters into the inbox of a site's only user; seconds.
double deliver_into(Site& site, const std::vector<std::string>& letters, const std::string& tag) {
  for (std::size_t i = 0; i < letters.size(); ++i) {
    std::string stem = tag + std::to_string(i);
    write_file(site.arrival + "/" + stem + ".EML", letters[i]);
    site.Drop(stem, 1);
  }
  ::sync();
  return deliver(static_cast<long>(letters.size()));
}

void big_inbox(const std::vector<std::string>& letters) {
  std::vector<std::string> some(letters.begin(),
                                letters.begin() + std::min<std::size_t>(300, letters.size()));
  // Both inboxes are made first, so that the writing of the big one does
  // not weigh on either measurement; the empty one is measured before and
  // after the big one.
  Site small(1), big(1);
  fill_inbox(big.inboxes[0], g_inboxNotes);
  ::sync();
  const std::string profileSmall = small.dir + "/profile", profileBig = big.dir + "/profile";
  auto load = [](const std::string& p) {
    if (MEngineLoadServerProfile(p.c_str(), nullptr) != 0) die("can't load " + p);
  };
  load(profileSmall);
  double empty1 = deliver_into(small, some, "A");
  load(profileBig);
  double full = deliver_into(big, some, "B");
  load(profileSmall);
  double empty2 = deliver_into(small, some, "C");
  double empty = (empty1 + empty2) / 2;
  std::printf(
      "deliver %zu letters into a small inbox (0, then 300 notes): %.2f s and %.2f s (%.0f/s); "
      "into one of %d "
      "notes: %.2f s (%.0f/s); ratio %.2fx (target <= 1.2x)\n",
      some.size(), empty1, empty2, some.size() / empty, g_inboxNotes, full, some.size() / full,
      full / empty);
}

// Peak resident set (KiB) of a process that delivers one letter of
// `bytes` bytes (written by the child itself, in pieces).
long peak_rss_delivering(std::size_t bytes) {
  pid_t pid = fork();
  if (pid == 0) {
    Site site(1);
    std::string path = site.arrival + "/big.EML";
    {
      std::ofstream out(path, std::ios::binary);
      out << "From: a@example.org\nTo: u1@example.org\nSubject: big\nMIME-Version: 1.0\n"
             "Content-Type: multipart/mixed; boundary=mix\n\n--mix\nContent-Type: "
             "text/plain\n\nsee attachment\n"
             "--mix\nContent-Type: application/octet-stream; "
             "name=big.bin\nContent-Transfer-Encoding: base64\n\n";
      std::mt19937 rng(7);
      std::size_t written = 0;
      while (written < bytes) {
        std::string chunk = BenchBase64(rng, 3 * 1024 * 1024);
        out << chunk;
        written += chunk.size();
      }
      out << "--mix--\n";
    }
    site.Drop("big", 1);
    ::sync();
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    deliver(1);
    std::_Exit(0);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("the child delivering a letter failed");
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) die("missing value for " + a);
      return std::string(argv[++i]);
    };
    if (a == "--letters")
      g_letters = std::atoi(value().c_str());
    else if (a == "--inbox-notes")
      g_inboxNotes = std::atoi(value().c_str());
    else if (a == "--big-mb")
      g_bigMb = std::atoi(value().c_str());
    else if (a == "--dir")
      g_base = value();
    else if (a == "--only")
      g_only = value();
    else
      die("unknown argument " + a +
          " (--letters N --inbox-notes K --big-mb M --dir D --only memory|throughput|inbox)");
  }
  MailStoreModuleInitTerm(0, 0);
  MAILSTOR_QORInitModule(0, 0);
  LogSetThreshold(7);  // errors only would still show the rebuild's level 6 results
  std::FILE* devnull = std::fopen("/dev/null", "w");
  MailStoreSetConsoleStreams(devnull, devnull);  // the mailboxes' set-up talks
  SemSetEventNamespace(("delivery-bench-" + std::to_string(getpid())).c_str());

  // Peak memory first, while this process is small (the children are forks).
  auto wanted = [](const char* what) { return g_only.empty() || g_only == what; };
  if (g_bigMb > 0 && wanted("memory")) {
    long small = peak_rss_delivering(16 * 1024);
    long big = peak_rss_delivering(static_cast<std::size_t>(g_bigMb) * 1024 * 1024);
    std::printf(
        "peak memory delivering a 16 KB letter: %.1f MiB; a %d MB letter: %.1f MiB; "
        "difference %.1f MiB (target <= 16 MiB)\n",
        small / 1024.0, g_bigMb, big / 1024.0, (big - small) / 1024.0);
  }
  std::vector<std::string> letters = make_letters(g_letters);
  if (wanted("throughput")) {
    throughput(letters, 1);
    throughput(letters, 3);
  }
  if (g_inboxNotes > 0 && wanted("inbox")) big_inbox(letters);
  return 0;
}
