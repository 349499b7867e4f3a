// The tests and error messages behind conversions.h: gradients, layouts and
// unconvertible values.
#include "python/conversions.h"

#include <drjit/python.h>
#include <nanobind/stl/string.h>

#include <string>

namespace mivo::python {

namespace {

// Imported once and released, so the static handle keeps its reference for the life of the
// process; a failed import throws on the first call.
nb::handle drjit_module() {
    static nb::handle drjit = nb::module_::import_("drjit").release();
    return drjit;
}

/// "argument 'x'", or "the value" for a property.
std::string subject(const Argument &arg) {
    return arg.name ? std::string("argument '") + arg.name + "'" : std::string("the value");
}

std::string type_of(nb::handle value) { return nb::type_name(value.type()).c_str(); }

/// Whether `value` is a 1-D Dr.Jit array of dynamic width (a Float, Int or
/// Bool of any backend), which Dr.Jit would broadcast into every row.
bool is_flat_drjit_array(nb::handle value) {
    // A dynamic 1-D array has depth 1 and size -1: a Float of 5 values gives (1, -1), while an
    // Array3f gives depth 2.
    nb::handle drjit = drjit_module();
    return nb::cast<int>(drjit.attr("depth_v")(value)) == 1 &&
           nb::cast<int>(drjit.attr("size_v")(value)) == -1;
}

} // namespace

bool has_enabled_gradients(nb::handle value) noexcept {
    // Any exception, such as a missing attribute, means no gradients. The module name is compared
    // first, so only differentiable types reach drjit.grad_enabled.
    try {
        nb::handle type = value.type();
        return nb::hasattr(type, "__module__") &&
               nb::cast<std::string>(type.attr("__module__")) == kDiffModule &&
               nb::cast<bool>(drjit_module().attr("grad_enabled")(value));
    } catch (const std::exception &) {
        return false;
    }
}

std::string layout_problem(nb::handle value, const char *name, bool transposed_only) noexcept {
    try {
        // Skipped with transposed_only, where a flat array is left for the conversion to report.
        if (!transposed_only && is_flat_drjit_array(value))
            return "is a 1-D " + type_of(value);
        if (!nb::hasattr(value, "shape"))
            return "";
        nb::object shape = value.attr("shape");
        // Anything not a 2-tuple shape, or whose first dimension is 3, is reported as fine. A (3,
        // 3) array therefore counts as three points, never as a transpose.
        if (!nb::isinstance<nb::tuple>(shape) || nb::len(shape) != 2 ||
            nb::cast<size_t>(shape[0]) == 3)
            return "";
        // Worked cases: (4, 3) gives "has shape (4, 3): pass v.T", (2, 5) gives "has shape (2,
        // 5)", and with transposed_only (2, 5) gives "".
        const bool transposed = nb::cast<size_t>(shape[1]) == 3;
        if (transposed_only && !transposed)
            return "";
        std::string problem = std::string("has shape ") + nb::repr(shape).c_str();
        if (transposed)
            problem += name ? std::string(": pass ") + name + ".T" : ": pass its transpose (.T)";
        return problem;
    } catch (const std::exception &) {
        // A failure while inspecting yields no problem, so the conversion that follows reports the
        // value instead.
        return "";
    }
}

std::string unnamed_layout_error(nb::handle target, const std::string &problem) noexcept {
    try {
        return std::string("A ") + nb::type_name(target).c_str() + " argument " + problem + ". " +
               kArray3fLayout;
    } catch (const std::exception &) {
        // If the target's type name cannot be formed, the bare problem is the whole message.
        return problem;
    }
}

void require_layout(nb::handle value, const Argument &arg, const char *layout,
                    bool transposed_only) {
    std::string problem = layout_problem(value, arg.name, transposed_only);
    if (!problem.empty())
        throw nb::type_error(
            (arg.where + ": " + subject(arg) + " " + problem + ". " + layout).c_str());
}

void refuse_gradients(nb::handle value, const Argument &arg) {
    if (has_enabled_gradients(value))
        throw nb::type_error((arg.where + ": " + subject(arg) + " is a " + type_of(value) +
                              " with gradients enabled, which would be detached here: use " +
                              arg.differentiable + ".")
                                 .c_str());
}

void require_integral(nb::handle value, const Argument &arg, const char *rule) {
    bool integral = true;
    try {
        // The values are converted to doubles, so ints and floats are tested alike.
        static nb::handle doubles =
            nb::object(nb::module_::import_(kDetachedModule).attr("Array3f64")).release();
        nb::handle drjit = drjit_module();
        nb::object x = doubles(value);
        // A value is whole when trunc leaves it unchanged and it is finite: 2.5 truncates to 2 and
        // fails, inf fails isfinite.
        nb::object whole = drjit.attr("trunc")(x).attr("__eq__")(x) & drjit.attr("isfinite")(x);
        // axis=None reduces over every element. PyObject_IsTrue returns -1 on error, which is
        // rethrown as a Python error and caught below, leaving integral true.
        int truth = PyObject_IsTrue(drjit.attr("all")(whole, nb::arg("axis") = nb::none()).ptr());
        if (truth < 0)
            throw nb::python_error();
        integral = truth == 1;
    } catch (const nb::python_error &) {
        // Not an array of numbers: the conversion that follows reports it.
    }
    if (!integral)
        throw nb::type_error(
            (arg.where + ": " + subject(arg) + " holds non-integral values: " + rule + ".").c_str());
}

void raise_unconvertible(nb::handle value, const Argument &arg, nb::handle target,
                         const char *layout) {
    std::string message = arg.where + ": cannot convert " + subject(arg) + " (" + type_of(value) +
                          ") to " + nb::type_name(target).c_str() + ".";
    // Only types with a layout append it, after the conversion error.
    if (layout)
        message += std::string(" ") + layout;
    throw nb::type_error(message.c_str());
}

} // namespace mivo::python
