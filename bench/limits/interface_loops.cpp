// Bare loops of the lossy-interface kernels: the operations of each kernel on
// fixed, cache-resident tables, with no argument plumbing, no region or
// stencil selection and no synchronisation beyond the loop's own.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

extern "C" {
// The 4-lane AVX2 cos, sin, exp and log under their vector-function ABI names, called straight on
// __m256d registers by the loops below.
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_log(__m256d);
}

namespace {

// The lattice is NR radial by NTH angular complex entries per surface, and columns are processed
// TILE at a time into stack arrays of that length.
constexpr int NR = 64, NTH = 32, TILE = 64;

// n_surf surfaces of a 64 x 32 lattice per rung, a few rungs: cache resident.
const double* lattice(int n_rungs, int n_surf) {
    // Held across calls and only ever grown, each rung holds n_surf planes of NR * NTH interleaved
    // complex values; for example 4 rungs of 5 surfaces need 2 * 4 * 5 * 64 * 32 = 81920 doubles.
    static std::vector<double> v;
    const std::size_t n = static_cast<std::size_t>(2 * n_rungs * n_surf * NR * NTH);
    if (v.size() < n) {
        v.resize(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.013 * static_cast<double>(i));
    }
    return v.data();
}

// Cubic Lagrange weights for nodes 0 to 3 at position u; u = 1.5 gives -0.0625, 0.5625, 0.5625,
// -0.0625, which sum to 1.
inline void weights(double u, double* w) {
    const double a = u - 1.0, b = u - 2.0, c = u - 3.0;
    w[0] = -(a * b * c) / 6.0;
    w[1] = u * b * c / 2.0;
    w[2] = -(u * a * c) / 2.0;
    w[3] = u * a * b / 6.0;
}

// 4 x 4 stencil of NS surfaces (planes NR * NTH apart) into acc.
template <int NS>
inline void stencil(const double* corner, const double* wr, const double* wt, double scale,
                    __m256d* acc) {
    // _mm256_set_pd fills lanes from high to low, so lanes 0 and 1 hold wt[0] and lanes 2 and 3
    // hold wt[1], matching the real and imaginary parts of two neighbouring angular entries.
    const __m256d lo = _mm256_set_pd(wt[1], wt[1], wt[0], wt[0]);
    const __m256d hi = _mm256_set_pd(wt[3], wt[3], wt[2], wt[2]);
    for (int i = 0; i < 4; ++i) {
        // The radial weight carries the rung's scale, so one multiply per row folds in the depth
        // weight.
        const __m256d w = _mm256_set1_pd(scale * wr[i]);
        const __m256d wl = _mm256_mul_pd(lo, w), wh = _mm256_mul_pd(hi, w);
        for (int s = 0; s < NS; ++s) {
            // The offset is in doubles: surface s starts NR * NTH complex entries further on, and
            // row i starts NTH further on. The two loads cover angular entries j0 to j0 + 3.
            const double* v = corner + 2 * (s * NR * NTH + i * NTH);
            acc[s] = _mm256_fmadd_pd(_mm256_loadu_pd(v), wl, acc[s]);
            acc[s] = _mm256_fmadd_pd(_mm256_loadu_pd(v + 4), wh, acc[s]);
        }
    }
}

// Adds all four lanes, so the real and imaginary parts of both entry pairs end in one number.
inline double fold(__m256d a) {
    alignas(32) double t[4];
    _mm256_store_pd(t, a);
    return t[0] + t[1] + t[2] + t[3];
}

// The per-pair work of both projections: NS surfaces, n_rungs rungs (1 or
// 4 of the stencil), log_count logarithms.
template <int NS>
double projection_pairs(std::int64_t n_rows, std::int64_t n_cols, int stencil_rungs,
                        int log_count) {
    // The table is built before the parallel region, so the static vector is filled by the calling
    // thread alone.
    const double* V = lattice(std::max(stencil_rungs, 1), NS);
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t r = 0; r < n_rows; ++r) {
        alignas(32) double dx[TILE], dy[TILE], rho[TILE], R[TILE], th[TILE], dep[TILE], rr[TILE],
            lr[TILE], lz[TILE], gr[TILE], gi[TILE];
        // z cycles through 1000 values, so rows differ.
        const double z = 0.5 + 1e-4 * static_cast<double>(r % 1000);
        double sum = 0.0;
        for (std::int64_t c0 = 0; c0 < n_cols; c0 += TILE) {
            // The last tile is short when n_cols is not a multiple of TILE.
            const int nt = static_cast<int>(std::min<std::int64_t>(TILE, n_cols - c0));
            for (int t = 0; t < nt; ++t) {
                const double x = 1e-3 * static_cast<double>(c0 + t);
                dx[t] = 0.3 - x;
                dy[t] = 0.1 + 0.5 * x;
                dep[t] = 0.2 + 0.1 * x;
                rho[t] = std::hypot(dx[t], dy[t]);
                R[t] = std::hypot(rho[t], z);
                th[t] = std::atan2(z, rho[t]);
                rr[t] = std::sqrt(rho[t] * rho[t] + (z + dep[t]) * (z + dep[t]));
            }
            for (int t = 0; t < nt; t += 4) {
                const __m256d d = _mm256_load_pd(dep + t);
                // log_count selects the logarithms: 1 takes log R, and 2 also takes log of the
                // depth for the rung ladder.
                if (log_count > 0)
                    _mm256_store_pd(lr + t, _ZGVdN4v_log(_mm256_load_pd(R + t)));
                if (log_count > 1) _mm256_store_pd(lz + t, _ZGVdN4v_log(d));
                // gr and gi are the real and imaginary parts of exp(-0.3 dep) / rr * exp(i (2 rr +
                // 3 dep)).
                const __m256d mag = _mm256_div_pd(_ZGVdN4v_exp(_mm256_mul_pd(_mm256_set1_pd(-0.3), d)),
                                                  _mm256_load_pd(rr + t));
                const __m256d ph = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_load_pd(rr + t)),
                                                 _mm256_mul_pd(_mm256_set1_pd(3.0), d));
                _mm256_store_pd(gr + t, _mm256_mul_pd(mag, _ZGVdN4v_cos(ph)));
                _mm256_store_pd(gi + t, _mm256_mul_pd(mag, _ZGVdN4v_sin(ph)));
            }
            for (int t = 0; t < nt; ++t) {
                // The radial lattice coordinate comes from log R + 2 when logarithms are on, and
                // from R otherwise, scaled by 9. The angular coordinate is theta scaled by 19.
                const double fr = (log_count > 0 ? lr[t] + 2.0 : R[t]) * 9.0;
                const double ft = th[t] * 19.0;
                // Clamping keeps the four rows i0 to i0 + 3 inside the lattice. fr = 10.4 gives i0
                // = 9 and u = 1.4, fr = 0.5 gives i0 = 0, and a large fr pins i0 at 60 with u
                // above 3.
                const int i0 = std::min(NR - 4, std::max(0, static_cast<int>(fr) - 1));
                const int j0 = std::min(NTH - 4, std::max(0, static_cast<int>(ft) - 1));
                // With one rung, wz stays {1, 0, 0, 0}, so the single stencil is scaled by 1.
                double wr[4], wt[4], wz[4] = {1.0, 0.0, 0.0, 0.0};
                weights(fr - i0, wr);
                weights(ft - j0, wt);
                if (log_count > 1) weights(lz[t] + 2.0, wz);
                __m256d acc[NS];
                for (auto& a : acc) a = _mm256_setzero_pd();
                // Rung k starts k * NS * NR * NTH complex entries into the table.
                for (int k = 0; k < stencil_rungs; ++k)
                    stencil<NS>(V + 2 * ((k * NS * NR + i0) * NTH + j0), wr, wt, wz[k], acc);
                // The horizontal unit direction is projected onto the fixed vector (0.3, 0.4). Odd
                // surfaces take the dot product and even ones the cross term.
                const double dhx = dx[t] / rho[t], dhy = dy[t] / rho[t];
                const double cph = 0.3 * dhx + 0.4 * dhy, sph = 0.3 * dhy - 0.4 * dhx;
                double f = 0.0;
                for (int s = 0; s < NS; ++s) f += fold(acc[s]) * (s & 1 ? cph : sph);
                // The term added is the real part of g * f * (dhx + i dhy).
                sum += gr[t] * f * dhx - gi[t] * f * dhy;
            }
        }
        total += sum;
    }
    return total;
}

}  // namespace

extern "C" {

// Transmitted projection: five surfaces, one rung (no depth logarithm) or
// four rungs of a depth ladder.
double accel_bare_transmitted_pairs(std::int64_t n_rows, std::int64_t n_cols, std::int64_t depth_axis) {
    // A nonzero depth_axis selects four rungs with both logarithms; otherwise one rung with only
    // log R.
    return depth_axis ? projection_pairs<5>(n_rows, n_cols, 4, 2)
                      : projection_pairs<5>(n_rows, n_cols, 1, 1);
}

// Below/below projection: four planes, one region, no logarithm.
double accel_bare_below_pairs(std::int64_t n_rows, std::int64_t n_cols) {
    // With no logarithm, the radial coordinate is R * 9.
    return projection_pairs<4>(n_rows, n_cols, 1, 0);
}

// Pair extents: the upper triangle of n points, squares, one division and a
// running maximum and minimum per pair, rows handed out guided, shortest first.
double accel_bare_pair_extents(std::int64_t n) {
    // The inputs are rebuilt only when n changes. d lies in [0.5, 1.5], so h is at least 1.
    static std::vector<double> x, y, d;
    if (static_cast<std::int64_t>(x.size()) != n) {
        x.resize(n), y.resize(n), d.resize(n);
        for (std::int64_t i = 0; i < n; ++i) {
            x[i] = std::sin(0.7 * i), y[i] = std::cos(1.3 * i), d[i] = 1.0 + 0.5 * std::sin(i);
        }
    }
    double r_all = 0.0, q_all = std::numeric_limits<double>::infinity();
#pragma omp parallel for schedule(guided, 1) reduction(max : r_all) reduction(min : q_all)
    for (std::int64_t w = 0; w < n; ++w) {
        // Row i has n - i pairs. Reversing w hands the shortest rows out first under guided
        // scheduling with chunk 1.
        const std::int64_t i = n - 1 - w;  // shortest rows first
        const double xi = x[i], yi = y[i], di = d[i];
        double r = 0.0, q = std::numeric_limits<double>::infinity();
#pragma omp simd reduction(max : r) reduction(min : q)
        // j starts at i, so the diagonal pair gives rho2 = 0 and h2 / rho2 = +infinity. The min
        // ignores it, except on the last row, which has only that pair.
        for (std::int64_t j = i; j < n; ++j) {
            const double ex = xi - x[j], ey = yi - y[j], h = di + d[j];
            const double rho2 = ex * ex + ey * ey, h2 = h * h;
            r = std::max(r, rho2 + h2);
            q = std::min(q, h2 / rho2);
        }
        r_all = std::max(r_all, r);
        q_all = std::min(q_all, q);
    }
    // For n = 1, q_all stays infinity.
    return r_all + q_all;
}

// Field Galerkin chunk: the fused route's streams with no batches and no
// barriers. Each thread folds q rows of proj over its own columns with nk
// coefficient rows per chunk segment, then dots its own column wings (A per
// basis, length 2q) against what it folded.
double accel_bare_field_galerkin(const double* proj, std::int64_t nc, std::int64_t q,
                                 std::int64_t nsq, std::int64_t nb, std::int64_t A,
                                 std::int64_t nk) {
    double total = 0.0;
#pragma omp parallel reduction(+ : total)
    {
        // Columns and bases are split evenly by integer division; nsq = 10 over 4 threads gives
        // column ranges 0-2, 2-5, 5-7 and 7-10.
        const int tid = omp_get_thread_num(), nthr = omp_get_num_threads();
        const std::int64_t jlo = nsq * tid / nthr, jhi = nsq * (tid + 1) / nthr;
        const std::int64_t nlo = nb * tid / nthr, nhi = nb * (tid + 1) / nthr;
        // acc and F have room for four coefficient rows, so nk is at most 4. Row k of F holds
        // width doubles of this thread's columns.
        std::vector<double> F(static_cast<std::size_t>(4 * 2 * (jhi - jlo) + 8), 0.0);
        std::vector<double> h(static_cast<std::size_t>(2 * q), 0.5);
        const std::int64_t width = 2 * (jhi - jlo);
        for (std::int64_t ic = 0; ic < nc; ++ic) {
            // Chunk ic is q rows of 2 * nsq doubles, offset to this thread's first column.
            const double* rows = proj + ic * q * 2 * nsq + 2 * jlo;
            // Eight doubles (four complex columns) are processed per step; a remainder of width
            // below 8 is not folded and keeps its earlier F values.
            for (std::int64_t t = 0; t + 8 <= width; t += 8) {
                __m256d acc[4][2] = {};
                for (std::int64_t iq = 0; iq < q; ++iq) {
                    const double* r = rows + iq * 2 * nsq + t;
                    const __m256d p0 = _mm256_loadu_pd(r), p1 = _mm256_loadu_pd(r + 4);
                    for (int k = 0; k < nk; ++k) {
                        const __m256d g = _mm256_set1_pd(0.1 * (k + 1) + 0.01 * iq);
                        acc[k][0] = _mm256_fmadd_pd(g, p0, acc[k][0]);
                        acc[k][1] = _mm256_fmadd_pd(g, p1, acc[k][1]);
                    }
                }
                for (int k = 0; k < nk; ++k) {
                    _mm256_storeu_pd(F.data() + k * width + t, acc[k][0]);
                    _mm256_storeu_pd(F.data() + k * width + t + 4, acc[k][1]);
                }
            }
            // Offsets wrap modulo span so a 2q-long window stays within width; the floor of 1
            // avoids modulo by zero. Width 40 and q = 4 give span 32 and offsets 0 to 31.
            const std::int64_t span = std::max<std::int64_t>(width - 2 * q, 1);
            for (std::int64_t n = nlo; n < nhi; ++n) {
                for (std::int64_t b = 0; b < A; ++b) {
                    const std::int64_t off = ((n - nlo) * A + b) * 2 * q % span;
                    for (int k = 0; k < nk; ++k) {
                        __m256d a = _mm256_setzero_pd();
                        const double* f = F.data() + k * width + off;
                        // Steps of four doubles; when q is odd, the last two doubles of the wing
                        // are not read.
                        for (std::int64_t r = 0; r + 4 <= 2 * q; r += 4)
                            a = _mm256_fmadd_pd(_mm256_loadu_pd(f + r), _mm256_loadu_pd(h.data() + r), a);
                        total += fold(a);
                    }
                }
            }
        }
    }
    return total;
}

}  // extern "C"
