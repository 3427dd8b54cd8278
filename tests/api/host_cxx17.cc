// A host built with C++17 (g++ 12's default is C++17): every installed header
// compiles, and the library attaches and builds its classes.
#include <mailstor/mailstor.h>

#include <cstdio>

int main() {
  MAILSTOR_QORInitModule(0, 0);
  for (const char* name : {"GLOBALST", "HANDLE", "MAILSTOR"}) {
    if (qorFindClass(name) == nullptr) {
      std::fprintf(stderr, "class %s not found\n", name);
      return 1;
    }
  }
  return 0;
}
