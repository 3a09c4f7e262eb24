// Base template of every main object: one instance per process, counted references.
//
// Each CSingleton<T> is explicitly instantiated once, by the library that owns T, and declared
// `extern template` (with that library's export marker) wherever it is used, so every library
// of the process shares one m_pInstance. The static functions are defined outside the class
// body on purpose: GCC exports from a dllexport explicit instantiation only the members defined
// out of class, and the importing DLLs need all three.
#pragma once

#include "platform/Turn.h"

template <class T>
class CSingleton {
 public:
  // Creates the instance on first use; every call counts one reference.
  static T* NewInstance();
  // The instance, or null; never creates one.
  static T* GetInstance();
  // Drops one reference; the last one deletes the instance.
  static void RemoveInstance();

  virtual ~CSingleton() {}

 protected:
  // Stores the object being built, so that the derived constructor already finds it. The
  // downcast happens while T is still under construction, which the vptr check would flag.
#if defined(__clang__) || defined(__GNUC__)
  __attribute__((no_sanitize("vptr")))
#endif
  CSingleton() {
    m_pInstance = static_cast<T*>(this);
  }

 private:
  static T* m_pInstance;
  static int m_nRef;
};

template <class T>
T* CSingleton<T>::m_pInstance = nullptr;
template <class T>
int CSingleton<T>::m_nRef = 0;

template <class T>
T* CSingleton<T>::NewInstance() {
  if (m_pInstance == nullptr) {
    new T();  // the base constructor stores the object
  }
  ++m_nRef;
  return m_pInstance;
}

// Asked for on every turn of the module's idle loop: kept in the hot text.
template <class T>
SG_TURN T* CSingleton<T>::GetInstance() {
  return m_pInstance;
}

template <class T>
void CSingleton<T>::RemoveInstance() {
  if (m_pInstance == nullptr) {
    return;
  }
  if (m_nRef > 0) {
    --m_nRef;
  }
  if (m_nRef > 0) {
    return;
  }
  T* pInstance = m_pInstance;
  m_pInstance = nullptr;
  delete pInstance;
}
