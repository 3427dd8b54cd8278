// End to end as an MTA drives the store: N `mailstor-drop` runs one after
// another (one process per letter, as a pipe transport runs them) with
// `mailstor serve` delivering, timed until the last letter is in its inbox;
// then procmail delivering the same letters into a maildir, one process per
// letter, in the same run. Prints both rates and their ratio (target: the
// store at least 2x procmail's rate). Everything flushes as it does in use.
//
//   drop_serve_bench [--letters N] [--procmail PATH]
//
// bench/drop_serve.sh installs procmail when it is missing and runs this
// several times for the median and range.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& in, const std::string& out,
            const std::vector<std::string>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    int o = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::size_t count_files(const std::string& dir, const std::string& ext) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (ext.empty() || e.path().extension() == ext) ++n;
  return n;
}

bool arrival_idle(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string x = e.path().extension().string();
    if (x == ".QLL" || x == ".QLX" || x == ".EML") return false;
  }
  return true;
}

std::string find_procmail(const char* given) {
  if (given) return given;
  for (const char* p : {"/usr/bin/procmail", "/bin/procmail", "/usr/local/bin/procmail"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

struct Options {
  int letters = 2000;
  const char* procmail = nullptr;
};

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--letters" && i + 1 < argc)
      o->letters = std::atoi(argv[++i]);
    else if (a == "--procmail" && i + 1 < argc)
      o->procmail = argv[++i];
    else
      return false;
  }
  return true;
}

// The site under root: an arrival directory, one user (bob) and a maildir
// for procmail. The profile's name.
std::string make_site(const std::string& root) {
  fs::create_directories(root + "/letters");
  fs::create_directories(root + "/mail/InBox");
  fs::create_directories(root + "/mail/Nowhere");
  fs::create_directories(root + "/users/bob");
  fs::create_directories(root + "/maildir");
  const std::string profile = root + "/site.profile";
  std::ofstream(profile) << "MAIL :directory." << root << "/mail\nUSER :user.bob :root." << root
                         << "/users/bob\n";
  return profile;
}

// The letters, one file each, the same for every run (a fixed seed); *bytes
// counts their size.
std::vector<std::string> write_letters(const std::string& root, int letters, std::uint64_t* bytes) {
  std::mt19937 rng(12345);
  std::vector<std::string> files;
  for (int i = 0; i < letters; ++i) {
    std::string path = root + "/letters/" + std::to_string(i) + ".eml";
    std::string text = BenchLetter(rng, i);
    std::ofstream(path, std::ios::binary) << text;
    files.push_back(path);
    *bytes += text.size();
  }
  return files;
}

// The store's run: serve runs, drop is started once per letter; timed until
// the arrival directory is idle. Prints the rate; the letters delivered.
std::size_t run_store(const std::string& tool, const std::string& root, const std::string& profile,
                      const std::vector<std::string>& files, int* failed, double* storeRate) {
  const int letters = static_cast<int>(files.size());
  const std::string ns = "MAILSTOR_EVENT_NAMESPACE=bench" + std::to_string(::getpid());
  const std::string log = root + "/serve.log";
  pid_t serve = spawn({tool, "serve", "--profile", profile, "--log-file", log}, "",
                      root + "/serve.err", {ns});
  // Timing starts once serve holds its lock: its start-up is not delivery.
  while (count_files(root + "/mail/InBox", ".lock") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The hand-over as an MTA starts it: the small mailstor-drop beside the
  // program (the same command as `mailstor drop`).
  const std::string drop = tool.substr(0, tool.rfind('/') + 1) + "mailstor-drop";
  auto t0 = Clock::now();
  for (const std::string& f : files)
    if (wait_for(spawn({drop, "--profile", profile, "--to", "bob", f}, "", root + "/drop.err",
                       {ns})) != 0)
      ++*failed;
  const std::string inbox = root + "/users/bob/InBox";
  double dropSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  while (!arrival_idle(root + "/mail/InBox"))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  double storeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(serve, SIGTERM);
  wait_for(serve);
  std::size_t delivered = count_files(inbox, ".ENV");
  *storeRate = letters / storeSeconds;
  std::printf(
      "mailstor drop + serve: %zu of %d delivered (%d drops failed) in %.2f s: %.0f letters/s\n"
      "  (the drops took %.2f s, %.2f ms each; the last letter was in its inbox %.2f s later)\n",
      delivered, letters, *failed, storeSeconds, *storeRate, dropSeconds,
      dropSeconds * 1000 / letters, storeSeconds - dropSeconds);
  return delivered;
}

// procmail: one process per letter, each into the maildir (the trailing
// slash), as a local delivery agent runs it. Prints the rate.
void run_procmail(const std::string& procmail, const std::string& root,
                  const std::vector<std::string>& files, int* failed, double* procRate) {
  const int letters = static_cast<int>(files.size());
  const std::string rc = root + "/procmailrc";
  std::ofstream(rc) << "MAILDIR=" << root << "/maildir\n:0\n" << root << "/maildir/\n";
  auto t1 = Clock::now();
  for (const std::string& f : files)
    if (wait_for(spawn({procmail, "-p", "-m", rc}, f, root + "/procmail.err")) != 0) ++*failed;
  double procSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
  std::size_t pdelivered = count_files(root + "/maildir/new", "");
  *procRate = letters / procSeconds;
  std::printf(
      "procmail into a maildir:  %zu of %d delivered (%d failed) in %.2f s: %.0f letters/s\n",
      pdelivered, letters, *failed, procSeconds, *procRate);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) {
    std::fprintf(stderr, "usage: drop_serve_bench [--letters N] [--procmail PATH]\n");
    return 2;
  }
  const int letters = o.letters;
  const std::string tool = MAILSTOR_TOOL_PATH;
  char tmpl[] = "/var/tmp/mailstor-drop-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string profile = make_site(root);
  std::uint64_t bytes = 0;
  const std::vector<std::string> files = write_letters(root, letters, &bytes);
  std::printf("%d letters of the benchmarks' mix, %.1f MB, one recipient, flushing on\n", letters,
              bytes / 1e6);

  int failed = 0;
  double storeRate = 0;
  std::size_t delivered = run_store(tool, root, profile, files, &failed, &storeRate);

  const std::string procmail = find_procmail(o.procmail);
  if (procmail.empty()) {
    std::printf("procmail: not installed (bench/drop_serve.sh installs it); no ratio\n");
    fs::remove_all(root);
    return 0;
  }
  int pfailed = 0;
  double procRate = 0;
  run_procmail(procmail, root, files, &pfailed, &procRate);
  std::printf("ratio (mailstor / procmail): %.2f (target >= 2)\n", storeRate / procRate);
  fs::remove_all(root);
  return failed || pfailed || delivered != static_cast<std::size_t>(letters) ? 1 : 0;
}
