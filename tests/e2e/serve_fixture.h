// A small site for mailstor serve and mailstor drop: a mail root with its
// arrival directory, a profile with users alice, bob and the postmaster
// admin, an event namespace of the test's own, and helpers to start serve
// (ready when it says so on the notification socket), drop letters and read
// what an inbox holds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/base/sem.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

class ServeSite : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    ns_ = "serve" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    SemSetEventNamespace(ns_.c_str());
    ::chmod(tmp.path().c_str(), 0755);  // other users reach the site below
    root_ = tmp.mkdir("mail");
    arrival_ = tmp.mkdir("mail/InBox");
    tmp.mkdir("mail/Nowhere");
    for (const char* user : {"alice", "bob", "admin"}) tmp.mkdir(std::string("users/") + user);
    profile_ =
        tmp.write("site.profile", "MAIL :directory." + root_ + "\n" + "USER :user.alice :root." +
                                      tmp.file("users/alice") + "\n" + "USER :user.bob :root." +
                                      tmp.file("users/bob") + "\n" + "USER :user.admin :root." +
                                      tmp.file("users/admin") + "\n" + "POSTMASTER :user.admin\n");
  }
  void TearDown() override {
    for (auto& [pid, running] : serves_)
      if (running) {
        ::kill(pid, SIGKILL);
        WaitTool(pid);
      }
    // A serve that was killed leaves its event behind, as it would on a
    // real site (the next serve takes it over); the test's goes.
    for (const std::string& dir : {arrival_, tmp.file("site2/InBox")})
      if (std::string event = MailStoreArrivalEventName(dir.c_str()); !event.empty())
        SemUnlinkEventSem(event.c_str());
    SemSetEventNamespace(nullptr);
  }

  // The file that holds the arrival event of an arrival directory (the
  // system writes a backslash of the name as '.').
  std::string EventFile(const std::string& arrival) const {
    std::string name = MailStoreArrivalEventName(arrival.c_str());
    for (char& c : name)
      if (c == '\\') c = '.';
    return "/dev/shm/sem.mailstor-" + ns_ + "-" + name;
  }

  ToolOptions Options(ToolOptions o = {}) const {
    o.env.push_back("MAILSTOR_EVENT_NAMESPACE=" + ns_);
    o.env.push_back("MAILSTOR_PROFILE=" + profile_);
    return o;
  }

  // Starts serve and waits until it reports it is ready; 0 when it did not.
  pid_t StartServe(std::vector<std::string> args = {}, ToolOptions o = {}) {
    auto notify =
        std::make_unique<NotifySocket>(tmp.file("notify" + std::to_string(serves_.size())));
    o = Options(o);
    o.env.push_back(notify->Env());
    if (o.stderrFile.empty())
      o.stderrFile = tmp.file("serve" + std::to_string(serves_.size()) + ".err");
    args.insert(args.begin(), "serve");
    pid_t pid = StartTool(args, o);
    serves_[pid] = true;
    bool ready = notify->WaitFor("READY=1");
    notify_[pid] = std::move(notify);
    return ready ? pid : 0;
  }
  // Sends sig and waits for the serve to end: its exit status.
  int StopServe(pid_t pid, int sig = SIGTERM) {
    ::kill(pid, sig);
    int status = WaitTool(pid);
    serves_[pid] = false;
    return status;
  }
  bool SaidStopping(pid_t pid) {
    return notify_[pid]->WaitFor("STOPPING=1", std::chrono::seconds(5));
  }

  std::string Letter(const std::string& subject) const {
    return "From: Ann <ann@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nMessage-ID: <" + subject + "@example.org>\n\nThe letter " + subject + ".\n";
  }
  // Drops a letter with that subject for the recipients: drop's exit status.
  int Drop(const std::string& subject, const std::vector<std::string>& to, ToolOptions o = {}) {
    std::string file = tmp.write("letters/" + subject + ".eml", Letter(subject));
    std::vector<std::string> args = {"drop"};
    for (const std::string& t : to) args.push_back("--to=" + t);
    args.push_back(file);
    return RunTool(args, Options(o));
  }

  // True when no log waits in the arrival directory or is being delivered.
  bool ArrivalIdle() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(arrival_, ec)) {
      std::string ext = e.path().extension().string();
      if (ext == ".QLL" || ext == ".QLX") return false;
    }
    return true;
  }
  // What the arrival directory holds beside serve's lock, the record of
  // hand-overs delivered, the folder's own
  // files (QLBOX.*) and the hidden staging of a burst that a kill cut short
  // (.N.parts, which the store passes over): mail, logs, envelopes. By
  // extension.
  std::map<std::string, int> ArrivalFiles() const {
    std::map<std::string, int> files;
    for (const auto& e : std::filesystem::directory_iterator(arrival_)) {
      std::string name = e.path().filename().string();
      if (name == "serve.lock" || name == "handovers.seen" || name.rfind("QLBOX.", 0) == 0 ||
          name[0] == '.')
        continue;
      ++files[e.path().extension().string()];
    }
    return files;
  }
  // The records of level 5 (errors) in a log.
  static std::string Errors(const std::string& log) {
    std::string errors;
    std::size_t p = 0;
    while (p < log.size()) {
      std::size_t end = log.find('\n', p);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(p, end - p);
      if (line.size() > 24 && line.compare(23, 3, " 5 ") == 0) errors += line + "\n";
      p = end + 1;
    }
    return errors;
  }

  // The listing of a user's inbox, as `mailstor ls` shows it.
  std::string Inbox(const std::string& user) {
    std::string out = tmp.file("ls.out");
    ToolOptions o = lsAs_;
    o.stdoutFile = out;
    if (RunTool({"ls", tmp.file("users/" + user + "/InBox")}, o) != 0) return "";
    return ReadFile(out);
  }
  // How often the inbox lists the subject.
  static int Count(const std::string& listing, const std::string& subject) {
    int n = 0;
    for (std::size_t p = listing.find(subject + " "); p != std::string::npos;
         p = listing.find(subject + " ", p + 1))
      ++n;
    return n;
  }

  TempDir tmp;
  std::string ns_, root_, arrival_, profile_;
  ToolOptions lsAs_;  // who lists inboxes: the user that serve runs as
  std::map<pid_t, bool> serves_;
  std::map<pid_t, std::unique_ptr<NotifySocket>> notify_;
};
