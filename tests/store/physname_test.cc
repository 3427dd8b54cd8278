// Physical names of new store objects on a real store tree, and the checks
// for names from outside.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "mailctrl/handle_fixture.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/base/note.h"
#include "mailstor/base/util.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/physname.h"
#include "support/failing_storage.h"
#include "support/log_capture.h"
#include "support/recording_session.h"
#include "support/temp_dir.h"

namespace {

// Takes ownership of a malloc'd name and frees it. A null becomes "(null)", so an unexpected
// refusal shows as a plain mismatch instead of a crash.
std::string Take(char* s) {
  std::string out = s ? s : "(null)";
  std::free(s);
  return out;
}

class PhysNameTest : public HandleTest {
 protected:
  // Builds the common ground: a real directory store/Inbox, a root handle for the session and a
  // folder handle below it that carries the directory's path.
  void SetUp() override {
    HandleTest::SetUp();
    IndexSetMimeTypesFile("");
    folderDir = tmp.mkdir("store/Inbox");
    top = Root(session.session());
    folder = top->HandleMakeChild(&ev, folderDir.c_str(), HT_FOLDER);
  }
  void TearDown() override {
    // The objects and handles made by the tests go first, then the folder handle they hang under,
    // then the root, so a child handle is freed before its parent.
    for (QorObject* o : objects) qorFree(o, &ev);
    qorFree(folder, &ev);
    qorFree(top, &ev);
    HandleTest::TearDown();
  }
  // A new object of the class, bound to a new handle under the parent.
  template <class T>
  T* Bound(QorClass* cls, HANDLE* parent, std::uint32_t type, const char* name = nullptr) {
    T* obj = qorNew<T>(cls, &ev);
    if (name) obj->ObjSetName(&ev, name);
    HANDLE* h = parent->HandleMakeChild(&ev, nullptr, type);
    obj->ObjSetHandle(&ev, h);
    obj->ObjSetParentHandle(&ev, parent);
    objects.push_back(obj);
    // Objects go to the back and handles to the front. The newest handle is therefore freed first,
    // which puts a part's handle ahead of the note handle it was made under, and objects.front()
    // is the handle of the latest Bound call.
    objects.insert(objects.begin(), h);
    return obj;
  }

  TempDir tmp;
  RecordingSession session{"", ""};
  std::string folderDir;
  HANDLE* top = nullptr;
  HANDLE* folder = nullptr;
  // Freed from front to back in TearDown. A test that frees the entries itself must clear the
  // list, or they would be freed twice.
  std::vector<QorObject*> objects;
};

TEST_F(PhysNameTest, ANoteIsNamedAfterTheFoldersNextSequenceNumber) {
  tmp.write("store/Inbox/16.ENV", "");  // the sequence starts above it
  NOTE* note = Bound<NOTE>(NOTEClass(), folder, HT_NOTE);
  LogCapture log;
  EXPECT_EQ(Take(MailStoreMakePhysName(QLTYPE_NOTE, note)), folderDir + "/17.ENV");
  // Each call uses up a sequence number, even though no file was made for the first one: 17, then
  // 18.
  EXPECT_EQ(Take(MailStoreMakePhysName(QLTYPE_NOTE, note)), folderDir + "/18.ENV");
  EXPECT_FALSE(PathExists(folderDir + "/17.ENV"));  // only the name is made
  char trace[256];
  // objects.front() is the note's handle here, because Bound has just put it at the front.
  std::snprintf(trace, sizeof trace,
                "MailStoreMakePhysName: ObjType=f, pObj=%p, handle=%p, parenthndl=%p <%s>",
                static_cast<void*>(note), static_cast<void*>(objects.front()),
                static_cast<void*>(folder), folderDir.c_str());
  // This trace is the same for both calls and so appears twice, while the line with the resulting
  // name 17.ENV appears once.
  EXPECT_EQ(log.count(trace, 3), 2) << log.dump();
  EXPECT_EQ(log.count("MailStoreMakePhysName: pszPhysName=" + folderDir + "/17.ENV", 3), 1);
}

TEST_F(PhysNameTest, ANewSubfolderGetsItsDirectory) {
  tmp.mkdir("store/Inbox/Work");
  struct {
    const char* name;
    const char* dir;
  } cases[] = {
      {"Projects", "Projects"},
      {"Plans.2024", "Plans"},  // the extension goes
      {"Work.old", "Work1"},    // never into an existing folder's directory
      {"Work", "Work2"},
  };
  // The order of the cases matters, as each call leaves its directory behind. Work exists from the
  // start, so "Work.old" loses its extension and becomes Work1; "Work" then finds both taken and
  // becomes Work2.
  for (const auto& c : cases) {
    QLOBJ* entry = Bound<SINDEX>(SINDEXClass(), folder, HT_FOLDER, c.name);
    LogCapture log;
    std::string name = Take(MailStoreMakePhysName(QLTYPE_FOLDER, entry));
    EXPECT_EQ(name, folderDir + "/" + c.dir) << c.name;
    struct stat st {};
    // Unlike a note's name, a folder's name comes with its directory already made, open to the
    // owner only.
    ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char text[512];
    std::snprintf(text, sizeof text,
                  "MailStoreMakePhysName: created new folder, phys name=%s, with parent handle=%p",
                  name.c_str(), static_cast<void*>(folder));
    EXPECT_TRUE(log.contains(text, 3)) << log.dump();
  }
}

TEST_F(PhysNameTest, AFolderWithoutParentHandleIsTheSessionRoot) {
  // The path is never created, which lets the test show that asking for the root's name makes no
  // directory.
  std::string root = tmp.file("not-made");
  RecordingSession other(root + "/");
  HANDLE* base = Root(other.session());
  // Made directly and not through HandleMakeChild, and the entry gets no parent handle: that is
  // what selects the root case.
  HANDLE* h = qorNew<HANDLE>(HANDLEClass(), &ev);
  h->HandleInsertItem(&ev, HI_SESSION, other.session());
  QLOBJ* entry = qorNew<QLOBJ>(QLOBJClass(), &ev);
  // The entry has a name of its own to show that the session's root takes precedence as long as
  // there is a session.
  entry->ObjSetName(&ev, "ignored");
  entry->ObjSetHandle(&ev, h);
  EXPECT_EQ(Take(MailStoreMakePhysName(QLTYPE_FOLDER, entry)), root + "/");  // unchanged
  EXPECT_FALSE(PathExists(root));
  // Without a session either, the object's own name serves.
  h->HandleInsertItem(&ev, HI_SESSION, nullptr);
  EXPECT_EQ(Take(MailStoreMakePhysName(QLTYPE_FOLDER, entry)), "ignored");
  EXPECT_FALSE(PathExists(tmp.file("ignored")));
  // These were not added to objects, so TearDown won't free them: the entry goes first, then its
  // handle, then the root handle of the second session.
  qorFree(entry, &ev);
  qorFree(h, &ev);
  qorFree(base, &ev);
}

TEST_F(PhysNameTest, ADirectoryThatCannotBeMadeStillGivesTheName) {
  FailStorageScope scope;
  // Makes the tree call fail while the scope lasts.
  FailStorageFailCall("MailStoreMakeTree");
  QLOBJ* entry = Bound<SINDEX>(SINDEXClass(), folder, HT_FOLDER, "Lost");
  LogCapture log;
  // The result is the same as on success, so a caller can't tell from it that the directory is
  // missing; only the log says so.
  EXPECT_EQ(Take(MailStoreMakePhysName(QLTYPE_FOLDER, entry)), folderDir + "/Lost");
  EXPECT_TRUE(log.contains("MailStoreMakePhysName: could not create directory '" + folderDir +
                               "/Lost', rc=13 (Permission denied)",
                           5))
      << log.dump();
  EXPECT_FALSE(log.contains("created new folder"));
  EXPECT_FALSE(PathExists(folderDir + "/Lost"));
}

TEST_F(PhysNameTest, AddressBooks) {
  QLOBJ* book = Bound<QLOBJ>(QLOBJClass(), folder, HT_ADDRBOOK, "Friends");
  EXPECT_EQ(Take(MailStoreMakePhysName(QLTYPE_NEWADDRBOOK, book)), folderDir + "/Friends.HNM");
  // Asking for a name creates no file, so the test writes Friends.HNM itself to force the clash.
  // The number goes before the extension: Friends1.HNM.
  tmp.write("store/Inbox/Friends.HNM", "");
  EXPECT_EQ(Take(MailStoreMakePhysName(QLTYPE_NEWADDRBOOK, book)), folderDir + "/Friends1.HNM");
  EXPECT_FALSE(PathExists(folderDir + "/Friends1.HNM"));
}

TEST_F(PhysNameTest, NoteParts) {
  // The parent is a note: its part goes into the envelope's directory.
  HANDLE* note = folder->HandleMakeChild(&ev, (folderDir + "/3.ENV").c_str(), HT_NOTE);
  // Inserted before the parts are bound, so their handles land in front of it and are freed
  // earlier.
  objects.insert(objects.begin(), note);
  struct {
    const char* type;
    const char* subtype;
    std::string ext;  // "" for none
  } cases[] = {
      {"text", "plain", ".TXT"},
      {"image", "png", ".PNG"},
      {nullptr, "weird", ".weird"},  // no type: the subtype text as it stands
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    NPDATA* part = Bound<NPDATA>(NPDATAClass(), note, HT_NOTEPART);
    part->NpDataSetType(&ev, c.type);
    part->NpDataSetSubtype(&ev, c.subtype);
    std::string name = Take(MailStoreMakePhysName(QLTYPE_NOTEPART, part));
    // An ASSERT, because the substr below would throw on a name shorter than the folder path, such
    // as "(null)" after a refusal.
    ASSERT_EQ(name.substr(0, folderDir.size() + 1), folderDir + "/") << name;
    std::string base = name.substr(folderDir.size() + 1);
    // The base is eight characters plus the extension, so image/png gives 8 + 4 = 12. The eight
    // themselves aren't fixed, so only their number is checked.
    EXPECT_EQ(base.size(), 8 + c.ext.size()) << base;
    EXPECT_EQ(base.substr(8), c.ext) << base;
  }
  // An index entry stands for the part it carries.
  NPDATA* part = qorNew<NPDATA>(NPDATAClass(), &ev);
  // The carried part gets no handle; the entry that holds it is what is bound under the note.
  objects.push_back(part);
  part->NpDataSetType(&ev, "application");
  part->NpDataSetSubtype(&ev, "pdf");
  QLOBJ* entry = Bound<SINDEX>(SINDEXClass(), note, HT_NOTEPART);
  QLOBJ* carried[] = {part};
  entry->ObjSetObjects(&ev, carried, 1);
  // The entry has no type of its own, so ".PDF" can only come from the part set as its first
  // object.
  std::string name = Take(MailStoreMakePhysName(QLTYPE_INDEX, entry));
  EXPECT_EQ(name.substr(name.size() - 4), ".PDF") << name;
}

TEST_F(PhysNameTest, NamesFromOutsideAreSingleComponents) {
  std::string outside = tmp.file("store");
  // From store/Inbox, "../escape" would land in store, which is why the test looks there
  // afterwards. "..." passes the plain component check, but a folder name loses its extension, and
  // without its last dot it would be "..".
  struct {
    std::uint16_t type;
    const char* name;
  } cases[] = {
      {QLTYPE_FOLDER, "../escape"}, {QLTYPE_FOLDER, ".."},           {QLTYPE_FOLDER, "a/b"},
      {QLTYPE_FOLDER, "..."},       {QLTYPE_NEWADDRBOOK, "../../x"}, {QLTYPE_NEWADDRBOOK, "/etc/x"},
  };
  for (const auto& c : cases) {
    // The object is bound as a folder entry in every case; the type passed to the call decides
    // which rule applies.
    QLOBJ* obj = Bound<SINDEX>(SINDEXClass(), folder, HT_FOLDER, c.name);
    LogCapture log;
    // Compared directly, without Take, as a refusal hands out no memory to free.
    EXPECT_EQ(MailStoreMakePhysName(c.type, obj), nullptr) << c.name;
    EXPECT_TRUE(log.contains("is not a single file name, refused", 5)) << c.name;
    EXPECT_TRUE(log.contains("MailStoreMakePhysName: pszPhysName=(null)", 3));
  }
  EXPECT_FALSE(PathExists(outside + "/escape"));
  EXPECT_FALSE(PathExists(tmp.file("escape")));
  // A subtype that would be a path.
  HANDLE* note = folder->HandleMakeChild(&ev, (folderDir + "/4.ENV").c_str(), HT_NOTE);
  objects.insert(objects.begin(), note);
  NPDATA* part = Bound<NPDATA>(NPDATAClass(), note, HT_NOTEPART);
  // No type is set, so the subtype would become the extension as it stands, slashes included.
  part->NpDataSetSubtype(&ev, "x/../../../etc/passwd");
  LogCapture log;
  EXPECT_EQ(MailStoreMakePhysName(QLTYPE_NOTEPART, part), nullptr);
  EXPECT_TRUE(
      log.contains("MailStoreMakePhysName: extension 'x/../../../etc/passwd' is not part "
                   "of a file name, refused",
                   5));
}

TEST_F(PhysNameTest, PathsWithoutAName) {
  LogCapture log;
  // No object at all: no base name.
  EXPECT_EQ(MailStoreMakePhysName(QLTYPE_NOTE, nullptr), nullptr);
  EXPECT_TRUE(log.contains(
      "MailStoreMakePhysName: ObjType=f, pObj=(nil), handle=(nil), parenthndl=(nil) <(none)>", 3));
  EXPECT_TRUE(log.contains("MailStoreMakePhysName: can't find parent physical name", 5));
  EXPECT_EQ(log.count("MailStoreMakePhysName: pszPhysName=(null)", 3), 1);

  // A note without a parent handle, and an unknown type: the two traces only.
  QLOBJ* loose = qorNew<QLOBJ>(QLOBJClass(), &ev);
  objects.push_back(loose);
  loose->ObjSetName(&ev, "/somewhere");
  for (std::uint16_t type : {QLTYPE_NOTE, QLTYPE_ADDRBOOK, std::uint16_t{0x42}}) {
    // Cleared for each type, so the count of two covers a single call.
    log.clear();
    EXPECT_EQ(MailStoreMakePhysName(type, loose), nullptr);
    int traces = 0;
    // Counts only records of the MAILSTOR module. Two means the opening trace and the result, so
    // these cases log no error, unlike the null object above.
    for (const LogRecord& r : log.records()) traces += r.module == "MAILSTOR";
    EXPECT_EQ(traces, 2) << log.dump();
    EXPECT_TRUE(log.contains("MailStoreMakePhysName: pszPhysName=(null)", 3));
  }

  // A parent folder without a name of its own gives no sequence number.
  RecordingSession rooted(tmp.file("store"));
  HANDLE* base = Root(rooted.session());
  // The handle exists but has no path of its own, so the lookup for the sequence number ends at
  // the session's root, and that path is what the message shows.
  HANDLE* unnamed = base->HandleMakeChild(&ev, nullptr, HT_FOLDER);
  NOTE* note = Bound<NOTE>(NOTEClass(), unnamed, HT_NOTE);
  log.clear();
  EXPECT_EQ(MailStoreMakePhysName(QLTYPE_NOTE, note), nullptr);
  EXPECT_TRUE(
      log.contains("MailStoreMakePhysName: no sequence number for folder " + tmp.file("store"), 5))
      << log.dump();
  // The note's handle hangs under unnamed, which is local to this test, so it must go before
  // unnamed does. Leaving it to TearDown would free the child after its parent; clearing the list
  // keeps TearDown from freeing it again.
  for (QorObject* o : objects) qorFree(o, &ev);
  objects.clear();
  qorFree(unnamed, &ev);
  qorFree(base, &ev);
}

TEST(PhysNameFunctions, PartDirNameFromEnvName) {
  // Without a slash the name comes back whole, and a file directly under the root gives "/" and
  // not an empty string.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/u/store/Inbox/17.ENV", "/u/store/Inbox"},
      {"17.ENV", "17.ENV"},
      {"/17.ENV", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Take(MailStorePartDirNameFromEnvName(c.in)), c.out) << c.in;
  EXPECT_EQ(MailStorePartDirNameFromEnvName(nullptr), nullptr);
}

TEST(PhysNameFunctions, ComponentAndContainmentChecks) {
  // Only whole "." and ".." are special, so "..x" and "..." pass. A backslash counts as an
  // ordinary character.
  for (const char* good : {"a", "17.ENV", "...", "..x", ".hidden", "a b", "a\\b"})
    EXPECT_EQ(MailStoreIsSafeComponent(good), 1) << good;
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x", "x/"})
    EXPECT_EQ(MailStoreIsSafeComponent(bad), 0) << bad;
  EXPECT_EQ(MailStoreIsSafeComponent(nullptr), 0);

  for (const char* good : {"a", "17/ABCD1234.TXT", "a/b/c", "..x/y"})
    EXPECT_EQ(MailStoreIsSafeRelativePath(good), 1) << good;
  // Every component must be sound on its own: "a//b" has an empty one in the middle and "a/" an
  // empty one at the end.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a/", "./a", "a/.."})
    EXPECT_EQ(MailStoreIsSafeRelativePath(bad), 0) << bad;

  // A shared prefix isn't enough: "/s/fx/1.ENV" starts with "/s/f" but the next character is no
  // slash. The directory itself isn't inside, and a trailing slash on it changes nothing.
  const struct {
    const char* dir;
    const char* path;
    int inside;
  } cases[] = {
      {"/s/f", "/s/f/1.ENV", 1},  {"/s/f/", "/s/f/17/X.TXT", 1}, {"/s/f", "/s/f", 0},
      {"/s/f", "/s/fx/1.ENV", 0}, {"/s/f", "/s/f/../g", 0},      {"/s/f", "/etc/passwd", 0},
      {"/", "/etc", 1},           {"/s/f", "/s/f//x", 0},        {"", "/x", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MailStoreIsPathInside(c.dir, c.path), c.inside) << c.dir << " " << c.path;
}

}  // namespace
