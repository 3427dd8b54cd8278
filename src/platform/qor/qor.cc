// Object-model runtime: class building, instance life cycle, the live-object
// registry and the dump output.
#include "mailstor/qor.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "mailstor/base/ptr_table.h"

namespace {

// Live objects, sharded by address so that threads creating and destroying
// objects at once rarely meet on one lock.
constexpr std::size_t kShards = 64;
struct Shard {
  std::mutex mutex;
  PtrSetOf<PtrNear> objects;  // live: validity checks accept them
  PtrSetOf<PtrNear> eaten;    // not yet freed, but no check accepts them
  PtrSetOf<PtrNear> freeing;  // in qorFree: a second free is ignored
};
std::array<Shard, kShards>& shards() {
  static std::array<Shard, kShards>* s = new std::array<Shard, kShards>();
  return *s;
}
Shard& shard_of(const void* p) {
  // By 64 KiB region: objects allocated one after another share a shard
  // and, within it, neighbouring slots.
  auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 16);
  return shards()[(v * 0x9E3779B97F4A7C15ull) >> 58];
}

void registry_add(const void* p) {
  Shard& s = shard_of(p);
  std::lock_guard<std::mutex> g(s.mutex);
  s.objects.insert(p);
}
std::recursive_mutex& class_mutex() {
  static std::recursive_mutex* m = new std::recursive_mutex();
  return *m;
}
std::map<std::string, QorClass*>& class_table() {
  static std::map<std::string, QorClass*>* t = new std::map<std::string, QorClass*>();
  return *t;
}

struct CharOutput {
  std::mutex mutex;
  QorCharOutputFn fn = nullptr;
  void* context = nullptr;
};
CharOutput& char_output() {
  static CharOutput* o = new CharOutput();
  return *o;
}

void write_text(const char* text, std::size_t len) {
  CharOutput& out = char_output();
  std::lock_guard<std::mutex> g(out.mutex);
  if (!out.fn) {
    std::fwrite(text, 1, len, stdout);
    return;
  }
  for (std::size_t i = 0; i < len; ++i) out.fn(text[i], out.context);
}

QorClass* make_root_classes(bool wantMeta) {
  static QorClass* objectClass = nullptr;
  static QorClass* classClass = nullptr;
  std::lock_guard<std::recursive_mutex> g(class_mutex());
  if (!objectClass) {
    // The root metaclass is an instance of itself; the root class is an
    // instance of the root metaclass.
    QorClassDescription od;
    od.name = "QorObject";
    QorClassDescription cd = qorDescribe<QorClass>("QorClass", "QorObject", {}, false, false);
    objectClass = new QorClass();
    classClass = new QorClass();
    classClass->qorBuildFromRoot(od, cd, objectClass);
  }
  return wantMeta ? classClass : objectClass;
}

}  // namespace

const char* QorObject::qorGetClassName() const {
  return class_ ? class_->qorGetName() : "(no class)";
}

void QorObject::qorDumpSelf(Environment* ev, int level) {
  qorIndentPrintf(level, "{ --- %s: %p\n", qorGetClassName(), static_cast<void*>(this));
  qorDumpSelfInt(ev, level + 1);
  qorIndentPrintf(level, "}\n");
}

void QorObject::qorDumpSelfInt(Environment*, int level) {
  qorIndentPrintf(level, "//-- %s (%p) instance data:\n", qorGetClassName(),
                  static_cast<void*>(this));
}

int QorClass::qorGetMethodSlot(const char* method) const {
  for (std::size_t i = 0; i < methods_.size(); ++i)
    if (methods_[i] == method) return static_cast<int>(i + 1);
  return 0;
}

bool QorClass::qorIsDescendantOf(const QorClass* cls) const {
  for (const QorClass* c = this; c; c = c->parent_)
    if (c == cls) return true;
  return false;
}

QorObject* QorClass::qorNewInstance(Environment* ev) {
  if (!factory_) return nullptr;
  QorObject* obj = factory_();
  obj->class_ = this;
  registry_add(obj);
  // qorInit from the root class down.
  for (QorInitFn init : initChain_) init(obj, ev);
  return obj;
}

void QorClass::qorDumpSelfInt(Environment*, int level) {
  qorIndentPrintf(level, "//-- Class %s (%p), parent %s, version %d.%d, %zu methods\n",
                  qorGetName(), static_cast<const void*>(this),
                  parent_ ? parent_->qorGetName() : "(none)", major_, minor_, methods_.size());
}

void QorClass::qorDumpSelf(Environment* ev, int level) {
  qorIndentPrintf(level, "{ --- Class: %p\n", static_cast<void*>(this));
  qorDumpSelfInt(ev, level + 1);
  qorIndentPrintf(level, "}\n");
}

void QorClass::qorBuildFromRoot(const QorClassDescription& objectDesc,
                                const QorClassDescription& classDesc, QorClass* objectClass) {
  objectClass->name_ = objectDesc.name;
  objectClass->class_ = this;
  name_ = classDesc.name;
  parent_ = objectClass;
  factory_ = classDesc.factory;
  instanceSize_ = classDesc.instanceSize;
  class_ = this;
  class_table()[objectClass->name_] = objectClass;
  class_table()[name_] = this;
}

QorClass* qorObjectClass() { return make_root_classes(false); }
QorClass* qorClassClass() { return make_root_classes(true); }

QorClass* qorBuildClass(const QorClassDescription& desc, QorClass* parent, QorClass* metaclass,
                        int major, int minor) {
  std::lock_guard<std::recursive_mutex> g(class_mutex());
  if (!metaclass) metaclass = qorClassClass();
  if (!parent) parent = qorObjectClass();
  // The class object is an instance of its metaclass; it is not entered in
  // the live-object registry, class objects live for ever.
  QorObject* raw = metaclass->factory_ ? metaclass->factory_() : new QorClass();
  auto* cls = static_cast<QorClass*>(raw);
  cls->class_ = metaclass;
  cls->name_ = desc.name ? desc.name : "";
  cls->parent_ = parent;
  for (const char* m : desc.methods) cls->methods_.emplace_back(m);
  cls->init_ = desc.init;
  cls->uninit_ = desc.uninit;
  // The parent is complete (built before its children), so its chains are.
  cls->initChain_ = parent->initChain_;
  if (cls->init_) cls->initChain_.push_back(cls->init_);
  if (cls->uninit_) cls->uninitChain_.push_back(cls->uninit_);
  cls->uninitChain_.insert(cls->uninitChain_.end(), parent->uninitChain_.begin(),
                           parent->uninitChain_.end());
  cls->factory_ = desc.factory;
  cls->instanceSize_ = desc.instanceSize;
  cls->major_ = major;
  cls->minor_ = minor;
  class_table()[cls->name_] = cls;
  return cls;
}

QorClass* qorFindClass(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::recursive_mutex> g(class_mutex());
  auto it = class_table().find(name);
  return it == class_table().end() ? nullptr : it->second;
}

QorClassCreationLock::QorClassCreationLock() { class_mutex().lock(); }
QorClassCreationLock::~QorClassCreationLock() { class_mutex().unlock(); }

void qorFree(QorObject* obj, Environment* ev) {
  if (!obj) return;
  // The registry is asked before anything of the object is read: a pointer
  // that was never an object, or one freed already (or being freed), is left
  // alone.
  Shard& s = shard_of(obj);
  {
    std::lock_guard<std::mutex> g(s.mutex);
    if ((!s.objects.contains(obj) && !s.eaten.contains(obj)) || s.freeing.contains(obj)) return;
    s.freeing.insert(obj);
  }
  Environment local;
  if (!ev) ev = &local;
  QorClass* cls = obj->class_;
  // qorUninit from the most derived class up; the object stays live for the
  // checks it makes meanwhile (unless it eats its own cookie).
  if (cls)
    for (QorInitFn uninit : cls->uninitChain_) uninit(obj, ev);
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.objects.erase(obj);
    s.eaten.erase(obj);
    s.freeing.erase(obj);
  }
  delete obj;
}

bool qorIsLive(const void* obj) {
  if (!obj) return false;
  Shard& s = shard_of(obj);
  std::lock_guard<std::mutex> g(s.mutex);
  return s.objects.contains(obj);
}

void qorEatCookie(const void* obj) {
  if (!obj) return;
  Shard& s = shard_of(obj);
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.objects.erase(obj)) s.eaten.insert(obj);
}

int qorObjIsA(const void* obj, const QorClass* cls) {
  if (!obj || !cls) return 0;
  Shard& s = shard_of(obj);
  // The shard lock is held while the class pointer is read: an object cannot
  // leave the registry, and so cannot be freed, in the meantime.
  std::lock_guard<std::mutex> g(s.mutex);
  if (!s.objects.contains(obj)) return 0;
  const QorClass* c = static_cast<const QorObject*>(obj)->qorGetClass();
  return c && c->qorIsDescendantOf(cls) ? 1 : 0;
}

std::size_t qorLiveObjectCount() {
  std::size_t n = 0;
  for (Shard& s : shards()) {
    std::lock_guard<std::mutex> g(s.mutex);
    n += s.objects.size();
  }
  return n;
}

void qorSetCharOutput(QorCharOutputFn fn, void* context) {
  CharOutput& out = char_output();
  std::lock_guard<std::mutex> g(out.mutex);
  out.fn = fn;
  out.context = context;
}

void qorVPrintf(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    write_text(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  write_text(big.data(), static_cast<std::size_t>(n));
}

void qorPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qorVPrintf(fmt, ap);
  va_end(ap);
}

void qorIndentPrintf(int level, const char* fmt, ...) {
  if (level > 0) {
    std::string blanks(static_cast<std::size_t>(2 * level), ' ');
    write_text(blanks.data(), blanks.size());
  }
  va_list ap;
  va_start(ap, fmt);
  qorVPrintf(fmt, ap);
  va_end(ap);
}
