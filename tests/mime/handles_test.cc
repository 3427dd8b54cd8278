// The MIME layer with the store's own handles, as index rebuild and
// delivery set them up: the burst renames the note's shared object state to
// the new envelope, and a copy lands in the target folder's index.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mailstor/base/avp.h"
#include "mailstor/base/folder.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "support/start_up.h"
#include "support/temp_dir.h"

namespace {

// QorDeleter frees the object when the pointer leaves scope. Handles are not held this way in
// these tests; they are raw pointers freed by hand with qorFree.
template <class T>
using Owned = std::unique_ptr<T, QorDeleter>;

// The folder object is owned here but the handle is not: whoever calls MakeFolder must free the
// handle itself, as the end of the burst test does.
struct Folder {
  Owned<SFOLDER> obj;
  HANDLE* handle = nullptr;
};

Folder MakeFolder(Environment* ev, const std::string& dir) {
  Folder f;
  f.obj.reset(qorNew<SFOLDER>(SFOLDERClass(), ev));
  f.obj->ObjSetName(ev, dir.c_str());
  f.obj->FolderSetFlags(ev, FOLDER_EXISTING);
  f.handle = HANDLEClass()->HandleCreate(ev, nullptr, f.obj.get(), nullptr);
  f.obj->ObjSetHandle(ev, f.handle);
  return f;
}

TEST(MimeWithHandles, TheBurstRenamesTheNotesStateAndTheCopyIsListed) {
  StartRegistry();
  GLOBALST* gs = GlobalStateQueryGlobalState();
  Environment ev;
  TempDir tmp;
  std::string dir = tmp.mkdir("server");
  // The letter is written inside the server folder, which is also the folder the burst writes to,
  // so its envelope is expected beside it as 1.ENV.
  std::string letter = tmp.write("server/arrived.msg",
                                 ReadFile(std::string(MAILSTOR_TEST_DATA) + "/mail/nested.eml"));
  Folder server = MakeFolder(&ev, dir);
  ASSERT_NE(server.handle, nullptr);
  EXPECT_STREQ(server.handle->HandleQueryName(&ev), dir.c_str());

  HANDLE* noteHandle = server.handle->HandleMakeChild(&ev, letter.c_str(), HT_NOTE);
  ASSERT_NE(noteHandle, nullptr);
  // Declared before the note and the parser because the note keeps it as its parent: locals are
  // destroyed in reverse order, so the entry outlives both.
  Owned<SINDEX> entry(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
  Owned<SNOTE> note(qorNew<SNOTE>(SNOTEClass(), &ev));
  note->ObjSetHandle(&ev, noteHandle);
  note->ObjSetParentHandle(&ev, server.handle);
  note->ObjSetParent(&ev, entry.get());
  Owned<MIME> parser(MIMEClass()->M_MimeCreate(&ev, note.get()));

  ASSERT_EQ(MIMEParse(parser.get(), letter.c_str(), 0), 4);
  std::string env = dir + "/1.ENV";
  // The state must be the same object before and after the lookup by name: it is found under the
  // envelope's path, and the letter's old path must find nothing, so the rename may not leave a
  // second registration behind.
  auto* state = static_cast<OBJSTATE*>(noteHandle->HandleQueryFirstItem(&ev, HI_OBJSTATE));
  ASSERT_NE(state, nullptr);
  EXPECT_STREQ(state->ObjStateQueryPhysName(&ev), env.c_str());
  EXPECT_EQ(gs->GlobalStateFindObjFromPhysName(&ev, env.c_str()), state);
  EXPECT_EQ(gs->GlobalStateFindObjFromPhysName(&ev, letter.c_str()), nullptr);

  note->ObjUpdateIndexEntry(&ev, entry.get());
  EXPECT_EQ(entry->IndexQueryChildCount(&ev), 4u);
  EXPECT_STREQ(entry->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "Nested");

  std::string inboxDir = tmp.mkdir("ann");
  Folder inbox = MakeFolder(&ev, inboxDir);
  ASSERT_EQ(note->ObjCopyToFolder(&ev, inbox.obj.get(), 1), 0u);
  // A fresh entry that knows just its folder's handle and a file name, so the child count and
  // subject checked below can come from nowhere but the target's index.
  Owned<SINDEX> listed(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
  listed->ObjSetParentHandle(&ev, inbox.handle);
  listed->SIndexSetFileName(&ev, "1.ENV");
  ASSERT_EQ(listed->SIndexReadEntry(&ev), 0u);
  EXPECT_EQ(listed->IndexQueryChildCount(&ev), 4u);
  EXPECT_STREQ(listed->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "Nested");
  EXPECT_EQ(ReadFile(inboxDir + "/1/3.PNG"), ReadFile(dir + "/1/3.PNG"));

  // The parser and the note point to the handles, so both go before the handles are freed; the
  // note's handle is then freed ahead of its parent, the server folder's.
  parser.reset();
  note.reset();
  for (HANDLE* h : {noteHandle, inbox.handle, server.handle}) qorFree(h, &ev);
}

}  // namespace

// The first use of a class may come from several threads at once: each gets
// the one class object, built whole (under ThreadSanitizer this also checks
// that the class data records are read and published without a race).
TEST(ClassCreation, ClassesFirstUsedFromManyThreadsAreBuiltOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector never moves its elements, and each thread writes
  // just its own one. That is why no lock is needed; the joins make the results visible to the
  // checks.
  std::vector<std::array<QorClass*, 3>> seen(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // A spinning barrier: no thread goes on until all eight have counted themselves in, so the
      // first calls of the class functions fall as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      seen[i] = {AVPSTRClass(), MIMEClass(), AVPLISTClass()};
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& s : seen) {
    for (QorClass* c : s) ASSERT_NE(c, nullptr);
    EXPECT_EQ(s, seen[0]);
  }
  EXPECT_EQ(qorFindClass("AVPSTR"), seen[0][0]);
  EXPECT_EQ(qorFindClass("MIME"), seen[0][1]);
}
