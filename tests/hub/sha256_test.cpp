#include "platform/speech/hub/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace mv::hub::hub_internal {
namespace {

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

// The test vectors of FIPS 180-4's examples and NIST's byte-oriented set, and the lengths
// around the padding's edge (55, 56 and 64 bytes: one block, two, and a full one).
const Vector kVectors[] = {
    {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"TwoBlocks448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896Bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"MillionAs", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"55Bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56Bytes", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"64Bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

class Sha256Test : public testing::TestWithParam<Vector> {};

TEST_P(Sha256Test, Digest) {
  Sha256 sha;
  sha.update(GetParam().message);
  EXPECT_EQ(sha.finishHex(), GetParam().digest);
}

// Any split of the input into pieces gives the same digest: the pieces straddle the blocks.
TEST_P(Sha256Test, DigestOfPieces) {
  const std::string& message = GetParam().message;
  for (std::size_t piece : {1, 3, 63, 64, 65, 1000}) {
    Sha256 sha;
    for (std::size_t at = 0; at < message.size(); at += piece) sha.update(std::string_view(message).substr(at, piece));
    EXPECT_EQ(sha.finishHex(), GetParam().digest) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Sha256Test, testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256ResetTest, StartsOverAfterADigest) {
  Sha256 sha;
  sha.update("abc");
  (void)sha.finishHex();
  EXPECT_EQ(sha.finishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace mv::hub::hub_internal
