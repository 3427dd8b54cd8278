// Which file names of an envelope may stand for a note's part files: the
// rule every reader, writer and remover of part files keeps, in the handles
// and in filing.
#pragma once

// Nonzero when path may be the file of a part of the note whose envelope
// lies in envelopeDir ("" for an envelope named without a directory): a path
// strictly inside that directory (MailStoreIsPathInside) that names none of
// the store's own files (a folder index or sequence file, an envelope,
// extended information, an address book). Part file names come from
// envelopes, which are outside input: no part file is read, replaced or
// deleted unless this answers nonzero.
int HandleIsPartFile(const char* envelopeDir, const char* path);
