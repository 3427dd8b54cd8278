// What the registry and the sessions learn when a note or a folder was filed
// elsewhere on disk. The filing itself (MailStoreMoveObject and
// MailStoreCopyObject, in MAILUTIL) moves the files and the index entries;
// these calls then bring the views along: object states take the new names,
// the other sessions are told, and the mover's handle follows the object.
// Each takes the global mutex itself.
#pragma once

#include <string>
#include <vector>

class HANDLE;
class QLOBJ;
struct Environment;

// A copy of source was made under target and entered as entry: the sessions
// that see the target, but the copier's, are told (the copier learns of it
// from its own call).
void HandleTellCopied(Environment* ev, HANDLE* source, HANDLE* target, QLOBJ* entry);

// The note of source moved from the folder sourceDir to target, as newName,
// entered there as entry; its part files oldParts[i] are now newParts[i].
// The part states take their new names, the sessions that see the source
// folder hear the note is gone and those that see the target of the new
// entry (each once, and neither the note's holders nor the mover), the
// note's state takes newName, and source moves under target. op names the
// call in log records. Answers source when it stays usable there (the
// mover's own handle on the target is open), else null.
HANDLE* HandleFollowMovedNote(Environment* ev, const char* op, HANDLE* source, HANDLE* target,
                              const std::string& sourceDir,
                              const std::vector<std::string>& oldParts,
                              const std::vector<std::string>& newParts, const std::string& newName,
                              QLOBJ* entry);

// The folder of source moved from the folder sourceParent to target, from
// the directory from to the directory to, entered there as entry. As for a
// note, and every object state inside the folder takes its name under to.
HANDLE* HandleFollowMovedFolder(Environment* ev, const char* op, HANDLE* source, HANDLE* target,
                                const std::string& sourceParent, const std::string& from,
                                const std::string& to, QLOBJ* entry);
