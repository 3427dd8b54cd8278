// Runs the mailstor program as a user runs it, for end-to-end tests: the
// arguments, what it reads on standard input, its output and exit status.
// Both run through the one runner of tool_process.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/tool_process.h"

// Runs the program with the arguments and the text as standard input (a
// file, not a terminal). The log settings and MAILSTOR_PROFILE of the test's
// environment are removed; env sets variables for the run; cwd (when not
// empty) is its working directory.
ToolResult RunMailstor(const std::vector<std::string>& args, const std::string& input = "",
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       const std::string& cwd = "");

// Runs the program on a pseudo-terminal: when its output shows the prompt,
// the answer is typed. out holds everything the terminal showed (standard
// output and error together); err is empty.
ToolResult RunMailstorOnTerminal(const std::vector<std::string>& args, const std::string& prompt,
                                 const std::string& answer);
