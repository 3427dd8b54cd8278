// MAILUTIL: the guard around a user's mailbox tree. A wrong profile entry
// must not make the store build a mailbox over, or wipe, other people's
// mail: the root of the file system, the server's mail directories, a tree
// that holds another user's mailbox.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "internal/base/remove_tree.h"

// Checks that a mailbox may be made at root (forDelete false) or removed
// from it (forDelete true) for the user (may be empty; the entries of that
// user are the mailbox's own). A root that is refused gives false and *why.
//
// Both refuse the file system's root, the server's mail root (the "MAIL"
// pair's directory of the server mail engine) and every directory above it,
// and a directory that holds another user's root (every entry of the
// engine's profile, the postmaster's among them). Creation also refuses a
// root inside another user's mailbox (it would be a folder of that user's).
// Removal also refuses a root
// that is a symbolic link or not a directory, and one that is not a mailbox
// (holds no QLBOX.NDX). A root that does not exist yet is judged for
// creation by the nearest directory above it that exists; it fails the check
// for removal.
bool MailboxGuardCheck(const char* root, const char* user, bool forDelete, std::string* why);

// Removes the mailbox tree at root after the check above, without following
// a symbolic link anywhere inside it (they are removed as links) and without
// entering another file system mounted inside it; then the root folder's
// extended information file beside it (root.XTR). Logs a refusal or a
// failure at level 5. 0 when the tree is gone, else an errno.
int MailboxGuardDelete(const char* root, const char* user);

// What the walk over a mailbox tree (removal, and the summary that says
// beforehand what removal takes) does with a directory it meets: the tree
// walk's own steps.
using MailboxWalkStep = remove_tree::Step;
// The walk's one decision on a directory below the root: st is its status
// (not following a link), rootDev the root's device, depth the level of the
// directory that holds it (0 for the root's own entries).
MailboxWalkStep MailboxWalkDecide(const struct stat& st, dev_t rootDev, int depth);

// The server's mail root from the server mail engine's profile, or empty.
std::string MailboxGuardMailRoot();
