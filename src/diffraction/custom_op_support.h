// What the custom differentiable operations of diffraction accumulation
// exchange with Dr.Jit's graph and with the derivative kernels: the
// registration of a record's arrays, detached copies, the differentiable
// result, tangents and cotangents as kernel inputs, and the arrays that a
// kernel record points to.
#pragma once

#include <mivo/diffraction.h>

#include "diffraction/accumulation.h"

#include <drjit/custom.h>

#include <utility>
#include <vector>

namespace mivo::dfr_ad {

using dr::detail::CustomOpBase;

/// Registers every float array of `value` with `op` (as an input or an
/// output) and returns a record of handles holding only their derivative
/// indices; integer and mask arrays of the differentiable flavour register
/// nothing and come back empty, detached arrays and scalars as they are.
template <typename T>
T scan(CustomOpBase &op, const T &value, bool input) {
    if constexpr (dr::is_drjit_struct_v<T>) {
        T result;
        dr::traverse_2(dr::fields(result), dr::fields(value),
                       [&](auto &r, const auto &v) { r = scan(op, v, input); });
        return result;
    } else {
        return dr::detail::ad_scan(op, value, input);
    }
}

/// A record of detached arrays with the values of a differentiable one.
template <template <typename> class Record>
Record<Float> detached(const Record<FloatAD> &record) {
    Record<Float> result;
    dr::traverse_2(dr::fields(result), dr::fields(record),
                   [](auto &r, const auto &v) { r = dr::detach<false>(v); });
    return result;
}

/// The differentiable result over the detached one: every float array a new
/// variable without derivative history, the counters as they are.
DfrAccumData<FloatAD> attached(const DfrAccumData<Float> &result);

/// Dr.Jit arrays that a kernel reads or writes through pointer fields of its
/// record: evaluated together, then their addresses written into the fields.
class KernelArrays {
public:
    /// `array` read through `field`; an empty array leaves the field null.
    void read(Float array, const float *&field);
    /// `buffer`, owned by the caller alone, written through `field`.
    void write(Float buffer, float *&field);
    bool reads_anything() const;
    /// Evaluates every array in one go, waits for it and fills the fields.
    void resolve();

private:
    struct Entry {
        Float array;
        const float **read;
        float **write;
    };
    std::vector<Entry> m_entries;
};

/// A zeroed buffer of n floats for a kernel to add into.
Float zeroed(size_t n);

/// The gradient of `x` as a kernel reads it: none (a null pointer) when it
/// has none or a zero literal, a width-1 gradient broadcast to `width`,
/// none for any other width but `width`.
Float gradient(const FloatAD &x, size_t width);

/// Adds `g` to the gradient of the registered input `x`.
void accumulate(const FloatAD &x, const Float &g);

inline size_t width3(const Array3f &v) {
    return dr::width(v.x());
}

/// Forward pass: binds the tangent of every input a visit names.
struct TangentBinding {
    KernelArrays &arrays;

    void operator()(const FloatAD &input, const Float &values, const float *&tangent,
                    float *&) const {
        arrays.read(gradient(input, dr::width(values)), tangent);
    }
    void operator()(const Array3fAD &input, const Array3f &values, const float *(&tangent)[3],
                    float *(&cotangent)[3]) const {
        for (size_t k = 0; k < 3; ++k)
            (*this)(input[k], values[k], tangent[k], cotangent[k]);
    }
};

/// Reverse pass: a zeroed accumulator for every input a visit names that
/// takes derivatives, kept to be added to the input's gradient.
struct CotangentBinding {
    KernelArrays &arrays;
    std::vector<std::pair<FloatAD, Float>> &accumulators;

    void operator()(const FloatAD &input, const Float &values, const float *&,
                    float *&cotangent) const {
        if (input.index_ad() == 0)
            return;
        accumulators.emplace_back(input, zeroed(dr::width(values)));
        arrays.write(accumulators.back().second, cotangent);
    }
    void operator()(const Array3fAD &input, const Array3f &values, const float *(&tangent)[3],
                    float *(&cotangent)[3]) const {
        for (size_t k = 0; k < 3; ++k)
            (*this)(input[k], values[k], tangent[k], cotangent[k]);
    }
};

/// Sets the tangents of the seven float outputs: `power` and the real part
/// of `field_x` from the kernel's buffers, zero elsewhere.
void set_dfr_accum_output_grads(DfrAccumData<FloatAD> &out, const Float &power,
                                const Float &field_x);

} // namespace mivo::dfr_ad
