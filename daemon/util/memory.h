#pragma once
// How the daemon's heap gives memory back.
#include <malloc.h>

namespace qel::util {

// Buffers of 256 kB and more get mappings of their own, returned to the
// system when freed. glibc would otherwise raise this threshold after the
// first large free, and later large buffers (a status answer with full
// histories is megabytes) would stay resident in the heap after use.
inline void ReturnLargeBuffersToTheSystem() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace qel::util
