// The flavour tests behind dispatch.h: the array family of a Python object,
// the two-argument form, and the differentiable module's type texts.
#include "python/dispatch.h"

#include <mivo/backend.h>

#include <nanobind/stl/string.h>

#include <string>

namespace mivo::python {

// Compares the type's __name__ first and only then its __module__, both as exact strings. A class
// named differently, or one named `class_name` but defined in another module, is Other. For
// example, an Array3f whose module is kDiffModule gives Differentiable, and one from
// kDetachedModule gives Detached.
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

// Builds a message such as "Scene.trace(): argument 'p' (<type name>) must be a ...", followed by
// the layout text. The list of classes is built once, on the first call.
void raise_not_a_flavour_point(nb::handle point, const char *method, const char *name) {
    static const std::string classes = std::string(kDetachedModule) + ".Array3f or a " +
                                       kDiffModule + ".Array3f";
    throw nb::type_error((scene_call(method) + ": argument '" + name + "' (" +
                          nb::type_name(point.type()).c_str() + ") must be a " + classes +
                          ", whose class chooses the detached or the differentiable query. " +
                          kArray3fLayout)
                             .c_str());
}

// Only the differentiable family is tested, so a detached array and an object of neither family
// both count as false. The call declines only when both are false. Detached first and
// differentiable second gives {false, true}, and the caller must still convert the false side.
std::pair<bool, bool> dispatch_by_array_module(nb::handle first, const char *first_class,
                                               nb::handle second, const char *second_class) {
    bool first_diff = array_family(first, first_class) == ArrayFamily::Differentiable;
    bool second_diff = array_family(second, second_class) == ArrayFamily::Differentiable;
    if (!first_diff && !second_diff)
        throw nb::next_overload();
    return { first_diff, second_diff };
}

std::string scene_call(const char *method) { return "Scene." + std::string(method) + "()"; }

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const std::string &differentiable_flavour() {
    static const std::string text = std::string("the differentiable flavour (") + kDiffModule +
                                    " arrays and AD records throughout)";
    return text;
}

// Searches the whole type text for the module name followed by a dot, so the class name is not
// checked at all. Any class of that module, or of a submodule of it, counts.
bool type_string_is_ad(nb::handle x) {
    static const std::string marker = std::string(kDiffModule) + ".";
    std::string text = nb::str(x.type()).c_str();
    return text.find(marker) != std::string::npos;
}

} // namespace mivo::python
