// Per-thread scratch that a whole OpenMP team holds at once, checked against
// the machine's memory before any work. Linux grants large allocations lazily,
// so a request far beyond the memory does not fail where a kernel could report
// it: zero-filling it brings in the out-of-memory killer instead.
#pragma once

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <string>

// Physical memory in bytes, or 0 when the system does not say.
inline double accel_physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(page);
}

// Raises MemoryError when `threads` copies of `doubles_per_thread` doubles
// exceed half of the physical memory: "<entry>: <what> needs about N GB at
// once, more than can be allocated: <remedy>".
inline void accel_check_team_scratch(const char* entry, const std::string& what,
                                     const char* remedy, double doubles_per_thread,
                                     double threads) {
    const double need = threads * doubles_per_thread * static_cast<double>(sizeof(double));
    const double have = accel_physical_memory_bytes();
    if (have <= 0.0 || need <= 0.5 * have) return;
    const std::string msg = std::string(entry) + ": " + what + " needs about " +
                            std::to_string(static_cast<long long>(std::ceil(need / 1e9))) +
                            " GB at once, more than can be allocated: " + remedy;
    PyErr_SetString(PyExc_MemoryError, msg.c_str());
    throw pybind11::error_already_set();
}
