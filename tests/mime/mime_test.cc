// The MIME parser calls as the store uses them: a letter parsed into a note
// and burst into its folder, the two passes of incorporation, envelopes read
// back into notes and parts, header values into data objects, the envelope
// rewrite of a part, and the copy of a note into another folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/flush_group.h"
#include "internal/base/sysio.h"
#include "internal/mime/envelope.h"
#include "mailstor/base/addr.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "support/fake_store_handle.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Names a test letter in the read-only corpus; tests work on copies made by drop.
std::string corpus(const std::string& name) {
  return std::string(MAILSTOR_TEST_DATA) + "/mail/" + name;
}

// A handle as the MIME layer sees one: a name and a parent.
// A note's handle (type 2).
struct FakeHandle : FakeStoreHandle {
  // Type 2 is fixed here, so the folders and parts that these tests build from this class carry
  // the note's type too.
  explicit FakeHandle(std::string name, StoreHandle* parent = nullptr)
      : FakeStoreHandle(std::move(name), parent, 2) {}
};

template <class T>
using Owned = std::unique_ptr<T, QorDeleter>;

// Directory order is unspecified, so the names are sorted to let whole listings be compared with
// ==.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Addr {
  std::string text, user;
  bool operator==(const Addr&) const = default;
};
// Lets gtest print the addresses of a failed list comparison as text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Addr& a) {
  return os << a.text << " / " << a.user;
}

// Walks one of the header's lists, chosen by n, with each item serving as the cursor for the next.
// The text of an address is the caller's to free, while the user id is not; a null of either
// becomes an empty string.
std::vector<Addr> list(NPHEADER* h, int n) {
  Environment ev;
  std::vector<Addr> out;
  for (QLANY* i = h->NpHeaderQueryFirstListItem(&ev, n); i;
       i = h->NpHeaderQueryNextListItem(&ev, n, i)) {
    QLADDR* a = static_cast<QLADDR*>(i);
    char* t = a->AddrQueryText(&ev);
    out.push_back({t ? t : "", a->AddrQueryUserId(&ev) ? a->AddrQueryUserId(&ev) : ""});
    std::free(t);
  }
  return out;
}

// A parameter that is absent and one that has no value both give "(none)", so the tests using this
// do not tell the two apart.
std::string param(NPHEADER* h, const char* name) {
  Environment ev;
  AVPSTR* p = h->NpHeaderQueryParameter(&ev, name);
  return p && p->AvpStrQueryValue(&ev) ? p->AvpStrQueryValue(&ev) : "(none)";
}

// A std::string must not be built from a null pointer. The marker also keeps a missing value
// distinct from an empty one in the comparisons.
std::string str(const char* s) { return s ? s : "(null)"; }

// For the calls that hand over an allocated string: the text is copied before it is freed, and a
// null is harmless to both steps.
std::string take(char* s) {
  std::string out = str(s);
  std::free(s);
  return out;
}

// Sets up a folder with a handle but no note; a test drops a letter into it and then calls
// makeNote. The members are declared so that the parser is destroyed first, then the note, the
// handles, the directory and last the environment.
class Mime : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSetFlushing(false);
    dir = tmp.mkdir("inbox");
    folder = std::make_unique<FakeHandle>(dir);
  }
  void TearDown() override {
    // A test left early by a failed assertion may still have a fault armed, which would otherwise
    // strike in a later test.
    sysio::ResetFaults();
    FileSetFlushing(true);
  }
  // A note for the file name in the folder, with its handle and a parser.
  void makeNote(const std::string& path) {
    noteHandle = std::make_unique<FakeHandle>(path, folder.get());
    // The old parser was made for the old note, so it has to go before the note is replaced.
    parser.reset();
    note.reset(qorNew<SNOTE>(SNOTEClass(), &ev));
    note->ObjSetHandle(&ev, noteHandle.get());
    note->ObjSetParentHandle(&ev, folder.get());
    // The parser is created last, over a note that already has its handle and its parent folder,
    // since a parse renames that handle and bursts into that folder.
    parser.reset(MIMEClass()->M_MimeCreate(&ev, note.get()));
  }
  // Copies a corpus letter into the inbox. Tests that need several letters side by side give a
  // second name, as the default would be used again.
  std::string drop(const std::string& letter, const std::string& as = "incoming.msg") {
    return tmp.write("inbox/" + as, ReadFile(corpus(letter)));
  }
  // Steps i items on from the first, so part(0) is the first part. The walk stops at the end of
  // the list, and an index past it gives null.
  NPDATA* part(size_t i) {
    QLOBJ* p = note->ObjQueryFirstItem(&ev);
    while (p && i--) p = note->ObjQueryNextItem(&ev, p);
    return static_cast<NPDATA*>(p);
  }

  Environment ev;
  TempDir tmp;
  std::string dir;
  std::unique_ptr<FakeHandle> folder;
  std::unique_ptr<FakeHandle> noteHandle;
  Owned<SNOTE> note;
  Owned<MIME> parser;
};

TEST_F(Mime, AParsedLetterIsBurstIntoItsFolderAndFillsTheNote) {
  std::string path = drop("plain.eml");
  makeNote(path);
  ASSERT_EQ(MIMEParse(parser.get(), path.c_str(), 0), 1);
  EXPECT_EQ(noteHandle->name, dir + "/1.ENV");  // the handle now names the envelope
  // The burst does not consume the letter: the file it was read from stays in the folder with the
  // same bytes.
  EXPECT_EQ(ReadFile(path), ReadFile(corpus("plain.eml")));
  EXPECT_EQ(str(note->NpHeaderQueryField(&ev, NPH_FIELD_SUBJECT)), "Lunch on Friday");
  EXPECT_EQ(str(note->NpHeaderQueryField(&ev, NPH_FIELD_DATE)), "Tue, 2 Jan 2024 09:58:12 +0100");
  EXPECT_EQ(str(note->NpHeaderQueryField(&ev, NPH_FIELD_MESSAGE_ID)), "<plain-1@example.org>");
  EXPECT_EQ(list(note.get(), NPH_LIST_SENDERS),
            (std::vector<Addr>{{"Ann Lee <ann@example.org>", "ann"}}));
  EXPECT_EQ(
      list(note.get(), NPH_LIST_TO),
      (std::vector<Addr>{{"Bob Stone <bob@example.com>", "bob"}, {"carol@example.com", "carol"}}));
  EXPECT_EQ(list(note.get(), NPH_LIST_CC), (std::vector<Addr>{{"Dan <dan@example.net>", "dan"}}));
  EXPECT_EQ(note->ObjQueryParsed(&ev), 1);
  ASSERT_EQ(note->NoteQueryPartCount(&ev), 1u);
  NPDATA* p = part(0);
  EXPECT_EQ(str(p->NpDataQueryType(&ev)), "text");
  EXPECT_EQ(p->NpDataQueryFormat(&ev), NPDATA_FORMAT_FILE);
  // The part holds the path of its file, not the text; that is what the file format checked above
  // stands for.
  EXPECT_EQ(str(p->NpDataQueryData(&ev)), dir + "/1/1.TXT");
  EXPECT_EQ(ReadFile(dir + "/1/1.TXT"), "Hi Bob,\n\nare we still on for lunch on Friday?\n\nAnn\n");
  EXPECT_EQ(p->ObjQueryParentHandle(&ev), noteHandle.get());

  // The note fills its index entry from what the parse gave it.
  Owned<SINDEX> entry(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
  ASSERT_EQ(note->ObjUpdateIndexEntry(&ev, entry.get()), 0u);
  EXPECT_EQ(entry->IndexQueryChildCount(&ev), 1u);
  EXPECT_EQ(str(entry->IndexQueryText(&ev, INDEX_TEXT_SENDER)), "Ann Lee <ann@example.org>");
  // The letter has two To addresses, yet the index entry shows just the first. MimeQueryToText
  // further down gives both, joined with a comma.
  EXPECT_EQ(str(entry->IndexQueryText(&ev, INDEX_TEXT_RECIPIENTS)), "Bob Stone <bob@example.com>");
  EXPECT_EQ(str(entry->IndexQueryText(&ev, INDEX_TEXT_SUBJECT)), "Lunch on Friday");
  const DATETIME* sent = entry->IndexQueryDate(&ev, INDEX_DATE_SENT);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->year, 2024);
  // The hour is the one written in the letter, 9, not the 8 that a conversion of +0100 to UTC
  // would give.
  EXPECT_EQ(sent->hours, 9);

  // The date, from and to texts are allocated for the caller and freed by take; the subject below
  // is borrowed and must not be freed.
  EXPECT_EQ(take(MimeQueryDateText(parser.get())), "Tue, 2 Jan 2024 09:58:12 +0100");
  EXPECT_EQ(take(MimeQueryFromText(parser.get())), "Ann Lee <ann@example.org>");
  EXPECT_EQ(take(MimeQueryToText(parser.get())), "Bob Stone <bob@example.com>, carol@example.com");
  EXPECT_EQ(str(MimeQuerySubject(parser.get())), "Lunch on Friday");

  // The next letter of the folder takes the next number; encoded words are
  // decoded, the one after a B word ending in '=' too.
  path = drop("encoded_words.eml", "second.msg");
  makeNote(path);
  ASSERT_EQ(MIMEParse(parser.get(), path.c_str(), 0), 3);
  EXPECT_EQ(noteHandle->name, dir + "/2.ENV");
  EXPECT_EQ(str(MimeQuerySubject(parser.get())), "Hi there caf\xc3\xa9");
  EXPECT_EQ(list(note.get(), NPH_LIST_TO),
            (std::vector<Addr>{{"J\xc3\xbcrgen <juergen@example.de>", "juergen"}}));
  EXPECT_EQ(list(note.get(), NPH_LIST_SENDERS),
            (std::vector<Addr>{{"Andr\xc3\xa9 Pirard <pirard@example.be>", "pirard"}}));
  // The name reaches the part as decoded UTF-8, just as the header's subject and addresses do.
  EXPECT_EQ(param(part(1), "name"), "\xc3\xa9t\xc3\xa9.jpg");
}

TEST_F(Mime, TheTwoPassesReadTheHeaderFirstAndBurstInTheSecond) {
  std::string path = drop("mixed_base64.eml");
  makeNote(path);
  MIMECTX* ctx = MIMEBeginParse(parser.get(), path.c_str());
  ASSERT_NE(ctx, nullptr);
  // With 0 as the last argument the header is read into the parser alone. The checks that follow
  // show that the note has no subject yet and that nothing was written to the folder.
  EXPECT_NE(MIMEParseHeader(parser.get(), ctx, 0), 0);
  MIMEEndParse(ctx);
  EXPECT_EQ(str(MimeQuerySubject(parser.get())), "The report");
  EXPECT_EQ(note->NpHeaderQueryField(&ev, NPH_FIELD_SUBJECT),
            nullptr);  // the first pass leaves the note
  EXPECT_EQ(names(dir), std::vector<std::string>{"incoming.msg"});

  ctx = MIMEBeginParse(parser.get(), path.c_str());
  // The second pass opens the file again with a new context. The 1 makes the header go into the
  // note as well, and it must come before the body call, which uses the same context.
  ASSERT_NE(MIMEParseHeader(parser.get(), ctx, 1), 0);
  EXPECT_EQ(str(note->NpHeaderQueryField(&ev, NPH_FIELD_SUBJECT)), "The report");
  // The body call does the burst: it returns the number of parts, and after it the handle names
  // the envelope.
  EXPECT_EQ(MIMEParseBody(parser.get(), ctx, 0, 0), 2);
  MIMEEndParse(ctx);
  EXPECT_EQ(noteHandle->name, dir + "/1.ENV");
  EXPECT_EQ(str(part(1)->NpDataQuerySubtype(&ev)), "pdf");
  EXPECT_EQ(param(part(1), "name"), "report.pdf");
  EXPECT_EQ(str(part(1)->NpHeaderQueryField(&ev, NPH_FIELD_ENCODING)), "base64");
  EXPECT_EQ(str(part(1)->NpHeaderQueryField(&ev, NPH_FIELD_CONTENT_DESCRIPTION)),
            "Quarterly report");
  // A file that cannot be opened gives no context, so there is nothing to end here.
  EXPECT_EQ(MIMEBeginParse(parser.get(), (dir + "/missing").c_str()), nullptr);
}

TEST_F(Mime, AFileThatIsNoMailGivesANegativeCountAndAReason) {
  for (const char* bad : {"broken/no_header.txt", "broken/empty.eml"}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    std::string path = drop(bad, "bad");
    makeNote(path);
    EXPECT_LT(MIMEParse(parser.get(), path.c_str(), 0), 0);
    EXPECT_TRUE(log.contains("is not a valid mail file", 4)) << log.dump();
    EXPECT_EQ(names(dir), std::vector<std::string>{"bad"});  // no number taken, nothing written
    EXPECT_EQ(noteHandle->renames, 0);
    EXPECT_EQ(MimeQueryDateText(parser.get()), nullptr);
    MIMECTX* ctx = MIMEBeginParse(parser.get(), path.c_str());
    // The file exists, so a context is given even for these files; it is the header call that
    // turns them down, with 0 for both. The context still has to be ended.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(MIMEParseHeader(parser.get(), ctx, 0) != 0,
              std::string(bad).find("truncated") != std::string::npos);
    MIMEEndParse(ctx);
  }
}

TEST_F(Mime, AnEnvelopeIsParsedInPlaceAndReadBackIntoANote) {
  std::string path = drop("nested.eml");
  makeNote(path);
  ASSERT_EQ(MIMEParse(parser.get(), path.c_str(), 0), 4);
  std::string env = noteHandle->name;

  // The envelope is opened and read once: a second open or read would fail.
  makeNote(env);
  // The second call of each kind is set to fail, so the parse succeeds only if it gets by with one
  // open and one read.
  sysio::FailNth(sysio::Op::Open, 2, EIO);
  sysio::FailNth(sysio::Op::Read, 2, EIO);
  EXPECT_EQ(MIMEParse(parser.get(), env.c_str(), 0), 4);
  sysio::ResetFaults();
  // The handle already names an envelope, so the second parse must neither rename it nor take a
  // new number.
  EXPECT_EQ(noteHandle->renames, 0);
  EXPECT_EQ(noteHandle->name, env);
  EXPECT_EQ(str(MimeQuerySubject(parser.get())), "Nested");
  // Its size on disk is the envelope's and its part files'.
  std::uintmax_t onDisk = std::filesystem::file_size(env);
  for (const auto& f : std::filesystem::directory_iterator(env.substr(0, env.size() - 4)))
    onDisk += std::filesystem::file_size(f.path());
  // The sum covers the files in the part directory without regard to their kind, so the letter
  // file kept there counts as well.
  EXPECT_EQ(note->NoteQuerySize(&ev), static_cast<std::int64_t>(onDisk));

  makeNote(env);
  // This path fills the note without a parser object. It returns 0 for an envelope, and 1 for a
  // raw letter even though the header fields are filled in that case.
  EXPECT_EQ(MIMENOTEParse(note.get(), env.c_str(), 1), 0u);
  EXPECT_EQ(note->ObjQueryParsed(&ev), 1);
  EXPECT_EQ(str(note->NpHeaderQueryContentType(&ev, NPH_CONTENT_TYPE)), "multipart");
  ASSERT_EQ(note->NoteQueryPartCount(&ev), 4u);
  EXPECT_EQ(param(part(2), "multipart"), "mixed.1/alternative.2/related.2");
  EXPECT_EQ(str(part(2)->NpHeaderQueryField(&ev, NPH_FIELD_CONTENT_ID)), "<logo@example.org>");
  EXPECT_EQ(str(part(3)->NpDataQueryData(&ev)), dir + "/1/4.BIN");

  // A raw letter gives its header but no parts; a non-mail file nothing.
  makeNote(path);
  EXPECT_EQ(MIMENOTEParse(note.get(), path.c_str(), 1), 1u);
  EXPECT_EQ(str(note->NpHeaderQueryField(&ev, NPH_FIELD_SUBJECT)), "Nested");
  EXPECT_EQ(note->NoteQueryPartCount(&ev), 0u);
  EXPECT_EQ(MIMENOTEParse(note.get(), corpus("broken/binary.bin").c_str(), 1), 1u);
}

TEST_F(Mime, APartIsFilledFromItsSectionOfTheEnvelope) {
  std::string path = drop("nested.eml");
  makeNote(path);
  ASSERT_EQ(MIMEParse(parser.get(), path.c_str(), 0), 4);
  // The handle has the full path, while the envelope records the part as "1/3.PNG", relative to
  // the folder; the section is found by matching the two.
  FakeHandle partHandle(dir + "/1/3.PNG", noteHandle.get());
  Owned<SNPDATA> obj(qorNew<SNPDATA>(SNPDATAClass(), &ev));
  obj->ObjSetHandle(&ev, &partHandle);
  ASSERT_EQ(MIMEParseNotePart(noteHandle.get(), obj.get()), 0u);
  EXPECT_EQ(str(obj->NpDataQueryType(&ev)), "image");
  EXPECT_EQ(str(obj->NpDataQuerySubtype(&ev)), "png");
  EXPECT_EQ(param(obj.get(), "filename"), "1/3.PNG");
  EXPECT_EQ(param(obj.get(), "multipart"), "mixed.1/alternative.2/related.2");
  EXPECT_EQ(str(obj->NpHeaderQueryField(&ev, NPH_FIELD_CONTENT_ID)), "<logo@example.org>");
  EXPECT_EQ(str(obj->NpHeaderQueryField(&ev, NPH_FIELD_ENCODING)), "base64");

  // Without a handle, by its filename parameter; an unknown part: 1.
  Owned<SNPDATA> byName(qorNew<SNPDATA>(SNPDATAClass(), &ev));
  byName->NpHeaderSetParameter(&ev, "filename", "1/4.BIN");
  // This object has no handle, so the filename parameter set above is what selects the section.
  // The name "data.bin" comes from the envelope and proves that the rest of the section was read.
  ASSERT_EQ(MIMEParseNotePart(noteHandle.get(), byName.get()), 0u);
  EXPECT_EQ(param(byName.get(), "name"), "data.bin");
  FakeHandle other(dir + "/1/9.TXT", noteHandle.get());
  Owned<SNPDATA> unknown(qorNew<SNPDATA>(SNPDATAClass(), &ev));
  unknown->ObjSetHandle(&ev, &other);
  EXPECT_EQ(MIMEParseNotePart(noteHandle.get(), unknown.get()), 1u);
  // A part that no section describes leaves the object as it was, without a type.
  EXPECT_EQ(unknown->NpDataQueryType(&ev), nullptr);
}

TEST(MimeValues, HeaderValuesGoIntoDataObjects) {
  Environment ev;
  // One object serves all the cases, so each parse has to replace the type, subtype and parameters
  // of the one before: "text" alone must clear the subtype "octet-stream" left by the previous
  // value.
  Owned<SNPDATA> obj(qorNew<SNPDATA>(SNPDATAClass(), &ev));
  struct Case {
    const char* value;
    const char* type;
    const char* subtype;
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"text/plain; filename=17/1.TXT; charset=utf-8",
       "text",
       "plain",
       {{"filename", "17/1.TXT"}, {"charset", "utf-8"}}},
      {" Image/JPEG ;name=\"a b; c.jpg\" ; x=\"q\\\"uote\"",
       "image",
       "jpeg",
       {{"name", "a b; c.jpg"}, {"x", "q\"uote"}}},
      {"application/octet-stream", "application", "octet-stream", {}},
      {"text", "text", nullptr, {}},
      {"text/plain; broken; Flowed=Yes", "text", "plain", {{"flowed", "Yes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(MimeParseContentType(nullptr, obj.get(), c.value, 0, 0), 0u);
    EXPECT_EQ(str(obj->NpDataQueryType(&ev)), str(c.type));
    EXPECT_EQ(str(obj->NpDataQuerySubtype(&ev)), str(c.subtype));
    // The order of the parameters counts here. Types and parameter names come out in lower case
    // while values keep theirs, so "Flowed=Yes" gives flowed and Yes; a piece without "=" is
    // dropped.
    std::vector<std::pair<std::string, std::string>> got;
    for (QLANY* i = obj->NpHeaderQueryFirstListItem(&ev, 0); i;
         i = obj->NpHeaderQueryNextListItem(&ev, 0, i)) {
      AVPSTR* p = static_cast<AVPSTR*>(i);
      got.emplace_back(p->AvpQueryName(&ev), str(p->AvpStrQueryValue(&ev)));
    }
    EXPECT_EQ(got, c.params);
  }
  // No parser is needed for these calls, so null is passed. Blanks around the value are trimmed,
  // and the transfer encoding is also put in lower case, but the content id and description keep
  // theirs.
  EXPECT_EQ(MimeParseContentId(nullptr, obj.get(), " <a@b> "), 0u);
  EXPECT_EQ(MimeParseContentDescription(nullptr, obj.get(), " A photo "), 0u);
  EXPECT_EQ(MimeParseContentTransferEncoding(nullptr, obj.get(), " Base64"), 0u);
  EXPECT_EQ(str(obj->NpHeaderQueryField(&ev, NPH_FIELD_CONTENT_ID)), "<a@b>");
  EXPECT_EQ(str(obj->NpHeaderQueryField(&ev, NPH_FIELD_CONTENT_DESCRIPTION)), "A photo");
  EXPECT_EQ(str(obj->NpHeaderQueryField(&ev, NPH_FIELD_ENCODING)), "base64");
  // A missing object and a missing value are both reported with 1.
  EXPECT_EQ(MimeParseContentType(nullptr, nullptr, "text/plain", 0, 0), 1u);
  EXPECT_EQ(MimeParseContentId(nullptr, obj.get(), nullptr), 1u);
}

// A part section rewritten the way the handle layer rewrites envelopes: the
// four Content- lines parsed into a data object and written again from it.
TEST_F(Mime, ARewrittenSectionKeepsWhatTheEnvelopeRecords) {
  for (const char* letter :
       {"nested.eml", "encoded_words.eml", "hostile_names.eml", "mixed_base64.eml"}) {
    SCOPED_TRACE(letter);
    std::string path = drop(letter, "in");
    makeNote(path);
    ASSERT_GT(MIMEParse(parser.get(), path.c_str(), 0), 0);
    std::string env = noteHandle->name;
    mime::Envelope before;
    std::string why;
    ASSERT_TRUE(mime::EnvelopeRead(env, &before, &why)) << why;

    std::string text = ReadFile(env);
    // Takes the envelope's header up to the first boundary line. Searching for the line end
    // together with the dashes and adding 1 keeps that line end, so the first new section starts
    // on a line of its own.
    std::string rewritten = text.substr(0, text.find("\n--") + 1);
    std::string tmpName = dir + "/rewrite.tmp";
    for (const mime::EnvelopePart& p : before.parts) {
      Owned<SNPDATA> scratch(qorNew<SNPDATA>(SNPDATAClass(), &ev));
      std::string ct = p.type + "/" + p.subtype;
      // Puts the header value together again from the parsed parameters. A value with a blank is
      // quoted so that it is read back as one value; the others are written bare.
      for (const mime::Param& q : p.params)
        ct += "; " + q.first + "=" +
              (q.second.find(' ') != std::string::npos ? "\"" + q.second + "\"" : q.second);
      MimeParseContentType(parser.get(), scratch.get(), ct.c_str(), 0, 0);
      if (!p.contentId.empty())
        MimeParseContentId(parser.get(), scratch.get(), p.contentId.c_str());
      if (!p.description.empty())
        MimeParseContentDescription(parser.get(), scratch.get(), p.description.c_str());
      if (!p.encoding.empty())
        MimeParseContentTransferEncoding(parser.get(), scratch.get(), p.encoding.c_str());
      // The temporary file is opened for writing anew for each part, so it holds one part's
      // headers when it is read back into the envelope text.
      HFILE f = FileOpen(tmpName.c_str(), "w");
      ASSERT_NE(f, FILE_INVALID);
      EXPECT_EQ(SNOTEClass()->M_SNoteWritePartHeaders(&ev, scratch.get(), f), 0u);
      FileClose(f);
      rewritten += "--=_mailstor_part\n" + ReadFile(tmpName) + "\n";
    }
    // The closing boundary ends the last section; the result is then read by the same reader as
    // the original, and both are compared part by part.
    rewritten += "--=_mailstor_part--\n";
    std::string again = dir + "/again.ENV";
    tmp.write("inbox/again.ENV", rewritten);
    mime::Envelope after;
    ASSERT_TRUE(mime::EnvelopeRead(again, &after, &why)) << why << "\n" << rewritten;
    ASSERT_EQ(after.parts.size(), before.parts.size());
    for (size_t i = 0; i < before.parts.size(); ++i) {
      const mime::EnvelopePart &a = before.parts[i], &b = after.parts[i];
      EXPECT_EQ(b.type + "/" + b.subtype, a.type + "/" + a.subtype);
      EXPECT_EQ(b.filename, a.filename);
      // Compared as sets, since the rewrite may put the parameters in another order without
      // changing what they say.
      EXPECT_EQ(std::set<mime::Param>(b.params.begin(), b.params.end()),
                std::set<mime::Param>(a.params.begin(), a.params.end()))
          << rewritten;
      EXPECT_EQ(b.contentId, a.contentId);
      EXPECT_EQ(b.description, a.description);
      EXPECT_EQ(b.encoding, a.encoding);
    }
    // Both files are removed so that the next letter is burst into a folder without them.
    fs::remove(again);
    fs::remove(tmpName);
  }
}

// Adds a target folder and a burst note with two parts and an index entry, ready to be copied. The
// target begins empty, so the first copy is number 1.
class Copy : public Mime {
 protected:
  void SetUp() override {
    // The base set-up comes first, because it creates the inbox that drop and makeNote need.
    Mime::SetUp();
    target = tmp.mkdir("ann");
    targetHandle = std::make_unique<FakeHandle>(target);
    inbox.reset(qorNew<SFOLDER>(SFOLDERClass(), &ev));
    inbox->ObjSetHandle(&ev, targetHandle.get());
    inbox->FolderSetFlags(&ev, FOLDER_EXISTING);
    entry.reset(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    std::string path = drop("mixed_base64.eml");
    makeNote(path);
    // The note finds its index entry as its parent. The kind and the child count set on it below
    // are those expected back from the target's index after a copy.
    note->ObjSetParent(&ev, entry.get());
    ASSERT_EQ(MIMEParse(parser.get(), path.c_str(), 0), 2);
    entry->IndexSetKind(&ev, INDEX_KIND_NEW);
    entry->IndexSetChildCount(&ev, 2);
    entry->IndexSetText(&ev, INDEX_TEXT_SUBJECT, "The report");
    entry->IndexSetText(&ev, INDEX_TEXT_SENDER, "Ann Lee <ann@example.org>");
    entry->SIndexSetFileName(&ev, "1.ENV");
    entry->ObjSetName(&ev, "incoming.msg");
    // Read after the parse, when the handle no longer names incoming.msg but the envelope, 1.ENV.
    source = noteHandle->name;
    sourceText = ReadFile(source);
  }
  // The entry of the target folder's index for a file name.
  Owned<SINDEX> readEntry(const std::string& file) {
    // The parent handle says which folder's index is read and the file name which entry. The
    // result is null if the entry cannot be read, so callers can test for its presence.
    Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->ObjSetParentHandle(&ev, targetHandle.get());
    e->SIndexSetFileName(&ev, file.c_str());
    if (e->SIndexReadEntry(&ev) != 0) e.reset();
    return e;
  }
  std::string target;
  std::unique_ptr<FakeHandle> targetHandle;
  Owned<SFOLDER> inbox;
  Owned<SINDEX> entry;
  std::string source, sourceText;
};

TEST_F(Copy, ACopyIsAWholeNoteWithItsEntryInTheTargetFolder) {
  ASSERT_EQ(note->ObjCopyToFolder(&ev, inbox.get(), 1), 0u);
  EXPECT_EQ(ReadFile(source), sourceText);  // the original is untouched
  mime::Envelope copy;
  std::string why;
  ASSERT_TRUE(mime::EnvelopeRead(target + "/1.ENV", &copy, &why)) << why;
  ASSERT_EQ(copy.parts.size(), 2u);
  // The part's name is recorded with the number of the copy. It is the same as the original's here
  // because both folders were empty; the second copy below shows it change to "2/1.TXT".
  EXPECT_EQ(copy.parts[1].filename, "1/2.PDF");
  EXPECT_EQ(ReadFile(target + "/1/2.PDF"), ReadFile(dir + "/1/2.PDF"));
  // Same number, same text, but for the source line of the letter burst
  // into the original, which names a file of the original's folder only.
  std::string expected = sourceText;
  std::size_t line = expected.find("X-Mailstor-Source: ");
  ASSERT_NE(line, std::string::npos);
  // The count runs from the start of the line through its line end, so the whole line goes and no
  // blank line is left that would end the header early.
  expected.erase(line, expected.find('\n', line) + 1 - line);
  EXPECT_EQ(ReadFile(target + "/1.ENV"), expected);
  Owned<SINDEX> e = readEntry("1.ENV");
  ASSERT_TRUE(e);
  EXPECT_EQ(str(e->IndexQueryText(&ev, INDEX_TEXT_SUBJECT)), "The report");
  EXPECT_EQ(e->IndexQueryChildCount(&ev), 2u);
  EXPECT_EQ(e->IndexQueryKind(&ev), INDEX_KIND_NEW);

  // The next copy takes the folder's next number; a subject changed on the
  // note is the copy's subject, and the next copy has the original again.
  note->NpHeaderSetField(&ev, NPH_FIELD_SUBJECT, "Undeliverable mail for ghost (Caf\xc3\xa9)");
  ASSERT_EQ(note->ObjCopyToFolder(&ev, inbox.get(), 1), 0u);
  mime::Envelope second;
  ASSERT_TRUE(mime::EnvelopeRead(target + "/2.ENV", &second, &why)) << why;
  EXPECT_EQ(second.parts[0].filename, "2/1.TXT");
  EXPECT_EQ(mime::HeaderSummarize(second.header, true).subject,
            "Undeliverable mail for ghost (Caf\xc3\xa9)");
  // Just the word that is not ASCII is written as an encoded word; the plain words before it stay
  // readable in the envelope.
  EXPECT_NE(ReadFile(target + "/2.ENV").find("Subject: Undeliverable mail for ghost =?"),
            std::string::npos);
  note->NpHeaderSetField(&ev, NPH_FIELD_SUBJECT, "The report");
  ASSERT_EQ(note->ObjCopyToFolder(&ev, inbox.get(), 1), 0u);
  std::string third = ReadFile(target + "/3.ENV");
  // With the original subject set again the copy has the plain line, so the changed subject went
  // into the second copy and not into the original envelope.
  EXPECT_NE(third.find("\nSubject: The report\n"), std::string::npos);
  EXPECT_TRUE(readEntry("2.ENV") && readEntry("3.ENV"));
}

TEST_F(Copy, AFailedCopyLeavesNoEntryAndNoFilesBehind) {
  // The sequence and lock files may stay behind after a failed copy and are left out. The index
  // file is not, so a copy that fails before the folder has an index must not leave a new one.
  auto listing = [&] {
    std::vector<std::string> n = names(target);
    n.erase(std::remove(n.begin(), n.end(), "QLBOX.SEQ"), n.end());
    n.erase(std::remove(n.begin(), n.end(), "QLBOX.LCK"), n.end());
    return n;
  };
  // Each pair names a kind of system call and which call of that kind is to fail, counted from
  // when the fault is armed. Together they break the copy at different stages.
  const std::pair<sysio::Op, int> faults[] = {
      {sysio::Op::Write, 1},  {sysio::Op::Write, 2}, {sysio::Op::Write, 3},
      {sysio::Op::Write, 4},  {sysio::Op::Fsync, 1}, {sysio::Op::Fsync, 3},
      {sysio::Op::Rename, 1}, {sysio::Op::Mkdir, 1}, {sysio::Op::Open, 2}};
  int failed = 0;
  for (auto [op, nth] : faults) {
    SCOPED_TRACE(std::to_string(static_cast<int>(op)) + "/" + std::to_string(nth));
    // Listed anew in each round, because a round whose fault is never reached adds a whole note to
    // the folder.
    std::vector<std::string> before = listing();
    sysio::FailNth(op, nth, ENOSPC);
    std::uint32_t rc = note->ObjCopyToFolder(&ev, inbox.get(), 1);
    // The fault is cleared before the folder is looked at, or one that has not struck yet would
    // hit the test's own reads.
    sysio::ResetFaults();
    std::vector<std::string> after = listing();
    if (rc == 0) {
      // The fault fell after the copy's last such call: a whole new note.
      std::set<std::string> added;
      for (const std::string& n : after)
        if (std::find(before.begin(), before.end(), n) == before.end()) added.insert(n);
      // The index file is new after the first copy that succeeds and already there later, so it is
      // taken out of the count. What remains is the envelope and its part directory.
      added.erase("QLBOX.NDX");
      ASSERT_EQ(added.size(), 2u);
      EXPECT_TRUE(readEntry(*std::find_if(added.begin(), added.end(), [](const std::string& n) {
        return n.size() > 4 && n.substr(n.size() - 4) == ".ENV";
      })));
      continue;
    }
    ++failed;
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(after, before);
    for (const std::string& n : after) {
      if (n.size() > 4 && n.substr(n.size() - 4) == ".ENV") {
        EXPECT_TRUE(readEntry(n)) << n;  // every envelope left has its entry
      }
    }
  }
  // Guards against a test that proves nothing: at least six of the nine faults must really have
  // stopped a copy.
  EXPECT_GE(failed, 6);
  // A note that has no envelope, or a target that is not a folder.
  Owned<SNOTE> bare(qorNew<SNOTE>(SNOTEClass(), &ev));
  EXPECT_EQ(bare->ObjCopyToFolder(&ev, inbox.get(), 1), 1u);
  // An index entry is passed where a folder is expected; the copy has to notice this from the
  // object's class.
  EXPECT_EQ(note->ObjCopyToFolder(&ev, entry.get(), 1), 1u);
}

// Every file and directory of a copy is flushed before its index entry is
// written, and the entry after it: a crash of the machine leaves a whole
// note behind an entry, or no entry (at most an envelope that none names).
TEST_F(Copy, EveryFileOfACopyIsOnDiskBeforeItsEntryNamesIt) {
  const std::string index = target + "/QLBOX.NDX";
  // An index that does not exist yet counts as size 0, so its first entry also shows as growth.
  auto index_size = [&] {
    struct stat st;
    return ::stat(index.c_str(), &st) == 0 ? st.st_size : 0;
  };
  // One record for each flush, with the state of the folder at that moment. The order of the steps
  // is judged from these records after the copy is done.
  struct Flushed {
    std::string path;
    off_t indexSize;  // when the flush was made
    bool envelope;    // the envelope was there
  };
  std::vector<Flushed> flushed;
  sysio::FlushGroup group(
      [&](const std::vector<sysio::FlushGroup::Request>& batch) {
        for (const auto& r : batch) {
          char buf[4096];
          // On Linux this link gives the path behind a descriptor. The call adds no terminating
          // null, so the length it returns is used, and a failure is recorded as an empty path.
          ssize_t n =
              ::readlink(("/proc/self/fd/" + std::to_string(r.fd)).c_str(), buf, sizeof buf);
          flushed.push_back({std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
                             index_size(), std::filesystem::exists(target + "/1.ENV")});
        }
        // After the record is made the flush is carried out as usual, so the copy runs its normal
        // course.
        return sysio::FlushGroup::DefaultFlush(batch);
      },
      1);
  // The size before the copy is the yardstick: a flush seen at this size was made before the entry
  // was written, one at a larger size after it.
  const off_t before = index_size();
  FileSetFlushing(true);  // off for the other tests of the suite
  {
    sysio::ScopedFlushGroup through(&group);
    ASSERT_EQ(note->ObjCopyToFolder(&ev, inbox.get(), 1), 0u);
  }
  // The parts were flushed where they were staged.
  std::set<std::string> unflushed = {target + "/1.ENV", target + "/.1.parts", target};
  for (const auto& e : std::filesystem::directory_iterator(target + "/1"))
    unflushed.insert(target + "/.1.parts/" + e.path().filename().string());
  EXPECT_EQ(unflushed.size(), 6u);  // two parts and the letter file
  for (const Flushed& f : flushed) {
    const bool part = f.path.find("/.1.parts") != std::string::npos;
    // A path is ticked off if it was flushed while the index had its old size. For the staged
    // parts the envelope must not have been there yet either, so parts come before the envelope
    // and the envelope before the entry.
    if (f.indexSize == before && (!part || !f.envelope)) unflushed.erase(f.path);
  }
  for (const std::string& p : unflushed) ADD_FAILURE() << p << " not flushed before the entry";
  // The index itself must be flushed after it has grown; a flush at the old size would not cover
  // the new entry.
  EXPECT_TRUE(std::any_of(flushed.begin(), flushed.end(), [&](const Flushed& f) {
    return f.path == index && f.indexSize > before;
  })) << "the entry is not flushed";
}

// Dates as letters write them reach the date converter unchanged, the
// forms GMime gets wrong among them.
TEST_F(Mime, DateTextsAreHandedOnAsWritten) {
  // The numbers are the clock time as written, with no shift to UTC: 23:59:59 -0500 stays on 2
  // January. Two-digit years give 1996 and 1999 for 96 and 99, but 2049 for 49.
  struct Case {
    const char* header;
    int year, month, day, hours, minutes, seconds;
  } cases[] = {
      {"Tue, 2 Jan 96 00:01 +0000", 1996, 1, 2, 0, 1, 0},  // two-digit year, no seconds
      {"2 Jan 2024 23:59:59 -0500", 2024, 1, 2, 23, 59, 59},
      {"Fri, 31 Dec 99 12:30:15\n +0100 (CET)", 1999, 12, 31, 12, 30, 15},
      {"Mon, 1 Feb 49 08:00:00 GMT", 2049, 2, 1, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::string path = tmp.write(
        "inbox/dated", std::string("From: a@example.org\nDate: ") + c.header + "\n\nbody\n");
    makeNote(path);
    MIMECTX* ctx = MIMEBeginParse(parser.get(), path.c_str());
    // The header pass with 0 is enough here, as the date text is asked of the parser and not of
    // the note; nothing is burst.
    ASSERT_NE(MIMEParseHeader(parser.get(), ctx, 0), 0);
    MIMEEndParse(ctx);
    char* text = MimeQueryDateText(parser.get());
    ASSERT_NE(text, nullptr);
    std::string written = c.header;
    // Puts the written value into unfolded form, with two blanks for the line end and the blank
    // after it. Each replacement removes a line end, so the loop comes to a stop.
    for (size_t i; (i = written.find("\n ")) != std::string::npos;) written.replace(i, 2, "  ");
    // Sixteen characters reach into the time of day. In the folded case the fold comes at position
    // 23, so it lies outside this comparison and is covered by the conversion below.
    EXPECT_EQ(std::string(text).substr(0, 16), written.substr(0, 16));
    DATETIME dt{};
    EXPECT_NE(DateTimeFromRFC822(text, &dt), 0);
    std::free(text);
    EXPECT_EQ(dt.year, c.year);
    EXPECT_EQ(dt.month, c.month);
    EXPECT_EQ(dt.day, c.day);
    EXPECT_EQ(dt.hours, c.hours);
    EXPECT_EQ(dt.minutes, c.minutes);
    EXPECT_EQ(dt.seconds, c.seconds);
  }
}

}  // namespace
