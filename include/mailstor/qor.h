// Object-model runtime: class objects, metaclasses, instances, environment
// records and the character output used by dumps.
//
// Every class of the store is a C++ class derived from QorObject and has a
// class object, an instance of its metaclass (QorClass or a subclass of it).
// Instances are made from a class object (qorNewInstance), which runs each
// class's qorInit from the root class down; they are destroyed with qorFree,
// which runs each class's qorUninit from the most derived class up and then
// frees the memory. The runtime keeps a registry of live objects, so that a
// validity check (qorObjIsA) never reads freed memory.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The environment record: the first argument of every method after the object.
// It carries the error state of a call chain; methods hand it on unchanged.
struct Environment {
  int exception = 0;  // 0: no error raised
};

class QorClass;
struct QorClassDescription;

class QorObject {
 public:
  QorObject(const QorObject&) = delete;
  QorObject& operator=(const QorObject&) = delete;
  virtual ~QorObject() = default;

  QorClass* qorGetClass() const { return class_; }
  const char* qorGetClassName() const;

  // Root operations. qorInit and qorUninit are not virtual: each class that
  // overrides them names its own in its class description, and the runtime
  // calls them in class order. The dumps dispatch virtually.
  void qorInit(Environment*) {}
  void qorUninit(Environment*) {}
  virtual void qorDumpSelf(Environment* ev, int level);
  virtual void qorDumpSelfInt(Environment* ev, int level);

 protected:
  QorObject() = default;

 private:
  friend class QorClass;
  friend void qorFree(QorObject*, Environment*);
  friend QorClass* qorBuildClass(const QorClassDescription&, QorClass*, QorClass*, int, int);
  QorClass* class_ = nullptr;
};

using QorInitFn = void (*)(QorObject*, Environment*);
using QorFactoryFn = QorObject* (*)();

// The static description a class is built from.
struct QorClassDescription {
  const char* name = nullptr;        // upper case, at most eight letters
  const char* parentName = nullptr;  // null for the root class
  std::vector<const char*> methods;  // method names in slot order
  QorInitFn init = nullptr;          // the class's own qorInit, if it overrides it
  QorInitFn uninit = nullptr;        // the class's own qorUninit, if it overrides it
  QorFactoryFn factory = nullptr;    // allocates an instance of the C++ type
  std::size_t instanceSize = 0;
};

// A class object. Class objects are instances of their metaclass: the class
// object of HANDLE is an M_HANDLE, whose class methods run on it.
class QorClass : public QorObject {
 public:
  QorClass() = default;

  const char* qorGetName() const { return name_.c_str(); }
  QorClass* qorGetParent() const { return parent_; }
  QorClass* qorGetMetaclass() const { return qorGetClass(); }
  int qorGetMajorVersion() const { return major_; }
  int qorGetMinorVersion() const { return minor_; }
  const std::vector<std::string>& qorGetMethodNames() const { return methods_; }
  // 1-based slot of a method name, 0 when the class has no such method.
  int qorGetMethodSlot(const char* method) const;
  std::size_t qorGetInstanceSize() const { return instanceSize_; }

  // True when this class is cls or descends from it.
  bool qorIsDescendantOf(const QorClass* cls) const;

  // Creates an instance of this class and runs qorInit from the root class
  // down. Returns null when the class has no factory.
  QorObject* qorNewInstance(Environment* ev);

  void qorDumpSelf(Environment* ev, int level) override;
  void qorDumpSelfInt(Environment* ev, int level) override;

  // Runtime use only: sets up the root metaclass (this) and the root class.
  void qorBuildFromRoot(const QorClassDescription& objectDesc, const QorClassDescription& classDesc,
                        QorClass* objectClass);

 private:
  friend QorClass* qorBuildClass(const QorClassDescription&, QorClass*, QorClass*, int, int);
  friend void qorFree(QorObject*, Environment*);
  std::string name_;
  QorClass* parent_ = nullptr;
  std::vector<std::string> methods_;
  QorInitFn init_ = nullptr;
  QorInitFn uninit_ = nullptr;
  // Every qorInit of the class chain from the root down, and every qorUninit
  // from this class up, gathered when the class is built: creating or
  // destroying an instance need not walk the chain.
  std::vector<QorInitFn> initChain_;
  std::vector<QorInitFn> uninitChain_;
  QorFactoryFn factory_ = nullptr;
  std::size_t instanceSize_ = 0;
  int major_ = 0;
  int minor_ = 0;
};

// The root class of all objects and the root metaclass.
QorClass* qorObjectClass();
QorClass* qorClassClass();

// Builds a class object from its description as an instance of the metaclass
// (qorClassClass() when null), registers it by name and returns it. Class
// objects live until the process ends.
QorClass* qorBuildClass(const QorClassDescription& desc, QorClass* parent, QorClass* metaclass,
                        int major, int minor);

// The class object registered under that name, or null.
QorClass* qorFindClass(const char* name);

// Serialises the creation of classes: every XXXNewClass function holds it
// while it checks its class data record and builds the class.
class QorClassCreationLock {
 public:
  QorClassCreationLock();
  ~QorClassCreationLock();
  QorClassCreationLock(const QorClassCreationLock&) = delete;
  QorClassCreationLock& operator=(const QorClassCreationLock&) = delete;
};

// The class object of a class data record, read and published so that a
// thread that finds it set also sees the class built whole: the first use of
// a class may come from any thread, without the creation lock.
// A host compiled as C++17 has no std::atomic_ref; the compiler's atomic
// built-ins do the same for a pointer there.
template <class T>
inline T* qorLoadClassObject(T* const& slot) {
#if defined(__cpp_lib_atomic_ref)
  return std::atomic_ref<T*>(const_cast<T*&>(slot)).load(std::memory_order_acquire);
#else
  return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
#endif
}
template <class T, class U>
inline void qorPublishClassObject(T*& slot, U* cls) {
#if defined(__cpp_lib_atomic_ref)
  std::atomic_ref<T*>(slot).store(static_cast<T*>(cls), std::memory_order_release);
#else
  __atomic_store_n(&slot, static_cast<T*>(cls), __ATOMIC_RELEASE);
#endif
}

// Destroys an object: qorUninit from the most derived class up, then the memory.
// A null object is ignored, and so is anything the runtime does not know as an
// object it made and has not freed: a pointer that never was one, an object
// freed already or being freed. The registry is asked first; nothing of such a
// pointer is read. An object whose cookie was eaten is still freed.
void qorFree(QorObject* obj, Environment* ev);

// Registry of live objects. An object is live from its creation until it is
// freed or its cookie is eaten (qorEatCookie), whichever comes first.
bool qorIsLive(const void* obj);
void qorEatCookie(const void* obj);
// Nonzero when obj is a live object whose class is cls or a descendant of it.
// Never reads the memory of an object that is not live.
int qorObjIsA(const void* obj, const QorClass* cls);
// Number of live objects (class objects excluded); used by tests.
std::size_t qorLiveObjectCount();

// The character output through which dumps are written (stdout by default).
using QorCharOutputFn = void (*)(char c, void* context);
void qorSetCharOutput(QorCharOutputFn fn, void* context);
void qorPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void qorVPrintf(const char* fmt, va_list ap);
// Writes 2 x level blanks, then the formatted text.
void qorIndentPrintf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Creates an instance of a class object and returns it as T.
template <class T>
T* qorNew(QorClass* cls, Environment* ev) {
  return cls ? static_cast<T*>(cls->qorNewInstance(ev)) : nullptr;
}

namespace qor_detail {
template <class T>
QorObject* factory() {
  return new T();
}
template <class T>
void init(QorObject* o, Environment* ev) {
  static_cast<T*>(o)->T::qorInit(ev);
}
template <class T>
void uninit(QorObject* o, Environment* ev) {
  static_cast<T*>(o)->T::qorUninit(ev);
}
}  // namespace qor_detail

// Description helpers for a C++ class T.
template <class T>
QorClassDescription qorDescribe(const char* name, const char* parentName,
                                std::initializer_list<const char*> methods, bool ownInit,
                                bool ownUninit) {
  QorClassDescription d;
  d.name = name;
  d.parentName = parentName;
  d.methods = methods;
  d.init = ownInit ? &qor_detail::init<T> : nullptr;
  d.uninit = ownUninit ? &qor_detail::uninit<T> : nullptr;
  d.factory = &qor_detail::factory<T>;
  d.instanceSize = sizeof(T);
  return d;
}

// The companion class data record of every class (XXXCClassData): the parent
// class object and the size of an instance.
struct QorCClassData {
  QorClass* parentClass = nullptr;
  std::size_t instanceSize = 0;
};

// Unique pointer that frees runtime objects through qorFree.
struct QorDeleter {
  void operator()(QorObject* o) const {
    Environment ev;
    qorFree(o, &ev);
  }
};

// Declares the class data records, creation function and class accessor of a
// class NAME whose class object is an instance of META:
//   NAMEClassData.classObject, NAMECClassData, NAMENewClass(major, minor),
//   NAMEClass() (the class object, created with version 0.0 when still null).
#define QOR_DECLARE_CLASS(NAME, META)                                          \
  struct NAME##ClassDataStructure {                                            \
    META* classObject;                                                         \
  };                                                                           \
  extern NAME##ClassDataStructure NAME##ClassData;                             \
  extern QorCClassData NAME##CClassData;                                       \
  QorClass* NAME##NewClass(int major, int minor);                              \
  inline META* NAME##Class() {                                                 \
    if (META* c_ = qorLoadClassObject(NAME##ClassData.classObject)) return c_; \
    NAME##NewClass(0, 0);                                                      \
    return qorLoadClassObject(NAME##ClassData.classObject);                    \
  }

// Defines what QOR_DECLARE_CLASS declared, for a class whose records hold only
// the class object. PARENT_NEW is the parent's creation function (or null for
// a class directly under the root); META_NEW the metaclass's (or null for the
// default metaclass). DESC is a QorClassDescription expression.
#define QOR_DEFINE_CLASS(NAME, META, PARENT_NEW, META_NEW, DESC)               \
  NAME##ClassDataStructure NAME##ClassData = {nullptr};                        \
  QorCClassData NAME##CClassData;                                              \
  QorClass* NAME##NewClass(int major, int minor) {                             \
    QorClassCreationLock lock_;                                                \
    if (META* c_ = qorLoadClassObject(NAME##ClassData.classObject)) return c_; \
    QorClass* (*parentNew_)(int, int) = PARENT_NEW;                            \
    QorClass* (*metaNew_)(int, int) = META_NEW;                                \
    QorClass* parent_ = parentNew_ ? parentNew_(0, 0) : nullptr;               \
    QorClass* meta_ = metaNew_ ? metaNew_(0, 0) : nullptr;                     \
    QorClassDescription desc_ = DESC;                                          \
    QorClass* cls_ = qorBuildClass(desc_, parent_, meta_, major, minor);       \
    NAME##CClassData.parentClass = cls_->qorGetParent();                       \
    NAME##CClassData.instanceSize = desc_.instanceSize;                        \
    qorPublishClassObject(NAME##ClassData.classObject, cls_);                  \
    return cls_;                                                               \
  }

MAILSTOR_API_END
