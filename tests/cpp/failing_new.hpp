// Replaces the global allocation functions of a test program so that one
// allocation size can be made to fail: set fail_size to the byte count of the
// allocation under test, 0 to let everything through. Include in one file only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<std::size_t> fail_size{0};

void* operator new(std::size_t n) {
    if (n != 0 && n == fail_size.load()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
