// The one place that names the Dr.Jit backend mivo runs on, its array types in
// both flavours, the Python modules that hold those types, and how code
// written once for both flavours names and instantiates them.
#pragma once

#include <drjit/array.h>
#include <drjit/autodiff.h>
#include <drjit/complex.h>
#include <drjit/jit.h>
#include <drjit/matrix.h>

namespace mivo {

namespace dr = drjit;

/// Backend of every Dr.Jit array the library creates or accepts.
inline constexpr JitBackend kBackend = JitBackend::LLVM;

/// The backend's name as it appears in user-facing texts.
inline constexpr const char *kBackendName = "LLVM";

/// Python modules of the detached and the differentiable array families.
inline constexpr const char *kDetachedModule = "drjit.llvm";
inline constexpr const char *kDiffModule = "drjit.llvm.ad";

template <typename T> using JitArray = dr::JitArray<kBackend, T>;
template <typename T> using DiffArray = dr::DiffArray<kBackend, T>;

/// Array types of one flavour: `Detached` = true selects plain JIT arrays,
/// false the differentiable ones. Integer and mask arrays carry no derivatives
/// in either flavour, but keep the flavour's array class.
template <bool Detached> struct Flavor {
    template <typename T>
    using Array = std::conditional_t<Detached, JitArray<T>, DiffArray<T>>;

    using Float = Array<float>;
    using Int = Array<int32_t>;
    using UInt = Array<uint32_t>;
    using UInt64 = Array<uint64_t>;
    using Bool = Array<bool>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;
    using Array3i = dr::Array<Int, 3>;
    using Array3b = dr::Array<Bool, 3>;
    using Matrix4f = dr::Matrix<Float, 4>;
    using Complex2f = dr::Complex<Float>;
};

using Detached = Flavor<true>;
using Diff = Flavor<false>;

// Short names of the two flavours' most used types.
using Float = Detached::Float;
using Int = Detached::Int;
using UInt = Detached::UInt;
using Bool = Detached::Bool;
using Array2f = Detached::Array2f;
using Array3f = Detached::Array3f;
using Array3i = Detached::Array3i;
using Matrix4f = Detached::Matrix4f;

using FloatAD = Diff::Float;
using IntAD = Diff::Int;
using BoolAD = Diff::Bool;
using Array2fAD = Diff::Array2f;
using Array3fAD = Diff::Array3f;
using Array3iAD = Diff::Array3i;
using Matrix4fAD = Diff::Matrix4f;

template <typename Float_>
struct RaysData;

// Types of flavour `Detached`, for code written once for both flavours.
template <bool Detached>
using FloatT = typename Flavor<Detached>::Float;
template <bool Detached>
using IntT = typename Flavor<Detached>::Int;
template <bool Detached>
using BoolT = typename Flavor<Detached>::Bool;
template <bool Detached>
using Array3fT = typename Flavor<Detached>::Array3f;
template <bool Detached>
using RaysT = RaysData<FloatT<Detached>>;

/// Expands `DECLARE(D)`, the explicit instantiations of one file's flavour
/// templates for flavour D, for both flavours.
#define MIVO_INSTANTIATE_FLAVOURS(DECLARE) DECLARE(true) DECLARE(false)

/// True for the detached instantiation of a flavour-templated record.
template <typename FloatT>
inline constexpr bool is_detached_v = !dr::is_diff_v<FloatT>;

} // namespace mivo
