// The edge between the library and its host: no exception crosses an
// exported entry point or ends a thread the library started. An exported
// function's body is a function-try-block whose handlers log what was thrown
// and return the function's specified failure value:
//
//   std::uint32_t HANDLE::HandleClose(Environment* ev) try {
//     ...
//   } MAILSTOR_CATCH_AT_EDGE("HANDLE", "HandleClose", return 1)
//
// A thread's end goes on through them: ThreadEnd's UtilThreadExit, and the
// unwinding of pthread_exit or a cancellation (abi::__forced_unwind), which
// must never be swallowed.
#pragma once

#include <cxxabi.h>

// What ThreadEnd throws on a thread that ThreadBegin started.
struct UtilThreadExit {};

// Logs the exception being handled (call it only inside a catch block) at
// level 5: "op: out of memory; the call failed" for an allocation failure,
// else "op: failed: what". Never throws.
void UtilLogException(const char* module, const char* op) noexcept;

#define MAILSTOR_CATCH_AT_EDGE(module, op, ...) \
  catch (abi::__forced_unwind&) {               \
    throw;                                      \
  }                                             \
  catch (const UtilThreadExit&) {               \
    throw;                                      \
  }                                             \
  catch (...) {                                 \
    UtilLogException(module, op);               \
    __VA_ARGS__;                                \
  }
