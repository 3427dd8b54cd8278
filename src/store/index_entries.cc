#include "mailstor/store/index_entries.h"

#include "mailstor/base/pipe.h"
#include "mailstor/qor.h"
#include "mailstor/server/sindex.h"
#include "mailstor/store/storage.h"

MailStoreIndexEntries::MailStoreIndexEntries(Environment* ev, MAILSTOR* store,
                                             const char* indexFile, INDEX* entry)
    : IndexEntries(ev), store_(store) {
  if (!store_) return;
  pipe_ = store_->MailStoreOpenIndex(ev, indexFile, 'R');
  if (!pipe_) return;
  if (!entry) entry = own_ = SINDEXClass()->M_IndexCreate(ev);
  attach(pipe_, entry,
         [store](Environment* e, PIPE* p, INDEX* i) { return store->MailStoreReadIndex(e, p, i); });
}

bool MailStoreIndexEntries::endedTorn() const {
  return pipe_ && lastRc() == INDEX_RC_END && qorObjIsA(pipe_, PIPEFClass()) &&
         static_cast<PIPEF*>(pipe_)->PipeFQueryEndedTorn(ev_) != 0;
}

MailStoreIndexEntries::~MailStoreIndexEntries() {
  qorFree(own_, ev_);
  if (pipe_) store_->MailStoreCloseIndex(ev_, pipe_);
}
