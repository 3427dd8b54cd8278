// The client-side objects around a folder and a note: how they are bound to
// each other, and that they are freed together whether the folder's handle
// was opened or not.
#include "mailstor/mailctrl/client_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle_fixture.h"
#include "mailstor/base/index.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/server/ssession.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Builds client-side folder and note objects over real files in a temporary directory, checks how
// they refer to each other while their owner lives, and checks that they are gone once it is
// destroyed. Where a test checks the freeing, it saves bare addresses inside the owner's scope and
// afterwards only asks whether those are live, without reading through them. The folder has to be
// made before the note, which hangs below it.
struct ClientObjectsTest : HandleTest {
  // Declared first because the initialisers of folder and letter use it, and members are
  // initialised in declaration order; letter in turn needs the InBox directory that folder makes.
  TempDir dir;
  std::string folder = dir.mkdir("InBox");
  std::string letter = dir.write("InBox/1.ENV", "Subject: x\n\n");

  // Takes plain addresses, since the objects may already be freed when it is called; a single
  // survivor makes it true.
  static bool anyLive(const std::vector<const void*>& objects) {
    for (const void* o : objects)
      if (qorIsLive(o)) return true;
    return false;
  }
};

TEST_F(ClientObjectsTest, AnOpenFolderWithItsEntryAndNoteIsBoundAndClosedTogether) {
  std::vector<const void*> made;
  {
    ClientObjects o(&ev);
    ASSERT_TRUE(
        o.makeFolder(folder.c_str(), {.entry = true, .entryKind = INDEX_KIND_INBOX, .open = true}));
    ASSERT_TRUE(o.makeNote(letter.c_str(), "1.ENV",
                           {.entry = true,
                            .entryKind = INDEX_KIND_NEW,
                            .addressFlags = 2,
                            .open = true,
                            .parser = true}));
    EXPECT_NE(o.folderHandle()->HandleQueryFlag(&ev, HF_OPEN), 0u);
    EXPECT_NE(o.noteHandle()->HandleQueryFlag(&ev, HF_OPEN), 0u);
    // The folder's entry: a folder without a parent, named by its directory.
    EXPECT_EQ(o.folder()->ObjQueryParent(&ev), o.folderEntry());
    EXPECT_EQ(o.folderEntry()->IndexQueryKind(&ev), INDEX_KIND_INBOX);
    EXPECT_STREQ(o.folderEntry()->IndexQueryFileName(&ev), "InBox");
    EXPECT_EQ(o.folderEntry()->ObjQueryHandle(&ev), o.folderHandle());
    // The note under the folder, its entry between them.
    EXPECT_EQ(o.note()->ObjQueryParent(&ev), o.noteEntry());
    // Upwards the chain runs note, note entry, folder, folder entry, while the handles link
    // straight from note to folder.
    EXPECT_EQ(o.noteEntry()->ObjQueryParent(&ev), o.folder());
    EXPECT_EQ(o.noteEntry()->IndexQueryAddressFlags(&ev), 2u);
    EXPECT_STREQ(o.noteEntry()->IndexQueryFileName(&ev), "1.ENV");
    EXPECT_EQ(o.note()->ObjQueryHandle(&ev), o.noteHandle());
    EXPECT_EQ(o.note()->ObjQueryParentHandle(&ev), o.folderHandle());
    EXPECT_EQ(o.noteHandle()->StoreHandleQueryParent(&ev), o.folderHandle());
    EXPECT_STREQ(o.noteHandle()->HandleQueryName(&ev), letter.c_str());
    EXPECT_EQ(o.parser()->MimeQueryNote(&ev), o.note());
    // Collected last, while the accessors can still be called: after this block only the addresses
    // remain.
    made = {o.folder(),    o.folderEntry(), o.folderHandle(), o.note(),
            o.noteEntry(), o.noteHandle(),  o.parser()};
  }
  EXPECT_FALSE(anyLive(made));
}

TEST_F(ClientObjectsTest, HandlesNeverOpenedAreFreedWithoutAClose) {
  LogCapture log;
  std::vector<const void*> made;
  {
    ClientObjects o(&ev);
    // Without .open the handle exists but is never opened, which is the case under test.
    ASSERT_TRUE(o.makeFolder(folder.c_str(), {.entry = true, .entryKind = 0x00010000}));
    ASSERT_TRUE(o.makeNote(letter.c_str(), "1.ENV", {.entry = true, .entryKind = 0xFF}));
    EXPECT_EQ(o.parser(), nullptr);
    made = {o.folderHandle(), o.noteHandle(), o.folder(), o.note()};
    // Drops what making the objects logged, so the check below sees only lines from their
    // destruction.
    log.clear();
  }
  EXPECT_FALSE(anyLive(made));
  EXPECT_FALSE(log.contains("HandleClose")) << log.dump();
}

TEST_F(ClientObjectsTest, ANamedFolderInASessionReadsItsOwnExtendedInformation) {
  std::vector<const void*> made;
  {
    ClientObjects o(&ev);
    ASSERT_TRUE(o.makeSession(dir.path().c_str()));
    ASSERT_TRUE(o.makeFolder(folder.c_str(), {.named = true}));
    // This folder was made without an entry; its handle is tied to the session instead.
    EXPECT_EQ(o.folderEntry(), nullptr);
    EXPECT_EQ(o.folderHandle()->StoreHandleQuerySession(&ev), o.session());
    EXPECT_STREQ(o.folderHandle()->HandleQueryName(&ev), folder.c_str());
    // The value is a single zero byte, so its length must be passed: as a C string it would be
    // empty.
    const char zero = 0;
    o.folder()->ObjSetExtInfoItem(&ev, "$SORTED ", &zero, 1);
    EXPECT_EQ(o.folder()->ObjWriteExtInfo(&ev), 0u);
    // The extended information is written beside the folder, under the folder's path with ".XTR"
    // appended.
    EXPECT_TRUE(PathExists(folder + ".XTR"));
    made = {o.session(), o.folder(), o.folderHandle()};
  }
  EXPECT_FALSE(anyLive(made));
}

TEST_F(ClientObjectsTest, ANoteNeedsAFolderAndAReleasedNoteHandleIsLeftAlone) {
  ClientObjects none(&ev);
  // No folder was made in this object, so there is nothing to put the note under.
  EXPECT_FALSE(none.makeNote(letter.c_str(), "1.ENV", {}));

  ClientObjects o(&ev);
  ASSERT_TRUE(o.makeFolder(folder.c_str(), {.open = true}));
  ASSERT_TRUE(o.makeNote(letter.c_str(), "1.ENV", {.open = true}));
  // Saved first, because noteHandle() returns null after the release.
  HANDLE* note = o.noteHandle();
  o.releaseNoteHandle();
  EXPECT_EQ(o.noteHandle(), nullptr);
  // After the release closing is the caller's task, and it is done here while the folder's handle
  // still exists.
  EXPECT_EQ(note->HandleClose(&ev), 0u);  // the caller's close; the folder's frees it
}

}  // namespace
