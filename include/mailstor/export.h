// What the library exports to its hosts.
//
// The library is built with hidden visibility: a function, class or object is
// in its dynamic symbol table only when a public header declares it between
// MAILSTOR_API_BEGIN and MAILSTOR_API_END (or marks it MAILSTOR_EXPORT).
// Everything else (the helpers of src/, the test hooks) stays inside, and the
// library's own calls bind inside it, so a host's function of the same name
// never replaces the library's. The exported set is checked against
// tests/api/exported_symbols.txt.
#pragma once

#if defined(__GNUC__)
#define MAILSTOR_EXPORT __attribute__((visibility("default")))
#define MAILSTOR_API_BEGIN _Pragma("GCC visibility push(default)")
#define MAILSTOR_API_END _Pragma("GCC visibility pop")
#else
#define MAILSTOR_EXPORT
#define MAILSTOR_API_BEGIN
#define MAILSTOR_API_END
#endif
