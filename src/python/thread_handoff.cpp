// The call policy of the module's classes: arrays given to a call are
// settled, and the gradient pass of arrays it returns handed off, once other
// threads may have made what the calling thread reads.
#include "python/thread_handoff.h"

#include <drjit/python.h>

#include <unordered_map>
#include <utility>

namespace mivo::python {

namespace {

std::unordered_map<PyTypeObject *, RecordHandOff> &record_classes() {
    static std::unordered_map<PyTypeObject *, RecordHandOff> classes;
    return classes;
}

/// The hand-off of `x`'s class if it is a registered record class.
const RecordHandOff *record_class_of(PyObject *x) {
    const auto &classes = record_classes();
    const auto it = classes.find(Py_TYPE(x));
    return it == classes.end() ? nullptr : &it->second;
}

/// Whether `x` is a record whose object exists (a constructor's is not yet
/// made when its arguments are settled).
const RecordHandOff *constructed_record(PyObject *x) {
    const RecordHandOff *record = record_class_of(x);
    return record && nb::inst_ready(x) ? record : nullptr;
}

/// Dr.Jit's Python functions the hand-off calls, held for the process's life.
struct DrJitFunctions {
    nb::handle array_base, collect_indices, update_indices;
};

const DrJitFunctions &drjit_functions() {
    static const DrJitFunctions functions = [] {
        const nb::module_ drjit = nb::module_::import_("drjit");
        const nb::module_ detail = nb::module_::import_("drjit.detail");
        const auto held = [](nb::object x) { return x.release(); };
        return DrJitFunctions{ held(drjit.attr("ArrayBase")), held(detail.attr("collect_indices")),
                               held(detail.attr("update_indices")) };
    }();
    return functions;
}

bool is_array(PyObject *x) {
    const int is = PyObject_IsInstance(x, drjit_functions().array_base.ptr());
    if (is < 0)
        PyErr_Clear();
    return is == 1;
}

/// Whether `x` is a differentiable Dr.Jit array or a container that may
/// hold some.
bool may_track_gradients(PyObject *x) {
    if (PyTuple_Check(x) || PyList_Check(x)) {
        for (nb::handle element : nb::borrow<nb::sequence>(x))
            if (may_track_gradients(element.ptr()))
                return true;
        return false;
    }
    if (PyDict_Check(x))
        return true;
    return is_array(x) && nb::type_supplement<dr::ArraySupplement>(Py_TYPE(x)).is_diff;
}

/// Whether `x` is a Dr.Jit array or a container that may hold some.
bool may_hold_arrays(PyObject *x) {
    return PyTuple_Check(x) || PyList_Check(x) || PyDict_Check(x) || is_array(x);
}

/// A copy of the Dr.Jit arrays `x` holds, alone or in containers, with its
/// literals made anew (a new reference), or null when `x` holds none;
/// unevaluated arrays are scheduled for evaluation in place.
PyObject *settled_arrays(PyObject *x, SettledInputs &inputs) {
    const DrJitFunctions &f = drjit_functions();
    const nb::list found = nb::borrow<nb::list>(f.collect_indices(nb::handle(x)));
    nb::list settled;
    bool remade = false;
    for (nb::handle index : found) {
        const uint64_t given = nb::cast<uint64_t>(index), taken = inputs.settle(given);
        remade |= taken != given;
        settled.append(taken);
    }
    return remade ? f.update_indices(nb::handle(x), settled).release().ptr() : nullptr;
}

/// Hands off the gradient pass of the records `x` holds (itself, or the
/// elements of a list or tuple) that the caller alone owns. A record that
/// refers to an object kept elsewhere (a property's value) stays as it is.
void hand_off_records(PyObject *x) {
    if (PyTuple_Check(x) || PyList_Check(x)) {
        for (nb::handle element : nb::borrow<nb::sequence>(x))
            hand_off_records(element.ptr());
        return;
    }
    const RecordHandOff *record = constructed_record(x);
    if (record && nb::inst_state(x).second)
        record->hand_off_gradient_pass(x);
}

/// Hands off the gradient pass of the Dr.Jit arrays `result` holds, alone or
/// in containers: `result` becomes a copy holding the handed-off arrays.
void hand_off_arrays(PyObject *&result) {
    const DrJitFunctions &f = drjit_functions();
    const nb::list found = nb::borrow<nb::list>(f.collect_indices(nb::handle(result)));
    if (found.size() == 0)
        return;
    std::vector<uint64_t> indices;
    indices.reserve(found.size());
    for (nb::handle index : found)
        indices.push_back(nb::cast<uint64_t>(index));
    const GradientPassHandOff handed(std::move(indices));
    if (!handed.replaced_any())
        return;
    nb::list replaced;
    for (uint64_t index : handed.indices())
        replaced.append(index);
    nb::object copy = f.update_indices(nb::handle(result), replaced);
    Py_DECREF(result);
    result = copy.release().ptr();
}

} // namespace

void register_record_hand_off(nb::handle type, RecordHandOff hand_off) {
    record_classes()[(PyTypeObject *) type.ptr()] = hand_off;
}

void HandOverArrays::precall(PyObject **args, size_t nargs, nb::detail::cleanup_list *cleanup) {
    if (!arrays_of_later_scopes_may_arrive())
        return;
    SettledInputs inputs;
    for (size_t i = 0; i < nargs; ++i) {
        PyObject *arg = args[i];
        if (!arg)
            continue;
        if (record_class_of(arg)) {
            if (const RecordHandOff *record = constructed_record(arg))
                record->settle(arg, inputs);
        } else if (may_hold_arrays(arg)) {
            // The caller's object stays as it was; the call reads a copy.
            if (PyObject *settled = settled_arrays(arg, inputs)) {
                cleanup->append(settled);
                args[i] = settled;
            }
        }
    }
    inputs.finish();
}

void HandOverArrays::postcall(PyObject **, size_t, PyObject *&result) {
    if (!result || !arrays_of_later_scopes_may_arrive())
        return;
    hand_off_records(result);
    if (may_track_gradients(result))
        hand_off_arrays(result);
}

} // namespace mivo::python
