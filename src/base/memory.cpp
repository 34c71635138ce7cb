#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessara {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tessara
