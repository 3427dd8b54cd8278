// MENGINE: the server mail engine, as the store sees it: the engine's
// profile (an AVPLIST whose "MAIL" pair gives the mail root in its
// "directory" tag) and the profile entries of the users (":root." ":user."
// ":name."). The engine reads both from a profile file that the host names;
// the format is in docs/profile.md.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class AVPLIST;

// Widths of profile values, terminator included (as later users buffer them).
constexpr std::uint32_t MENGINE_ROOT_SIZE = 260;
constexpr std::uint32_t MENGINE_USER_SIZE = 32;
constexpr std::uint32_t MENGINE_NAME_SIZE = 128;

class MENGINE : public QLOBJ {
 public:
  void qorUninit(Environment* ev);

  // The engine's profile: the list of pairs (AVPSTR), owned by the engine and
  // valid while it lives; null before a profile was loaded.
  AVPLIST* MEngineQueryProfile(Environment* ev);
  // The profile entry of the user (compared without regard to case) in tagged
  // form (":root.DIR :user.ID :name.NAME", absent tags left out): a new
  // malloc'd string that the caller frees, or null for an unknown user. A
  // null user ID gives the postmaster's entry (the entry of no user), or null.
  char* MEngineQueryUserEntry(Environment* ev, const char* userId);

  // Loads a profile file, replacing what was loaded before. 0; or a code
  // (2 missing file, 5 unreadable, 13 a bad line) with the reason, naming the
  // file and the line, logged at level 5 and kept for MEngineQueryLastError.
  // On failure the profile loaded before stays.
  std::uint32_t MEngineLoadProfile(Environment* ev, const char* path);
  // The same from a text; sourceName stands for the file in messages.
  std::uint32_t MEngineLoadProfileText(Environment* ev, const char* text, const char* sourceName);
  // The message of the last failed load, or null.
  const char* MEngineQueryLastError(Environment* ev) const;
  std::uint32_t MEngineQueryUserCount(Environment* ev) const;
  // The profile entries of every user (in the form of MEngineQueryUserEntry),
  // in no particular order; the postmaster's entry is not among them.
  std::vector<std::string> MEngineQueryUserEntries(Environment* ev) const;

  struct Profile;  // mengine.cc

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<Profile> profile_;
  std::vector<std::shared_ptr<Profile>> retired_;  // lists handed out stay valid
  std::string lastError_;
};

QOR_DECLARE_CLASS(MENGINE, QorClass)

// The server mail engine of the process; null until the host loads a
// profile (MEngineLoadServerProfile) or sets one of its own.
extern MENGINE* pServerMailEngine;
// Creates pServerMailEngine when it does not exist yet and loads the profile
// file into it. 0, or the code of MEngineLoadProfile; *error (when given)
// receives a malloc'd message on failure, which the caller frees.
std::uint32_t MEngineLoadServerProfile(const char* path, char** error);

MAILSTOR_API_END
