// Host side of diffraction accumulation: the validation sequence that every
// diffraction entry point shares, the result buffers that the native
// launches fill, and the tape through which a launch records its accepted
// samples for the derivative kernels.
#pragma once

#include <mivo/diffraction.h>
#include <mivo/scene.h>

#include "diffraction/dfr_sampling.h"

#include <string>
#include <string_view>

namespace mivo {

/// A buffer of n entries owned by the caller alone, filled with `value` on
/// Dr.Jit's queue (a literal could be shared with other arrays).
template <typename T, typename Value>
T filled_buffer(size_t n, Value value) {
    T x = dr::empty<T>(n);
    dr::eval(x);
    jit_memset_async(kBackend, x.data(), (uint32_t) n, sizeof(Value), &value);
    return x;
}

/// What one accumulation launch decided per sample index (slot): whether the
/// sample was accepted, and its state, cell, edge material and edge parameter.
struct DfrTape {
    int32_t slot_count = 0;
    Bool accepted;
    Int state;
    Int cell;
    Int edge_material;
    Float edge_parameter;

    /// A tape of `slot_count` slots (no arrays when below 1), as buffers of
    /// its own holding false, -1, -1, -1 and 0.
    static DfrTape create(int32_t slot_count);
};

/// The tape that accumulation launches of the calling thread record on; null
/// except while a DfrTapeCapture is in scope (a differentiable operation holds
/// one for its primal call). A launch records only when the slot count equals
/// its width.
DfrTape *active_dfr_direct_tape();

/// Publishes a tape to the accumulation launches of this thread for a scope,
/// then restores the one before it. The thread-local pointer is touched only in
/// the file that defines it: where GCC 12 reaches a thread_local declared
/// extern, its undefined-behaviour sanitizer tests the address for null on
/// stale flags and reports a store to a null pointer.
class DfrTapeCapture {
public:
    explicit DfrTapeCapture(DfrTape *tape);
    ~DfrTapeCapture();
    DfrTapeCapture(const DfrTapeCapture &) = delete;
    DfrTapeCapture &operator=(const DfrTapeCapture &) = delete;

private:
    DfrTape *m_saved;
};

/// Sets `grid_cell_count` = n and gives the record fresh uninitialised
/// buffers: n per float array, one per counter.
void alloc_dfr_accum_buffers(DfrAccumData<Float> &record, int32_t n);
/// Zeroes every buffer of a record from alloc_dfr_accum_buffers.
void clear_dfr_accum_buffers(DfrAccumData<Float> &record);
/// The same for a coherent result, whose counters also hold n entries.
void alloc_dfr_coherent_accum_buffers(DfrCoherentAccumData<Float> &record, int32_t n);
void clear_dfr_coherent_accum_buffers(DfrCoherentAccumData<Float> &record);

/// The result of an accumulation that launches nothing: `cells` zero cells
/// and zero counters, all literals.
template <typename Float_>
DfrAccumData<Float_> empty_dfr_accum(int32_t cells);

/// The validation sequence of the diffraction entry points, with the entry
/// point's message prefix; each failure throws prefix + sentence before any
/// device work. The caller runs the checks it uses, in its order.
class DfrChecks {
public:
    explicit DfrChecks(std::string prefix) : m_prefix(std::move(prefix)) {}

    const std::string &prefix() const { return m_prefix; }
    void require(bool condition, std::string_view sentence) const;

    /// Checks 1 and 2: the scene is ready and has no pending updates.
    void scene_current(const Scene &scene) const;
    /// Checks 3 to 6 (6 only when `cell_area` is set).
    void grid(const DfrGrid &grid, bool cell_area) const;
    /// Check 7.
    void wavelength(float wavelength) const;
    /// resolution0 x resolution1, refused beyond the 32-bit range or when
    /// the accumulated cells would not fit in memory.
    int32_t cell_count(const DfrGrid &grid) const;
    /// Refuses a grid whose cells of `cell_bytes` each this machine cannot hold.
    void cell_memory(const DfrGrid &grid, uint64_t cell_bytes) const;
    /// Check 10: `count` when at least 1, else `index_width` (0: nothing to do).
    static int64_t resolve_state_count(int32_t count, size_t index_width);
    /// Check 10: a resolved count must be positive, covered by `edge_index`
    /// and within the 32-bit range.
    int32_t state_count(int64_t n, size_t index_width, std::string_view message) const;
    /// Check 11 for the smallest width among the listed arrays.
    void covers(size_t min_width, int32_t n, std::string_view message) const;
    /// Check 12 (either flavour); returns the material count.
    template <typename Float_>
    int32_t material(const DfrMaterialData<Float_> &material) const;
    /// Check 13: the counts of the selected kinds, refused when negative or
    /// when their total leaves the 32-bit range.
    dfr::SampleCounts sample_counts(const DfrOptions &options) const;
    /// Refuses sample counts whose per-sample flags, and with `tape` the
    /// tape of the differentiable flavour, this machine cannot hold; counts
    /// that check 13 refuses pass.
    void sample_memory(const DfrOptions &options, bool tape) const;
    /// Check 14: the mask of width 1 (broadcast) or n.
    Bool active(const Bool &active, int32_t n, std::string_view message) const;
    /// Check 15: the primary structure is ready and the scene has meshes.
    SelectedOptixScenes optix_scenes(const Scene &scene) const;
    /// Check 16, for launches with suffix samples.
    void suffix(int32_t triangles, int32_t materials) const;

private:
    std::string m_prefix;
};

} // namespace mivo
