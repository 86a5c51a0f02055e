/*
 * Replaces the global operator new and delete so that each request passes through `allocate`,
 * which raises the figure of the watch open on that thread.
 */
#include "largest_allocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t* open_watch = nullptr;

void* allocate(std::size_t size) {
  if (open_watch != nullptr && size > *open_watch) *open_watch = size;
  // `malloc(0)` may answer null, which would look like exhausted memory, so an empty request takes
  // one byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace velmora::recordings_test {

LargestAllocation::LargestAllocation() : outer_(open_watch) { open_watch = &largest_; }
// The enclosing watch resumes, so watches have to close in reverse order; an outer one misses what
// was requested meanwhile.
LargestAllocation::~LargestAllocation() { open_watch = outer_; }

}  // namespace velmora::recordings_test
