// Shared by the index rebuild tests: the module started, the rebuild's
// console streams captured, a store tree under a temporary directory, and
// the entries of a rebuilt index read back.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/mailutil/mailutil.h"
#include "mailstor/module.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/sindex.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/storage.h"
#include "support/log_capture.h"
#include "support/start_up.h"
#include "support/temp_dir.h"

template <class T>
using Owned = std::unique_ptr<T, QorDeleter>;

inline std::string Corpus(const std::string& name) {
  return std::string(MAILSTOR_TEST_DATA) + "/mail/" + name;
}

// Every entry of a folder index, in file order.
struct IndexContent {
  bool exists = false;
  std::vector<Owned<SINDEX>> entries;

  // The entry of that file name, or null.
  SINDEX* file(const std::string& fileName) const {
    Environment ev;
    for (auto& e : entries)
      if (e->SIndexQueryFileName(&ev) && fileName == e->SIndexQueryFileName(&ev)) return e.get();
    return nullptr;
  }
  // The entry of that name, or null.
  SINDEX* named(const std::string& name) const {
    Environment ev;
    for (auto& e : entries)
      if (e->ObjQueryName(&ev) && name == e->ObjQueryName(&ev)) return e.get();
    return nullptr;
  }
  std::vector<std::string> fileNames() const {
    Environment ev;
    std::vector<std::string> out;
    for (auto& e : entries)
      out.push_back(e->SIndexQueryFileName(&ev) ? e->SIndexQueryFileName(&ev) : "");
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline IndexContent ReadIndexOf(const std::string& dir) {
  Environment ev;
  IndexContent c;
  Owned<MAILSTOR> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
  std::string path = dir + "/QLBOX.NDX";
  c.exists = std::filesystem::exists(path);
  PIPE* pipe = store->MailStoreOpenIndex(&ev, path.c_str(), 'R');
  if (!pipe) return c;
  for (;;) {
    Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    std::uint32_t rc = store->MailStoreReadIndex(&ev, pipe, e.get());
    if (rc != 0 && rc != INDEX_RC_OLDVERSION) break;
    c.entries.push_back(std::move(e));
  }
  store->MailStoreCloseIndex(&ev, pipe);
  return c;
}

// Writes an index of entries with these file names (and names).
inline void WriteIndexOf(const std::string& dir, const std::vector<std::string>& fileNames) {
  Environment ev;
  Owned<MAILSTOR> store(qorNew<MAILSTOR>(MSFILEClass(), &ev));
  std::string path = dir + "/QLBOX.NDX";
  PIPE* pipe = store->MailStoreOpenIndex(&ev, path.c_str(), 'W');
  ASSERT_NE(pipe, nullptr);
  for (const std::string& f : fileNames) {
    Owned<SINDEX> e(static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(&ev)));
    e->IndexSetKind(&ev, INDEX_KIND_READ);
    e->SIndexSetFileName(&ev, f.c_str());
    e->ObjSetName(&ev, f.c_str());
    ASSERT_EQ(store->MailStoreWriteIndex(&ev, pipe, e.get()), 0u);
  }
  ASSERT_EQ(store->MailStoreCloseIndex(&ev, pipe), 0u);
}

// The "$SORTED " item of the folder of the directory, if it has one.
inline std::optional<std::string> SortedMark(const std::string& dir) {
  Environment ev;
  Owned<SFOLDER> folder(qorNew<SFOLDER>(SFOLDERClass(), &ev));
  folder->ObjSetName(&ev, dir.c_str());
  folder->FolderSetFlags(&ev, FOLDER_EXISTING);
  if (folder->ObjReadExtInfo(&ev) != 0) return std::nullopt;
  return folder->ObjQueryExtInfoItem(&ev, "$SORTED ");
}

// The names in a directory but a folder's lock file, which holds nothing and
// is there once the folder was locked.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != SFOLDER_LOCK_FILE_NAME) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Envelopes (n.ENV) in a directory.
inline std::vector<std::string> Envelopes(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : ListDir(dir))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ENV") == 0) out.push_back(n);
  return out;
}

class ReindexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModule();
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    ASSERT_NE(err_, nullptr);
    MailStoreSetConsoleStreams(out_, err_);
    // Letters copied in just now are taken at once (the settle time has
    // tests of its own).
    MailStoreSetIndexSettleTime(0);
  }
  void TearDown() override {
    MailStoreSetConsoleStreams(nullptr, nullptr);
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
  }

  static std::string Drain(std::FILE* f) {
    std::fflush(f);
    std::string s;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    // Start afresh for the next read.
    std::rewind(f);
    if (ftruncate(fileno(f), 0) != 0) ADD_FAILURE() << "can't reset the captured stream";
    return s;
  }
  std::string Out() { return Drain(out_); }
  std::string Err() { return Drain(err_); }

  // Copies a letter of the corpus into the tree.
  std::string Letter(const std::string& corpusName, const std::string& relative) {
    std::filesystem::create_directories(std::filesystem::path(tmp.file(relative)).parent_path());
    std::filesystem::copy_file(Corpus(corpusName), tmp.file(relative));
    return tmp.file(relative);
  }

  // An envelope as an earlier burst leaves it: D/n.ENV and its body-part
  // directory D/n with one text part.
  void Envelope(const std::string& folder, const std::string& n, const std::string& subject) {
    tmp.write(folder + "/" + n + ".ENV",
              "X-Mailstor-Envelope: 1\n"
              "From: Ann Lee <ann@example.org>\n"
              "To: bob@example.com\n"
              "Subject: " +
                  subject +
                  "\n"
                  "Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
                  "\n"
                  "--=_mailstor_part\n"
                  "Content-Type: text/plain; filename=" +
                  n +
                  "/1.TXT; charset=us-ascii\n"
                  "\n"
                  "--=_mailstor_part--\n");
    tmp.write(folder + "/" + n + "/1.TXT", "hello\n");
  }

  TempDir tmp;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};
