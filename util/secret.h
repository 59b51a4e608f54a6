// Texts that hold key material: they are zeroed before their memory goes
// back, so that a key text does not linger in freed memory (or a core
// file) after its use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kelm::util {

// Zeroes size bytes at data in a way that the compiler does not drop.
void WipeBytes(void* data, size_t size);

// Zeroes all of text's storage (its capacity, not only its size) and
// empties it.
void Wipe(std::string& text);

// An allocator that zeroes every block it gives back.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    WipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A string for key material: every buffer it grows out of is zeroed by its
// allocator, and the one it holds (also a short text kept inside the
// object) is zeroed when it goes. Copies are secret strings too.
class SecretString : public WipingString {
 public:
  using WipingString::WipingString;
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString&) = default;
  ~SecretString() { Wipe(); }

  // Zeroes all of the storage and empties the text.
  void Wipe() {
    WipeBytes(data(), capacity());
    clear();
  }
};

}  // namespace kelm::util
