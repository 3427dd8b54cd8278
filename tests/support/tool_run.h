// Runs the mailstor program for end-to-end tests.
#pragma once

#include <string>
#include <vector>

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the program with the arguments (and the environment variables
// "NAME=value" of env); standard output and error are captured.
ToolRun Mailstor(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
