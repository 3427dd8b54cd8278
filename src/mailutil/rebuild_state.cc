// The shared state of an index rebuild (rebuild_state.h).
#include "internal/mailutil/rebuild_state.h"

#include <atomic>
#include <cstdint>

#include "mailstor/base/index.h"

namespace {

// Holds what the steps of an index rebuild share. The console streams and the settle time are
// common to the process, while the counters and the folder pass belong to one thread, so rebuilds
// on different threads do not mix them.
std::FILE* g_consoleOut = nullptr;
std::FILE* g_consoleErr = nullptr;
thread_local MAILSTORINDEXSTATS* t_stats = nullptr;
thread_local MailUtilFolderPass* t_pass = nullptr;
std::atomic<std::uint32_t> g_settleSeconds{3};

}  // namespace

std::FILE* MailUtilQueryConsoleOut() { return g_consoleOut ? g_consoleOut : stdout; }
std::FILE* MailUtilQueryConsoleErr() { return g_consoleErr ? g_consoleErr : stderr; }

MailUtilFolderPass* MailUtilQueryFolderPass() { return t_pass; }
// The caller keeps the answer and sets it again when done, so a nested folder walk gives the outer
// pass back.
MailUtilFolderPass* MailUtilSetFolderPass(MailUtilFolderPass* pass) {
  MailUtilFolderPass* outer = t_pass;
  t_pass = pass;
  return outer;
}

MAILSTORINDEXSTATS* MailUtilQueryIndexStats() { return t_stats; }
MAILSTORINDEXSTATS* MailUtilSetIndexStats(MAILSTORINDEXSTATS* stats) {
  MAILSTORINDEXSTATS* outer = t_stats;
  t_stats = stats;
  return outer;
}

void MailStoreSetIndexSettleTime(std::uint32_t seconds) { g_settleSeconds.store(seconds); }
std::uint32_t MailStoreQueryIndexSettleTime() { return g_settleSeconds.load(); }

void MailStoreSetConsoleStreams(std::FILE* out, std::FILE* err) {
  g_consoleOut = out;
  g_consoleErr = err;
}

void MailUtilKeepOldEntry(Environment* ev, INDEX* entry) {
  MailUtilFolderPass* pass = t_pass;
  const char* file = entry ? entry->IndexQueryFileName(ev) : nullptr;
  if (!pass || !file) return;
  auto it = pass->old.find(file);
  if (it == pass->old.end()) return;
  const MailUtilOldEntry& old = it->second;
  // Only the mark bits come from the old entry; the other address flags stay as the new entry has
  // them.
  entry->IndexSetAddressFlags(ev, (entry->IndexQueryAddressFlags(ev) & ~kMailUtilMarkBits) |
                                      (old.addressFlags & kMailUtilMarkBits));
  // An old low byte of zero leaves the new kind alone. Otherwise just that byte is replaced: new
  // 0x0301 with old 0x0002 gives 0x0302.
  if (old.kind & 0xFF)
    entry->IndexSetKind(ev, (entry->IndexQueryKind(ev) & ~0xFFu) | (old.kind & 0xFF));
  entry->IndexSetText(ev, kMailUtilKeywordsText, old.keywords ? old.keywords->c_str() : nullptr);
  if (old.received) entry->IndexSetDate(ev, INDEX_DATE_RECEIVED, &*old.received);
}
