// The diffraction validation sequence, the result buffers of the native
// accumulations, and the tape.
#include "diffraction/accumulation.h"

#include <mivo/require.h>

#include "launch/result_size.h"
#include "scene/scene_optix.h"

#include <cmath>
#include <limits>

namespace mivo {

namespace {

// The tape that accumulation launches on this thread record on. Each thread has its own pointer,
// so a capture on one thread never redirects another thread's launches.
thread_local DfrTape *active_tape = nullptr;

// Held as int64 so that products and sums of 32-bit counts can be compared without overflowing.
// For example, 50000 x 50000 = 2.5e9 is refused because it exceeds 2147483647.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

/// Gives every array of a result record a fresh uninitialised buffer: n
/// entries per float array, `counter_width` per counter.
template <typename Record>
void allocate_buffers(Record &record, int32_t n, size_t counter_width) {
    // Only Float, complex and Int fields get buffers. Fields of other types, such as this plain
    // count, are left as they are.
    record.grid_cell_count = n;
    dr::traverse_1(record.fields_(), [&](auto &field) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, Float>)
            field = dr::empty<Float>((size_t) n);
        else if constexpr (std::is_same_v<T, dr::Complex<Float>>)
            field = dr::Complex<Float>(dr::empty<Float>((size_t) n), dr::empty<Float>((size_t) n));
        else if constexpr (std::is_same_v<T, Int>)
            field = dr::empty<Int>(counter_width);
    });
}

// Zeroes one flat array in place. dr::eval comes first so the array has a device buffer behind
// data(). The memset then writes width(x) zero words of 4 bytes, which matches the 32-bit float
// and int arrays of the records.
template <typename T>
void zero(T &x) {
    dr::eval(x);
    const uint32_t zero_word = 0;
    jit_memset_async(kBackend, x.data(), (uint32_t) dr::width(x), 4, &zero_word);
}

/// Zeroes every buffer of a result record with memsets on Dr.Jit's queue.
template <typename Record>
void clear_buffers(Record &record) {
    dr::traverse_1(record.fields_(), [&](auto &field) {
        using T = std::decay_t<decltype(field)>;
        // A complex array holds two separate buffers, so its real and imaginary parts are zeroed
        // one at a time. The int32_t cell count is skipped, so it keeps the n that allocation set.
        if constexpr (std::is_same_v<T, dr::Complex<Float>>) {
            zero(field.entry(0));
            zero(field.entry(1));
        } else if constexpr (!std::is_same_v<T, int32_t>) {
            zero(field);
        }
    });
}

// Any comparison with NaN is false, so a NaN wavelength or cell area is refused along with zero
// and negative values.
bool positive(float x) {
    return x > 0.f;
} // NaN fails

/// The sample counts that `o` asks for, unchecked.
dfr::SampleCounts requested_sample_counts(const DfrOptions &o) {
    // A direct_samples below 1 falls back to samples. For example, direct_samples 0 and samples 64
    // give 64 direct samples.
    const int32_t direct = o.direct_samples >= 1 ? o.direct_samples : o.samples;
    return dfr::SampleCounts::of(o.strategy_mask, direct, o.keller_samples, o.suffix_samples);
}

} // namespace

DfrTape *active_dfr_direct_tape() { return active_tape; }

DfrTapeCapture::DfrTapeCapture(DfrTape *tape) : m_saved(active_tape) { active_tape = tape; }

DfrTapeCapture::~DfrTapeCapture() { active_tape = m_saved; }

DfrTape DfrTape::create(int32_t slot_count) {
    DfrTape tape;
    // A negative request gives slot_count 0. Only a positive request gets arrays, so a launch
    // whose width is at least 1 never matches an empty tape.
    tape.slot_count = std::max(slot_count, 0);
    if (slot_count < 1)
        return tape;
    const size_t n = (size_t) slot_count;
    // filled_buffer gives each slot array a buffer of its own. A launch writing into one of them
    // then cannot change a literal shared with other arrays.
    tape.accepted = filled_buffer<Bool>(n, uint8_t(0));
    tape.state = filled_buffer<Int>(n, int32_t(-1));
    tape.cell = filled_buffer<Int>(n, int32_t(-1));
    tape.edge_material = filled_buffer<Int>(n, int32_t(-1));
    tape.edge_parameter = filled_buffer<Float>(n, 0.f);
    return tape;
}

void alloc_dfr_accum_buffers(DfrAccumData<Float> &record, int32_t n) {
    // Plain accumulations sum their counters into a single entry.
    allocate_buffers(record, n, 1);
}

void clear_dfr_accum_buffers(DfrAccumData<Float> &record) {
    clear_buffers(record);
}

void alloc_dfr_coherent_accum_buffers(DfrCoherentAccumData<Float> &record, int32_t n) {
    // Coherent accumulations keep n entries per counter, one per cell.
    allocate_buffers(record, n, (size_t) n);
}

void clear_dfr_coherent_accum_buffers(DfrCoherentAccumData<Float> &record) {
    clear_buffers(record);
}

template <typename Float_>
DfrAccumData<Float_> empty_dfr_accum(int32_t cells) {
    using Int_ = dr::int32_array_t<Float_>;
    using Complex = dr::Complex<Float_>;
    // Everything here stays a literal. Nothing is allocated or launched, and the counters have
    // width 1, as in alloc_dfr_accum_buffers.
    DfrAccumData<Float_> r;
    r.grid_cell_count = cells;
    r.power = dr::zeros<Float_>((size_t) cells);
    r.field_x = r.field_y = r.field_z = dr::zeros<Complex>((size_t) cells);
    r.direct_count = r.keller_count = r.suffix_count = dr::zeros<Int_>(1);
    r.vis_rejects = r.edge_vis_rejects = r.utd_rejects = r.edge_uses = dr::zeros<Int_>(1);
    return r;
}

// Defines empty_dfr_accum for each flavour listed by MIVO_INSTANTIATE_FLAVOURS.
#define MIVO_EMPTY_DFR_ACCUM(D)                                                                    \
    template DfrAccumData<FloatT<D>> empty_dfr_accum<FloatT<D>>(int32_t);
MIVO_INSTANTIATE_FLAVOURS(MIVO_EMPTY_DFR_ACCUM)

// --- The validation sequence ---------------------------------------------------------

void DfrChecks::require(bool condition, std::string_view sentence) const {
    if (!condition)
        throw std::runtime_error(m_prefix + std::string(sentence));
}

void DfrChecks::scene_current(const Scene &scene) const {
    scene.require_current_prefixed(m_prefix);
}

void DfrChecks::grid(const DfrGrid &grid, bool cell_area) const {
    // The unsigned cast turns a negative axis into a huge value, so -1 becomes 4294967295 and is
    // refused by the same single test.
    require((uint32_t) grid.axis <= 2, "grid.axis must be 0, 1, or 2.");
    require(grid.resolution0 >= 1 && grid.resolution1 >= 1, "grid resolution must be positive.");
    // The strict comparison refuses empty intervals such as min = max = 0. It also refuses NaN
    // bounds.
    require(grid.coord0_max > grid.coord0_min && grid.coord1_max > grid.coord1_min,
            "grid bounds must be ordered.");
    if (cell_area)
        require(positive(grid.cell_area), "grid.cell_area must be positive.");
}

void DfrChecks::wavelength(float wavelength) const {
    require(positive(wavelength), "wavelength must be positive.");
}

int32_t DfrChecks::cell_count(const DfrGrid &grid) const {
    // The product is taken in 64 bits. 70000 x 40000 = 2.8e9 is refused here instead of wrapping
    // around.
    const int64_t cells = (int64_t) grid.resolution0 * grid.resolution1;
    require(cells <= kIntMax, "grid cell count exceeds int range.");
    // The power and three complex field components of every cell.
    cell_memory(grid, 7 * 4);
    return (int32_t) cells;
}

void DfrChecks::cell_memory(const DfrGrid &grid, uint64_t cell_bytes) const {
    // The named product puts both resolutions in the failure message. The byte count is
    // resolution0 x resolution1 x cell_bytes.
    require_fits(m_prefix,
                 named_product({ { "grid.resolution0", grid.resolution0 },
                                 { "grid.resolution1", grid.resolution1 } }),
                 ByteSize::entries({ (uint64_t) grid.resolution0, (uint64_t) grid.resolution1 },
                                   cell_bytes));
}

int64_t DfrChecks::resolve_state_count(int32_t count, size_t index_width) {
    // A count of 0 or less means one state per edge index. For example, count 0 with an edge_index
    // of width 100 gives 100.
    return count >= 1 ? count : (int64_t) index_width;
}

int32_t DfrChecks::state_count(int64_t n, size_t index_width, std::string_view message) const {
    // All three conditions share one message. With count 0 and an empty edge_index, n is 0 and is
    // refused here.
    require(n >= 1 && n <= kIntMax && index_width >= (size_t) n, message);
    return (int32_t) n;
}

void DfrChecks::covers(size_t min_width, int32_t n, std::string_view message) const {
    require(min_width >= (size_t) n, message);
}

template <typename Float_>
int32_t DfrChecks::material(const DfrMaterialData<Float_> &m) const {
    // eta_r sets the material count. sigma, mu_r, gain and valid must all have exactly that width.
    const size_t count = dr::width(m.eta_r);
    require(count >= 1 && count <= (size_t) kIntMax, "material payload must not be empty.");
    require(dr::width(m.sigma) == count && dr::width(m.mu_r) == count &&
                dr::width(m.gain) == count && dr::width(m.valid) == count,
            "material payload fields must have matching widths.");
    return (int32_t) count;
}

template int32_t DfrChecks::material(const DfrMaterialData<Float> &) const;
template int32_t DfrChecks::material(const DfrMaterialData<FloatAD> &) const;

dfr::SampleCounts DfrChecks::sample_counts(const DfrOptions &o) const {
    const dfr::SampleCounts c = requested_sample_counts(o);
    // A negative count would enter the total and bias every kind's share.
    require(c.direct >= 0 && c.keller >= 0 && c.suffix >= 0, "sample counts must not be negative.");
    // The sum is formed in 64 bits, so three counts near the 32-bit limit cannot wrap to a value
    // that passes.
    require((int64_t) c.direct + c.keller + c.suffix <= kIntMax, "sample count exceeds int range.");
    sample_memory(o, false);
    return c;
}

void DfrChecks::sample_memory(const DfrOptions &o, bool tape) const {
    const dfr::SampleCounts c = requested_sample_counts(o);
    // Returns early for counts that check 13 refuses, so no memory message is raised for them.
    const int64_t total = (int64_t) c.direct + c.keller + c.suffix;
    // Counts that check 13 refuses are left to it.
    if (c.direct < 0 || c.keller < 0 || c.suffix < 0 || total > kIntMax)
        return;
    // A visibility flag per sample, and what the tape records of it.
    constexpr uint64_t kFlagBytes = 1, kTapeBytes = 1 + 3 * 4 + 4;
    // The tape costs 1 + 12 + 4 = 17 bytes per sample: the accepted flag, three ints and the edge
    // parameter. With the visibility flag that makes 18 bytes with a tape and 1 without.
    require_fits(m_prefix, "sample count = " + std::to_string(total),
                 ByteSize::entries({ (uint64_t) total }, kFlagBytes + (tape ? kTapeBytes : 0)));
}

Bool DfrChecks::active(const Bool &active, int32_t n, std::string_view message) const {
    const size_t width = dr::width(active);
    // Any width other than 1 or n is refused. A width-1 mask stays unchanged when n is 1.
    require(width == 1 || width == (size_t) n, message);
    if (width == 1 && n > 1)
        return dr::gather<Bool>(active, dr::zeros<UInt>((size_t) n));
    return active;
}

SelectedOptixScenes DfrChecks::optix_scenes(const Scene &scene) const {
    const SelectedOptixScenes s = scene.select_optix_scenes();
    // A missing or unbuilt primary structure is refused before the hit-group count is read.
    require(s.primary && s.primary->is_ready(), "OptiX scene is not ready.");
    require(s.hitgroup_record_count >= 1, "invalid hitgroup record count.");
    return s;
}

void DfrChecks::suffix(int32_t triangles, int32_t materials) const {
    require(triangles >= 1, "suffix reflection requires scene triangles.");
    // At least as many materials as triangles, so every triangle index also indexes a material.
    require(materials >= triangles, "suffix reflection requires per-triangle materials.");
}

} // namespace mivo
