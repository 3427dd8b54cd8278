// Runs the mailstor program (or another of the project's programs) as a
// separate process, the way an MTA, an admin or a user runs it: arguments,
// extra environment, standard input from a file, output into files or read
// back, on a terminal, and (as root) under another user and group. Every
// test that runs a program runs it through StartTool. Also the
// receiving end of systemd's notification socket, to learn when a serve is
// ready without guessing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct ToolOptions {
  // The program to run: the mailstor program unless another is named.
  std::string program{};
  // NAME=VALUE added to (or replacing in) the environment; of two settings
  // of one name the later holds. MAILSTOR_LOG_LEVEL, MAILSTOR_LOG_FILE and
  // NOTIFY_SOCKET of the test's own environment are never passed on.
  std::vector<std::string> env{};
  // Names removed from the environment passed on (unless env sets them).
  std::vector<std::string> unset{};
  std::string stdinFile{};      // empty: /dev/null
  std::string stdoutFile{};     // empty: /dev/null
  std::string stderrFile{};     // empty: /dev/null
  bool stderrToStdout = false;  // standard error into standard output's file
  // The working directory of the run; empty: the test's.
  std::string cwd{};
  // Run as this user and group (only group, no supplementary ones); -1 keeps
  // the test's own. Needs root.
  long uid = -1;
  long gid = -1;
  // Run through /bin/sh -c 'PREFIX "$@"' (for example "ulimit -f 1; exec").
  std::string shellPrefix{};
};

// Starts the program (MAILSTOR_TOOL_PATH unless options name another) with
// args; the process ID. Under another user (options.uid) a program that
// user cannot reach (a build tree in a clone under /root, drwx------) runs
// from a copy that every user can reach (ProgramOthersCanRun).
pid_t StartTool(const std::vector<std::string>& args, const ToolOptions& options = {});
// A copy of the program in a directory of the test process's own under /tmp
// that every user may reach (removed at exit); the same copy for every call.
std::string ProgramOthersCanRun(const std::string& program);
// Whether the user (with only the group, when gid is not -1) may run the
// program where it is.
bool RunnableAs(long uid, long gid, const std::string& program);
// Waits for it: its exit status, or 128 + the signal that ended it.
int WaitTool(pid_t pid);
// StartTool and WaitTool in one.
int RunTool(const std::vector<std::string>& args, const ToolOptions& options = {});

// What a run printed and how it ended.
struct ToolResult {
  int status = -1;  // as WaitTool gives it
  std::string out;
  std::string err;
};
// RunTool, with standard output and error read back from the files options
// name, or from temporary files when it names none.
ToolResult RunToolForOutput(const std::vector<std::string>& args, ToolOptions options = {});

// The lines of a program's output, without their newlines; a last line
// without one counts too.
std::vector<std::string> OutputLines(const std::string& text);

// Starts the program on a new pseudo-terminal (standard input, output and
// error); *terminal is the terminal's other end, which the caller reads,
// writes and closes. The process ID.
pid_t StartToolOnTerminal(const std::vector<std::string>& args, int* terminal,
                          const ToolOptions& options = {});

// Polls cond until it holds or the time is up; whether it held. For waiting
// on another process's work (a letter in an inbox), not for timing.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

// A datagram socket in the role of systemd's notification socket: give
// Env() to a process started with StartTool and read what it reports.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  std::string Env() const { return "NOTIFY_SOCKET=" + path_; }
  // Reads messages until one holds the line (for example "READY=1"); false
  // when none came in time.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::string path_;
  int fd_ = -1;
};
