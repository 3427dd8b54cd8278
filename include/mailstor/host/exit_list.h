// The host's process exit list: routines that run when the process ends.
//
// A routine is added with a request whose low byte is EXLST_ADD and whose
// high byte is its order code; at process end the routines run one after the
// other, lowest order code first (equal codes in the order they were added).
// Each gets the termination reason and tells the list that it has finished
// with HostExitList(EXLST_EXIT, nullptr). On Linux the list hangs on one
// atexit() hook, so it runs at a normal end (reason TC_EXIT).
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

using HostExitRoutine = void (*)(unsigned long reason);

// Request codes (low byte).
constexpr std::uint32_t EXLST_ADD = 1;
constexpr std::uint32_t EXLST_REMOVE = 2;
constexpr std::uint32_t EXLST_EXIT = 3;

// Termination reasons handed to the routines.
constexpr unsigned long TC_EXIT = 0;  // normal end
constexpr unsigned long TC_HARDERROR = 1;
constexpr unsigned long TC_TRAP = 2;
constexpr unsigned long TC_KILLPROCESS = 3;

// Return codes (the host system's numbers).
constexpr std::uint32_t EXLST_NO_ERROR = 0;
constexpr std::uint32_t EXLST_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t EXLST_ERROR_INVALID_FUNCTION = 1;

// EXLST_ADD (with the order code in bits 8 to 15) adds the routine, or gives
// an added routine its new order code; EXLST_REMOVE takes it off the list;
// EXLST_EXIT (routine ignored) reports that the running routine has finished.
std::uint32_t HostExitList(std::uint32_t request, HostExitRoutine routine);

// Runs the list now with the given reason and empties it; the process-exit
// hook calls it with TC_EXIT. Every routine runs at most once.
void HostExitListRun(unsigned long reason);

// Nonzero when the routine is on the list.
int HostExitListQueryRegistered(HostExitRoutine routine);
// Number of EXLST_EXIT reports received so far.
std::uint32_t HostExitListQueryCompletions();

MAILSTOR_API_END
