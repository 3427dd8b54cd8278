// Module start-up and shutdown: the attach and detach routine, the exit
// routine that frees the message texts, and the class initialiser.
#include "mailstor/module.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/guard.h"
#include "internal/mailctrl/module_heap.h"
#include "mailstor/host/exit_list.h"
#include "mailstor/host/resources.h"
#include "mailstor/host/runtime.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/store/storage.h"

namespace {

// Message texts 0 to 21: heap copies of the module's string resources.
char* apszMsgText[MAILSTOR_MSG_TEXT_COUNT];

// Room for 255 characters and the terminating zero.
constexpr std::uint32_t kLoadBufferSize = 256;

// Order code of the exit routine on the host's exit list (high byte of the request).
constexpr std::uint32_t kExitOrder = 0xFF;

MailStoreTextHeap g_heap = {&std::malloc, &std::free};

}  // namespace

void MailStoreSetTextHeap(const MailStoreTextHeap* heap) {
  g_heap = heap ? *heap : MailStoreTextHeap{&std::malloc, &std::free};
}

unsigned long MailStoreModuleInitTerm(unsigned long moduleHandle, unsigned long flag) try {
  switch (flag) {
    case 0: {
      if (HostRuntimeInit() == -1) return 0;
      // Process-wide start-up of the layers beneath the store belongs here:
      // the attach runs once per process, before any thread of the library.
      //
      // A failed registration goes unnoticed; the texts are then not freed
      // at process end, which ends anyway.
      HostExitList(kExitOrder << 8 | EXLST_ADD, &MailStoreModuleExit);
      for (std::uint32_t k = 0; k < MAILSTOR_MSG_TEXT_COUNT; ++k) {
        // A text an earlier attach of this process loaded stays: it is the
        // same resource, and a caller may still hold it.
        if (apszMsgText[k]) continue;
        // A missing resource loads as the empty text.
        char buffer[kLoadBufferSize];
        HostLoadString(moduleHandle, k, buffer, kLoadBufferSize);
        std::size_t n = std::strlen(buffer) + 1;
        apszMsgText[k] = static_cast<char*>(g_heap.alloc(n));
        if (apszMsgText[k]) std::memcpy(apszMsgText[k], buffer, n);
      }
      return 1;
    }
    case 1:
      // Nothing is freed here: the exit routine does that.
      return 1;
    default:
      return 0;
  }
}
MAILSTOR_CATCH_AT_EDGE("MAILSTOR", "MailStoreModuleInitTerm", return 0)

void MailStoreModuleExit(unsigned long reason) {
  if (reason == TC_EXIT) {
    for (char*& text : apszMsgText) {
      if (text) g_heap.release(text);
      text = nullptr;  // freed once, however often the routine runs
    }
  }
  HostExitList(EXLST_EXIT, nullptr);
}

void MAILSTOR_QORInitModule(int major, int minor) try {
  // The runtime initialises a module once per process; later calls find the
  // classes and the global state made.
  static std::once_flag once;
  std::call_once(once, [major, minor] {
    GLOBALSTNewClass(major, minor);
    OBJSTATENewClass(major, minor);
    HANDLENewClass(major, minor);
    SHPNewClass(major, minor);
    GlobalStateInitialize();
    MAILSTORNewClass(0, 0);
    MSFILENewClass(0, 0);
  });
}
MAILSTOR_CATCH_AT_EDGE("MAILSTOR", "MAILSTOR_QORInitModule", return )

const char* MailStoreQueryMsgText(unsigned k) {
  return k < MAILSTOR_MSG_TEXT_COUNT ? apszMsgText[k] : nullptr;
}
