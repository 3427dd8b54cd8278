// Notes, note parts and their header data: parts and lists owned and walked,
// addresses, content-type parameters, the index entry a note fills, and
// saving a part's content to its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/sysio.h"
#include "mailstor/base/addr.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/index.h"
#include "mailstor/base/note.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Builds notes, parts and addresses by hand and checks what the note classes make of them: ordered
// lists, parameters, an index entry and saved files. An address made here belongs to the caller
// until a list takes it; after that, freeing the note frees it too. The same holds for parts, so
// the tests free only the owner and whatever was taken out of it. The file tests make single
// system calls fail through sysio and compare the target and the directory afterwards.
QLADDR* address(Environment* ev, const char* text, const char* addrSpec) {
  QLADDR* a = qorNew<QLADDR>(QLADDRClass(), ev);
  a->AddrSetText(ev, text);
  a->AddrSetAddress(ev, addrSpec);
  return a;
}

// AddrQueryText hands over memory the caller must free, so the text is copied before the free.
// Null becomes "(null)", since a std::string must not be built from a null pointer. The cast is
// unchecked: item must really be a QLADDR.
std::string text(Environment* ev, QLANY* item) {
  char* t = static_cast<QLADDR*>(item)->AddrQueryText(ev);
  std::string s = t ? t : "(null)";
  std::free(t);
  return s;
}

TEST(Note, ListsAndPartsAreWalkedInOrderAndDestroyedWithTheNote) {
  Environment ev;
  NOTE* note = qorNew<NOTE>(NOTEClass(), &ev);
  QLADDR* ann = address(&ev, "Ann Lee <ann@example.org>", "ann@example.org");
  QLADDR* bob = address(&ev, "bob@example.org", "bob@example.org");
  QLADDR* cc = address(&ev, "\"Odd@Name\" <c.d@mail.example.org>", "c.d@mail.example.org");
  ASSERT_EQ(note->NpHeaderAddListItem(&ev, NPH_LIST_SENDERS, ann), 0u);
  note->NpHeaderAddListItem(&ev, NPH_LIST_TO, bob);
  note->NpHeaderAddListItem(&ev, NPH_LIST_TO, cc);
  // NPH_LISTS itself is refused as a list number, with 87; ann stays in the senders list.
  EXPECT_EQ(note->NpHeaderAddListItem(&ev, NPH_LISTS, ann), 87u);

  QLANY* first = note->NpHeaderQueryFirstListItem(&ev, NPH_LIST_TO);
  EXPECT_EQ(text(&ev, first), "bob@example.org");
  QLANY* second = note->NpHeaderQueryNextListItem(&ev, NPH_LIST_TO, first);
  EXPECT_STREQ(static_cast<QLADDR*>(second)->AddrQueryUserId(&ev), "c.d");
  EXPECT_STREQ(static_cast<QLADDR*>(second)->AddrQueryDomain(&ev), "mail.example.org");
  EXPECT_EQ(note->NpHeaderQueryNextListItem(&ev, NPH_LIST_TO, second), nullptr);
  // The item is in the TO list, so the senders list has no successor for it and answers null.
  EXPECT_EQ(note->NpHeaderQueryNextListItem(&ev, NPH_LIST_SENDERS, second), nullptr);
  EXPECT_EQ(note->NpHeaderQueryFirstListItem(&ev, NPH_LIST_CC), nullptr);
  EXPECT_STREQ(ann->AddrQueryUserId(&ev), "ann");

  std::vector<NPDATA*> parts;
  for (int i = 0; i < 3; ++i) {
    parts.push_back(qorNew<NPDATA>(NPDATAClass(), &ev));
    note->NoteAddPart(&ev, parts.back());
  }
  std::vector<QLOBJ*> walked;
  for (QLOBJ* p = note->ObjQueryFirstItem(&ev); p; p = note->ObjQueryNextItem(&ev, p))
    walked.push_back(p);
  EXPECT_EQ(walked, (std::vector<QLOBJ*>{parts[0], parts[1], parts[2]}));
  EXPECT_EQ(note->NoteRemovePart(&ev, parts[1]), 0u);
  EXPECT_EQ(note->NoteQueryPartCount(&ev), 2u);
  // With the middle part gone, the walk goes from the first part straight to the third.
  EXPECT_EQ(note->ObjQueryNextItem(&ev, parts[0]), parts[2]);

  qorFree(note, &ev);
  for (QorObject* o : std::initializer_list<QorObject*>{ann, bob, cc, parts[0], parts[2]})
    EXPECT_FALSE(qorIsLive(o));
  EXPECT_TRUE(qorIsLive(parts[1]));  // removed: the caller's again
  qorFree(parts[1], &ev);
}

// Parameters are AVPSTR pairs in list 0 of the header, so a pair set by name can also be reached
// by walking that list.
TEST(Note, ContentTypeParametersAreFoundWithoutRegardToCase) {
  Environment ev;
  NPDATA* part = qorNew<NPDATA>(NPDATAClass(), &ev);
  EXPECT_EQ(part->NpHeaderQueryContentType(&ev, NPH_CONTENT_TYPE), nullptr);
  part->NpDataSetType(&ev, "text");
  part->NpDataSetSubtype(&ev, "plain");
  part->NpHeaderSetField(&ev, NPH_FIELD_ENCODING, "7bit");
  EXPECT_STREQ(part->NpHeaderQueryContentType(&ev, NPH_CONTENT_TYPE), "text");
  EXPECT_STREQ(part->NpHeaderQueryContentType(&ev, NPH_CONTENT_SUBTYPE), "plain");
  EXPECT_EQ(part->NpHeaderQueryContentType(&ev, 2), nullptr);
  EXPECT_STREQ(part->NpHeaderQueryField(&ev, 4), "7bit");
  EXPECT_EQ(part->NpHeaderSetField(&ev, NPH_FIELDS, "x"), 87u);

  part->NpHeaderSetParameter(&ev, "charset", "utf-8");
  part->NpHeaderSetParameter(&ev, "filename", "17/a.txt");
  part->NpHeaderSetParameter(&ev, "FileName", "17/b.txt");  // the same pair
  EXPECT_EQ(part->NpHeaderQueryListCount(&ev, NPH_LIST_PARAMETERS), 2u);
  std::vector<std::string> seen;
  for (QLANY* i = part->NpHeaderQueryFirstListItem(&ev, 0); i;
       i = part->NpHeaderQueryNextListItem(&ev, 0, i)) {
    auto* pair = static_cast<AVPSTR*>(i);
    seen.push_back(std::string(pair->AvpQueryName(&ev)) + "=" + pair->AvpStrQueryValue(&ev));
  }
  // The second filename call changed the value only: the pair keeps its place and its first
  // spelling, although the later call wrote FileName.
  EXPECT_EQ(seen, (std::vector<std::string>{"charset=utf-8", "filename=17/b.txt"}));
  // The lookup gives the stored pair and not a copy, so a value set through it shows in the next
  // lookup.
  part->NpHeaderQueryParameter(&ev, "FILENAME")->AvpStrSetValue(&ev, "/abs/c.txt");
  EXPECT_STREQ(part->NpHeaderQueryParameter(&ev, "filename")->AvpStrQueryValue(&ev), "/abs/c.txt");
  part->NpHeaderClear(&ev);
  EXPECT_EQ(part->NpHeaderQueryListCount(&ev, 0), 0u);
  EXPECT_EQ(part->NpDataQueryType(&ev), nullptr);
  qorFree(part, &ev);
}

TEST(Note, TheNoteFillsItsIndexEntry) {
  Environment ev;
  NOTE* note = qorNew<NOTE>(NOTEClass(), &ev);
  note->NpHeaderAddListItem(&ev, NPH_LIST_SENDERS, address(&ev, "Ann <ann@x.org>", "ann@x.org"));
  note->NpHeaderAddListItem(&ev, NPH_LIST_TO, address(&ev, "bob@x.org", "bob@x.org"));
  note->NpHeaderSetField(&ev, NPH_FIELD_SUBJECT, "Hello");
  note->NoteAddPart(&ev, qorNew<NPDATA>(NPDATAClass(), &ev));
  note->NoteAddPart(&ev, qorNew<NPDATA>(NPDATAClass(), &ev));
  INDEX* e = INDEXClass()->M_IndexCreate(&ev);
  struct Case {
    std::uint32_t flags, kind;
  };
  // One entry is refilled for all the cases, so a kind left from the case before would show. Flag
  // 0x01 alone gives kind 4, but 0x02000001 gives 0x10: the high bit outranks the 0x01 set with
  // it.
  for (Case c : {Case{0, 1}, Case{0x10, 2}, Case{0x20, 2}, Case{0x01, 4}, Case{0x02000001, 0x10}}) {
    note->NoteSetFlags(&ev, c.flags);
    ASSERT_EQ(note->ObjUpdateIndexEntry(&ev, e), 0u);
    EXPECT_EQ(e->IndexQueryKind(&ev), c.kind) << std::hex << c.flags;
    EXPECT_EQ(e->IndexQueryAddressFlags(&ev), c.flags);
  }
  EXPECT_EQ(e->IndexQueryChildCount(&ev), 2u);
  // The entry shows the full text of an address, display name included, and not just the bare
  // address.
  EXPECT_STREQ(e->IndexQueryText(&ev, INDEX_TEXT_SENDER), "Ann <ann@x.org>");
  EXPECT_STREQ(e->IndexQueryText(&ev, INDEX_TEXT_RECIPIENTS), "bob@x.org");
  EXPECT_STREQ(e->IndexQueryText(&ev, INDEX_TEXT_SUBJECT), "Hello");
  EXPECT_EQ(note->ObjUpdateIndexEntry(&ev, note), 1u);  // not an index entry
  qorFree(e, &ev);
  qorFree(note, &ev);
}

// Faults are reset in TearDown, which runs even after a failed ASSERT, so an injected error can't
// reach the next test.
struct Save : ::testing::Test {
  Environment ev;
  TempDir dir;
  NPDATA* part = qorNew<NPDATA>(NPDATAClass(), &ev);
  void TearDown() override {
    sysio::ResetFaults();
    qorFree(part, &ev);
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Save, InMemoryContentReplacesThePartFileWhole) {
  std::string target = dir.write("a.TXT", "old content");
  // The explicit length carries the content past its zero byte, where a plain C string would end.
  // The first line takes 8 bytes, "binary " 7, the zero 1, " byte" 5 and the line feed 1: 22 in
  // all.
  const std::string content("line 1\r\nbinary \0 byte\n", 22);
  part->NpDataSetData(&ev, content.data(), static_cast<std::uint32_t>(content.size()));
  EXPECT_EQ(part->NpDataQueryDataLength(&ev), 22u);
  // NPDATA_SAVE_CREATE only makes new files: an existing target is answered with 80 and left
  // alone.
  EXPECT_EQ(part->NpDataSaveToFile(&ev, target.c_str(), NPDATA_SAVE_CREATE), 80u);
  EXPECT_EQ(ReadFile(target), "old content");
  // Whichever step fails, the old content must survive. A save that wrote straight into the target
  // would lose it when the disk fills up.
  for (sysio::Op op : {sysio::Op::Rename, sysio::Op::Fsync, sysio::Op::Write}) {
    sysio::FailNth(op, 1, ENOSPC);
    EXPECT_NE(part->NpDataSaveToFile(&ev, target.c_str(), NPDATA_SAVE_REPLACE), 0u);
    sysio::ResetFaults();
    EXPECT_EQ(ReadFile(target), "old content");
  }
  EXPECT_EQ(part->NpDataSaveToFile(&ev, target.c_str(), NPDATA_SAVE_REPLACE), 0u);
  EXPECT_EQ(ReadFile(target), content);
  EXPECT_EQ(part->NpDataSaveToFile(&ev, dir.file("new.TXT").c_str(), NPDATA_SAVE_CREATE), 0u);
  EXPECT_EQ(ReadFile(dir.file("new.TXT")), content);
  // Just the two targets are left, so neither the failed saves nor the finished ones leave a
  // temporary file.
  EXPECT_EQ(files(), (std::vector<std::string>{"a.TXT", "new.TXT"}));
}

TEST_F(Save, FileContentIsCopiedAndBadArgumentsChangeNothing) {
  std::string source = dir.write("src.DAT", std::string(200000, 'x'));
  std::string target = dir.write("part.DAT", "keep");
  part->NpDataSetFormat(&ev, NPDATA_FORMAT_FILE);
  // In file format the data is a path, and its length counts the ending zero, hence size() + 1.
  part->NpDataSetData(&ev, source.c_str(), static_cast<std::uint32_t>(source.size() + 1));
  EXPECT_EQ(part->NpDataSaveToFile(&ev, target.c_str(), NPDATA_SAVE_REPLACE), 0u);
  EXPECT_EQ(ReadFile(target), std::string(200000, 'x'));

  std::string gone = dir.file("gone.DAT");
  part->NpDataSetData(&ev, gone.c_str(), static_cast<std::uint32_t>(gone.size() + 1));
  EXPECT_EQ(part->NpDataSaveToFile(&ev, target.c_str(), NPDATA_SAVE_REPLACE), 2u);
  part->NpDataSetFormat(&ev, 7);
  EXPECT_EQ(part->NpDataSaveToFile(&ev, target.c_str(), NPDATA_SAVE_REPLACE), 87u);
  // Back to a valid format, so that the missing directory and not the format decides the answer,
  // 3.
  part->NpDataSetFormat(&ev, NPDATA_FORMAT_MEMORY);
  EXPECT_EQ(part->NpDataSaveToFile(&ev, dir.file("no/such/dir.DAT").c_str(), 1), 3u);
  // Two of the three failed saves were asked to replace this target; it still holds the earlier
  // copy, and no stray file appeared.
  EXPECT_EQ(ReadFile(target), std::string(200000, 'x'));
  EXPECT_EQ(files(), (std::vector<std::string>{"part.DAT", "src.DAT"}));
}

}  // namespace
