#include "util/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

namespace kelm::util {
namespace {

bool AllZero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

TEST(SecretString, WipeZeroesAllItsStorage) {
  SecretString s = "private_key=";
  s.append(64, 'a');
  s.resize(20);  // what lies past the size is key material too
  const size_t capacity = s.capacity();
  ASSERT_GE(capacity, 76u);
  s.Wipe();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), capacity);
  EXPECT_TRUE(AllZero(s.data(), capacity));

  std::string plain = "PSK" + std::string(60, 'p');
  const size_t plainCapacity = plain.capacity();
  Wipe(plain);
  EXPECT_TRUE(plain.empty());
  EXPECT_TRUE(AllZero(plain.data(), plainCapacity));
}

TEST(SecretString, ShortTextInsideTheObjectIsZeroedWhenItGoes) {
  // A short text lives in the object itself, never in a block of the
  // allocator.
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* s = new (storage) SecretString("k3y");
  const auto* inside = reinterpret_cast<const char*>(storage);
  ASSERT_TRUE(s->data() >= inside && s->data() < inside + sizeof storage);
  s->~SecretString();
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(bytes.find("k3y"), std::string_view::npos);
}

}  // namespace
}  // namespace kelm::util
