// Evaluates the stable difference functions on arguments read from stdin, one
// call per line: a function name followed by its arguments (any strtod form,
// hexadecimal floats included). Prints the result(s) as hexadecimal floats so
// that the Python side sees every bit. Each line prints the scalar form's
// result(s), then the four-lane form's for the same arguments in every lane.
// Built and run by tests/test_stable_diffs.py.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "_stable_inline.hpp"

int main() {
    char line[1024];
    while (std::fgets(line, sizeof line, stdin)) {
        char name[64];
        int used = 0;
        if (std::sscanf(line, "%63s%n", name, &used) != 1) continue;
        std::vector<double> x;
        const char* p = line + used;
        for (;;) {
            char* end = nullptr;
            const double v = std::strtod(p, &end);
            if (end == p) break;
            x.push_back(v);
            p = end;
        }
        const std::string f = name;
        __m256d v[5];
        for (std::size_t i = 0; i < x.size() && i < 5; ++i) v[i] = _mm256_set1_pd(x[i]);
        alignas(32) double lane[4], lane2[4];
        if (f == "cos_minus_one" && x.size() == 1) {
            _mm256_store_pd(lane, stable_cos_minus_one(v[0]));
            std::printf("%a %a\n", stable_cos_minus_one(x[0]), lane[3]);
        } else if (f == "expm1_neg_jkR" && x.size() == 3) {
            double re = 0.0, im = 0.0;
            stable_expm1_neg_jkR(x[0], x[1], x[2], re, im);
            __m256d vre, vim;
            stable_expm1_neg_jkR(v[0], v[1], v[2], vre, vim);
            _mm256_store_pd(lane, vre);
            _mm256_store_pd(lane2, vim);
            std::printf("%a %a %a %a\n", re, im, lane[3], lane2[3]);
        } else if (f == "sqrt_diff" && x.size() == 4) {
            _mm256_store_pd(lane, stable_sqrt_diff(v[0], v[1], v[2], v[3]));
            std::printf("%a %a\n", stable_sqrt_diff(x[0], x[1], x[2], x[3]), lane[3]);
        } else if (f == "asinh_diff" && x.size() == 5) {
            _mm256_store_pd(lane, stable_asinh_diff(v[0], v[1], v[2], v[3], v[4]));
            std::printf("%a %a\n", stable_asinh_diff(x[0], x[1], x[2], x[3], x[4]), lane[3]);
        } else {
            std::printf("bad line: %s", line);
            return 2;
        }
    }
    return 0;
}
