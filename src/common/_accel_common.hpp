// Shared frame of the _accelerators module: the abort exception, the cancel
// word protocol, the B-spline limits, the SIMD math declarations and the
// registration hooks that the exec step calls in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>

namespace pybind11 { class module_; }

// Thrown after a parallel region whose work items saw the cancel word raised;
// the binding layer turns it into AcceleratorAborted.
struct AbortedError : std::exception {
    const char* what() const noexcept override { return "accelerator solve aborted"; }
};

// Quadrature point pairs per tile in the off-edge moment kernels and blocks.
constexpr std::size_t BSPLINE_QR_TILE = 64;
// Cap on an off-edge rule's order; the largest size value means no cap.
constexpr std::size_t BSPLINE_MAX_N_QP = std::numeric_limits<std::size_t>::max();
// Largest rule order of the same-edge smooth-remainder kernel.
constexpr std::size_t BSPLINE_SAME_EDGE_MAX_N_QP = 8;

// Vector variants from libmvec: vectorised loops over these call the 4-lane
// AVX2 _ZGVdN4v_cos/_ZGVdN4v_sin, scalar remainders the plain functions.
extern "C" {
#pragma omp declare simd notinbranch
double cos(double) noexcept;
#pragma omp declare simd notinbranch
double sin(double) noexcept;
}

// A cancel_flag argument: 0 for none, otherwise the address of the caller's
// int32 cancel word, read while the call runs.
struct CancelAddress {
    std::uintptr_t value = 0;

    operator std::uintptr_t() const noexcept { return value; }

    // The lowest page is never mapped, and the word is read as an aligned
    // int32: other values can never be a cancel word's address.
    bool possible() const noexcept {
        return value == 0 || (value >= 4096 && value % alignof(std::int32_t) == 0);
    }
};

// Cancel word protocol of one call. Construct after the interpreter lock is
// released, poll at the top of every work item, and call throw_if_aborted()
// after the parallel region (its closing barrier orders the relaxed accesses).
class CancelWatch {
public:
    explicit CancelWatch(std::uintptr_t cancel_flag) noexcept
        : cancel_ptr_(reinterpret_cast<const volatile std::int32_t*>(cancel_flag)) {}

    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // True when the current item must be skipped: the call was aborted
    // earlier, or the caller's word is raised now (any nonzero value).
    bool skip() noexcept {
        if (aborted_.load(std::memory_order_relaxed)) return true;
        if (cancel_ptr_ != nullptr && *cancel_ptr_ != 0) {
            aborted_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    void throw_if_aborted() const {
        if (aborted_.load(std::memory_order_relaxed)) throw AbortedError();
    }

private:
    const volatile std::int32_t* cancel_ptr_;
    std::atomic<bool> aborted_{false};
};

// An exception must not leave an OpenMP region (that terminates the process).
// Work items run through capture(); the entry calls rethrow() after the region.
class RegionErrors {
public:
    template <class F>
    void capture(F&& work) noexcept {
        try {
            work();
        } catch (const std::bad_alloc&) {
            failed_.store(true, std::memory_order_relaxed);
        } catch (...) {
            failed_.store(true, std::memory_order_relaxed);
            other_.store(true, std::memory_order_relaxed);
        }
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (!failed()) return;
        if (other_.load(std::memory_order_relaxed)) throw std::runtime_error("kernel work item failed");
        throw std::bad_alloc();
    }

private:
    std::atomic<bool> failed_{false};
    std::atomic<bool> other_{false};
};

// Registration hooks, called by the exec step in this order.
void register_bspline(pybind11::module_& m);
void register_sinusoidal(pybind11::module_& m);
void register_somm(pybind11::module_& m);
void register_bv568(pybind11::module_& m);
void register_razor(pybind11::module_& m);
