// Filing mail: real notes of the letter corpus and folders moved and copied
// between folders, with every part file, both indexes, the recorded counts
// and every session's view checked; the refused moves; and moves killed at
// every step that changes a file, after which the mail is still there.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/base/sysio.h"
#include "mailctrl/note_fixture.h"
#include "mailstor/base/pipe.h"
#include "mailstor/mailutil/filing.h"
#include "mailstor/mailutil/import_sources.h"
#include "mailstor/server/folder_files.h"

namespace {

namespace fs = std::filesystem;

// The parts of the note of an envelope, in order: file and content.
std::vector<std::pair<std::string, std::string>> PartsOf(const std::string& env) {
  Environment ev;
  std::vector<std::pair<std::string, std::string>> out;
  Owned<SNOTE> note(qorNew<SNOTE>(SNOTEClass(), &ev));
  if (MIMENOTEParse(note.get(), env.c_str(), 1) != 0) return out;
  for (QLOBJ* p = note->ObjQueryFirstItem(&ev); p; p = note->ObjQueryNextItem(&ev, p)) {
    std::string file = p->ObjQueryName(&ev) ? p->ObjQueryName(&ev) : "";
    out.emplace_back(file, PathExists(file) ? ReadFile(file) : std::string("<missing>"));
  }
  return out;
}

std::vector<std::string> Contents(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.second);
  return out;
}

// Every record of the folder's index reads back: the reading ends at the end
// of the index, not at a damaged record. A folder without an index is fine.
bool IndexReadable(const std::string& dir) {
  Environment ev;
  if (!PathExists(dir + "/QLBOX.NDX")) return true;
  Owned<MSFILE> store(qorNew<MSFILE>(MSFILEClass(), &ev));
  PIPE* p = store->MailStoreOpenIndex(&ev, (dir + "/QLBOX.NDX").c_str(), 'R');
  if (!p) return false;
  Owned<INDEX> e(INDEXClass()->M_IndexCreate(&ev));
  std::uint32_t rc;
  while ((rc = store->MailStoreReadIndex(&ev, p, e.get())) == 0 || rc == INDEX_RC_OLDVERSION) {
  }
  store->MailStoreCloseIndex(&ev, p);
  return rc == INDEX_RC_END;
}

// Every file of a tree with its content, by path relative to the tree.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? ReadFile(e.path().string()) : std::string("<dir>");
  }
  return out;
}

class MoveTest : public NoteStore {
 protected:
  void SetUp() override {
    NoteStore::SetUp();
    work = tmp.mkdir("root/Work");
    AddEntry(root1, "Inbox", INDEX_KIND_FOLDER, 1);
    AddEntry(root1, "Work", INDEX_KIND_FOLDER, 0);
    work1 = Open(root1->HandleMakeChild(&ev, work.c_str(), HT_FOLDER));
  }
  static HANDLE* Open(HANDLE* h) {
    Environment ev;
    h->HandleSetFlag(&ev, HF_OPEN | HF_OPENED, 1);
    return h;
  }
  // A letter of the corpus burst into the Inbox, with its entry there.
  HANDLE* Letter(const std::string& letter) {
    HANDLE* note = Burst(inbox1, letter);
    env = note->HandleQueryName(&ev);
    Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->ObjSetParentHandle(&ev, inbox1);
    e->SIndexSetFileName(&ev, FileQueryBaseName(env.c_str()));
    e->IndexSetKind(&ev, INDEX_KIND_READ);
    e->IndexSetText(&ev, INDEX_TEXT_SUBJECT, ("subject of " + letter).c_str());
    e->IndexSetChildCount(&ev, Children(note).size());
    EXPECT_EQ(e->SIndexAddEntry(&ev), 0u);
    return note;
  }
  Owned<SINDEX> EntryOf(HANDLE* folder, const std::string& file) {
    Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->ObjSetParentHandle(&ev, folder);
    e->SIndexSetFileName(&ev, file.c_str());
    if (e->SIndexReadEntry(&ev) != 0) e.reset();
    return e;
  }
  std::vector<std::string> NamesOf(const std::vector<HANDLE*>& handles) {
    std::vector<std::string> out;
    for (HANDLE* h : handles) out.push_back(h->HandleQueryName(&ev) ? h->HandleQueryName(&ev) : "");
    return out;
  }

  std::string work, env;
  HANDLE* work1 = nullptr;
};

TEST_F(MoveTest, ARealNoteMovesWithEveryPartAndEveryViewFollows) {
  HANDLE* root2 = FolderRoot(s2->session());
  for (const char* letter : {"mixed_base64.eml", "nested.eml"}) {
    SCOPED_TRACE(letter);
    HANDLE* note1 = Letter(letter);
    const auto before = PartsOf(env);
    ASSERT_GE(before.size(), 2u);
    const std::string partDir = env.substr(0, env.size() - 4);
    // Session B has the note under its Inbox and the target open.
    HANDLE* inbox2 = root2->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER);
    HANDLE* note2 = inbox2->HandleMakeChild(&ev, env.c_str(), HT_NOTE);
    HANDLE* work2 = Open(root2->HandleMakeChild(&ev, work.c_str(), HT_FOLDER));
    // Session C has both folders open but no handle on the note.
    RecordingSession s3(root, "ann");
    HANDLE* root3 = FolderRoot(s3.session());
    HANDLE* inbox3 = Open(root3->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER));
    HANDLE* work3 = Open(root3->HandleMakeChild(&ev, work.c_str(), HT_FOLDER));
    s2->clear();

    char* name = nullptr;
    HANDLE* moved = nullptr;
    ASSERT_EQ(MailStoreMoveObject(&ev, note1, work1, &name, &moved), 0u);
    const std::string copy = name;
    std::free(name);

    // On disk: the copy under the Work folder's next number, the original gone.
    EXPECT_EQ(copy, work + "/1.ENV");
    const auto after = PartsOf(copy);
    EXPECT_EQ(Contents(after), Contents(before));
    for (const auto& p : after) EXPECT_EQ(p.first.rfind(work + "/1/", 0), 0u) << p.first;
    for (const auto& p : before) EXPECT_FALSE(PathExists(p.first)) << p.first;
    EXPECT_FALSE(PathExists(env));
    EXPECT_FALSE(PathExists(partDir));
    // Both indexes and the counts.
    EXPECT_TRUE(IndexNames(inbox).empty());
    EXPECT_EQ(IndexNames(work), std::vector<std::string>{"1.ENV"});
    Owned<SINDEX> entry = EntryOf(work1, "1.ENV");
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::string(entry->IndexQueryText(&ev, INDEX_TEXT_SUBJECT)),
              std::string("subject of ") + letter);
    EXPECT_EQ(entry->IndexQueryKind(&ev), INDEX_KIND_READ);
    EXPECT_EQ(RecordedChildCount(inbox1), 0u);
    EXPECT_EQ(RecordedChildCount(work1), 1u);
    EXPECT_TRUE(IndexReadable(inbox) && IndexReadable(work) && IndexReadable(root));
    // The views: A's handle and its part handles take the copy's names under
    // A's Work; B's follows into B's Work.
    EXPECT_EQ(moved, note1);
    EXPECT_EQ(ParentOf(note1), work1);
    EXPECT_EQ(std::string(note1->HandleQueryName(&ev)), copy);
    std::vector<std::string> partNames;
    for (const auto& p : after) partNames.push_back(p.first);
    EXPECT_EQ(NamesOf(Children(note1)), partNames);
    EXPECT_EQ(ParentOf(note2), work2);
    EXPECT_EQ(s2->withCode(SESSION_NOTIFY_MOVED).size(), 1u);
    EXPECT_EQ(s2->withCode(SESSION_NOTIFY_CHANGED).size(), 0u);
    // C learns that the note left its Inbox and that Work has a new entry.
    std::vector<RecordedNotification> left = s3.withCode(SESSION_NOTIFY_DELETED);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].classes[0], "SNOTE");
    EXPECT_TRUE(left[0].handlesLive[0]);
    std::vector<RecordedNotification> arrived = s3.withCode(SESSION_NOTIFY_CHANGED);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].fileNames, std::vector<std::string>{"1.ENV"});
    EXPECT_EQ(s3.count(), 2u);

    // A fresh store for the next letter.
    DestroyTree(inbox3);
    DestroyTree(work3);
    DestroyTree(note1);
    DestroyTree(inbox2);
    DestroyTree(work2);
    fs::remove_all(work);
    fs::create_directory(work);
    fs::remove(inbox + "/QLBOX.NDX");
    fs::remove(root + "/QLBOX.NDX");
    AddEntry(root1, "Inbox", INDEX_KIND_FOLDER, 1);
    AddEntry(root1, "Work", INDEX_KIND_FOLDER, 0);
  }
}

TEST_F(MoveTest, ARealNoteIsCopiedAndTheOtherSessionsSeeTheNewEntry) {
  HANDLE* note1 = Letter("alternative.eml");
  const auto before = PartsOf(env);
  const std::string envText = ReadFile(env);
  HANDLE* root2 = FolderRoot(s2->session());
  Open(root2->HandleMakeChild(&ev, work.c_str(), HT_FOLDER));
  s1->clear();
  s2->clear();

  char* name = nullptr;
  HANDLE* copy = nullptr;
  ASSERT_EQ(MailStoreCopyObject(&ev, note1, work1, &name, &copy), 0u);
  const std::string copyEnv = name;
  std::free(name);

  EXPECT_EQ(copyEnv, work + "/1.ENV");
  EXPECT_EQ(Contents(PartsOf(copyEnv)), Contents(before));
  EXPECT_EQ(PartsOf(env), before);  // the original is untouched
  EXPECT_EQ(ReadFile(env), envText);
  EXPECT_EQ(IndexNames(inbox), std::vector<std::string>{FileQueryBaseName(env.c_str())});
  EXPECT_EQ(IndexNames(work), std::vector<std::string>{"1.ENV"});
  EXPECT_EQ(RecordedChildCount(work1), 1u);
  EXPECT_EQ(RecordedChildCount(inbox1), 1u);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ParentOf(copy), work1);
  EXPECT_EQ(std::string(copy->HandleQueryName(&ev)), copyEnv);
  EXPECT_EQ(ParentOf(note1), inbox1);
  std::vector<RecordedNotification> told = s2->withCode(SESSION_NOTIFY_CHANGED);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].fileNames, std::vector<std::string>{"1.ENV"});
  EXPECT_EQ(s1->count(), 0u);
}

// A note its folder's index does not list gets its entry from its header.
TEST_F(MoveTest, ANoteWithoutAnEntryGetsOneFromItsHeader) {
  HANDLE* note1 = Burst(inbox1, "mixed_base64.eml");
  char* name = nullptr;
  ASSERT_EQ(MailStoreMoveObject(&ev, note1, work1, &name, nullptr), 0u);
  std::free(name);
  Owned<SINDEX> entry = EntryOf(work1, "1.ENV");
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::string(entry->IndexQueryText(&ev, INDEX_TEXT_SUBJECT)), "The report");
  EXPECT_EQ(entry->IndexQueryChildCount(&ev), 2u);
}

TEST_F(MoveTest, AFolderMovesWithItsTreeAndExtendedInformation) {
  HANDLE* note1 = Letter("mixed_base64.eml");
  const auto before = PartsOf(env);
  const std::string xtr = tmp.write("root/Inbox.XTR", "extended");
  const auto tree = Tree(inbox);

  char* name = nullptr;
  HANDLE* moved = nullptr;
  ASSERT_EQ(MailStoreMoveObject(&ev, inbox1, work1, &name, &moved), 0u);
  const std::string to = name;
  std::free(name);

  EXPECT_EQ(to, work + "/Inbox");
  EXPECT_EQ(Tree(to), tree);
  EXPECT_FALSE(PathExists(inbox));
  EXPECT_FALSE(PathExists(xtr));
  EXPECT_EQ(ReadFile(to + ".XTR"), "extended");
  EXPECT_EQ(IndexNames(root), std::vector<std::string>{"Work"});
  EXPECT_EQ(IndexNames(work), std::vector<std::string>{"Inbox"});
  EXPECT_EQ(RecordedChildCount(work1), 1u);
  // Handles on the folder and on what it holds take their new names.
  EXPECT_EQ(moved, inbox1);
  EXPECT_EQ(ParentOf(inbox1), work1);
  EXPECT_EQ(std::string(inbox1->HandleQueryName(&ev)), to);
  const std::string newEnv = to + "/" + FileQueryBaseName(env.c_str());
  EXPECT_EQ(std::string(note1->HandleQueryName(&ev)), newEnv);
  EXPECT_EQ(Contents(PartsOf(newEnv)), Contents(before));
  std::vector<std::string> partNames;
  for (const auto& p : PartsOf(newEnv)) partNames.push_back(p.first);
  EXPECT_EQ(NamesOf(Children(note1)), partNames);
}

TEST_F(MoveTest, AFolderCopiedWhereItsNameIsTakenGetsAFreeName) {
  Letter("plain.eml");
  tmp.write("root/Inbox.XTR", "extended");
  tmp.mkdir("root/Work/Inbox");
  const auto tree = Tree(inbox);

  char* name = nullptr;
  HANDLE* copy = nullptr;
  ASSERT_EQ(MailStoreCopyObject(&ev, inbox1, work1, &name, &copy), 0u);
  const std::string to = name;
  std::free(name);

  EXPECT_EQ(to, work + "/Inbox1");
  EXPECT_EQ(Tree(to), tree);
  EXPECT_EQ(Tree(inbox), tree);
  EXPECT_EQ(ReadFile(to + ".XTR"), "extended");
  EXPECT_EQ(ReadFile(root + "/Inbox.XTR"), "extended");
  EXPECT_EQ(IndexNames(work), std::vector<std::string>{"Inbox1"});
  EXPECT_EQ(IndexNames(root), (std::vector<std::string>{"Inbox", "Work"}));
  EXPECT_TRUE(DotFiles(work).empty());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy->HandleQueryName(&ev)), to);
}

TEST_F(MoveTest, RefusedMovesChangeNothing) {
  HANDLE* note1 = Letter("plain.eml");
  const std::string sub = tmp.mkdir("root/Inbox/Sub");
  HANDLE* sub1 = Open(inbox1->HandleMakeChild(&ev, sub.c_str(), HT_FOLDER));
  HANDLE* gone = inbox1->HandleMakeChild(&ev, (inbox + "/99.ENV").c_str(), HT_NOTE);
  const auto tree = Tree(root);
  struct Case {
    const char* what;
    HANDLE* source;
    HANDLE* target;
    std::uint32_t rc;
  };
  for (const Case& c : {Case{"a folder into itself", inbox1, inbox1, MAILSTOR_MOVE_INTO_ITSELF},
                        Case{"a folder below itself", inbox1, sub1, MAILSTOR_MOVE_INTO_ITSELF},
                        Case{"the root below itself", root1, sub1, MAILSTOR_MOVE_INTO_ITSELF},
                        Case{"a note into its folder", note1, inbox1, MAILSTOR_MOVE_SAME_FOLDER},
                        Case{"a folder into its folder", inbox1, root1, MAILSTOR_MOVE_SAME_FOLDER},
                        Case{"into a note", inbox1, note1, MAILSTOR_MOVE_INVALID},
                        Case{"a note that is not there", gone, work1, MAILSTOR_MOVE_NOT_FOUND}}) {
    SCOPED_TRACE(c.what);
    char* name = reinterpret_cast<char*>(1);
    EXPECT_EQ(MailStoreMoveObject(&ev, c.source, c.target, &name, nullptr), c.rc);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(Tree(root), tree);
    EXPECT_EQ(ParentOf(note1), inbox1);
    EXPECT_STRNE(MailStoreMoveResultText(c.rc), "failed");
  }
  // Copies into themselves are refused too: they would never end.
  EXPECT_EQ(MailStoreCopyObject(&ev, inbox1, sub1, nullptr, nullptr), MAILSTOR_MOVE_INTO_ITSELF);
  EXPECT_EQ(Tree(root), tree);
}

// A second move of a note while its first runs (here: from a session told
// of the first) is refused; afterwards the note is in one place only.
TEST_F(MoveTest, ASecondMoveOfANoteWhileTheFirstRunsIsRefused) {
  HANDLE* note1 = Letter("plain.eml");
  const std::string other = tmp.mkdir("root/Other");
  struct Attempt {
    HANDLE* note;
    HANDLE* target;
    std::vector<std::uint32_t> results;
  } attempt{note1, nullptr, {}};
  Owned<SSESSION> watcher(qorNew<SSESSION>(SSESSIONClass(), &ev));
  watcher->SessionSetRootPath(&ev, root.c_str());
  watcher->SessionSetNotificationHandler(
      &ev,
      [](void* context, SESSION*, std::uint32_t, QLOBJ**, std::uint32_t,
         std::uint32_t) -> std::uint32_t {
        auto* a = static_cast<Attempt*>(context);
        Environment e;
        a->results.push_back(MailStoreMoveObject(&e, a->note, a->target, nullptr, nullptr));
        return 0;
      },
      &attempt);
  HANDLE* root3 = FolderRoot(watcher.get());
  Open(root3->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER));  // told when the note leaves
  attempt.target = Open(root1->HandleMakeChild(&ev, other.c_str(), HT_FOLDER));

  ASSERT_EQ(MailStoreMoveObject(&ev, note1, work1, nullptr, nullptr), 0u);

  EXPECT_EQ(attempt.results, std::vector<std::uint32_t>{MAILSTOR_MOVE_BUSY});
  EXPECT_EQ(IndexNames(work), std::vector<std::string>{"1.ENV"});
  EXPECT_TRUE(IndexNames(other).empty());
  EXPECT_FALSE(PathExists(env));
  DestroyTree(root3);
}

// An import of a letter into the folder a move is putting the same letter
// into, at the moment the move's copy is on disk but not yet entered: the
// import's check of what the folder holds waits for the move's entry, so the
// letter is there once, as when the two run one after the other.
namespace race {
struct State {
  std::string work, letter;
  std::thread::id mover;
  std::atomic<bool> fired{false}, importDone{false};
  std::thread importer;
  MAILSTORIMPORTSTATS stats;
  std::uint32_t importRc = 99;
};
State* g_state = nullptr;

// At the move's publishing of the copy's parts (the staging directory
// renamed into place): the copy is being made, its entry not yet added.
void at_copy(sysio::Op op, const char* name) {
  State* s = g_state;
  if (!s || op != sysio::Op::Rename || std::this_thread::get_id() != s->mover || !name) return;
  const std::string n = name;
  if (n.rfind(s->work + "/.", 0) != 0 || n.size() < 6 ||
      n.compare(n.size() - 6, 6, ".parts") != 0 || s->fired.exchange(true))
    return;
  s->importer = std::thread([s] {
    const char* sources[] = {s->letter.c_str()};
    s->importRc = MailStoreImportSources(s->work.c_str(), sources, 1, &s->stats);
    s->importDone = true;
  });
  // Until the import is done or waits for the folder: bounded, so that a
  // store that makes it wait elsewhere fails the test instead of hanging it.
  for (int i = 0; i < 1000 && !s->importDone && SFolderLockQueryWaiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace race

TEST_F(MoveTest, AnImportRacingAMoveOfTheSameLetterTakesItOnce) {
  HANDLE* note = Letter("plain.eml");
  {  // the target's index, so that the import can read it
    std::unique_ptr<PIPEF, QorDeleter> p(static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0)));
    p->PipeFSetFileName(&ev, (work + "/QLBOX.NDX").c_str());
    p->PipeFSetMode(&ev, "w");
    ASSERT_EQ(p->PipeOpen(&ev), 0u);
    ASSERT_EQ(p->PipeClose(&ev), 0u);
  }
  race::State state;
  state.work = work;
  state.letter = tmp.write("again.eml", ReadFile(CorpusLetter("plain.eml")));
  state.mover = std::this_thread::get_id();
  race::g_state = &state;
  sysio::SetTraceHook(&race::at_copy);

  const std::uint32_t rc = MailStoreMoveObject(&ev, note, work1, nullptr, nullptr);
  sysio::SetTraceHook(nullptr);
  if (state.importer.joinable()) state.importer.join();
  race::g_state = nullptr;

  ASSERT_EQ(rc, 0u);
  ASSERT_TRUE(state.fired);
  EXPECT_EQ(state.importRc, 0u);
  EXPECT_EQ(state.stats.taken, 0u);
  EXPECT_EQ(state.stats.already, 1u);
  EXPECT_EQ(IndexNames(work), std::vector<std::string>{"1.ENV"});
  EXPECT_TRUE(IndexNames(inbox).empty());
}

// --- Crashes ----------------------------------------------------------------------

// The process ends itself at the nth call that changes a file.
int g_crashAt = 0;
void crash_hook(sysio::Op) {
  if (--g_crashAt == 0) _exit(0);
}
// The nth call that changes a file fails.
int g_failAt = 0;
void fail_hook(sysio::Op op) {
  if (--g_failAt == 0) sysio::FailNth(op, 1, EIO);
}

class MoveCrashTest : public MoveTest {
 protected:
  // Runs the move in a child process that is killed at its nth change of a
  // file; true when the move ran to its end before that.
  // A session on the copy of the store with handles on the Inbox, the note
  // in it and an open Work folder; the source (the note or the Inbox) and
  // the target. The session's root handle is returned for the clean-up.
  HANDLE* Handles(SSESSION* session, const std::string& store, bool folder, HANDLE** src,
                  HANDLE** wk) {
    HANDLE* r = Root(session);
    HANDLE* in = r->HandleMakeChild(&ev, (store + "/Inbox").c_str(), HT_FOLDER);
    *wk = Open(r->HandleMakeChild(&ev, (store + "/Work").c_str(), HT_FOLDER));
    *src = folder ? in : in->HandleMakeChild(&ev, (store + "/Inbox/" + noteFile).c_str(), HT_NOTE);
    return r;
  }
  bool RunKilledAt(int n, const std::string& store, bool folder) {
    pid_t pid = fork();
    if (pid == 0) {
      SSESSION* session = qorNew<SSESSION>(SSESSIONClass(), &ev);
      session->SessionSetRootPath(&ev, store.c_str());
      HANDLE *src, *wk;
      Handles(session, store, folder, &src, &wk);
      g_crashAt = n;
      sysio::SetTestHook(&crash_hook);
      std::uint32_t rc = MailStoreMoveObject(&ev, src, wk, nullptr, nullptr);
      _exit(rc == 0 ? 3 : 4);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 4) << "the move failed at step " << n;
    return WIFEXITED(status) && WEXITSTATUS(status) == 3;
  }
  // A complete note with those part contents in the directory.
  static bool HasNote(const std::string& dir, const std::vector<std::string>& want) {
    if (!fs::is_directory(dir)) return false;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".ENV" && Contents(PartsOf(e.path().string())) == want)
        return true;
    return false;
  }
  std::string noteFile;
};

TEST_F(MoveCrashTest, AMoveKilledAtAnyStepLosesNoMail) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "note");
    HANDLE* note = Letter("mixed_base64.eml");
    noteFile = FileQueryBaseName(env.c_str());
    const std::vector<std::string> want = Contents(PartsOf(env));
    ASSERT_EQ(want.size(), 2u);
    DestroyTree(note);
    int steps = 0;
    for (int n = 1; n < 400; ++n) {
      const std::string store =
          tmp.path() + "/run" + std::to_string(folder) + "_" + std::to_string(n);
      fs::copy(root, store, fs::copy_options::recursive);
      const bool finished = RunKilledAt(n, store, folder);
      const std::string source = store + "/Inbox", target = store + "/Work";
      SCOPED_TRACE("killed at change " + std::to_string(n));
      const bool inSource = HasNote(source, want);
      const bool inTarget = HasNote(target, want) || HasNote(target + "/Inbox", want);
      EXPECT_TRUE(inSource || inTarget);
      for (const std::string& d : {store, source, target, target + "/Inbox"})
        EXPECT_TRUE(IndexReadable(d)) << d;
      if (finished) {
        EXPECT_FALSE(inSource);
        EXPECT_TRUE(inTarget);
        steps = n;
        break;
      }
      fs::remove_all(store);
    }
    EXPECT_GT(steps, 5);  // the kill came at every change of the move
    fs::remove(inbox + "/QLBOX.NDX");
    for (auto& e : fs::directory_iterator(inbox)) fs::remove_all(e.path());
  }
}

// A move whose nth change of a file fails (a full disk, an I/O error) ends
// done, or with the source as it was and nothing new in the target, or (at
// the very end) with the mail in both; never with the mail in neither.
TEST_F(MoveCrashTest, AMoveThatFailsAtAnyStepLosesNoMailAndLeavesNoHalfCopy) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "note");
    HANDLE* note = Letter("mixed_base64.eml");
    noteFile = FileQueryBaseName(env.c_str());
    const std::vector<std::string> want = Contents(PartsOf(env));
    DestroyTree(note);
    int done = 0;
    for (int n = 1; n < 400 && !done; ++n) {
      SCOPED_TRACE("failed at change " + std::to_string(n));
      const std::string store =
          tmp.path() + "/fail" + std::to_string(folder) + "_" + std::to_string(n);
      fs::copy(root, store, fs::copy_options::recursive);
      const std::string source = store + "/Inbox", target = store + "/Work";
      const auto sourceBefore = Tree(source);
      const auto targetBefore = IndexNames(target);
      RecordingSession s(store, "ann");
      HANDLE *src, *wk;
      HANDLE* r = Handles(s.session(), store, folder, &src, &wk);
      g_failAt = n;
      sysio::SetTestHook(&fail_hook);
      std::uint32_t rc = MailStoreMoveObject(&ev, src, wk, nullptr, nullptr);
      sysio::SetTestHook(nullptr);
      const bool reached = g_failAt <= 0;
      sysio::ResetFaults();
      DestroyTree(r);

      const bool inSource = HasNote(source, want);
      const bool inTarget = HasNote(target, want) || HasNote(target + "/Inbox", want);
      EXPECT_TRUE(inSource || inTarget) << "rc=" << rc;
      for (const std::string& d : {store, source, target, target + "/Inbox"})
        EXPECT_TRUE(IndexReadable(d)) << d;
      if (rc == MAILSTOR_MOVE_FAILED) {
        EXPECT_EQ(Tree(source), sourceBefore);
        EXPECT_EQ(IndexNames(target), targetBefore);
        EXPECT_FALSE(inTarget);
        EXPECT_TRUE(DotFiles(target).empty());
      } else if (rc != MAILSTOR_MOVE_SOURCE_KEPT) {
        EXPECT_EQ(rc, 0u);
        EXPECT_TRUE(inTarget);
      }
      if (!reached) {
        EXPECT_EQ(rc, 0u);
        EXPECT_FALSE(inSource);
        done = n;
      }
      fs::remove_all(store);
    }
    EXPECT_GT(done, 5);
    fs::remove(inbox + "/QLBOX.NDX");
    for (auto& e : fs::directory_iterator(inbox)) fs::remove_all(e.path());
  }
}

}  // namespace
