// A folder index with damage in it, under every operation that reads or
// changes one: nothing good is ever lost or overwritten. A torn tail (what
// a crash leaves of the last record) is cut and the index works on; real
// damage (a whole record that fails its checksum, a bad header, records
// that read whole behind a bad one) is left as it is for the rebuild, and
// every single-entry change to it that sees it is refused (an append looks
// at the header and the last record only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailctrl/open_fixture.h"
#include "mailstor/base/pipe.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Where each record of a whole index starts, in bytes from the start of the
// file, and where the last one ends: asked of the reader, so that the test
// does not depend on the record layout.
std::vector<long> RecordBounds(Environment* ev, const std::string& path) {
  std::unique_ptr<PIPEF, QorDeleter> pipe(static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(ev, 0)));
  pipe->PipeFSetFileName(ev, path.c_str());
  pipe->PipeFSetMode(ev, "r");
  std::vector<long> out;
  if (pipe->PipeOpen(ev) != 0) return out;
  const long header = 16;
  out.push_back(header + static_cast<long>(pipe->PipeFQueryPosition(ev)));
  std::uint16_t version;
  std::string payload;
  while (pipe->PipeReadRecord(ev, &version, &payload) == 0)
    out.push_back(header + static_cast<long>(pipe->PipeFQueryPosition(ev)));
  pipe->PipeClose(ev);
  return out;
}

// The damage done to F/QLBOX.NDX, which holds 1.ENV, 2.ENV and 3.ENV.
struct Damage {
  const char* name;
  std::function<std::string(const std::string& bytes, const std::vector<long>& at)> apply;
  std::vector<std::string> readable;  // what a reader still gets, in order
  bool torn;                          // a crash's leftover: cut, and the index works on
  // Damage before a last record that reads whole: an append checks only the
  // header and the last record, so that it costs the same in any folder, and
  // adds its record behind it; the readers still stop at the damage.
  bool beforeAWholeLast = false;
};

std::string Flip(std::string b, long at, unsigned char with = 0x01) {
  b[static_cast<std::size_t>(at)] = static_cast<char>(b[static_cast<std::size_t>(at)] ^ with);
  return b;
}

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> table = {
      {"byte flipped in the first record",
       [](auto b, auto at) { return Flip(b, at[0] + 12); },
       {},
       false,
       true},
      {"byte flipped in the middle record",
       [](auto b, auto at) { return Flip(b, at[1] + 12); },
       {"1.ENV"},
       false,
       true},
      {"byte flipped in the last record",
       [](auto b, auto at) { return Flip(b, at[2] + 12); },
       {"1.ENV", "2.ENV"},
       false},
      {"checksum of the last record",
       [](auto b, auto at) { return Flip(b, at[3] - 1, 0x80); },
       {"1.ENV", "2.ENV"},
       false},
      {"length of the last record grown",
       [](auto b, auto at) { return Flip(b, at[2] + 4, 0x02); },
       {"1.ENV", "2.ENV"},
       false},
      {"length of the middle record grown",
       [](auto b, auto at) { return Flip(b, at[1] + 4, 0x40); },
       {"1.ENV"},
       false,
       true},
      {"bad header", [](auto b, auto) { return Flip(b, 3); }, {}, false},
      {"torn tail",
       [](auto b, auto at) { return b.substr(0, static_cast<std::size_t>(at[3] - 5)); },
       {"1.ENV", "2.ENV"},
       true},
      {"torn inside the last header",
       [](auto b, auto at) { return b.substr(0, static_cast<std::size_t>(at[2] + 3)); },
       {"1.ENV", "2.ENV"},
       true},
      {"truncated in the middle of the file header",
       [](auto b, auto) { return b.substr(0, 10); },
       {},
       true},
      {"last record zero-filled",
       [](auto b, auto at) {
         std::fill(b.begin() + at[2], b.end(), '\0');
         return b;
       },
       {"1.ENV", "2.ENV"},
       true},
      {"last record's end zero-filled",
       [](auto b, auto at) {
         std::fill(b.begin() + at[2] + 10, b.end(), '\0');
         return b;
       },
       {"1.ENV", "2.ENV"},
       true},
      {"zeros after the last record",
       [](auto b, auto) { return b + std::string(4096, '\0'); },
       {"1.ENV", "2.ENV", "3.ENV"},
       true},
  };
  return table;
}

class IndexDamage : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    WriteIndex("", {{"F", 0x00010000, 3}});
    WriteIndex("F", Notes(3));
    index = Dir("F") + "/QLBOX.NDX";
    rootIndex = Dir("") + "/QLBOX.NDX";
    whole = Slurp(index);
    bounds = RecordBounds(&ev, index);
    ASSERT_EQ(bounds.size(), 4u);
  }

  void Apply(const Damage& d) {
    damaged = d.apply(whole, bounds);
    Spit(index, damaged);
    rootBefore = Slurp(rootIndex);
  }

  // The entries a reader gets from F's index, and how the reading ended.
  std::vector<std::string> Readable(std::uint32_t* end = nullptr) {
    std::vector<std::string> out;
    std::unique_ptr<PIPEF, QorDeleter> pipe(
        static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0)));
    pipe->PipeFSetFileName(&ev, index.c_str());
    pipe->PipeFSetMode(&ev, "r");
    std::uint32_t rc = pipe->PipeOpen(&ev);
    if (rc == 0) {
      std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
      while ((rc = e->IndexReadFromPipe(&ev, pipe.get())) == 0)
        out.push_back(e->IndexQueryFileName(&ev));
      pipe->PipeClose(&ev);
    }
    if (end) *end = rc;
    return out;
  }

  // An entry of F's index, placed through F's handle.
  std::unique_ptr<SINDEX, QorDeleter> Entry(HANDLE* folder, const char* file) {
    std::unique_ptr<SINDEX, QorDeleter> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->IndexSetKind(&ev, 1);
    e->SIndexSetFileName(&ev, file);
    e->ObjSetParentHandle(&ev, folder);
    return e;
  }

  std::string index, rootIndex, whole, damaged, rootBefore;
  std::vector<long> bounds;
};

TEST_F(IndexDamage, NothingGoodIsLostOrOverwritten) {
  enum Op { List, Add, Change, Delete, AdjustCount, AppendPipe };
  const char* opNames[] = {"list", "add", "change", "delete", "adjust count", "append pipe"};
  for (const Damage& d : Damages()) {
    for (Op op : {List, Add, Change, Delete, AdjustCount, AppendPipe}) {
      SCOPED_TRACE(std::string(d.name) + " / " + opNames[op]);
      Apply(d);
      std::uint32_t end = 0;
      ASSERT_EQ(Readable(&end), d.readable);
      EXPECT_EQ(end, d.torn                                ? INDEX_RC_END
                     : d.name == std::string("bad header") ? PIPE_ERROR_NOT_AN_INDEX
                                                           : INDEX_RC_DAMAGED);

      WatchedSession s(store.path());
      HANDLE* folder = FolderHandle(s.get(), "F");
      const bool hasOne =
          std::find(d.readable.begin(), d.readable.end(), "1.ENV") != d.readable.end();
      std::vector<std::string> expected = d.readable;  // after the operation, when torn
      std::uint32_t rc = 0;
      const bool appends = d.torn || d.beforeAWholeLast;  // what an append does
      LogCapture log;
      switch (op) {
        case List: {
          const auto countBefore = StoredChildCount("", "F");
          void* opened = folder->HandleOpen(&ev, folders.back());
          EXPECT_EQ(opened != nullptr, d.name != std::string("bad header"));
          EXPECT_EQ(Children(folder).size(), d.readable.size());
          // The parent's count is corrected only from a whole listing: a
          // torn tail may hide entries behind it as damage does.
          EXPECT_EQ(StoredChildCount("", "F"), countBefore);
          break;
        }
        case Add:
          rc = Entry(folder, "4.ENV")->SIndexAddEntry(&ev);
          EXPECT_EQ(rc, appends ? 0u : SINDEX_RC_DAMAGED);
          expected.push_back("4.ENV");
          break;
        case Change: {
          auto e = Entry(folder, "1.ENV");
          e->IndexSetKind(&ev, 2);
          rc = e->SIndexWriteEntry(&ev);
          EXPECT_EQ(rc, !d.torn ? SINDEX_RC_DAMAGED : hasOne ? 0u : SINDEX_RC_NOT_FOUND);
          break;
        }
        case Delete:
          rc = Entry(folder, "1.ENV")->SIndexDeleteEntry(&ev);
          EXPECT_EQ(rc, !d.torn ? SINDEX_RC_DAMAGED : hasOne ? 0u : SINDEX_RC_NOT_FOUND);
          expected.erase(std::remove(expected.begin(), expected.end(), "1.ENV"), expected.end());
          break;
        case AdjustCount:
          rc = Entry(folder, "1.ENV")->SIndexAdjustChildCount(&ev, 5);
          EXPECT_EQ(rc, !d.torn ? SINDEX_RC_DAMAGED : hasOne ? 0u : SINDEX_RC_NOT_FOUND);
          break;
        case AppendPipe: {
          MSFILE* store = qorNew<MSFILE>(MSFILEClass(), &ev);
          PIPE* pipe = store->MailStoreOpenIndex(&ev, index.c_str(), 'A');
          EXPECT_EQ(pipe != nullptr, appends);
          if (pipe) {
            std::unique_ptr<INDEX, QorDeleter> e(INDEXClass()->M_IndexCreate(&ev));
            e->IndexSetKind(&ev, 1);
            e->IndexSetFileName(&ev, "4.ENV");
            EXPECT_EQ(store->MailStoreWriteIndex(&ev, pipe, e.get()), 0u);
            EXPECT_EQ(store->MailStoreCloseIndex(&ev, pipe), 0u);
          }
          qorFree(store, &ev);
          expected.push_back("4.ENV");
          break;
        }
      }
      if (d.torn) {
        EXPECT_EQ(Readable(&end), op == List ? d.readable : expected);
        EXPECT_EQ(end, INDEX_RC_END);
      } else if (d.beforeAWholeLast && (op == Add || op == AppendPipe)) {
        // The damage and every record behind it stay byte for byte; the new
        // record follows them, for the rebuild to find with its note.
        const std::string now = Slurp(index);
        EXPECT_GT(now.size(), damaged.size());
        EXPECT_EQ(now.substr(0, damaged.size()), damaged);
        EXPECT_EQ(Readable(&end), d.readable);
        EXPECT_EQ(end, INDEX_RC_DAMAGED);
        EXPECT_EQ(Slurp(rootIndex), rootBefore);
      } else {
        EXPECT_EQ(Slurp(index), damaged);  // left for the rebuild, byte for byte
        EXPECT_EQ(Slurp(rootIndex), rootBefore);
        EXPECT_TRUE(log.contains("mailstor reindex")) << log.dump();
      }
      folder->HandleClose(&ev);
    }
  }
}

}  // namespace
