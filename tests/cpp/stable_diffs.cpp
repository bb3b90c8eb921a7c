// Evaluates the stable difference functions on arguments read from stdin, one
// call per line: a function name followed by its arguments (any strtod form,
// hexadecimal floats included). Prints the result(s) as hexadecimal floats so
// that the Python side sees every bit. Built and run by tests/test_stable_diffs.py.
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
        if (f == "cos_minus_one" && x.size() == 1) {
            std::printf("%a\n", stable_cos_minus_one(x[0]));
        } else if (f == "expm1_neg_jkR" && x.size() == 3) {
            double re = 0.0, im = 0.0;
            stable_expm1_neg_jkR(x[0], x[1], x[2], re, im);
            std::printf("%a %a\n", re, im);
        } else if (f == "sqrt_diff" && x.size() == 4) {
            std::printf("%a\n", stable_sqrt_diff(x[0], x[1], x[2], x[3]));
        } else if (f == "asinh_diff" && x.size() == 5) {
            std::printf("%a\n", stable_asinh_diff(x[0], x[1], x[2], x[3], x[4]));
        } else {
            std::printf("bad line: %s", line);
            return 2;
        }
    }
    return 0;
}
