// The edge between the library and its host: no exception crosses an
// exported entry point or ends a thread the library started. An exported
// function's body is a function-try-block whose handler logs what was thrown
// (UtilLogException) and returns the function's specified failure value:
//
//   std::uint32_t HANDLE::HandleClose(Environment* ev) try {
//     ...
//   } catch (abi::__forced_unwind&) {
//     throw;  // the thread's own exit (ThreadEnd), not a failure
//   } catch (...) {
//     UtilLogException("HANDLE", "HandleClose");
//     return 1;
//   }
//
// A thread's exit unwinds its stack with an exception of its own, which must
// go on: hence the first handler.
#pragma once

#include <cxxabi.h>

// Logs the exception being handled (call it only inside a catch block) at
// level 5: "op: out of memory; the call failed" for an allocation failure,
// else "op: failed: what". Never throws.
void UtilLogException(const char* module, const char* op) noexcept;
