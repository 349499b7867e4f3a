// The flavour tests behind dispatch.h: the array family of a Python object,
// the two-argument form, and the differentiable module's type texts.
#include "python/dispatch.h"

#include <mivo/backend.h>

#include <nanobind/stl/string.h>

#include <string>

namespace mivo::python {

ArrayFamily array_family(nb::handle x, const char *class_name) {
    nb::handle type = x.type();
    std::string module = nb::cast<std::string>(type.attr("__module__"));
    std::string name = nb::cast<std::string>(type.attr("__name__"));
    if (name != class_name)
        return ArrayFamily::Other;
    if (module == kDiffModule)
        return ArrayFamily::Differentiable;
    if (module == kDetachedModule)
        return ArrayFamily::Detached;
    return ArrayFamily::Other;
}

std::pair<bool, bool> dispatch_by_array_module(nb::handle first, const char *first_class,
                                               nb::handle second, const char *second_class) {
    bool first_diff = array_family(first, first_class) == ArrayFamily::Differentiable;
    bool second_diff = array_family(second, second_class) == ArrayFamily::Differentiable;
    if (!first_diff && !second_diff)
        throw nb::next_overload();
    return { first_diff, second_diff };
}

bool is_flat_drjit_array(nb::handle value) noexcept {
    try {
        static nb::handle drjit = nb::module_::import_("drjit").release();
        return nb::cast<int>(drjit.attr("depth_v")(value)) == 1 &&
               nb::cast<int>(drjit.attr("size_v")(value)) == -1;
    } catch (const std::exception &) {
        return false;
    }
}

void require_array3f_layout(nb::handle value, const char *where, const char *name) {
    std::string problem;
    if (is_flat_drjit_array(value)) {
        problem = std::string("is a 1-D ") + nb::type_name(value.type()).c_str();
    } else if (nb::hasattr(value, "shape")) {
        nb::object shape = value.attr("shape");
        if (nb::isinstance<nb::tuple>(shape) && nb::len(shape) == 2 &&
            nb::cast<size_t>(shape[0]) != 3)
            problem = std::string("has shape ") + nb::repr(shape).c_str();
    }
    if (!problem.empty())
        throw nb::type_error((std::string(where) + ": argument '" + name + "' " + problem + ". " +
                              kArray3fLayout)
                                 .c_str());
}

bool type_string_is_ad(nb::handle x) {
    static const std::string marker = std::string(kDiffModule) + ".";
    std::string text = nb::str(x.type()).c_str();
    return text.find(marker) != std::string::npos;
}

} // namespace mivo::python
