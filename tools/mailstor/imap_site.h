// mailstor imap --site: the IMAP front of a site of many hosts.
#pragma once

#include <string>

#include "mailstor/imap/imap_server.h"

// Runs the front on the addresses and TLS files of options until SIGTERM or
// SIGINT (which the caller has blocked); the exit status.
int ImapRunSiteFront(const std::string& siteProfile, const MAILSTORIMAPOPTIONS& options);
