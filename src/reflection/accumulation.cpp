// The shared checks of the reflection accumulation, its empty result, and
// the buffers, launch record and launch of the native flavour.
#include "reflection/accumulation.h"

#include <mivo/require.h>

#include "launch/optix_pipeline.h"
#include "programs/reflection_accumulation_params.h"
#include "reflection/launch_head.h"
#include "launch/native_arrays.h"
#include "launch/result_size.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mivo {

namespace {

/// Bytes per cell: the power and three complex field components.
constexpr uint64_t kCellBytes = 7 * 4;
/// Bytes per event slot: ray index, triangle, depth, five vectors and the
/// source power.
constexpr uint64_t kEventBytes = 3 * 4 + 5 * 12 + 4;

} // namespace

// Every refusal in the accumulation checks passes through here, so each message starts with the
// public method's name; an empty sentence gives just the prefix, which the byte-size check below
// uses as its message head.
std::string accumulation_refusal(const char *sentence) {
    return std::string("Scene::accumulate_reflections(): ") + sentence;
}

// Each check throws through require() on the first failing condition, so a call with several bad
// arguments reports only the earliest in this order: scene state, max_bounces, axis, resolution,
// bounds, options, then cell count and byte size.
int32_t check_accumulation_scalars(const Scene &scene, const AccumGrid &grid, int32_t max_bounces,
                                   const AccumOptions &options) {
    // Wraps require() so that every sentence below gets the method prefix.
    const auto check = [](bool condition, const char *sentence) {
        require(condition, accumulation_refusal(sentence));
    };
    scene.require_current("Scene::accumulate_reflections");
    check(max_bounces >= 1, "max_bounces must be positive.");
    // The cast to uint32_t turns a negative axis into a value far above 2, so this one comparison
    // refuses both negative axes and axes above 2.
    check((uint32_t) grid.axis <= 2, "grid.axis must be 0, 1, or 2.");
    check(grid.resolution0 >= 1 && grid.resolution1 >= 1, "grid resolution must be positive.");
    // Written so that a NaN bound or option fails.
    check(grid.coord0_max > grid.coord0_min && grid.coord1_max > grid.coord1_min,
          "grid bounds must be ordered.");
    // Zero is refused for wavelength and cell_area, but solid_angle_per_ray accepts zero.
    check(options.wavelength > 0.f, "wavelength must be positive.");
    check(options.cell_area > 0.f, "cell_area must be positive.");
    check(options.solid_angle_per_ray >= 0.f, "solid_angle_per_ray must be non-negative.");
    check(options.wedge_capacity >= 0, "wedge_capacity must be non-negative.");
    check(options.wedge_sample_stride >= 1, "wedge_sample_stride must be >= 1.");
    // The product is formed in 64 bits so the range test can see it; for example 50000 x 50000 =
    // 2,500,000,000 would overflow int32 but here exceeds 2147483647 and is refused.
    const int64_t cells = (int64_t) grid.resolution0 * grid.resolution1;
    check(cells <= std::numeric_limits<int32_t>::max(), "grid cell count exceeds int range.");
    // The size passed on is cells x 28 bytes plus max(wedge_capacity, 1) x 76 bytes of event
    // slots; a 100 x 100 grid with capacity 0 gives 280,000 + 76 = 280,076 bytes.
    require_fits(
        accumulation_refusal(""),
        named_product({ { "grid.resolution0", grid.resolution0 },
                        { "grid.resolution1", grid.resolution1 } }) +
            " and wedge_capacity = " + std::to_string(options.wedge_capacity),
        ByteSize::entries({ (uint64_t) cells }, kCellBytes) +
            ByteSize::entries({ (uint64_t) std::max(options.wedge_capacity, 1) }, kEventBytes));
    // The range check above keeps cells within int32, so this cast preserves the value.
    return (int32_t) cells;
}

// Each component is checked on its own, so mixed widths pass, for example x of width 1 with y and
// z of width n; width 0 is refused unless n is 0.
template <typename F>
void check_transmitter_width(const dr::Array<F, 3> &v, size_t n, const char *sentence) {
    for (size_t k = 0; k < 3; ++k) {
        const size_t width = dr::width(v[k]);
        require(width == 1 || width == n, accumulation_refusal(sentence));
    }
}

// Explicit instantiations for the detached and differentiable arrays let other translation units
// link against this template defined in the .cpp.
template void check_transmitter_width(const Array3f &, size_t, const char *);
template void check_transmitter_width(const Array3fAD &, size_t, const char *);

// The empty check runs first, so a zero-width reference reports an empty payload rather than
// mismatched widths; extra entries beyond the triangle count are accepted and counted in the
// return value.
template <typename F>
size_t check_material_payload(const MaterialData<F> &m, const F &reference, size_t triangles) {
    const size_t count = dr::width(reference);
    require(count > 0, accumulation_refusal("material payload must not be empty."));
    require(dr::width(m.eta_r) == count && dr::width(m.sigma) == count &&
                dr::width(m.gain) == count && dr::width(m.mu_r) == count &&
                dr::width(m.valid) == count,
            accumulation_refusal("material payload fields must have matching widths."));
    require(count >= triangles,
            accumulation_refusal("material payload must provide one entry per global primitive."));
    return count;
}

template size_t check_material_payload(const MaterialData<Float> &, const Float &, size_t);
template size_t check_material_payload(const MaterialData<FloatAD> &, const FloatAD &, size_t);

// Builds the result that the differentiable flavour starts from, with the same defaults that
// clear_accumulation_buffers writes for the native flavour, so unwritten cells read 0 and unused
// event slots read -1 in ray, triangle and depth in both flavours.
template <typename F>
AccumResultData<F> empty_accum_result(size_t n, int32_t max_bounces, int32_t cells,
                                      int32_t capacity) {
    using I = dr::int32_array_t<F>;
    using V3 = dr::Array<F, 3>;
    AccumResultData<F> r;
    r.ray_count = (int32_t) n;
    r.max_bounces = max_bounces;
    r.grid_cell_count = cells;
    r.reflection_power = dr::zeros<F>((size_t) cells);
    for (dr::Complex<F> *field :
         { &r.reflection_field_x, &r.reflection_field_y, &r.reflection_field_z })
        *field = dr::Complex<F>(dr::zeros<F>((size_t) cells), dr::zeros<F>((size_t) cells));
    r.reflection_count = dr::zeros<I>(1);
    WedgeEventsData<F> &ev = r.wedge_events;
    // Storage always has at least one slot, while ev.capacity keeps the requested value; capacity
    // 0 gives one slot and a recorded capacity of 0.
    const size_t slots = (size_t) std::max(capacity, 1);
    ev.capacity = capacity;
    ev.count = dr::zeros<I>(1);
    ev.ray_index = dr::full<I>(-1, slots);
    ev.prim_id = dr::full<I>(-1, slots);
    ev.bounce_depth = dr::full<I>(-1, slots);
    for (V3 *v :
         { &ev.hit_points, &ev.normals, &ev.directions, &ev.source_points, &ev.initial_directions })
        *v = dr::zeros<V3>(slots);
    ev.src_power = dr::zeros<F>(slots);
    return r;
}

// Instantiates empty_accum_result once for each flavour that MIVO_INSTANTIATE_FLAVOURS expands the
// macro with.
#define MIVO_EMPTY_ACCUM_RESULT(D)                                                                 \
    template AccumResultData<FloatT<D>> empty_accum_result(size_t, int32_t, int32_t, int32_t);
MIVO_INSTANTIATE_FLAVOURS(MIVO_EMPTY_ACCUM_RESULT)

AccumulationBuffers alloc_accumulation_buffers(int32_t cells, int32_t capacity) {
    // Uses the same max(capacity, 1) slot count as empty_accum_result, so both flavours hand back
    // event arrays of equal shape.
    const size_t n = (size_t) cells, slots = (size_t) std::max(capacity, 1);
    AccumulationBuffers b;
    b.event_capacity = capacity;
    b.power = native_output<Float>(n);
    for (Float &x : b.field)
        x = native_output<Float>(n);
    b.deposit_count = native_output<Int>(1);
    b.event_count = native_output<Int>(1);
    b.event_ray_index = native_output<Int>(slots);
    b.event_prim = native_output<Int>(slots);
    b.event_bounce_depth = native_output<Int>(slots);
    for (Array3f *v : { &b.event_hit, &b.event_normal, &b.event_direction, &b.event_source,
                        &b.event_initial_direction })
        *v = native_output<Array3f>(slots);
    b.event_src_power = native_output<Float>(slots);
    return b;
}

// The allocated buffers start uninitialised, so this must run before each launch; it writes the
// defaults that empty_accum_result uses.
void clear_accumulation_buffers(AccumulationBuffers &b) {
    fill(b.power, 0.f);
    for (Float &x : b.field)
        fill(x, 0.f);
    fill(b.deposit_count, 0);
    fill(b.event_count, 0);
    fill(b.event_ray_index, -1);
    fill(b.event_prim, -1);
    fill(b.event_bounce_depth, -1);
    for (Array3f *v : { &b.event_hit, &b.event_normal, &b.event_direction, &b.event_source,
                        &b.event_initial_direction })
        fill(*v, 0.f);
    fill(b.event_src_power, 0.f);
}

// Fills a launch record with the addresses of every input and output array and launches one thread
// per ray; the inputs must already be evaluated and the buffers cleared, since the launch only
// adds to them.
void launch_reflection_accumulation(const OptixLaunchPipeline &pipeline,
                                    const ReflectionHeadInputs &head, AccumulationInputs &in,
                                    int32_t max_bounces, const AccumGrid &grid,
                                    const AccumOptions &options, AccumulationBuffers &b) {
    ReflectionAccumulationLaunchParams p;
    // Zeroing first leaves every field not set below, including padding, at zero or null.
    std::memset(&p, 0, sizeof(p));
    head.write(p.head);
    addresses(in.rays.o, p.ray_o_x, p.ray_o_y, p.ray_o_z);
    addresses(in.rays.d, p.ray_d_x, p.ray_d_y, p.ray_d_z);
    p.ray_tmax = address(in.rays.tmax);
    p.active = address(in.mask);
    // The launch width is taken from the mask, so each per-ray input must hold at least this many
    // entries.
    p.ray_count = (uint32_t) dr::width(in.mask);
    addresses(in.tx_position, p.tx_x, p.tx_y, p.tx_z);
    addresses(in.tx_polarization, p.pol_x, p.pol_y, p.pol_z);
    p.max_bounces = max_bounces;
    p.wavelength = options.wavelength;
    p.k = options.k;
    p.solid_angle_per_ray = options.solid_angle_per_ray;
    p.cell_area = options.cell_area;
    p.seed = options.seed;
    p.rr_depth = options.rr_depth;
    p.rr_prob = options.rr_prob;
    p.stop_threshold = options.stop_threshold;
    p.grid = grid;
    MaterialData<Float> &m = in.material;
    p.eta_r = address(m.eta_r);
    p.sigma = address(m.sigma);
    p.gain = address(m.gain);
    p.mu_r = address(m.mu_r);
    p.valid = address(m.valid);
    // check_material_payload has already made all five material widths equal and at least the
    // triangle count, so eta_r's width stands for all of them.
    p.material_count = (int32_t) dr::width(m.eta_r);
    p.collect_wedges = options.collect_wedges;
    p.collect_wedge_prefixes = options.collect_wedge_prefixes;
    p.wedge_capacity = options.wedge_capacity;
    p.wedge_sample_stride = options.wedge_sample_stride;

    p.power = address(b.power);
    // This order (x real, x imaginary, y real, y imaginary, z real, z imaginary) matches the
    // indices that take_accumulation_buffers pairs into complex fields.
    float **fields[] = { &p.field_x_re, &p.field_x_im, &p.field_y_re,
                         &p.field_y_im, &p.field_z_re, &p.field_z_im };
    for (size_t k = 0; k < 6; ++k)
        *fields[k] = address(b.field[k]);
    // The counters are stored as signed Int but the record declares them unsigned; both use 32
    // bits, and values below 2^31 read the same either way.
    p.deposit_count = reinterpret_cast<uint32_t *>(address(b.deposit_count));
    p.event_count = reinterpret_cast<uint32_t *>(address(b.event_count));
    p.event_ray_index = address(b.event_ray_index);
    addresses(b.event_hit, p.event_hit_x, p.event_hit_y, p.event_hit_z);
    addresses(b.event_normal, p.event_normal_x, p.event_normal_y, p.event_normal_z);
    p.event_prim = address(b.event_prim);
    addresses(b.event_direction, p.event_dir_x, p.event_dir_y, p.event_dir_z);
    addresses(b.event_source, p.event_source_x, p.event_source_y, p.event_source_z);
    p.event_src_power = address(b.event_src_power);
    addresses(b.event_initial_direction, p.event_initial_dir_x, p.event_initial_dir_y,
              p.event_initial_dir_z);
    p.event_bounce_depth = address(b.event_bounce_depth);
    // The launch width equals ray_count, one launch index per ray.
    pipeline.launch_impl(0, &p, sizeof(p), p.ray_count);
}

// Moves the buffers into the result without copying, leaving `b` holding moved-from arrays; field
// pairs (0,1), (2,3) and (4,5) become the real and imaginary parts of x, y and z.
void take_accumulation_buffers(AccumulationBuffers &b, AccumResultData<Float> &r) {
    r.reflection_power = std::move(b.power);
    r.reflection_field_x = dr::Complex<Float>(std::move(b.field[0]), std::move(b.field[1]));
    r.reflection_field_y = dr::Complex<Float>(std::move(b.field[2]), std::move(b.field[3]));
    r.reflection_field_z = dr::Complex<Float>(std::move(b.field[4]), std::move(b.field[5]));
    r.reflection_count = std::move(b.deposit_count);
    WedgeEventsData<Float> &ev = r.wedge_events;
    ev.capacity = b.event_capacity;
    ev.count = std::move(b.event_count);
    ev.ray_index = std::move(b.event_ray_index);
    ev.hit_points = std::move(b.event_hit);
    ev.normals = std::move(b.event_normal);
    ev.prim_id = std::move(b.event_prim);
    ev.directions = std::move(b.event_direction);
    ev.source_points = std::move(b.event_source);
    ev.src_power = std::move(b.event_src_power);
    ev.initial_directions = std::move(b.event_initial_direction);
    ev.bounce_depth = std::move(b.event_bounce_depth);
}

} // namespace mivo
