// Semaphores of the base services library.
//
// Mutex semaphores are in-process, re-entrant for their owner (free after as
// many releases as requests) and requested with a time-out in milliseconds.
// Event semaphores are named and shared between processes; see sem_event.cc.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

using HMTX = std::uint32_t;
using HEV = std::uint32_t;

// Return codes (the host system's numbers).
constexpr std::uint32_t SEM_NO_ERROR = 0;
constexpr std::uint32_t SEM_ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t SEM_ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t SEM_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t SEM_ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t SEM_ERROR_SEM_NOT_FOUND = 187;
constexpr std::uint32_t SEM_ERROR_NOT_OWNER = 288;
constexpr std::uint32_t SEM_ERROR_ALREADY_RESET = 300;
constexpr std::uint32_t SEM_ERROR_TIMEOUT = 640;

constexpr std::int32_t SEM_INDEFINITE_WAIT = -1;

// Mutexes: (no name, out handle, 0, 0).
std::uint32_t SemCreateMutexSem(const char* name, HMTX* phmtx, std::uint32_t attr, int owned);
std::uint32_t SemRequestMutexSem(HMTX hmtx, std::int32_t timeoutMs);
std::uint32_t SemReleaseMutexSem(HMTX hmtx);
std::uint32_t SemCloseMutexSem(HMTX hmtx);

// Event semaphores: (name, out handle, 0, 0). A name is shared by every process
// on the machine that opens it (within the namespace set below): creating a
// name that exists opens it. A null name makes an event of this process only.
// An event is posted from its first post until it is reset; the count of posts
// since the last reset is kept.
std::uint32_t SemCreateEventSem(const char* name, HEV* phev, std::uint32_t attr, int posted);
// Posts the event; receiving programs call it (or SemPostEventSemByName).
std::uint32_t SemPostEventSem(HEV hev);
// Opens the named event (creating it when nobody has yet, so the post is kept
// for the receiver that opens it later), posts it and closes it.
std::uint32_t SemPostEventSemByName(const char* name);
// Posts the named event only when it exists (someone waits on it, or did):
// a wake-up that creates nothing. SEM_ERROR_SEM_NOT_FOUND when nobody made
// it, SEM_ERROR_ACCESS_DENIED when it is another user's.
std::uint32_t SemPostExistingEventSem(const char* name);
// Resets the event; *postCount gets the number of posts since the last reset.
// SEM_ERROR_ALREADY_RESET (with a count of 0) when it was not posted.
std::uint32_t SemResetEventSem(HEV hev, std::uint32_t* postCount);
// Waits until the event is posted; -1 waits for ever, 0 only looks. A wait
// takes nothing away: the event stays posted until it is reset.
// SEM_ERROR_TIMEOUT when the time ran out.
std::uint32_t SemWaitEventSem(HEV hev, std::int32_t timeoutMs);
std::uint32_t SemCloseEventSem(HEV hev);
// Removes a named event from the system (the name within the namespace); those
// who have it open keep it. For tests and for tools that clean up.
std::uint32_t SemUnlinkEventSem(const char* name);
// Setting: a namespace prefixed to every event name, so that tests and several
// servers on one machine do not share one event. Empty by default; also read
// from MAILSTOR_EVENT_NAMESPACE.
void SemSetEventNamespace(const char* ns);
// Setting: the group that shares named events between users (a receiving
// program that runs as one user posts the event that the server, running as
// another, waits on). An event this process creates or opens, and owns, is
// made mode 0660 and given to that group; -1 (the default) keeps events
// private to their user (0600).
void SemSetEventGroup(long gid);

MAILSTOR_API_END
