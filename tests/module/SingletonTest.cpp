// CSingleton: one instance, counted references, deletion through the virtual destructor.
#include "host/Singleton.h"

#include <gtest/gtest.h>

namespace {

int g_constructed = 0;
int g_destroyed = 0;
void* g_seenDuringConstruction = nullptr;

class CFirstBase {
 public:
  virtual ~CFirstBase() {}
  int m_nPadding = 7;
};

// The singleton base second, as the module object has it, so the stored pointer needs the
// base-to-derived adjustment.
class CCounted : public CFirstBase, public CSingleton<CCounted> {
  friend class CSingleton<CCounted>;

 private:
  CCounted() {
    ++g_constructed;
    g_seenDuringConstruction = CSingleton<CCounted>::GetInstance();
  }
  ~CCounted() override { ++g_destroyed; }
};

TEST(SingletonTest, GetInstanceNeverCreates) {
  EXPECT_EQ(CSingleton<CCounted>::GetInstance(), nullptr);
  CSingleton<CCounted>::RemoveInstance();  // nothing to remove: no effect
  EXPECT_EQ(g_constructed, 0);
  EXPECT_EQ(g_destroyed, 0);
}

TEST(SingletonTest, ReferencesAreCountedAndTheLastRemoveDeletes) {
  CCounted* first = CSingleton<CCounted>::NewInstance();
  CCounted* second = CSingleton<CCounted>::NewInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(g_constructed, 1);
  // The object is already reachable while its constructor runs, at its true address.
  EXPECT_EQ(g_seenDuringConstruction, static_cast<void*>(first));
  EXPECT_EQ(CSingleton<CCounted>::GetInstance(), first);

  CSingleton<CCounted>::RemoveInstance();
  EXPECT_EQ(CSingleton<CCounted>::GetInstance(), first);
  EXPECT_EQ(g_destroyed, 0);
  CSingleton<CCounted>::RemoveInstance();
  EXPECT_EQ(CSingleton<CCounted>::GetInstance(), nullptr);
  EXPECT_EQ(g_destroyed, 1);

  // A new instance after the last remove starts a new count.
  CCounted* third = CSingleton<CCounted>::NewInstance();
  EXPECT_EQ(g_constructed, 2);
  CSingleton<CCounted>::RemoveInstance();
  EXPECT_EQ(g_destroyed, 2);
  (void)third;
}

}  // namespace
