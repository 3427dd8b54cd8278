/*
 * Runs the program once per call with the profile variable taken out of the inherited environment,
 * either with a file as input or on a pseudo-terminal. The first way leaves capture to
 * RunToolForOutput; the second reads the terminal itself until reading ends, types one answer on
 * the way, and then collects the exit status.
 */
#include "support/tool_run.h"

#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace {

// How a user's run starts: without the test's profile.
ToolOptions user_options() {
  ToolOptions o;
  o.unset = {"MAILSTOR_PROFILE"};
  return o;
}

}  // namespace

ToolResult RunMailstor(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::string& cwd) {
  TempDir io;
  ToolOptions o = user_options();
  o.stdinFile = io.write("in", input);
  for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
  o.cwd = cwd;
  return RunToolForOutput(args, o);
}

ToolResult RunMailstorOnTerminal(const std::vector<std::string>& args, const std::string& prompt,
                                 const std::string& answer) {
  ToolResult r;
  int master = -1;
  pid_t pid = StartToolOnTerminal(args, &master, user_options());
  bool answered = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    r.out.append(buf, static_cast<std::size_t>(n));
    // Searches everything read so far, since a prompt may arrive split over two reads; answered
    // keeps the reply to one.
    if (!answered && r.out.find(prompt) != std::string::npos) {
      answered = true;
      std::string typed = answer + "\n";
      if (::write(master, typed.data(), typed.size()) < 0) break;
    }
  }
  ::close(master);
  r.status = WaitTool(pid);
  return r;
}
