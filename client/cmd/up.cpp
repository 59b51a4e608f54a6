// The foreground run: the client with its log on standard error until
// interrupted.
#include "client/cmd/handlers.h"

namespace kelm::cmd {

Error upCmd(const Flags&) {
  return NewError("the foreground run is not part of this build yet");
}

}  // namespace kelm::cmd
