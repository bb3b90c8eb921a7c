// Binding layer of every entry in both modules. accel_def binds a function
// with checks that run on the caller's Python arguments before pybind11
// loads them, so that a refusal can name the entry and the argument:
// - an array argument of another dtype than the entry's is converted here,
//   the way the loader would, and refused when a value changes on the way
//   (2.5 into an index table, 258 into an int8 code, 1+2j into a real array);
// - a cancel_flag that can never be the address of a cancel word is refused.
// An argument of the entry's own dtype is passed on untouched.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "_accel_binding.hpp"
#include "_accel_common.hpp"

// cancel_flag loads like the unsigned pointer-sized integer it is.
namespace pybind11::detail {
template <>
struct type_caster<CancelAddress> {
    PYBIND11_TYPE_CASTER(CancelAddress, make_caster<std::uintptr_t>::name);

    bool load(handle src, bool convert) {
        make_caster<std::uintptr_t> address;
        if (!address.load(src, convert)) return false;
        value.value = cast_op<std::uintptr_t>(address);
        return true;
    }

    static handle cast(CancelAddress src, return_value_policy, handle) {
        return PyLong_FromUnsignedLongLong(src.value);
    }
};
}  // namespace pybind11::detail

namespace accel_binding {

namespace py = pybind11;

// Whether every value of `converted` equals its source's exactly. NaN kept as
// NaN counts as equal; a rounded, wrapped or truncated value or a dropped
// imaginary part does not.
inline bool values_kept(const py::array& source, const py::array& converted) {
    const py::module_ np = py::module_::import("numpy");
    const char sk = source.dtype().kind(), tk = converted.dtype().kind();
    const bool to_inexact = tk == 'f' || tk == 'c';
    // numpy calls int64 -> float64 safe, but a double holds integers exactly
    // only up to 2^53
    const bool wide_int = (sk == 'i' || sk == 'u') && source.itemsize() > 4;
    if (!(wide_int && to_inexact) &&
        np.attr("can_cast")(source.dtype(), converted.dtype(), "safe").cast<bool>())
        return true;

    const auto eq = np.attr("equal"), both = np.attr("logical_and");
    py::object same;
    if (wide_int && to_inexact) {
        // back into the source's integer type, exact wherever it is in range
        const py::object r = converted.attr("real");
        const double lo = sk == 'i' ? -0x1p63 : 0.0, hi = sk == 'i' ? 0x1p63 : 0x1p64;
        const py::object in_range =
            both(np.attr("greater_equal")(r, lo), np.attr("less")(r, hi));
        const py::object back = np.attr("where")(in_range, r, 0.0).attr("astype")(source.dtype());
        same = both(in_range, eq(back, source));
    } else if (std::string("biufc").find(sk) != std::string::npos) {
        // numpy compares mixed integer kinds exactly, and an integer against a
        // float only where the integer came from that float
        const auto nan_pair = [&](const py::object& a, const py::object& b) {
            return both(np.attr("isnan")(a), np.attr("isnan")(b));
        };
        const bool from_inexact = sk == 'f' || sk == 'c';
        const py::object sr = sk == 'c' ? source.attr("real") : py::object(source);
        const py::object cr = tk == 'c' ? converted.attr("real") : py::object(converted);
        same = eq(cr, sr);
        if (to_inexact && from_inexact) same = np.attr("logical_or")(same, nan_pair(cr, sr));
        if (sk == 'c') {
            const py::object si = source.attr("imag");
            const py::object ci = tk == 'c' ? converted.attr("imag") : py::object(py::float_(0.0));
            py::object same_im = eq(ci, si);
            if (tk == 'c') same_im = np.attr("logical_or")(same_im, nan_pair(ci, si));
            same = both(same, same_im);
        }
    } else {
        // objects, strings, dates: compared as Python values
        const py::object obj = np.attr("dtype")("O");
        same = eq(converted.attr("astype")(obj), source.attr("astype")(obj));
    }
    return np.attr("all")(same).cast<bool>();
}

// The array to load for argument `h` of array type A: h itself when it is
// already of A's dtype or cannot be converted (the loader then refuses it as
// it always has), otherwise its conversion, kept alive for the call.
template <class A, class Label>
py::handle exact_array(py::handle h, const Label& label) {
    const py::dtype target = py::dtype::of<typename A::value_type>();
    if (py::isinstance<py::array>(h) && py::reinterpret_borrow<py::array>(h).dtype().equal(target))
        return h;
    const py::module_ np = py::module_::import("numpy");
    py::array source;
    if (py::isinstance<py::array>(h)) {
        source = py::reinterpret_borrow<py::array>(h);
    } else {
        try {
            source = np.attr("asarray")(h);
        } catch (const py::error_already_set&) {
            return h;
        }
    }
    // Every value is checked below, so numpy's cast warnings would only
    // repeat the refusal (or, for an imaginary part of zero, warn of nothing).
    const bool to_real = source.dtype().kind() == 'c' && target.kind() != 'c';
    py::object quiet = np.attr("errstate")(py::arg("all") = "ignore");
    quiet.attr("__enter__")();
    A converted = A::ensure(to_real ? source.attr("real") : py::object(source));
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    if (!converted) return h;
    if (!source.dtype().equal(target)) {
        bool kept = false;
        try {
            kept = values_kept(source, converted);
        } catch (const py::error_already_set&) {
            // values that cannot even be compared have not been kept
        }
        if (!kept)
            throw py::type_error(label() + " holds values that change when converted to " +
                                 std::string(py::str(target)));
    }
    py::detail::loader_life_support::add_patient(converted);
    return converted;
}

// "<entry>: <argument>" for messages, built only when one is raised.
inline std::string argument_label(const py::detail::function_call& call, std::size_t i) {
    const auto& args = call.func.args;
    const std::string arg = i < args.size() && args[i].name != nullptr
                                ? args[i].name
                                : "argument " + std::to_string(i);
    return std::string(call.func.name) + ": " + arg;
}

// One check per argument type; other types are left to their loaders.
template <class T>
struct argument_check {
    static void run(py::detail::function_call&, std::size_t) {}
};

template <class T, int Flags>
struct argument_check<py::array_t<T, Flags>> {
    static void run(py::detail::function_call& call, std::size_t i) {
        call.args[i] = exact_array<py::array_t<T, Flags>>(
            call.args[i], [&] { return argument_label(call, i); });
    }
};

// A list of arrays: each element as one array argument.
template <class T, int Flags>
struct argument_check<std::vector<py::array_t<T, Flags>>> {
    static void run(py::detail::function_call& call, std::size_t i) {
        const py::handle h = call.args[i];
        if (!py::isinstance<py::sequence>(h) || py::isinstance<py::str>(h) ||
            py::isinstance<py::bytes>(h))
            return;
        const auto seq = py::reinterpret_borrow<py::sequence>(h);
        py::list items;
        bool replaced = false;
        for (std::size_t k = 0; k < seq.size(); ++k) {
            const py::object item = seq[k];
            const py::handle use = exact_array<py::array_t<T, Flags>>(
                item, [&] { return argument_label(call, i) + "[" + std::to_string(k) + "]"; });
            replaced = replaced || use.ptr() != item.ptr();
            items.append(use);
        }
        if (!replaced) return;
        py::detail::loader_life_support::add_patient(items);
        call.args[i] = items;
    }
};

template <>
struct argument_check<CancelAddress> {
    static void run(py::detail::function_call& call, std::size_t i) {
        py::detail::make_caster<CancelAddress> address;
        // a value that does not load is refused by the loader, as before
        if (!address.load(call.args[i], call.args_convert[i])) return;
        if (!py::detail::cast_op<CancelAddress>(address).possible())
            throw py::value_error(argument_label(call, i) + " must be 0 or the address of an aligned int32 cancel word");
    }
};

template <class... Args>
struct checked_arguments {};

template <class... Args, std::size_t... I>
void check_arguments(py::detail::function_call& call, std::index_sequence<I...>) {
    if (call.args.size() != sizeof...(Args)) return;
    (argument_check<Args>::run(call, I), ...);
}

// The parameter types of a function pointer or a lambda.
template <class F>
struct signature_of : signature_of<decltype(&F::operator())> {};
template <class R, class... A>
struct signature_of<R (*)(A...)> {
    using checks = checked_arguments<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) const> {
    using checks = checked_arguments<std::decay_t<A>...>;
};

}  // namespace accel_binding

namespace pybind11::detail {
template <class... Args>
struct process_attribute<accel_binding::checked_arguments<Args...>>
    : process_attribute_default<accel_binding::checked_arguments<Args...>> {
    // runs before the arguments are loaded
    static void precall(function_call& call) {
        accel_binding::check_arguments<Args...>(call, std::index_sequence_for<Args...>{});
    }
};
}  // namespace pybind11::detail

// m.def with the argument checks above.
template <class F, class... Extra>
void accel_def(pybind11::module_& m, const char* name, F&& f, const Extra&... extra) {
    using checks = typename accel_binding::signature_of<std::decay_t<F>>::checks;
    m.def(name, std::forward<F>(f), extra..., checks{});
}
