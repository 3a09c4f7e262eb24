// File digest in slices, hex text, strict Base64.
#include "host/AlgorithmUtil.h"

#include "HostFixture.h"

namespace hosttest {
namespace {

using qvt::CAlgorithmUtil;

class HostMd5Test : public HostTest {};

TEST_F(HostMd5Test, DigestOfAFileReadInManySlicesIsTheKnownOne) {
  // MD5 of a million "a" is a published test vector.
  PutFile("C:/Data/million.txt", std::string(1000000, 'a'));
  for (uint32_t slice : {1u, 4096u, 65536u, 999999u, 1000000u, 4000000u}) {
    SCOPED_TRACE(slice);
    EXPECT_EQ(CAlgorithmUtil::toHex(CAlgorithmUtil::GetFileMD5BySlice_s("C:/Data/million.txt", slice, 3)),
              "7707d6ae4e027c70eea2a935c2296f21");
  }
}

TEST_F(HostMd5Test, ALastByteChangeChangesTheDigest) {
  std::string content(100000, 'a');
  PutFile("C:/Data/x.bin", content);
  std::string before = CAlgorithmUtil::GetFileMD5BySlice_s("C:/Data/x.bin", 4096, 0);
  content.back() = 'b';
  PutFile("C:/Data/x.bin", content);
  std::string after = CAlgorithmUtil::GetFileMD5BySlice_s("C:/Data/x.bin", 4096, 0);
  EXPECT_EQ(before.size(), 16u);
  EXPECT_EQ(after.size(), 16u);
  EXPECT_NE(before, after);
}

TEST_F(HostMd5Test, EmptyAndMissingFiles) {
  PutFile("C:/Data/empty", "");
  EXPECT_EQ(CAlgorithmUtil::toHex(CAlgorithmUtil::GetFileMD5BySlice_s("C:/Data/empty", 4096, 0)),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s("C:/Data/none", 4096, 3), "");
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s("C:/Data", 4096, 3), "");  // a folder
}

TEST(HostHexTest, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(CAlgorithmUtil::toHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(CAlgorithmUtil::toHex(""), "");
}

struct Base64Case {
  const char* text;
  std::string decoded;  // empty: the text is rejected (or encodes nothing)
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class HostBase64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(HostBase64Test, DecodesOnlyStrictStandardBase64) {
  EXPECT_EQ(CAlgorithmUtil::fromBase64(GetParam().text), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Valid, HostBase64Test,
    ::testing::Values(Base64Case{"", ""}, Base64Case{"Zg==", "f"}, Base64Case{"Zm8=", "fo"},
                      Base64Case{"Zm9v", "foo"}, Base64Case{"Zm9vYg==", "foob"},
                      Base64Case{"Zm9vYmE=", "fooba"}, Base64Case{"Zm9vYmFy", "foobar"},
                      Base64Case{"+/8=", "\xfb\xff"}, Base64Case{"AAE=", std::string("\0\x01", 2)}));

INSTANTIATE_TEST_SUITE_P(
    Invalid, HostBase64Test,
    ::testing::Values(Base64Case{"Zg", ""},          // padding missing
                      Base64Case{"Zg=", ""},         // padding short
                      Base64Case{"Zm9", ""},         // length not a multiple of four
                      Base64Case{"Z===", ""},        // one symbol cannot make a byte
                      Base64Case{"====", ""},
                      Base64Case{"Zg==Zg==", ""},    // padding inside
                      Base64Case{"Zm=v", ""},
                      Base64Case{"Zh==", ""},        // unused bits not zero
                      Base64Case{"Zm9=", ""},
                      Base64Case{"Zm-v", ""},        // URL alphabet
                      Base64Case{"Zm_v", ""},
                      Base64Case{"Zm9v\n", ""},      // line breaks are not part of Base64
                      Base64Case{"Zm9v\r\nYmFy", ""},
                      Base64Case{"Zm 9", ""},
                      Base64Case{"Zm\xc3\xa9", ""}));

}  // namespace
}  // namespace hosttest
