// mailstor drop and the small program mailstor-drop (the same command), run
// as an MTA runs them: the letter and its arrival log in a
// real arrival directory, the arrival event, and the exit statuses an MTA
// acts on (0 delivered, 64 and 66 bounced, 75 kept and tried again).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mailstor/base/sem.h"
#include "mailstor/mailutil/arrival_protocol.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLetter =
    "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: Hello\n\nHi Bob.\n";

// The command as `mailstor drop` and as mailstor-drop: the same options,
// messages and exit statuses.
class DropCommand : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ns_ = "dropt" + std::to_string(::getpid());
    SemSetEventNamespace(ns_.c_str());
    arrival_ = tmp.mkdir("mail/InBox");
    // The event a serve of this arrival directory waits on.
    event_name_ = MailStoreArrivalEventName(arrival_.c_str());
    ASSERT_EQ(SemCreateEventSem(event_name_.c_str(), &event_, 0, 0), 0u);
    profile_ = tmp.write("mail.profile", "MAIL :directory." + tmp.file("mail") +
                                             "\nUSER :user.bob :root." + tmp.file("bob") + "\n");
    letter_ = tmp.write("letter.eml", kLetter);
  }
  void TearDown() override {
    SemCloseEventSem(event_);
    SemUnlinkEventSem(event_name_.c_str());
    SemSetEventNamespace(nullptr);
  }

  int Drop(const std::vector<std::string>& args, ToolOptions o = {}) {
    std::vector<std::string> argv = Command();
    argv.insert(argv.end(), args.begin(), args.end());
    o = Program(o);
    // The test's own settings (o.env) win over these.
    o.env.insert(o.env.begin(), {"MAILSTOR_EVENT_NAMESPACE=" + ns_, "MAILSTOR_PROFILE="});
    ToolResult r = RunToolForOutput(argv, o);
    err_ = r.err;
    return r.status;
  }
  bool Small() const { return std::string(GetParam()) == "mailstor-drop"; }
  // The arguments before the options, and the program that takes them.
  std::vector<std::string> Command() const {
    return Small() ? std::vector<std::string>{} : std::vector<std::string>{"drop"};
  }
  ToolOptions Program(ToolOptions o) const {
    if (Small()) o.program = MAILSTOR_DROP_PATH;
    return o;
  }
  // The files of the arrival directory by extension.
  std::map<std::string, std::vector<std::string>> Arrived() const {
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& e : fs::directory_iterator(arrival_))
      files[e.path().extension().string()].push_back(e.path().string());
    return files;
  }
  std::uint32_t Posts() {
    std::uint32_t count = 0;
    SemResetEventSem(event_, &count);
    return count;
  }

  TempDir tmp;
  std::string ns_, arrival_, profile_, letter_, err_, event_name_;
  HEV event_ = 0;
};

TEST_P(DropCommand, PutsTheLetterAndACompleteLogIntoTheArrivalDirectoryAndPostsTheEvent) {
  EXPECT_EQ(Drop({"--profile", profile_, "--to", "bob", "--to=ann", letter_}), 0) << err_;
  EXPECT_EQ(err_, "");
  auto files = Arrived();
  ASSERT_EQ(files[".EML"].size(), 1u);
  ASSERT_EQ(files[".QLL"].size(), 1u);
  EXPECT_EQ(files.size(), 2u);  // nothing else: no temporary log left
  std::string mail = files[".EML"][0];
  EXPECT_EQ(ReadFile(mail), kLetter);
  EXPECT_EQ(files[".QLL"][0], mail.substr(0, mail.size() - 4) + ".QLL");
  EXPECT_EQ(ReadFile(files[".QLL"][0]), mail + " bob ann\n");
  struct stat st {};
  ASSERT_EQ(::stat(mail.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // private without a sharing group
  EXPECT_EQ(Posts(), 1u);

  // From standard input, with the profile from the environment and a user ID
  // at the width of the log's field; every letter has a name of its own.
  ToolOptions o;
  o.stdinFile = letter_;
  std::string widest(67, 'w');
  o.env.push_back("MAILSTOR_PROFILE=" + profile_);
  std::vector<std::string> argv = Command();
  argv.insert(argv.end(), {"--to", widest, "-"});
  o.env.push_back("MAILSTOR_EVENT_NAMESPACE=" + ns_);
  EXPECT_EQ(RunTool(argv, Program(o)), 0);
  EXPECT_EQ(RunTool(argv, Program(o)), 0);
  files = Arrived();
  EXPECT_EQ(files[".EML"].size(), 3u);
  EXPECT_EQ(files[".QLL"].size(), 3u);
  EXPECT_EQ(Posts(), 2u);
}

// The envelope line a local delivery agent puts before a letter (Postfix's
// local(8) for a mailbox_command) is not kept; everything else is, byte for
// byte, from a file and from a pipe.
TEST_P(DropCommand, AnEnvelopeLineBeforeTheLetterIsNotKept) {
  const std::string longLine = "From " + std::string(200 * 1024, 'x') + "\n" + kLetter;
  struct Case {
    const char* what;
    std::string handed, stored;
  } cases[] = {
      {"an envelope line",
       "From ann@example.org  Thu Dec 31 10:00:00 2026\n" + std::string(kLetter), kLetter},
      {"one with CRLF", "From ann@example.org Thu Dec 31 10:00:00 2026\r\n" + std::string(kLetter),
       kLetter},
      {"a From: header", kLetter, kLetter},
      {"a quoted envelope line", ">From ann\n" + std::string(kLetter),
       ">From ann\n" + std::string(kLetter)},
      {"From without a blank", "Fromage: x\n\nbody\n", "Fromage: x\n\nbody\n"},
      {"a second envelope line", "From a\nFrom b\n" + std::string(kLetter),
       "From b\n" + std::string(kLetter)},
      {"an envelope line alone, without its end", "From ann", "From ann"},
      {"a first line longer than the reader's buffer", longLine, longLine},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pipe ? " from a pipe" : " from a file"));
      for (const auto& e : fs::directory_iterator(arrival_)) fs::remove(e.path());
      std::string file = tmp.write("handed.eml", c.handed);
      ToolOptions o;
      std::vector<std::string> args = {"--profile", profile_, "--to", "bob"};
      if (pipe)  // in pieces, as a pipe gives them
        o.shellPrefix = "cat '" + file + "' | exec";
      else
        args.push_back(file);
      ASSERT_EQ(Drop(args, o), 0) << err_;
      auto files = Arrived();
      ASSERT_EQ(files[".EML"].size(), 1u);
      EXPECT_EQ(ReadFile(files[".EML"][0]), c.stored);
    }
  }
}

// A log holds at most 200 recipients: more go into further letters, each a
// copy with a log of its own and a post of its own, none dropped.
TEST_P(DropCommand, MoreThanTwoHundredRecipientsMakeSeveralItems) {
  std::vector<std::string> args = {"--profile", profile_};
  for (int i = 0; i < 450; ++i) args.push_back("--to=u" + std::to_string(i));
  args.push_back(letter_);
  EXPECT_EQ(Drop(args), 0) << err_;
  auto files = Arrived();
  ASSERT_EQ(files[".QLL"].size(), 3u);
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (const std::string& log : files[".QLL"]) {
    std::string line = ReadFile(log);
    std::string mail = log.substr(0, log.size() - 4) + ".EML";
    EXPECT_EQ(line.rfind(mail + " ", 0), 0u) << line.substr(0, 80);
    EXPECT_EQ(ReadFile(mail), kLetter);
    std::size_t n = static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
    EXPECT_LE(n, 200u);
    total += n;
  }
  EXPECT_EQ(total, 450u);
  EXPECT_EQ(Posts(), 3u);
}

// A set-group-ID arrival directory is shared with the server's user through
// its group: letters are made readable by the group and logs (which the
// server writes its progress into) readable and writable, whatever the
// umask, never by others.
TEST_P(DropCommand, ASharedArrivalDirectoryGivesTheFilesToItsGroup) {
  gid_t group = ::geteuid() == 0 ? 61235 : ::getegid();
  ASSERT_EQ(::chown(arrival_.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(::chmod(arrival_.c_str(), 02770), 0);
  ToolOptions o;
  o.shellPrefix = "umask 077; exec";
  EXPECT_EQ(Drop({"--profile", profile_, "--to", "bob", letter_}, o), 0) << err_;
  auto files = Arrived();
  for (const auto& [f, mode] :
       {std::pair{files[".EML"].at(0), 0640u}, std::pair{files[".QLL"].at(0), 0660u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << f;
    EXPECT_EQ(st.st_gid, group) << f;
  }
}

struct StatusCase {
  const char* what;
  int status;
  const char* message;  // a part of what drop says on standard error
};

// Only 0 tells the MTA the letter is safe; 64 and 66 bounce it; everything an
// admin can mend is 75, so the MTA keeps the letter. Nothing is left behind.
TEST_P(DropCommand, ExitStatusesAsAnMtaActsOnThem) {
  const std::string mail = tmp.file("mail");
  const StatusCase cases[] = {
      {"no recipient", 64, "no recipient"},
      {"an unknown option", 64, "unknown option '--frobnicate'"},
      {"--to without a value", 64, "--to needs a value"},
      {"an empty --to=", 64, "the recipient '' is empty"},
      {"a blank in a user ID", 64, "holds a blank or a control character"},
      {"a line feed in a user ID", 64, "holds a blank or a control character"},
      {"a user ID wider than the log's field", 64, "is longer than 67 characters"},
      {"two letters", 64, "one letter only"},
      {"a FILE that does not exist", 66, "No such file or directory"},
      {"a FILE that is a directory", 75, "is a directory"},
      {"no profile", 75, "no profile"},
      {"a queue ID with a blank", 64, "the queue ID 'a b' holds a blank"},
      {"a profile that does not exist", 75, "can't read the profile file"},
      {"a profile without a mail root", 75, "names no mail root"},
      {"a relative mail root", 75, "is not an absolute path"},
      {"a mail root with a blank", 75, "holds a blank"},
      {"no arrival directory", 75, "No such file or directory"},
      {"an arrival directory that is a file", 75, "Not a directory"},
      {"a letter over the file-size limit", 75, "can't write the letter"},
  };
  std::string big(64 * 1024, 'x');
  std::string bigLetter = tmp.write("big.eml", std::string(kLetter) + big);
  for (const StatusCase& c : cases) {
    std::string what = c.what;
    std::vector<std::string> args = {"--profile", profile_, "--to", "bob", letter_};
    ToolOptions o;
    if (what == "no recipient") args = {"--profile", profile_, letter_};
    if (what == "an unknown option") args.insert(args.begin(), "--frobnicate");
    if (what == "--to without a value") args = {"--profile", profile_, "--to"};
    if (what == "an empty --to=") {
      args[2] = "--to=";
      args.erase(args.begin() + 3);
    }
    if (what == "a blank in a user ID") args[3] = "bob smith";
    if (what == "a line feed in a user ID") args[3] = "bob\nroot";
    if (what == "a user ID wider than the log's field") args[3] = std::string(68, 'u');
    if (what == "two letters") args.push_back(letter_);
    if (what == "a queue ID with a blank") args.insert(args.begin() + 2, {"--queue-id", "a b"});
    if (what == "a FILE that does not exist") args.back() = tmp.file("nothing.eml");
    if (what == "a FILE that is a directory") args.back() = tmp.path();
    if (what == "no profile") args.erase(args.begin(), args.begin() + 2);
    if (what == "a profile that does not exist") args[1] = tmp.file("nothing.profile");
    if (what == "a profile without a mail root") args[1] = tmp.write("p1", "USER :user.bob\n");
    if (what == "a relative mail root") args[1] = tmp.write("p2", "MAIL :directory.mail\n");
    if (what == "a mail root with a blank") {
      tmp.mkdir("my mail/InBox");
      args[1] = tmp.write("p3", "MAIL :directory." + tmp.file("my mail") + "\n");
    }
    if (what == "no arrival directory")
      args[1] = tmp.write("p4", "MAIL :directory." + tmp.file("none") + "\n");
    if (what == "an arrival directory that is a file") {
      tmp.write("filed/InBox", "");
      args[1] = tmp.write("p5", "MAIL :directory." + tmp.file("filed") + "\n");
    }
    if (what == "a letter over the file-size limit") {
      args.back() = bigLetter;
      o.shellPrefix = "ulimit -f 16; exec";  // 8 KiB in 512-byte blocks, 16 KiB in 1 KiB ones
    }
    EXPECT_EQ(Drop(args, o), c.status) << what << ": " << err_;
    EXPECT_NE(err_.find(c.message), std::string::npos) << what << ": " << err_;
    EXPECT_EQ(err_.rfind(std::string(GetParam()) + ": ", 0), 0u) << what << ": " << err_;
    EXPECT_TRUE(fs::is_empty(arrival_)) << what;
  }
  EXPECT_EQ(Posts(), 0u);
}

TEST_P(DropCommand, HelpShowsTheExitStatuses) {
  std::vector<std::string> argv = Command();
  argv.push_back("--help");
  ToolResult r = RunToolForOutput(argv, Program({}));
  EXPECT_EQ(r.status, 0);
  const std::string& out = r.out;
  EXPECT_NE(out.find("Usage: " + std::string(GetParam()) + " [--profile FILE] --to USER"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("75  any other failure"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(AsBothPrograms, DropCommand,
                         ::testing::Values("mailstor drop", "mailstor-drop"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("MailstorDrop")
                                                  : std::string("SmallProgram");
                         });

}  // namespace

namespace {

// The words of a text, blanks of any kind and length between them made one.
std::string Words(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The master.cf example drop --help gives is the pipe transport of docs/mta.md.
TEST(DropHelp, TheExampleIsTheOneTheMtaDocGives) {
  ToolResult r = RunToolForOutput({"drop", "--help"});
  ASSERT_EQ(r.status, 0);
  const std::string help = r.out;
  const std::string::size_type from = help.find("mailstor  unix");
  ASSERT_NE(from, std::string::npos) << help;
  const std::string example = help.substr(from, help.find("\n\n", from) - from);
  const std::string doc = ReadFile(std::string(MAILSTOR_TEST_DATA) + "/../../docs/mta.md");
  ASSERT_FALSE(doc.empty());
  EXPECT_NE(Words(doc).find(Words(example)), std::string::npos) << example;
}

}  // namespace
