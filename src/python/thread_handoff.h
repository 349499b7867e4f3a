// The hand-off every function of the module's classes makes (see
// launch/thread_handoff.h): once other threads may have made what a call
// reads, it settles the arrays it is given before it converts them, and
// hands off the gradient pass of the differentiable arrays it returns.
#pragma once

#include "launch/thread_handoff.h"

#include <mivo/backend.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace mivo::python {

namespace nb = nanobind;

/// What the hand-off does with an instance of a bound record class.
struct RecordHandOff {
    /// Settles its arrays in place.
    void (*settle)(PyObject *instance, SettledInputs &inputs);
    /// Routes its arrays that track gradients through a gradient-pass hand-off.
    void (*hand_off_gradient_pass)(PyObject *instance);
};

/// Registers the record class `type`, bound once at module initialisation.
void register_record_hand_off(nb::handle type, RecordHandOff hand_off);

/// Calls `fn` on each part of `record` that is a record of arrays: the
/// record itself and each of its `Bases` that is one too (a derived record
/// lists only its own fields).
template <typename Record, typename... Bases, typename Fn>
void for_each_part(Record &record, Fn &&fn) {
    fn(record);
    (
        [&] {
            if constexpr (dr::is_traversable_v<Bases>)
                fn(static_cast<Bases &>(record));
        }(),
        ...);
}

/// The hand-off of instances of the record `Record` (with the bases of its
/// class).
template <typename Record, typename... Bases> RecordHandOff record_hand_off() {
    return {
        [](PyObject *instance, SettledInputs &inputs) {
            for_each_part<Record, Bases...>(*nb::inst_ptr<Record>(instance), [&](auto &part) {
                dr::traverse_1_fn_rw(part, &inputs,
                                     [](void *at, uint64_t index, const char *, const char *) {
                                         return static_cast<SettledInputs *>(at)->settle(index);
                                     });
            });
        },
        [](PyObject *instance) {
            Record &record = *nb::inst_ptr<Record>(instance);
            std::vector<uint64_t> indices;
            for_each_part<Record, Bases...>(record, [&](auto &part) {
                dr::traverse_1_fn_ro(part, &indices,
                                     [](void *out, uint64_t index, const char *, const char *) {
                                         static_cast<std::vector<uint64_t> *>(out)->push_back(index);
                                     });
            });
            const GradientPassHandOff handed(std::move(indices));
            if (!handed.replaced_any())
                return;
            struct Cursor {
                const std::vector<uint64_t> &indices;
                size_t next;
            } cursor{ handed.indices(), 0 };
            for_each_part<Record, Bases...>(record, [&](auto &part) {
                dr::traverse_1_fn_rw(part, &cursor,
                                     [](void *at, uint64_t, const char *, const char *) {
                                         Cursor &c = *static_cast<Cursor *>(at);
                                         return c.indices[c.next++];
                                     });
            });
        },
    };
}

/// The call policy of every function of the module's classes.
struct HandOverArrays {
    static void precall(PyObject **args, size_t nargs, nb::detail::cleanup_list *cleanup);
    static void postcall(PyObject **args, size_t nargs, PyObject *&result);
};

} // namespace mivo::python
