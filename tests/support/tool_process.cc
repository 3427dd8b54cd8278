/*
 * Starts programs in child processes with a chosen environment, files, user and group, and
 * collects their exit status and output. prepare builds the argument and environment lists in the
 * parent; the forked child then sets up its descriptors and goes through exec_prepared to execve.
 * RunToolForOutput puts temporary files around RunTool, which pairs StartTool with WaitTool. A
 * caller that starts a process directly has to pass it to WaitTool to reap it.
 */
#include "support/tool_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace {

void redirect(const std::string& path, int fd, int flags) {
  int f = ::open(path.empty() ? "/dev/null" : path.c_str(), flags, 0600);
  if (f < 0) ::_exit(126);
  ::dup2(f, fd);
  ::close(f);
}

}  // namespace

namespace {

// Copies of the programs that a run under another user starts: the build
// tree may lie where other users cannot reach it (a clone under /root,
// drwx------), so they run from a directory of this process's own in /tmp,
// open to all and removed at exit.
std::mutex g_copiesMutex;
std::map<std::string, std::string>& copies() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}
// Allocated and never destroyed, so remove_copies can still read it at exit, whatever the order of
// static destructors.
std::string& copiesDir() {
  static auto* d = new std::string();
  return *d;
}

void remove_copies() {
  std::error_code ec;
  if (!copiesDir().empty()) std::filesystem::remove_all(copiesDir(), ec);
}

}  // namespace

std::string ProgramOthersCanRun(const std::string& program) {
  std::lock_guard<std::mutex> lock(g_copiesMutex);
  auto it = copies().find(program);
  if (it != copies().end()) return it->second;
  if (copiesDir().empty()) {
    char dir[] = "/tmp/mailstor-programs.XXXXXX";
    // mkdtemp creates the directory with mode 0700, which would shut other users out.
    if (!::mkdtemp(dir) || ::chmod(dir, 0755) != 0)
      throw std::runtime_error("can't make a directory for programs in /tmp");
    copiesDir() = dir;
    std::atexit(remove_copies);
  }
  std::string copy = copiesDir() + "/" + std::filesystem::path(program).filename().string();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  if (::chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("can't chmod " + copy);
  copies()[program] = copy;
  return copy;
}

// Tries the switch in a forked child, because a process that has given up root can't take it back.
// access checks the real user and group, which setresuid and setresgid change too. Status 1 (not
// executable) and 2 (switch failed) both come back as false.
bool RunnableAs(long uid, long gid, const std::string& program) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (gid >= 0) {
      gid_t g = static_cast<gid_t>(gid);
      if (::setgroups(1, &g) != 0 || ::setresgid(g, g, g) != 0) ::_exit(2);
    }
    uid_t u = static_cast<uid_t>(uid);
    if (::setresuid(u, u, u) != 0) ::_exit(2);
    ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// The program's argument and environment lists, made before the fork.
struct Exec {
  std::vector<std::string> argv, env;
  // Pointers into argv and env, ended by a null as execve needs. They are filled last, since a
  // push_back on those vectors could move the strings.
  std::vector<char*> cargv, cenv;
};

// Runs in the parent, since allocating after fork in a process with several threads could hang the
// child on a lock another thread held.
void prepare(const std::vector<std::string>& args, const ToolOptions& o, Exec* x) {
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    bool replaced =
        name == "MAILSTOR_LOG_LEVEL" || name == "MAILSTOR_LOG_FILE" || name == "NOTIFY_SOCKET";
    for (const std::string& gone : o.unset) replaced = replaced || gone == name;
    for (const std::string& add : o.env)
      replaced = replaced || add.substr(0, add.find('=')) == name;
    if (!replaced) x->env.push_back(v);
  }
  // A later setting of a name wins over an earlier one.
  for (std::size_t i = 0; i < o.env.size(); ++i) {
    // With env A=1, B=2, A=3, the first A finds the third entry and is skipped, so B=2 and A=3 are
    // passed on.
    std::string name = o.env[i].substr(0, o.env[i].find('='));
    bool later = false;
    for (std::size_t j = i + 1; j < o.env.size(); ++j)
      later = later || o.env[j].substr(0, o.env[j].find('=')) == name;
    if (!later) x->env.push_back(o.env[i]);
  }
  if (!o.shellPrefix.empty()) {
    // sh takes the word after the command string as $0 and the rest as $@, so the program pushed
    // next becomes $0 and args follow it.
    x->argv = {"/bin/sh", "-c", o.shellPrefix + " \"$0\" \"$@\""};
  }
  std::string program = o.program.empty() ? std::string(MAILSTOR_TOOL_PATH) : o.program;
  if (o.uid >= 0 && !RunnableAs(o.uid, o.gid, program)) program = ProgramOthersCanRun(program);
  x->argv.push_back(program);
  for (const std::string& a : args) x->argv.push_back(a);
  for (std::string& a : x->argv) x->cargv.push_back(a.data());
  x->cargv.push_back(nullptr);
  for (std::string& e : x->env) x->cenv.push_back(e.data());
  x->cenv.push_back(nullptr);
}

// In the child: the working directory, signals, user and group, then the
// program. Never returns.
[[noreturn]] void exec_prepared(const ToolOptions& o, Exec& x) {
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
  // execve keeps the signal mask, so a signal blocked in the calling thread would stay blocked in
  // the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The group comes first: after the switch to an ordinary user these calls would be refused.
  if (o.gid >= 0) {
    gid_t g = static_cast<gid_t>(o.gid);
    if (::setgroups(1, &g) != 0 || ::setresgid(g, g, g) != 0) ::_exit(126);
  }
  if (o.uid >= 0) {
    uid_t u = static_cast<uid_t>(o.uid);
    if (::setresuid(u, u, u) != 0) ::_exit(126);
  }
  ::execve(x.cargv[0], x.cargv.data(), x.cenv.data());
  ::_exit(127);
}

}  // namespace

pid_t StartTool(const std::vector<std::string>& args, const ToolOptions& o) {
  Exec x;
  prepare(args, o, &x);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Files are opened before exec_prepared, so relative names start from the test's directory
    // rather than cwd, and the test's own rights apply, not those of uid.
    redirect(o.stdinFile, 0, O_RDONLY);
    redirect(o.stdoutFile, 1, O_WRONLY | O_CREAT | O_TRUNC);
    // Descriptor 1 is already in place, and its copy shares one file offset, so the two streams
    // don't overwrite each other.
    if (o.stderrToStdout)
      ::dup2(1, 2);
    else
      redirect(o.stderrFile, 2, O_WRONLY | O_CREAT | O_TRUNC);
    exec_prepared(o, x);
  }
  return pid;
}

pid_t StartToolOnTerminal(const std::vector<std::string>& args, int* terminal,
                          const ToolOptions& o) {
  Exec x;
  prepare(args, o, &x);
  // The child's descriptors 0, 1 and 2 are the new terminal, so the file options and
  // stderrToStdout have no effect here.
  pid_t pid = ::forkpty(terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_prepared(o, x);
  return pid;
}

int WaitTool(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child that fails before execve exits with 126; 127 can mean that execve itself failed.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunTool(const std::vector<std::string>& args, const ToolOptions& options) {
  return WaitTool(StartTool(args, options));
}

ToolResult RunToolForOutput(const std::vector<std::string>& args, ToolOptions options) {
  TempDir io;
  if (options.stdoutFile.empty()) options.stdoutFile = io.file("out");
  if (options.stderrFile.empty() && !options.stderrToStdout) options.stderrFile = io.file("err");
  ToolResult r;
  r.status = RunTool(args, options);
  r.out = ReadFile(options.stdoutFile);
  if (!options.stderrToStdout) r.err = ReadFile(options.stderrFile);
  return r;
}

std::vector<std::string> OutputLines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // For "a\nb" start ends at 2 of 3, so "b" is added; for "a\n" it equals the size, so no empty
  // line follows.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so cond runs at least once even with a limit of zero.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd_ < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  // bind fails on a path that exists, hence the unlink before it.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind");
  ::chmod(path.c_str(), 0666);  // a serve run as another user reports too
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

// Messages are consumed as they are read, matching or not, so lines have to be awaited in the
// order they are sent.
bool NotifySocket::WaitFor(const std::string& line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::string msg(buf, static_cast<std::size_t>(n));
    std::size_t pos = 0;
    // Compares whole lines: in "READY=1\nX=2" the first pass takes characters 0 to 6 and the next
    // starts at 8. "READY=10" would not match "READY=1".
    while (pos <= msg.size()) {
      std::size_t end = msg.find('\n', pos);
      if (end == std::string::npos) end = msg.size();
      if (msg.compare(pos, end - pos, line) == 0) return true;
      pos = end + 1;
    }
  }
}
