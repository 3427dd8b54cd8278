// How a server session makes and frees its storage objects without knowing
// the store's classes: the store registers its factory when it is loaded
// (src/store/msfile.cc), and the session layer calls through it.
#pragma once

struct Environment;
class MAILSTOR;
class QorClass;

struct SSessionStorageFactory {
  // The class of a session's storage objects unless set otherwise (MSFILE).
  QorClass* (*defaultClass)();
  // True for a class whose instances are storage objects (MAILSTOR or below).
  bool (*isStorageClass)(QorClass* cls);
  // A new storage object of the class, or null.
  MAILSTOR* (*create)(Environment* ev, QorClass* cls);
  void (*destroy)(Environment* ev, MAILSTOR* store);
};

// Null unregisters; the factory must live as long as the process.
void SSessionRegisterStorageFactory(const SSessionStorageFactory* factory);
