#include "support/tool_run.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/temp_dir.h"

namespace {

[[noreturn]] void exec_tool(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  for (const char* v : {"MAILSTOR_LOG_LEVEL", "MAILSTOR_LOG_FILE", "MAILSTOR_PROFILE"})
    ::unsetenv(v);
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(MAILSTOR_TOOL_PATH));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(MAILSTOR_TOOL_PATH, argv.data());
  ::_exit(127);
}

int wait_status(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

ToolResult RunMailstor(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::string& cwd) {
  TempDir io;
  const std::string in = io.write("in", input), out = io.file("out"), err = io.file("err");
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) ::_exit(126);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    exec_tool(args, env);
  }
  ToolResult r;
  r.status = wait_status(pid);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

ToolResult RunMailstorOnTerminal(const std::vector<std::string>& args, const std::string& prompt,
                                 const std::string& answer) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) exec_tool(args, {});
  ToolResult r;
  if (pid < 0) return r;
  bool answered = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    r.out.append(buf, static_cast<std::size_t>(n));
    if (!answered && r.out.find(prompt) != std::string::npos) {
      answered = true;
      std::string typed = answer + "\n";
      if (::write(master, typed.data(), typed.size()) < 0) break;
    }
  }
  ::close(master);
  r.status = wait_status(pid);
  return r;
}
