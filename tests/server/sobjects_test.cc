// Server data objects and the header block of a part in an envelope, read
// back with the envelope's own line rules.
#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mailstor/base/avp.h"
#include "mailstor/server/sobjects.h"
#include "support/fake_store_handle.h"
#include "support/temp_dir.h"

namespace {

// A note part's handle (type 3).
struct FakeHandle : FakeStoreHandle {
  explicit FakeHandle(std::string name, StoreHandle* parent = nullptr)
      : FakeStoreHandle(std::move(name), parent, 3) {}
};

struct PartHeaders : ::testing::Test {
  Environment ev;
  TempDir dir;
  std::unique_ptr<SNPDATA, QorDeleter> part{qorNew<SNPDATA>(SNPDATAClass(), &ev)};

  // Writes the block and returns its lines as the envelope reader takes
  // them: pieces of at most 255 characters.
  std::vector<std::string> write(std::uint32_t* rc = nullptr) {
    std::string path = dir.file("block");
    HFILE f = FileOpen(path.c_str(), "w");
    std::uint32_t r = SNOTEClass()->M_SNoteWritePartHeaders(&ev, part.get(), f);
    if (rc) *rc = r;
    FileClose(f);
    std::vector<std::string> lines;
    f = FileOpen(path.c_str(), "r");
    char buf[256];
    while (FileRead(f, buf, sizeof buf, 1)) {
      std::string l(buf);
      EXPECT_FALSE(l.empty() || l.back() != '\n') << "a line came in pieces: " << l;
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    FileClose(f);
    return lines;
  }
};

// What the deletion of a note takes for the part file: after the first
// "filename=" of the Content-Type line, up to a blank or a semicolon.
std::string deletion_file_name(const std::string& contentType) {
  std::string lower = contentType;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  std::string::size_type p = lower.find("filename=", lower.find(':'));
  if (p == std::string::npos) return "";
  std::string::size_type e = contentType.find_first_of(" ;\r\n", p + 9);
  return contentType.substr(p + 9, e == std::string::npos ? std::string::npos : e - p - 9);
}

TEST_F(PartHeaders, OneContentTypeLineWithTheFileRelativeToTheEnvelopeThenTheFieldsThatAreSet) {
  FakeHandle note(dir.file("Work/17.ENV"));
  FakeHandle partHandle(dir.file("Work/17/A1B2C3D4.TXT"), &note);
  part->ObjSetHandle(&ev, &partHandle);
  part->NpDataSetType(&ev, "text");
  part->NpDataSetSubtype(&ev, "plain");
  part->NpHeaderSetParameter(&ev, "charset", "utf-8");
  part->NpHeaderSetParameter(&ev, "name", "my letter; final.txt");
  part->NpHeaderSetParameter(&ev, "FileName", "old/name.txt");  // replaced by the real one
  part->NpHeaderSetField(&ev, NPH_FIELD_CONTENT_ID, "<part1@example.org>");
  part->NpHeaderSetField(&ev, NPH_FIELD_ENCODING, "quoted-printable");
  std::uint32_t rc = 1;
  std::vector<std::string> lines = write(&rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Content-Type: text/plain; filename=17/A1B2C3D4.TXT; charset=utf-8; "
                "name=\"my letter; final.txt\"",
                "Content-ID: <part1@example.org>", "Content-Transfer-Encoding: quoted-printable"}));
  EXPECT_EQ(deletion_file_name(lines[0]), "17/A1B2C3D4.TXT");
}

TEST_F(PartHeaders, WithoutAHandleThePartsOwnFileNameParameterIsUsed) {
  FakeHandle note(dir.file("Work/17.ENV"));
  part->ObjSetParentHandle(&ev, &note);
  part->NpHeaderSetParameter(&ev, "filename", (dir.file("Work") + "/XYZ.DAT").c_str());
  part->NpHeaderSetField(&ev, NPH_FIELD_CONTENT_DESCRIPTION, "A picture");
  std::vector<std::string> lines = write();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Content-Type: text/plain; filename=XYZ.DAT");  // the default type
  EXPECT_EQ(lines[1], "Content-Description: A picture");
}

TEST_F(PartHeaders, NoValueCanBreakALineOrAPieceAndFileNamesStayPlain) {
  FakeHandle note(dir.file("Work/17.ENV"));
  FakeHandle partHandle(dir.file("Work/17/A.TXT"), &note);
  part->ObjSetHandle(&ev, &partHandle);
  part->NpDataSetType(&ev, "text\r\n--evil");
  part->NpDataSetSubtype(&ev, "html");
  part->NpHeaderSetParameter(&ev, "charset", "utf-8\n--boundary\nContent-Type: x/y");
  part->NpHeaderSetParameter(&ev, "long", std::string(300, 'v').c_str());
  part->NpHeaderSetField(&ev, NPH_FIELD_CONTENT_DESCRIPTION,
                         (std::string(250, 'd') + "\xC3\xA9" + std::string(20, 'e')).c_str());
  part->NpHeaderSetField(&ev, NPH_FIELD_CONTENT_ID, ("<" + std::string(300, 'i') + ">").c_str());
  std::vector<std::string> lines = write();
  ASSERT_EQ(lines.size(), 2u);  // the Content-ID does not fit and is left out
  for (const std::string& l : lines) {
    EXPECT_LT(l.size() + 1, 255u);
    EXPECT_NE(l.rfind("--", 0), 0u);
  }
  EXPECT_EQ(lines[0].rfind("Content-Type: text--evil/html; filename=17/A.TXT; charset=", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].find("long="), std::string::npos);  // did not fit
  EXPECT_EQ(deletion_file_name(lines[0]), "17/A.TXT");
  EXPECT_EQ(lines[1].rfind("Content-Description: ddd", 0), 0u);

  // A part file name the envelope rules could not read back is not written.
  FakeHandle spaced(dir.file("Work/17/my part.txt"), &note);
  part->ObjSetHandle(&ev, &spaced);
  std::uint32_t rc = 0;
  lines = write(&rc);
  EXPECT_EQ(rc, 1u);
  EXPECT_EQ(lines[0].find("filename="), std::string::npos);
  EXPECT_EQ(SNOTEClass()->M_SNoteWritePartHeaders(&ev, nullptr, nullptr), 87u);
}

TEST(ServerObjects, ClassesDeriveFromTheBaseClasses) {
  Environment ev;
  EXPECT_TRUE(SFOLDERClass()->qorIsDescendantOf(FOLDERClass()));
  EXPECT_TRUE(SNOTEClass()->qorIsDescendantOf(NOTEClass()));
  EXPECT_TRUE(SNPDATAClass()->qorIsDescendantOf(NPDATAClass()));
  std::unique_ptr<SNOTE, QorDeleter> note(qorNew<SNOTE>(SNOTEClass(), &ev));
  EXPECT_EQ(note->AnyQueryType(&ev), QLTYPE_NOTE);
  EXPECT_STREQ(SNOTEClass()->qorGetMetaclass()->qorGetName(), "M_SNOTE");
}

}  // namespace
