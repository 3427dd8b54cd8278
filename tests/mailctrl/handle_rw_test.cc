// Reading and writing note parts through their handles, and the envelope
// rewrite: notes burst from the letter corpus and envelopes written by hand,
// the line rules of part sections, read-only parts, the failure records, the
// replacement that never leaves a note without its envelope, the refusal of
// part files outside the note's directory, and concurrent rewrites.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "mailctrl/note_fixture.h"

namespace {

// Turns a null field into the text "(null)", since building a std::string from a null pointer is
// undefined. An absent field can then be compared and printed like any other: expecting "(null)"
// means the field is not set, which an empty string would not satisfy.
std::string Text(const char* s) { return s ? s : "(null)"; }

// Fixture for tests on one note and its part handles. The members stay empty until SetUpThreeParts
// runs or a test fills them itself, as the tests do that need fewer part handles or handles on
// other files.
class HandleRw : public NoteStore {
 protected:
  // The hand-written three-part note in the Inbox with its part handles.
  void SetUpThreeParts() {
    // The files must exist before the handles are made from them. Afterwards parts[i] and
    // hand.parts[i] stand for the same part file, and the tests use one index for both.
    hand = WriteThreeParts(inbox);
    note = NoteHandle(inbox1, hand);
    parts = Children(note);
    ASSERT_EQ(parts.size(), 3u);
  }
  HandNote hand;
  HANDLE* note = nullptr;
  // Borrowed pointers: the tests here neither close nor free these handles, whereas the data
  // objects they read are held in Owned.
  std::vector<HANDLE*> parts;
};

TEST_F(HandleRw, ReadingAPartGivesItsFileNameAndHeaderNeverItsContent) {
  Owned<SNOTE> obj;
  HANDLE* noteHandle = Burst(inbox1, "mixed_base64.eml", &obj);
  std::vector<HANDLE*> p = Children(noteHandle);
  ASSERT_EQ(p.size(), 2u);

  Owned<SNPDATA> pdf = Read(p[1]);
  ASSERT_NE(pdf, nullptr);
  EXPECT_STREQ(pdf->NpDataQueryType(&ev), "application");
  EXPECT_STREQ(pdf->NpDataQuerySubtype(&ev), "pdf");
  EXPECT_EQ(Text(pdf->NpHeaderQueryField(&ev, NPH_FIELD_CONTENT_DESCRIPTION)), "Quarterly report");
  EXPECT_EQ(Text(pdf->NpHeaderQueryField(&ev, NPH_FIELD_ENCODING)), "base64");
  // The data is the part file's name, its terminator counted.
  EXPECT_EQ(pdf->NpDataQueryFormat(&ev), NPDATA_FORMAT_FILE);
  EXPECT_EQ(Text(pdf->NpDataQueryData(&ev)), Text(p[1]->HandleQueryName(&ev)));
  EXPECT_EQ(pdf->NpDataQueryDataLength(&ev), std::strlen(p[1]->HandleQueryName(&ev)) + 1);
  EXPECT_EQ(pdf->AnyQueryReadonly(&ev), 0);
  // Bound as HandleRead binds a new object.
  EXPECT_EQ(pdf->ObjQueryHandle(&ev), static_cast<StoreHandle*>(p[1]));
  EXPECT_EQ(pdf->ObjQueryParentHandle(&ev), static_cast<StoreHandle*>(noteHandle));
  EXPECT_EQ(pdf->ObjQuerySession(&ev), static_cast<SESSION*>(s1->session()));

  // A part without a Content-Description keeps the new object's defaults
  // for what its section does not say.
  Owned<SNPDATA> text = Read(p[0]);
  EXPECT_STREQ(text->NpDataQueryType(&ev), "text");
  EXPECT_STREQ(text->NpDataQuerySubtype(&ev), "plain");
  // Through Text, "(null)" means that the field is absent, not that it is there and empty.
  EXPECT_EQ(Text(text->NpHeaderQueryField(&ev, NPH_FIELD_CONTENT_DESCRIPTION)), "(null)");
}

TEST_F(HandleRw, AReadOnlyPartFileMarksTheObjectReadOnly) {
  SetUpThreeParts();
  // The mode has to change before the read, because the object gets its read-only mark while
  // HandleRead fills it. The owner can still read the file, so the read itself goes on as usual.
  ASSERT_EQ(::chmod(hand.parts[0].c_str(), 0400), 0);
  LogCapture log;
  Owned<SNPDATA> obj = Read(parts[0]);
  EXPECT_EQ(obj->AnyQueryReadonly(&ev), 1);
  EXPECT_EQ(log.count("HandleRead: object " + hand.parts[0] + " is read-only", 4), 1);
  ::chmod(hand.parts[0].c_str(), 0600);
}

TEST_F(HandleRw, AMissingPartFileReadsAsNoContent) {
  SetUpThreeParts();
  std::filesystem::remove(hand.parts[1]);
  LogCapture log;
  Owned<SNPDATA> obj = Read(parts[1], 1);
  ASSERT_NE(obj, nullptr);
  // No content is expressed as the memory format with a null pointer and length 0. The file format
  // would leave the caller with the name of a file that is not there.
  EXPECT_EQ(obj->NpDataQueryFormat(&ev), NPDATA_FORMAT_MEMORY);
  EXPECT_EQ(obj->NpDataQueryData(&ev), nullptr);
  EXPECT_EQ(obj->NpDataQueryDataLength(&ev), 0u);
  EXPECT_EQ(
      log.count("HandleRead: object '" + hand.parts[1] + "' does not exist, assuming 0 size", 4),
      1);
  // The header data is still read from the envelope.
  EXPECT_STREQ(obj->NpDataQuerySubtype(&ev), "html");
}

TEST_F(HandleRw, OnlyNotePartsAreReadOrWritten) {
  SetUpThreeParts();
  LogCapture log;
  // A null object asks HandleRead to create one, and the pointer must still be null after the
  // refusal. Passing an existing object further down skips the creation, so the same note handle
  // is then refused by the reading step with a different record.
  QLOBJ* none = nullptr;
  EXPECT_EQ(note->HandleRead(&ev, &none), 1u);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(
      log.contains("HandleRead: don't know how to create & set up object; handle type=2", 5));
  // Ownership stays with given; obj is just the pointer HandleRead takes by address. The refused
  // read leaves the object usable, and it serves as the argument of the writes below.
  Owned<SNPDATA> given(qorNew<SNPDATA>(SNPDATAClass(), &ev));
  QLOBJ* obj = given.get();
  EXPECT_EQ(note->HandleRead(&ev, &obj), 1u);
  EXPECT_TRUE(log.contains("HandleRead: don't know how to read object; handle type=2", 5));

  // Writing anything else stores nothing and answers 0.
  std::string before = ReadFile(hand.envelope);
  // Neither handle has a file behind it. That lets the check at the end show that a refused write
  // does not create the address book's file either.
  HANDLE* book = inbox1->HandleMakeChild(&ev, (inbox + "/ADDR.HNM").c_str(), HT_ADDRBOOK);
  HANDLE* odd = inbox1->HandleMakeChild(&ev, (inbox + "/odd").c_str(), HT_UNKNOWN);
  EXPECT_EQ(inbox1->HandleWrite(&ev, given.get()), 0u);
  EXPECT_EQ(note->HandleWrite(&ev, given.get()), 0u);
  EXPECT_EQ(book->HandleWrite(&ev, given.get()), 0u);
  EXPECT_EQ(odd->HandleWrite(&ev, given.get()), 0u);
  // Four writes are refused, and two of them, to the folder and to the note, share this record.
  // The address book and the unknown type have records of their own, checked next.
  EXPECT_EQ(log.count("HandleWrite: modification of that kind of object '", 4), 2);
  EXPECT_EQ(
      log.count(
          "HandleWrite: modification of address book '" + inbox + "/ADDR.HNM' not implemented", 4),
      1);
  EXPECT_EQ(log.count("HandleWrite: unknown handle type=0 for object '" + inbox + "/odd'", 5), 1);
  EXPECT_EQ(ReadFile(hand.envelope), before);
  EXPECT_FALSE(PathExists(inbox + "/ADDR.HNM"));

  // A part handle with no note above it is not read.
  HANDLE* stray = inbox1->HandleMakeChild(&ev, hand.parts[0].c_str(), HT_NOTEPART);
  log.clear();
  // The part file exists and was readable through its proper handle; what is missing is a note as
  // parent, since this handle hangs directly under the folder. The data pointer therefore stays
  // null although there is content on disk.
  Owned<SNPDATA> unread = Read(stray, 0);
  EXPECT_TRUE(log.contains("HandleRead: can't find note handle for note part", 5));
  EXPECT_EQ(unread->NpDataQueryData(&ev), nullptr);
}

// The written part's section comes from the data object; the others from
// their own Content- lines; every other section header line goes; the note's
// own header lines and the closing boundary stay.
TEST_F(HandleRw, WritingTheMiddlePartRewritesTheEnvelopeByTheLineRules) {
  SetUpThreeParts();
  struct Case {
    const char* name;
    std::uint32_t format;
  };
  for (Case c :
       {Case{"from a file", NPDATA_FORMAT_FILE}, Case{"from memory", NPDATA_FORMAT_MEMORY}}) {
    SCOPED_TRACE(c.name);
    // Each pass starts from the same envelope text. Without this the second pass would take the
    // first one's output as input, where the X-Junk line is already gone and the middle section
    // already changed.
    tmpWrite(hand.envelope, ThreePartsText("7"));
    Owned<SNPDATA> obj = Read(parts[1]);
    // The stored middle section says quoted-printable, so "written" and base64 can reach the new
    // envelope only from the data object.
    obj->NpHeaderSetField(&ev, NPH_FIELD_CONTENT_DESCRIPTION, "written");
    obj->NpHeaderSetField(&ev, NPH_FIELD_ENCODING, "base64");
    std::string content = std::string("<p>new, ") + c.name + "</p>\n";
    // The two formats count length differently. For a file the data is a path and its length
    // includes the terminator, hence size() + 1. For memory the data is the content itself,
    // without a terminator: "<p>new, from memory</p>\n" is passed as 24 bytes, and the part file
    // must hold exactly those.
    if (c.format == NPDATA_FORMAT_FILE) {
      std::string source = tmp.write("source.html", content);
      obj->NpDataSetData(&ev, source.c_str(), static_cast<std::uint32_t>(source.size() + 1));
    } else {
      obj->NpDataSetData(&ev, content.data(), static_cast<std::uint32_t>(content.size()));
    }
    obj->NpDataSetFormat(&ev, c.format);

    LogCapture log;
    EXPECT_EQ(parts[1]->HandleWrite(&ev, obj.get()), 0u) << log.dump();
    EXPECT_EQ(ReadFile(hand.parts[1]), content);
    EXPECT_EQ(ReadFile(hand.envelope),
              "X-Mailstor-Envelope: 1\n"
              "From: Ann Lee <ann@example.org>\n"
              "Subject: three parts\n"
              "\n"
              "--=_mailstor_part\n"
              "Content-Type: text/plain; filename=7/1.TXT; charset=us-ascii\n"
              "Content-Description: first\n"
              "\n"
              "--=_mailstor_part\n"
              "Content-Type: text/html; filename=7/2.HTML\n"
              "Content-Description: written\n"
              "Content-Transfer-Encoding: base64\n"
              "\n"
              "--=_mailstor_part\n"
              "Content-Type: image/png; filename=7/3.PNG; name=pic.png\n"
              "Content-ID: <pic@example.org>\n"
              "\n"
              "--=_mailstor_part--\n");
    EXPECT_TRUE(log.contains("HandleWrite: saved note part '" + hand.parts[1] + "'", 3));
    // The rewrite builds its temporary file in the note's folder under a name that starts with a
    // dot. A successful write must leave none behind.
    EXPECT_TRUE(DotFiles(inbox).empty());
    // The data object is still bound to the part it was read from.
    EXPECT_EQ(obj->ObjQueryHandle(&ev), static_cast<StoreHandle*>(parts[1]));
  }
}

TEST_F(HandleRw, AnEnvelopeWithCarriageReturnsAndLongLinesKeepsItsLinesWhole) {
  SetUpThreeParts();
  // 309 bytes with its newline, and it ends in a bare newline among lines that end in a carriage
  // return and newline. Both its length and its ending must come through unchanged.
  std::string longLine = "X-Long: " + std::string(300, 'x') + "\n";
  tmpWrite(hand.envelope, "X-Mailstor-Envelope: 1\r\n" + longLine +
                              "Subject: crlf\r\n\r\n"
                              "--=_mailstor_part\r\n"
                              "content-type: text/plain; filename=7/1.TXT\r\n"
                              "\r\n"
                              "--=_mailstor_part--\r\n");
  // Built by hand, not read through the handle, so the type, the handle and the parent handle have
  // to be set here: the target section's Content-Type is generated from this object, and a write
  // with an object bound to no handle fails.
  Owned<SNPDATA> obj(qorNew<SNPDATA>(SNPDATAClass(), &ev));
  obj->NpDataSetType(&ev, "text");
  obj->NpDataSetSubtype(&ev, "plain");
  obj->ObjSetHandle(&ev, parts[0]);
  obj->ObjSetParentHandle(&ev, note);
  // A read-only object keeps the part's content from being stored while the envelope is still
  // rewritten. This isolates the rewrite, and HANDLE_RC_READONLY is then the result of a rewrite
  // that worked. Later tests use the same device.
  obj->AnySetReadonly(&ev, 1);
  EXPECT_EQ(parts[0]->HandleWrite(&ev, obj.get()), HANDLE_RC_READONLY);
  // Lines outside sections are copied as they were, a long one whole.
  EXPECT_EQ(ReadFile(hand.envelope), "X-Mailstor-Envelope: 1\r\n" + longLine +
                                         "Subject: crlf\r\n\r\n"
                                         "--=_mailstor_part\r\n"
                                         "Content-Type: text/plain; filename=7/1.TXT\n"
                                         "\r\n"
                                         "--=_mailstor_part--\r\n");
}

TEST_F(HandleRw, AReadOnlyObjectIsRefusedAndTheEnvelopeStillRewritten) {
  SetUpThreeParts();
  ASSERT_EQ(::chmod(hand.parts[2].c_str(), 0400), 0);
  Owned<SNPDATA> obj = Read(parts[2]);
  ASSERT_EQ(obj->AnyQueryReadonly(&ev), 1);
  // New content in a valid format, so that the read-only mark is the sole reason for the refusal.
  // The part file must still hold "three" afterwards.
  obj->NpDataSetData(&ev, "changed", 7);
  obj->NpDataSetFormat(&ev, NPDATA_FORMAT_MEMORY);
  LogCapture log;
  EXPECT_EQ(parts[2]->HandleWrite(&ev, obj.get()), HANDLE_RC_READONLY);
  // Pins the number itself, since the log record below spells it out in hexadecimal and callers
  // may compare against it.
  EXPECT_EQ(HANDLE_RC_READONLY, 0xE0000301u);
  ::chmod(hand.parts[2].c_str(), 0600);
  EXPECT_EQ(ReadFile(hand.parts[2]), "three");
  char expected[64];
  std::snprintf(expected, sizeof expected, "HandleWrite: object=%p, rc=0xe0000301",
                static_cast<void*>(obj.get()));
  EXPECT_EQ(log.count(expected, 4), 1);
  EXPECT_FALSE(log.contains("HandleWrite: physical name="));
  // Rewritten: the dropped header line is gone.
  EXPECT_EQ(ReadFile(hand.envelope).find("X-Junk"), std::string::npos);
}

TEST_F(HandleRw, AnUnknownFormatStoresNothingButTheEnvelopeIsRewritten) {
  SetUpThreeParts();
  Owned<SNPDATA> obj = Read(parts[0]);
  obj->NpDataSetFormat(&ev, 7);
  LogCapture log;
  // The result 1 reports that the content was not stored, although the envelope was rewritten. A
  // caller can't conclude from 1 that the envelope is unchanged: the failures before the rewrite
  // return 1 too and leave it alone.
  EXPECT_EQ(parts[0]->HandleWrite(&ev, obj.get()), 1u);
  EXPECT_TRUE(log.contains("HandleWrite: unknown npdata format=0x7", 4));
  EXPECT_EQ(ReadFile(hand.parts[0]), "one\n");
  EXPECT_EQ(ReadFile(hand.envelope).find("X-Junk"), std::string::npos);
}

// A section without "filename" is no part: it is logged, never the target,
// and takes no part handle's place, so the sections after it keep theirs. A
// section without a Content-Type line is not the target either, even right
// after the target's section.
TEST_F(HandleRw, ASectionWithoutFileNameIsNeverTheTarget) {
  SetUpThreeParts();
  // Replaces the envelope after the handles were made, so three part handles now face four
  // sections. Sections with a file name are matched in order: the first goes with parts[0], the
  // nameless second is passed over, and the third goes with parts[1]. Were the nameless one
  // counted, parts[1] would be paired with it and the description "second" would land in the wrong
  // section.
  tmpWrite(hand.envelope,
           "X-Mailstor-Envelope: 1\n\n"
           "--=_mailstor_part\n"
           "Content-Type: text/plain; filename=7/1.TXT\n\n"
           "--=_mailstor_part\n"
           "Content-Type: text/plain; charset=utf-8\n"
           "Content-Description: no file\n\n"
           "--=_mailstor_part\n"
           "Content-Type: text/html; filename=7/2.HTML\n\n"
           "--=_mailstor_part\n"
           "Content-Description: no type at all\n\n"
           "--=_mailstor_part--\n");
  Owned<SNPDATA> obj = Read(parts[1]);
  obj->NpHeaderSetField(&ev, NPH_FIELD_CONTENT_DESCRIPTION, "second");
  obj->NpDataSetFormat(&ev, NPDATA_FORMAT_MEMORY);
  obj->NpDataSetData(&ev, "x", 1);
  LogCapture log;
  EXPECT_EQ(parts[1]->HandleWrite(&ev, obj.get()), 0u);
  // One record for two sections without a file name: it is written for a Content-Type line that
  // lacks one, not for a section that has no Content-Type line at all.
  EXPECT_EQ(log.count("HandleWrite: no filename in content-type field", 4), 1);
  // The last section gains "Content-Type: text/plain", the default type written out, but no file
  // name, even though parts[2] is still without a section.
  EXPECT_EQ(ReadFile(hand.envelope),
            "X-Mailstor-Envelope: 1\n\n"
            "--=_mailstor_part\n"
            "Content-Type: text/plain; filename=7/1.TXT\n\n"
            "--=_mailstor_part\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Content-Description: no file\n\n"
            "--=_mailstor_part\n"
            "Content-Type: text/html; filename=7/2.HTML\n"
            "Content-Description: second\n\n"
            "--=_mailstor_part\n"
            "Content-Type: text/plain\n"
            "Content-Description: no type at all\n\n"
            "--=_mailstor_part--\n");
}

// With fewer part handles than sections, a section past the last handle is
// the target only when it names the written part; the others keep theirs.
TEST_F(HandleRw, SectionsPastTheLastPartHandleKeepTheirOwnFiles) {
  // Does not use SetUpThreeParts, which requires three part handles. Here two handles are made by
  // hand for three sections, so the third section, 7/3.PNG, has no handle to be matched with and
  // must be judged by its own file name.
  hand = WriteThreeParts(inbox);
  note = inbox1->HandleMakeChild(&ev, hand.envelope.c_str(), HT_NOTE);
  note->HandleMakeChild(&ev, hand.parts[0].c_str(), HT_NOTEPART);
  HANDLE* second = note->HandleMakeChild(&ev, hand.parts[1].c_str(), HT_NOTEPART);
  Owned<SNPDATA> obj = Read(second);
  obj->NpHeaderSetField(&ev, NPH_FIELD_CONTENT_DESCRIPTION, "second");
  obj->NpDataSetFormat(&ev, NPDATA_FORMAT_MEMORY);
  obj->NpDataSetData(&ev, "2", 1);
  EXPECT_EQ(second->HandleWrite(&ev, obj.get()), 0u);
  // Just the description was changed on the object, so the target keeps the quoted-printable
  // encoding that the read took from its section. The third section keeps both its filename and
  // its name parameter.
  EXPECT_EQ(ReadFile(hand.envelope),
            "X-Mailstor-Envelope: 1\n"
            "From: Ann Lee <ann@example.org>\n"
            "Subject: three parts\n"
            "\n"
            "--=_mailstor_part\n"
            "Content-Type: text/plain; filename=7/1.TXT; charset=us-ascii\n"
            "Content-Description: first\n"
            "\n"
            "--=_mailstor_part\n"
            "Content-Type: text/html; filename=7/2.HTML\n"
            "Content-Description: second\n"
            "Content-Transfer-Encoding: quoted-printable\n"
            "\n"
            "--=_mailstor_part\n"
            "Content-Type: image/png; filename=7/3.PNG; name=pic.png\n"
            "Content-ID: <pic@example.org>\n"
            "\n"
            "--=_mailstor_part--\n");
}

TEST_F(HandleRw, ABurstNoteReadsBackWholeAfterItsPartsAreWritten) {
  Owned<SNOTE> obj;
  HANDLE* noteHandle = Burst(inbox1, "nested.eml", &obj);
  std::vector<HANDLE*> p = Children(noteHandle);
  ASSERT_GE(p.size(), 3u);
  std::string envName = noteHandle->HandleQueryName(&ev);
  // Each part is written back as it was read. The data is in file format and names the part's own
  // file, so source and target of the write are the same file. Every pass also rewrites the
  // envelope, so later parts are read from the result of the earlier writes.
  for (HANDLE* part : p) {
    Owned<SNPDATA> data = Read(part);
    EXPECT_EQ(part->HandleWrite(&ev, data.get()), 0u);
  }
  Owned<SNOTE> again(qorNew<SNOTE>(SNOTEClass(), &ev));
  ASSERT_EQ(MIMENOTEParse(again.get(), envName.c_str(), 1), 0u);
  // Fatal on purpose: the loop below steps through both lists together and uses b without a null
  // check, which needs equal counts.
  ASSERT_EQ(again->NoteQueryPartCount(&ev), obj->NoteQueryPartCount(&ev));
  QLOBJ* b = again->ObjQueryFirstItem(&ev);
  for (QLOBJ* a = obj->ObjQueryFirstItem(&ev); a; a = obj->ObjQueryNextItem(&ev, a)) {
    EXPECT_EQ(Text(a->ObjQueryName(&ev)), Text(b->ObjQueryName(&ev)));
    auto* pa = static_cast<NPDATA*>(a);
    auto* pb = static_cast<NPDATA*>(b);
    EXPECT_EQ(Text(pa->NpDataQueryType(&ev)), Text(pb->NpDataQueryType(&ev)));
    EXPECT_EQ(Text(pa->NpDataQuerySubtype(&ev)), Text(pb->NpDataQuerySubtype(&ev)));
    b = again->ObjQueryNextItem(&ev, b);
  }
}

// The failure table, through the failing storage and the file seam.
TEST_F(HandleRw, FailuresBeforeAnythingIsWrittenLeaveTheEnvelopeAsItWas) {
  FailStorageScope failing;
  SetUpThreeParts();
  Owned<SNPDATA> obj = Read(parts[0]);
  obj->AnySetReadonly(&ev, 1);  // nothing stored: only the rewrite opens files
  const std::string before = ReadFile(hand.envelope);
  // nth is the number of the call to fail, counted from the reset at the start of each case. In a
  // rewrite the first MailStoreOpen is for the envelope and the second for the temporary file. If
  // no temporary name could be made, the record shows "(null)" in its place.
  struct Case {
    const char* method;
    int nth;
    std::string record;
  };
  for (const Case& c :
       {Case{"MailStoreOpen", 1,
             "HandleWrite: can't open note file " + hand.envelope + ", rc=0xffffffff"},
        Case{"MailStoreOpen", 2, "HandleWrite: can't open temp file " + inbox + "/."},
        Case{"MailStoreMakeTempName", 1,
             "HandleWrite: can't open temp file (null), rc=0xffffffff"}}) {
    SCOPED_TRACE(c.record);
    FailStorageReset();
    FailStorageFailCall(c.method, c.nth);
    LogCapture log;
    // The object is read-only, yet the result is 1 and not HANDLE_RC_READONLY: a failed rewrite
    // takes precedence over the refused content.
    EXPECT_EQ(parts[0]->HandleWrite(&ev, obj.get()), 1u);
    EXPECT_EQ(log.count(c.record, 5), 1) << log.dump();
    EXPECT_EQ(ReadFile(hand.envelope), before);
    EXPECT_TRUE(DotFiles(inbox).empty());
  }
  // A data object bound to no handle.
  Owned<SNPDATA> loose(qorNew<SNPDATA>(SNPDATAClass(), &ev));
  // The parent handle is set, so the missing part handle is the one thing wrong. The call has to
  // fail before the envelope is touched.
  loose->ObjSetParentHandle(&ev, note);
  loose->NpDataSetFormat(&ev, NPDATA_FORMAT_MEMORY);
  LogCapture log;
  EXPECT_EQ(parts[0]->HandleWrite(&ev, loose.get()), 1u);
  EXPECT_TRUE(log.contains("HandleWrite: no note part handle", 5));
  EXPECT_EQ(ReadFile(hand.envelope), before);
}

TEST_F(HandleRw, AWriteThatFailsOnTheWayLeavesTheEnvelopeAsItWas) {
  SetUpThreeParts();
  Owned<SNPDATA> obj = Read(parts[0]);
  obj->AnySetReadonly(&ev, 1);
  const std::string before = ReadFile(hand.envelope);
  // Makes the rewrite flush its file, so that the Fsync fault has a call to hit.
  FileSetFlushing(true);
  for (sysio::Op op : {sysio::Op::Write, sysio::Op::Fsync}) {
    sysio::FailNth(op, 1, ENOSPC);
    LogCapture log;
    EXPECT_EQ(parts[0]->HandleWrite(&ev, obj.get()), 1u);
    // Faults are cleared as soon as the write returns, so that none left over can disturb the
    // checks or the next pass.
    sysio::ResetFaults();
    EXPECT_TRUE(log.contains("HandleWrite: can't write temp file", 5)) << log.dump();
    EXPECT_EQ(ReadFile(hand.envelope), before);
    EXPECT_TRUE(DotFiles(inbox).empty());
  }
}

// When the envelope cannot be renamed over, the delete and copy take over;
// the temporary file goes only once the envelope is in place again.
TEST_F(HandleRw, WhenTheRenameFailsTheEnvelopeIsReplacedByACopy) {
  FailStorageScope failing;
  SetUpThreeParts();
  Owned<SNPDATA> obj = Read(parts[0]);
  obj->AnySetReadonly(&ev, 1);
  // The expected envelope is the original text less the 16 characters of "X-Junk: dropped\n".
  // Nothing else differs, because the object still holds what was read from its section and the
  // other lines are already in the form the rewrite gives them.
  const std::string rewritten = [&] {
    std::string t = ThreePartsText("7");
    return t.erase(t.find("X-Junk: dropped\n"), 16);
  }();
  struct Case {
    const char* name;
    std::vector<const char*> failing;  // storage calls that fail once
    std::uint32_t result;
    std::vector<std::string> records;
    bool envelope;  // the rewritten envelope is in place
    bool tempKept;
  };
  // The rename over the envelope fails in every case. The old envelope is then deleted and the
  // temporary file copied into its place; a failed delete doesn't stop the copy. If the copy
  // fails, the temporary file holds the only text and is renamed instead. In the last case that
  // fails too, so the file is kept and the record names it.
  const std::vector<Case> cases = {
      {"copy", {}, HANDLE_RC_READONLY, {"HandleWrite: can't rename "}, true, false},
      {"old envelope not deleted",
       {"MailStoreDelete"},
       HANDLE_RC_READONLY,
       {"HandleWrite: can't remove old envelope file " + hand.envelope + "; ulRC=5"},
       true,
       false},
      {"copy fails, rename of the only copy",
       {"MailStoreCopy"},
       HANDLE_RC_READONLY,
       {"HandleWrite: can't copy " + inbox + "/."},
       true,
       false},
      {"copy and rename fail",
       {"MailStoreCopy", "MailStoreRename"},
       1,
       {"HandleWrite: note file " + hand.envelope + " is kept as " + inbox + "/."},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the envelope and the folder are put back first: a case may end with no envelope, and a
    // temporary file it kept would be counted in the next one.
    tmpWrite(hand.envelope, ThreePartsText("7"));
    for (const std::string& f : DotFiles(inbox)) std::filesystem::remove(f);
    FailStorageReset();
    for (const char* m : c.failing) FailStorageFailCall(m, 1);
    sysio::FailNth(sysio::Op::Rename, 1, EBUSY);
    LogCapture log;
    // HANDLE_RC_READONLY stands for success of the rewrite here, since the object is read-only.
    // The result is 1 only where the envelope did not get back into place.
    EXPECT_EQ(parts[0]->HandleWrite(&ev, obj.get()), c.result);
    sysio::ResetFaults();
    for (const std::string& r : c.records) {
      EXPECT_EQ(log.count(r, 5), 1) << r << "\n" << log.dump();
    }
    EXPECT_EQ(PathExists(hand.envelope), c.envelope);
    if (c.envelope) {
      EXPECT_EQ(ReadFile(hand.envelope), rewritten);
    }
    std::vector<std::string> temps = DotFiles(inbox);
    ASSERT_EQ(temps.size(), c.tempKept ? 1u : 0u);
    if (c.tempKept) {
      EXPECT_EQ(ReadFile(temps[0]), rewritten);
    }
  }
}

// Part file names come from envelopes: a part handle whose file lies outside
// its note's directory, or is one of the folder's own files, is neither read
// nor written.
TEST_F(HandleRw, PartFilesOutsideTheNoteAreNeitherReadNorReplaced) {
  hand = WriteThreeParts(inbox);
  std::string outside = tmp.write("outside.txt", "keep");
  AddEntry(inbox1, "7.ENV", INDEX_KIND_NEW, 3);
  // Taken after the entry is added, so it is the index as the refused writes must leave it.
  const std::string index = ReadFile(inbox + "/QLBOX.NDX");
  note = inbox1->HandleMakeChild(&ev, hand.envelope.c_str(), HT_NOTE);
  // One name climbs out of the folder with "..", one is a full path elsewhere, and the third lies
  // in the right directory but is the folder's index. A check on the directory alone would let the
  // third through.
  for (const std::string& bad : {inbox + "/../../outside.txt", outside, inbox + "/QLBOX.NDX"}) {
    SCOPED_TRACE(bad);
    HANDLE* part = note->HandleMakeChild(&ev, bad.c_str(), HT_NOTEPART);
    LogCapture log;
    Owned<SNPDATA> obj = Read(part, 1);
    EXPECT_EQ(obj->NpDataQueryData(&ev), nullptr);
    EXPECT_TRUE(
        log.contains("HandleRead: part file '" + bad + "' is not inside the note's directory", 5));
    // Complete, writable data in a valid format: nothing but the part's file name can be the
    // reason for the refusal.
    obj->NpDataSetData(&ev, "overwritten", 11);
    obj->NpDataSetFormat(&ev, NPDATA_FORMAT_MEMORY);
    EXPECT_EQ(part->HandleWrite(&ev, obj.get()), 1u);
    EXPECT_TRUE(
        log.contains("HandleWrite: part file '" + bad + "' is not inside the note's directory", 5));
    EXPECT_EQ(ReadFile(outside), "keep");
    EXPECT_EQ(ReadFile(inbox + "/QLBOX.NDX"), index);
  }
}

// Two sessions write different parts of one note at once. Every rewrite
// starts from the envelope the one before it left, so once a write has
// returned its change stays: no later rewrite puts an older envelope back.
TEST_F(HandleRw, RewritesOfOneEnvelopeFromTwoSessionsDoNotLoseEachOther) {
  SetUpThreeParts();
  // The second session has its own handles for the same files, so the two writers share no handle
  // objects, just the envelope on disk.
  HANDLE* root2 = FolderRoot(s2->session());
  HANDLE* inbox2 = root2->HandleMakeChild(&ev, inbox.c_str(), HT_FOLDER);
  HANDLE* note2 = NoteHandle(inbox2, hand);
  std::vector<HANDLE*> parts2 = Children(note2);
  constexpr int kRounds = 200;
  std::atomic<int> failures{0}, lost{0}, ready{0};
  // Runs on two threads, so it counts problems in atomics for the main thread to check after the
  // joins, and has an Environment of its own instead of the fixture's.
  auto writer = [&](HANDLE* part, const std::string& tag) {
    Environment tev;
    QLOBJ* raw = nullptr;
    if (part->HandleRead(&tev, &raw) != 0) ++failures;
    Owned<SNPDATA> obj(static_cast<SNPDATA*>(raw));
    obj->NpDataSetFormat(&tev, NPDATA_FORMAT_MEMORY);
    // Each thread waits here until both have read their part, so the rounds overlap. The 2 must
    // match the number of threads started below.
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      std::string d = tag + std::to_string(i);
      obj->NpHeaderSetField(&tev, NPH_FIELD_CONTENT_DESCRIPTION, d.c_str());
      obj->NpDataSetData(&tev, d.data(), static_cast<std::uint32_t>(d.size()));
      if (part->HandleWrite(&tev, obj.get()) != 0) ++failures;
      // The other thread may have rewritten the envelope since this write returned; the
      // description must still be there, as that rewrite has to start from this one's result. The
      // newline ends the match, so "a1" isn't found inside "a19".
      if (ReadFile(hand.envelope).find("Content-Description: " + d + "\n") == std::string::npos)
        ++lost;
    }
  };
  std::thread a(writer, parts[0], "a");
  std::thread b(writer, parts2[2], "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  std::string env = ReadFile(hand.envelope);
  // 199 is the last of the 200 rounds. The charset next to it shows that the first section's own
  // parameters survived every rewrite from both sides.
  EXPECT_NE(env.find("filename=7/1.TXT; charset=us-ascii\nContent-Description: a199\n"),
            std::string::npos)
      << env;
  EXPECT_NE(env.find("Content-Description: b199\n"), std::string::npos) << env;
  // The closing boundary line is 20 characters with its newline; ending in it shows that the
  // envelope was not cut short.
  EXPECT_EQ(env.substr(env.size() - 20), "--=_mailstor_part--\n");
  EXPECT_TRUE(DotFiles(inbox).empty());
}

}  // namespace
