// The sessions of this process that have a folder open, told of a change
// to it: what a host's client sees at once, without reading the index again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QLOBJ;
class SESSION;
struct Environment;

// Posts code (SESSION_NOTIFY_*) with mode to every session that holds a
// handle on the folder dir (a pair on its object state), but changer: once
// for each entry named in names (an index entry with that file name, and
// the folder's directory as its parent), or once with no object when names
// is empty. Takes the global mutex: the caller holds no folder lock, index
// change or other file lock.
void MailUtilTellFolderSessions(Environment* ev, const std::string& dir, SESSION* changer,
                                std::uint32_t code, const std::vector<std::string>& names,
                                std::uint32_t mode = 0);
// The same with the objects given (entries the caller made), one posting each.
void MailUtilTellFolderSessionsOf(Environment* ev, const std::string& dir, SESSION* changer,
                                  std::uint32_t code, const std::vector<QLOBJ*>& objects,
                                  std::uint32_t mode = 0);
