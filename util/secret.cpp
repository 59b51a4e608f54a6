/*
 * Zeroes key-material memory through libsodium, including a string's whole capacity.
 */
#include "util/secret.h"

#include <sodium.h>

namespace kelm::util {

void WipeBytes(void* data, size_t size) { sodium_memzero(data, size); }

void Wipe(std::string& text) {
  WipeBytes(text.data(), text.capacity());
  text.clear();
}

}  // namespace kelm::util
