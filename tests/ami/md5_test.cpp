#include "ami/md5.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ami {
namespace {

struct Vector {
  const char* name;
  std::string input;
  const char* hex;
};

TEST(Md5, MatchesKnownDigests) {
  const Vector vectors[] = {
      // The test suite of RFC 1321 (appendix A.5).
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"eighty digits",
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Lengths around the padding's edges: the length field fits in the last block (55),
      // needs a block of its own (56, 57, 63), and whole blocks with and without a tail.
      {"55 bytes", std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {"56 bytes", std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {"57 bytes", std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
      {"63 bytes", std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {"64 bytes", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {"65 bytes", std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {"119 bytes", std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {"120 bytes", std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
      {"a million bytes", std::string(1'000'000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
      // Bytes above 0x7f and a zero byte: no sign extension, no end at NUL.
      {"high and zero bytes", std::string("\xff\x80\x00\x7f\xc3\xa9", 6),
       "971607ac69338f2f431a3ab4b249e866"},
      // A login key: the exchange's challenge followed by the secret.
      {"challenge and secret", "1804289383s3cr3t!", "7908396d3c96f5f55c764be787310a5e"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Md5Hex(v.input), v.hex);
  }
}

TEST(Md5, DigestBytesAreInTheOrderOfTheHexText) {
  const Md5Digest d = Md5("abc");
  EXPECT_EQ(d.front(), 0x90);
  EXPECT_EQ(d.back(), 0x72);
}

}  // namespace
}  // namespace ami
