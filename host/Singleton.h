// Base template of every main object: one instance per process, counted references.
#pragma once

template <class T>
class CSingleton {
 public:
  // Creates the instance on first use; every call counts one reference.
  static T* NewInstance() {
    if (m_pInstance == nullptr) {
      new T();  // the base constructor below stores the object
    }
    ++m_nRef;
    return m_pInstance;
  }

  // The instance, or null; never creates one.
  static T* GetInstance() { return m_pInstance; }

  // Drops one reference; the last one deletes the instance.
  static void RemoveInstance() {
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
