// A note described as a client session reads it (MailStoreDescribeNote),
// and one part's content handed on (MailStoreWriteNotePart).
#include "mailstor/mailutil/describe.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mailstor/base/folder.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/server/ssession.h"
#include "reindex_fixture.h"
#include "support/start_up.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Import bursts a corpus letter into a folder on disk and returns the envelope path. The tests
// pass that path, with one open handle on the folder, to the describe and write calls, then
// compare the answers with the files the import left behind.
class DescribeNote : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModule();
    folder = tmp.mkdir("Folder");
    // The folder gets an index without entries before the handle is created on it, so it starts
    // out as an indexed folder rather than a bare directory.
    WriteIndexOf(folder, {});
    // A session whose root is the folder, with the folder's handle, as a
    // client opens it.
    session = qorNew<SSESSION>(SSESSIONClass(), &ev);
    session->SessionSetRootPath(&ev, folder.c_str());
    folderObject = qorNew<SFOLDER>(SFOLDERClass(), &ev);
    folderObject->FolderSetFlags(&ev, FOLDER_EXISTING);
    folderObject->ObjSetName(&ev, folder.c_str());
    handle = HANDLEClass()->HandleCreate(&ev, nullptr, folderObject, session);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp, since the handle was created from the folder
    // object and the session. The test frees the handle itself only when HandleClose returns
    // nonzero.
    if (handle->HandleClose(&ev) != 0) qorFree(handle, &ev);
    qorFree(folderObject, &ev);
    qorFree(session, &ev);
  }
  std::string Import(const std::string& letter) {
    char* env = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After
    // a failed import that sets no envelope, the result is an empty string.
    EXPECT_EQ(MailStoreImportLetter(folder.c_str(), Corpus(letter).c_str(), 0, nullptr, nullptr,
                                    &env, nullptr),
              0u);
    std::string out = env ? env : "";
    std::free(env);
    return out;
  }
  // Content may come in several pieces, so each is appended, and a caller needs an empty string
  // for every part it compares. Returning 0 accepts the piece; any errno value refuses it.
  static int Collect(void* context, const char* data, std::size_t n) {
    static_cast<std::string*>(context)->append(data, n);
    return 0;
  }

  Environment ev;
  TempDir tmp;
  std::string folder;
  SSESSION* session = nullptr;
  SFOLDER* folderObject = nullptr;
  HANDLE* handle = nullptr;
};

TEST_F(DescribeNote, GivesTheHeaderFieldsAndEveryPartWithItsFile) {
  const std::string env = Import("mixed_base64.eml");
  MAILSTORNOTEDESCRIPTION d;
  ASSERT_EQ(MailStoreDescribeNote(&ev, handle, env.c_str(), &d), 0u);
  ASSERT_FALSE(d.fields.empty());
  EXPECT_EQ(d.fields.front().first, "From");
  // Only these five labels may appear, and a header the letter lacks must be left out instead of
  // listed with an empty value.
  for (const auto& [label, value] : d.fields) {
    EXPECT_TRUE(label == "From" || label == "To" || label == "Cc" || label == "Date" ||
                label == "Subject")
        << label;
    EXPECT_FALSE(value.empty()) << label;
  }
  EXPECT_EQ(d.cutShortIn, "");
  ASSERT_GE(d.parts.size(), 2u);
  EXPECT_EQ(d.partCount, d.parts.size());
  EXPECT_EQ(d.missing, 0u);
  for (const MAILSTORNOTEPART& p : d.parts) {
    EXPECT_TRUE(p.present) << p.file;
    EXPECT_EQ(p.size, fs::file_size(p.file));
    // filename is relative to the folder, while file is the full path that can be opened.
    EXPECT_EQ(folder + "/" + p.filename, p.file);
    EXPECT_NE(p.type.find('/'), std::string::npos);
  }
}

TEST_F(DescribeNote, AMissingOrPlantedPartFileIsMissing) {
  const std::string env = Import("mixed_base64.eml");
  MAILSTORNOTEDESCRIPTION d;
  ASSERT_EQ(MailStoreDescribeNote(&ev, handle, env.c_str(), &d), 0u);
  ASSERT_GE(d.parts.size(), 2u);
  fs::remove(d.parts[0].file);
  // A link in place of a part file is not taken for the part's file.
  const std::string outside = tmp.path() + "/outside";
  std::ofstream(outside) << "not mail";
  // The real file has to go first, as create_symlink fails on a name that exists. Both paths come
  // from the first description, which the next call overwrites.
  fs::remove(d.parts[1].file);
  fs::create_symlink(outside, d.parts[1].file);
  ASSERT_EQ(MailStoreDescribeNote(&ev, handle, env.c_str(), &d), 0u);
  // Missing parts are counted but keep their places in the list, so parts[0] and parts[1] can
  // still be indexed and the numbers of later parts don't shift.
  EXPECT_EQ(d.missing, 2u);
  EXPECT_FALSE(d.parts[0].present);
  EXPECT_FALSE(d.parts[1].present);
}

TEST_F(DescribeNote, WhatIsNoNoteIsSaidToBeSo) {
  const std::string raw = folder + "/raw.eml";
  fs::copy_file(Corpus("plain.eml"), raw);
  const std::string junk = folder + "/junk.ENV";
  std::ofstream(junk) << "\x01\x02 not an envelope\n";
  MAILSTORNOTEDESCRIPTION d;
  EXPECT_EQ(MailStoreDescribeNote(&ev, handle, raw.c_str(), &d), MAILSTOR_NOTE_NOT_BURST);
  EXPECT_EQ(MailStoreDescribeNote(&ev, handle, junk.c_str(), &d), MAILSTOR_NOTE_NOT_A_NOTE);
  EXPECT_TRUE(d.parts.empty());
  // The same junk file gave NOT_A_NOTE a moment ago; without a handle the answer is CANT_OPEN,
  // whatever the file holds.
  EXPECT_EQ(MailStoreDescribeNote(&ev, nullptr, junk.c_str(), &d), MAILSTOR_NOTE_CANT_OPEN);
  std::string out;
  EXPECT_EQ(MailStoreWriteNotePart(&ev, handle, raw.c_str(), 1, &Collect, &out, nullptr),
            MAILSTOR_NOTE_NOT_BURST);
}

TEST_F(DescribeNote, WritesOnePartAsTheStoreKeepsIt) {
  const std::string env = Import("mixed_base64.eml");
  MAILSTORNOTEDESCRIPTION d;
  ASSERT_EQ(MailStoreDescribeNote(&ev, handle, env.c_str(), &d), 0u);
  // Part numbers start at 1 and the vector at 0, so part 1 is checked against parts[0].
  for (std::uint64_t k = 1; k <= d.parts.size(); ++k) {
    std::string out;
    MAILSTORNOTEPARTWRITE w;
    ASSERT_EQ(MailStoreWriteNotePart(&ev, handle, env.c_str(), k, &Collect, &out, &w), 0u);
    EXPECT_EQ(out, ReadFile(d.parts[k - 1].file)) << k;
    EXPECT_EQ(w.file, d.parts[k - 1].file);
  }
}

TEST_F(DescribeNote, APartThatCantBeWrittenSaysWhy) {
  const std::string env = Import("mixed_base64.eml");
  MAILSTORNOTEDESCRIPTION d;
  ASSERT_EQ(MailStoreDescribeNote(&ev, handle, env.c_str(), &d), 0u);
  std::string out;
  MAILSTORNOTEPARTWRITE w;
  // With two parts, 3 is the first number past the end; 0 is refused as well because numbering
  // starts at 1. The part count is filled in even on this failure, so a caller can name the valid
  // range.
  const std::uint64_t beyond = d.parts.size() + 1;
  EXPECT_EQ(MailStoreWriteNotePart(&ev, handle, env.c_str(), beyond, &Collect, &out, &w),
            MAILSTOR_NOTE_NO_SUCH_PART);
  EXPECT_EQ(w.partCount, d.parts.size());
  EXPECT_EQ(MailStoreWriteNotePart(&ev, handle, env.c_str(), 0, &Collect, &out, &w),
            MAILSTOR_NOTE_NO_SUCH_PART);
  // A sink that refuses its data: its return value must come back in w.err, so the caller learns
  // the cause as well as the failed write.
  auto refuse = [](void*, const char*, std::size_t) { return ENOSPC; };
  EXPECT_EQ(MailStoreWriteNotePart(&ev, handle, env.c_str(), 1, refuse, nullptr, &w),
            MAILSTOR_NOTE_PART_NOT_WRITTEN);
  EXPECT_EQ(w.err, ENOSPC);
  fs::remove(d.parts[0].file);
  EXPECT_EQ(MailStoreWriteNotePart(&ev, handle, env.c_str(), 1, &Collect, &out, &w),
            MAILSTOR_NOTE_PART_MISSING);
  EXPECT_EQ(w.file, d.parts[0].file);
  // Each call that was given this string failed before handing over any content, so no partial
  // output reached it.
  EXPECT_TRUE(out.empty());
}

}  // namespace

namespace {

class DescribeEntry : public ::testing::Test {
 protected:
  // A size of -1 means none is recorded in the entry, in which case the description measures the
  // files on disk.
  Owned<INDEX> Entry(std::uint32_t kind, const char* file, std::int64_t size = -1) {
    Owned<INDEX> e(INDEXClass()->M_IndexCreate(&ev));
    e->IndexSetKind(&ev, kind);
    e->IndexSetFileName(&ev, file);
    e->IndexSetSize(&ev, size);
    return e;
  }
  Environment ev;
  TempDir tmp;
};

TEST_F(DescribeEntry, KindsAsAListingNamesThem) {
  // When a folder also carries the inbox or outbox bit, the more specific name wins. A kind of 0
  // still yields printable text.
  struct Case {
    std::uint32_t kind;
    const char* text;
  } cases[] = {{INDEX_KIND_NEW, "new"},
               {INDEX_KIND_READ, "read"},
               {INDEX_KIND_SENT, "sent"},
               {INDEX_KIND_DRAFT, "draft"},
               {0x08, "note"},
               {INDEX_KIND_FOLDER, "folder"},
               {INDEX_KIND_FOLDER | INDEX_KIND_INBOX, "inbox"},
               {INDEX_KIND_FOLDER | INDEX_KIND_OUTBOX, "outbox"},
               {0x00000100, "part"},
               {INDEX_KIND_ADDRBOOK, "book"},
               {0, "?"}};
  for (const Case& c : cases) {
    MAILSTORENTRYDESCRIPTION d;
    MailStoreDescribeEntry(&ev, Entry(c.kind, "1.ENV", 10).get(), tmp.path().c_str(), &d);
    EXPECT_STREQ(d.kind, c.text) << std::hex << c.kind;
  }
}

TEST_F(DescribeEntry, DatesSubjectsAndSizes) {
  DATETIME sent{}, received{};
  sent.year = 2024;
  received.year = 2025;
  auto note = Entry(INDEX_KIND_READ, "1.ENV", 12345);
  note->IndexSetDate(&ev, INDEX_DATE_SENT, &sent);
  note->IndexSetDate(&ev, INDEX_DATE_RECEIVED, &received);
  note->IndexSetText(&ev, INDEX_TEXT_SENDER, "ann@example.org");
  MAILSTORENTRYDESCRIPTION d;
  MailStoreDescribeEntry(&ev, note.get(), tmp.path().c_str(), &d);
  EXPECT_EQ(d.date->year, 2024);  // a note: when it was sent
  EXPECT_EQ(d.sender, "ann@example.org");
  // 12345 / 1024 is 12.056, shown with one decimal as 12.1K.
  EXPECT_EQ(d.size, "12.1K");
  EXPECT_EQ(d.file, "1.ENV");

  auto folder = Entry(INDEX_KIND_FOLDER, "Work");
  folder->IndexSetDate(&ev, INDEX_DATE_SENT, &sent);
  folder->IndexSetDate(&ev, INDEX_DATE_RECEIVED, &received);
  folder->IndexSetChildCount(&ev, 1);
  MailStoreDescribeEntry(&ev, folder.get(), tmp.path().c_str(), &d);
  EXPECT_EQ(d.date->year, 2025);  // the others: when received
  // A folder's size is its child count, with the singular form for 1.
  EXPECT_EQ(d.size, "1 entry");
  EXPECT_EQ(d.subject, "Work");  // a folder without a subject shows its name

  // A name that is not one of the folder's own is never looked up on disk.
  MailStoreDescribeEntry(&ev, Entry(INDEX_KIND_READ, "../x.ENV").get(), tmp.path().c_str(), &d);
  // d still held the folder's values, so this also shows that each call clears what the last one
  // left.
  EXPECT_EQ(d.size, "");
  EXPECT_EQ(d.date, nullptr);
}

// The entry has no recorded size, so the envelope's 100 bytes and the 50 in its part directory,
// named after the envelope without .ENV, add up to 150. Following the link would make the total
// larger.
TEST_F(DescribeEntry, AnOlderEntryIsSizedOnDiskWithItsParts) {
  std::ofstream(tmp.path() + "/1.ENV") << std::string(100, 'e');
  fs::create_directory(tmp.path() + "/1");
  std::ofstream(tmp.path() + "/1/part") << std::string(50, 'p');
  fs::create_symlink("/etc/passwd", tmp.path() + "/1/link");  // never counted
  MAILSTORENTRYDESCRIPTION d;
  MailStoreDescribeEntry(&ev, Entry(INDEX_KIND_NEW, "1.ENV").get(), tmp.path().c_str(), &d);
  EXPECT_EQ(d.size, "150");
}

}  // namespace
