// A scene of triangle meshes: the scene's own mesh copies, the global
// numbering of their vertices, triangles and edges, the scene-wide tables that
// every query gathers from, the acceleration structures and the edge
// structures, pending updates and their sync, and the ray queries.
#pragma once

#include <mivo/diffraction.h>
#include <mivo/edge_records.h>
#include <mivo/intersection.h>
#include <mivo/mesh.h>
#include <mivo/nearest_edge.h>
#include <mivo/pipeline_slots.h>
#include <mivo/ray.h>
#include <mivo/reflection_epc.h>
#include <mivo/reflection.h>
#include <mivo/scene_records.h>
#include <mivo/visibility.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace mivo {

class OptixScene;
class SceneEdge;
class SceneEdgeOptix;
class EdgeIndices;
class OptixLaunchPipeline;
struct OptixSceneMeshDesc;
struct OptixSceneMeshUpdate;

/// The edge structures a scene builds, fixed at construction.
enum class EdgeBvhBackend : int { drjit = 0, optix = 1, hybrid = 2 };

/// One added mesh: the scene's own copy and its place in the global numbering.
struct SceneMeshRecord {
    std::unique_ptr<Mesh> mesh;
    bool dynamic = false;
    bool vertices_dirty = false;
    bool transform_dirty = false;
    bool edges_dirty = false;
    int32_t vertex_offset = 0;
    int32_t face_offset = 0;
    int32_t edge_offset = 0;
};

/// The acceleration structures a native launch traces.
struct SelectedOptixScenes {
    OptixScene *primary = nullptr;
    OptixScene *secondary = nullptr;
    bool split = false;
    int32_t hitgroup_record_count = 0;
};

/// The scene's launch-pipeline slots, one per configuration, in slot order.
enum class PipelineSlot : int {
#define MIVO_SLOT_NAME(slot, module, raygen) slot,
    MIVO_PIPELINE_SLOTS(MIVO_SLOT_NAME)
#undef MIVO_SLOT_NAME
    count
};

/// A scene of triangle meshes and the queries it answers: rays
/// (intersect, shadow_test), visibility of segments, nearest edges,
/// reflection paths and fields, radio maps of reflected and diffracted
/// power. Add meshes, build, then query; move dynamic meshes and sync.
/// Every query has a detached flavour (drjit.llvm arrays, Ray) and a
/// differentiable one (drjit.llvm.ad arrays, RayAD) chosen by the
/// arguments' types: by the ray or record, or by the first point, which must
/// then be an Array3f of one of the two families. The other arguments convert
/// to the chosen flavour, except that the detached flavour refuses a
/// differentiable array that tracks gradients (a TypeError) rather than drop
/// them. Points and vectors are (3, N) Dr.Jit arrays; lengths are in the
/// scene's unit (metres for the radio queries). Results are lazy and
/// describe the scene as it was at the call.
class Scene {
public:
    template <bool Detached>
    using Intersection = IntersectionData<FloatT<Detached>>;

    /// An empty scene whose edge queries use `edge_bvh_backend`: "optix" (the
    /// default: edges as custom primitives of acceleration structures),
    /// "drjit" (a bounding volume hierarchy over the edges) or "hybrid"
    /// (both); matched after lower-casing, "" selects "optix".
    explicit Scene(const std::string &edge_bvh_backend = "optix");
    ~Scene();
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    // --- Construction and build ----------------------------------------------

    /// Stores the scene's own copy of `mesh` and returns its mesh id (0, 1,
    /// ... in order). Changes to `mesh` after the call do not reach the
    /// scene, not even through sync() or build(): only `dynamic` meshes may
    /// be moved or deformed after the build, through update_mesh_vertices,
    /// set_mesh_transform and append_mesh_transform. On a built scene the
    /// mesh is added too and the scene becomes unbuilt: queries refuse until
    /// the next build.
    int32_t add_mesh(const Mesh &mesh, bool dynamic);
    /// Builds every mesh, the global tables, the acceleration structures and
    /// the edge structures. The scene is ready only after a complete build; a
    /// build that fails leaves the scene as it was.
    void build();
    /// Whether the scene is built and can answer queries.
    bool is_ready() const;
    /// The edge backend chosen at construction: "optix", "drjit" or "hybrid".
    std::string edge_bvh_backend() const;
    SceneMeshRecord &mesh_record(int32_t mesh_id);
    const SceneMeshRecord &mesh_record(int32_t mesh_id) const;
    std::vector<const Mesh *> meshes() const;
    SelectedOptixScenes select_optix_scenes() const;
    /// Empties every pipeline slot.
    void reset_multipath_pipelines();
    /// The pipeline of `slot`, filled from the process-wide cache on first use.
    OptixLaunchPipeline &launch_pipeline(PipelineSlot slot) const;
    // "Scene[num_meshes=2, ready=1, pending_updates=0]"
    std::string to_string() const;

    /// Writes one mesh's triangle data into the global tables.
    void scatter_mesh_data(const SceneMeshRecord &record, bool initial);
    /// Writes one mesh's edge data into the global edge tables.
    void scatter_mesh_edge_data(const SceneMeshRecord &record, bool initial);

    // --- Updates of a built scene (applied by sync) -----------------------------

    /// New object-space positions of the dynamic mesh `mesh_id`, a (3, N)
    /// array with the mesh's vertex count (differentiable positions carry
    /// gradients into later queries). Takes effect at the next sync().
    void update_mesh_vertices(int32_t mesh_id, const Array3fAD &positions);
    /// Replaces the left (`set_left`, the default) or the right factor of the
    /// world transform of the dynamic mesh `mesh_id` by the 4x4 matrix
    /// `mat`. Takes effect at the next sync().
    void set_mesh_transform(int32_t mesh_id, const Matrix4fAD &matrix, bool set_left);
    /// Multiplies `mat` onto the left factor (`append_left`, the default:
    /// mat acts last) or the right factor (mat acts first) of the world
    /// transform of the dynamic mesh `mesh_id`. Takes effect at the next sync().
    void append_mesh_transform(int32_t mesh_id, const Matrix4fAD &matrix, bool append_left);
    /// Replaces the mask of the edges that take part in edge queries, a Bool
    /// with one entry per scene edge.
    void set_edge_mask(const Bool &mask);
    /// Applies every pending update (new vertices, transforms) to the global
    /// tables, acceleration structures and edge structures without a
    /// rebuild, and records its timings in `last_sync_profile`. A sync that
    /// fails leaves the scene built with its updates still pending.
    void sync();
    /// Hands a changed mask and the queued edge ranges to the edge structures.
    void ensure_edge_bvh_ready() const;
    /// Scatters queued edge data, then ensure_edge_bvh_ready().
    void ensure_scene_edge_data_ready() const;
    /// Evaluates the detached triangle arrays read by native reflection launches.
    void ensure_reflection_epc_geometry_ready() const;
    /// Re-derives the differentiable tables (triangles, texture coordinates,
    /// world vertices, edges) from the meshes' inputs when a gradient pass
    /// has consumed the graph behind them. Differentiable queries and the
    /// accessors of those tables call it first; a symbolic recording cannot
    /// re-derive them, so queries recorded there call it before the recording.
    void ensure_differentiable_tables() const;

    // --- Getters ---------------------------------------------------------------

    int32_t num_meshes() const { return m_num_meshes; } ///< meshes added
    /// Counter of the syncs that updated a mesh.
    uint64_t version() const { return m_version; }
    /// Counter of the syncs that changed the edge mask or the edge data.
    uint64_t edge_version() const { return m_edge_version; }
    /// Whether updates wait for sync(); queries refuse to run until then.
    bool has_pending_updates() const { return m_pending_updates; }
    /// Timings and counters of the last sync (a view that shows the latest).
    const SceneSyncProfile &last_sync_profile() const { return m_last_sync_profile; }
    /// First global triangle id of each mesh, an Int per mesh.
    const Int &mesh_face_offsets() const { return m_mesh_face_offsets; }
    /// First global edge id of each mesh, an Int per mesh.
    const Int &mesh_edge_offsets() const { return m_mesh_edge_offsets; }
    /// First global vertex id of each mesh, an Int per mesh.
    const Int &mesh_vertex_offsets() const { return m_mesh_vertex_offsets; }
    int32_t edge_count() const { return m_edge_count; }
    bool optix_split_active() const { return m_optix_split_active; }
    const OptixScene &optix_scene() const { return *m_optix_scene; }
    const SceneEdgeOptix &scene_edge_optix() const { return *m_scene_edge_optix; }
    const SceneEdge &scene_edge() const { return *m_scene_edge; }
    /// Number of triangles of the built scene.
    int32_t face_count() const { return m_face_count; }
    // The scene-wide tables with at least `columns` held; the other columns
    // may be empty (see TableColumns).
    const TriangleInfoData<FloatAD> &global_triangle_info(TableColumns columns) const;
    const TriangleInfoData<Float> &global_triangle_info_detached(TableColumns columns) const;
    const SecondaryEdgeInfoData<FloatAD> &global_edges(TableColumns columns) const;

    // --- Accessors ---------------------------------------------------------------

    /// The scene's triangles in global numbering (a SceneGeometry sharing the
    /// scene's arrays).
    const SceneGeometry &global_geometry() const;
    /// Shape statistics of the edge structure: the hierarchy of the "drjit"
    /// and "hybrid" backends, the OptiX edge structure of "optix".
    SceneEdgeBVHStats edge_bvh_stats() const;
    /// Per-edge geometry in world space with its ids (a new SceneEdgeInfo).
    SceneEdgeInfo edge_info() const;
    /// Per-edge vertices, faces and opposite vertices (a SceneEdgeTopology).
    const SceneEdgeTopology &edge_topology() const;
    /// The mask of the edges that take part in edge queries.
    const Bool &edge_mask() const;
    /// Global (or, with `global_` false, mesh-local) edge ids of sides 0, 1 and
    /// 2 of global triangles; -1 where there is none or the id is out of range.
    std::array<Int, 3> triangle_edge_indices(const Int &prim_id, bool global_) const;
    /// Global (or mesh-local) ids of the two faces of global edges; -1 where
    /// there is none or the id is out of range.
    std::array<Int, 2> edge_adjacent_faces(const Int &edge_id, bool global_) const;

    // --- Ray queries (Detached = true: detached flavour) ------------------------

    /// The nearest triangle hit of each ray of `ray` (a Ray, or a RayAD for a
    /// differentiable result whose `t`, `p`, barycentrics, normals and uv
    /// carry gradients to the rays and the mesh vertices and transforms).
    /// Rays are traced watertight up to `tmax`, in units of |d|; the call
    /// skips hits closer than 0.001 |d| to the origin, and a tmax that is
    /// not finite is traced to 1e8 |d|.
    /// `active` masks rays (inactive lanes miss); `flags` (a RayFlags
    /// combination or an int, default RayFlags.All) chooses which of `n`,
    /// `geo_n` and `uv` are filled. Returns an Intersection (IntersectionAD).
    template <bool Detached>
    Intersection<Detached> intersect(const RaysT<Detached> &rays, BoolT<Detached> active,
                                     RayFlags flags) const;
    /// Whether each ray hits any triangle before `tmax` (a Bool per ray);
    /// `active` masks rays. As intersect, it skips hits closer than 0.001 |d|
    /// to the origin (a shadow ray Ray(p, light - p, 1.0) ignores the first
    /// 0.1 % of its segment; `visible` tests segments), and a tmax that is
    /// not finite is traced to 1e8 |d|.
    template <bool Detached>
    BoolT<Detached> shadow_test(const RaysT<Detached> &rays, BoolT<Detached> active) const;

    // --- Visibility queries (Detached = true: detached flavour) -----------------
    // Ignore lists hold global triangle ids that a segment's test skips; ids
    // that name no triangle (such as -1) have no effect. Results carry no
    // derivatives in either flavour.

    /// Whether each segment from `start` to `end` ((3, N) arrays, both N wide:
    /// one end is not shared by all segments) is free of triangles; returns
    /// a SegmentVisibility (AD). `ignore_prim_ids`: global triangle ids the
    /// test skips, empty (the default) or k per segment (segment i: i·k to
    /// i·k + k - 1). `active` masks segments. The flavour follows `start`.
    template <bool Detached>
    SegmentVisibilityData<FloatT<Detached>> visible(const Array3fT<Detached> &start,
                                                    const Array3fT<Detached> &end,
                                                    const Int &ignore_prim_ids,
                                                    BoolT<Detached> active) const;
    /// Visibility of the segments `start`-`end_a` and `start`-`end_b` per lane
    /// ((3, N) arrays, all N wide); one ignore list per lane serves both.
    /// Returns a SegmentPairVisibility (AD).
    template <bool Detached>
    SegmentPairVisibilityData<FloatT<Detached>>
    visible_pair(const Array3fT<Detached> &start, const Array3fT<Detached> &end_a,
                 const Array3fT<Detached> &end_b, const Int &ignore_prim_ids,
                 BoolT<Detached> active) const;
    /// Whether any point edge_pos + t·edge_dir, t = edge_t_min + f·max(edge_t_max
    /// - edge_t_min, 0) for the 1 to 16 `sample_fractions` f (default 0, 0.25,
    /// 0.5, 0.75, 1), is visible from `src`. Points and directions are (3, N)
    /// arrays and the bounds N-lane ones, all N wide. Returns an
    /// AxialEdgeVisibility (AD).
    template <bool Detached>
    AxialEdgeVisibilityData<FloatT<Detached>>
    visible_edge(const Array3fT<Detached> &src, const Array3fT<Detached> &edge_pos,
                 const Array3fT<Detached> &edge_dir, const FloatT<Detached> &edge_t_min,
                 const FloatT<Detached> &edge_t_max, const std::vector<float> &sample_fractions,
                 BoolT<Detached> active) const;
    /// Whether every segment of each polyline is visible. The polylines are
    /// stored back to back in `points` ((3, N)), one per entry of
    /// `chain_length` (the segments to test; negative: inactive).
    /// `ignore_prim_per_segment`: empty, or k ids per segment of every chain.
    /// Returns a SegmentChainVisibility (AD).
    template <bool Detached>
    SegmentChainVisibilityData<FloatT<Detached>>
    visible_chain(const Array3fT<Detached> &points, const Int &chain_length,
                  const Int &ignore_prim_per_segment, BoolT<Detached> active) const;

    // --- Reflection paths (Detached = true: detached flavour) ------------------
    // Refusals name Scene::trace_reflections, the method that reaches both.

    template <bool Detached>
    using ReflectionChain = ReflectionChainData<FloatT<Detached>>;
    template <bool Detached>
    using ReflectionTrace = ReflectionTraceData<FloatT<Detached>>;

    /// Specular reflection chains of up to `max_bounces` bounces per ray of
    /// `ray` (a Ray or RayAD). With `symbolic` True (the default) the bounces
    /// are lazy Dr.Jit arithmetic around intersect, usable inside symbolic
    /// loops, and the result is a ReflectionTrace (AD); with `symbolic`
    /// False one native launch finds the chains (optionally de-duplicated,
    /// `deduplicate`, or by a ReflectionTraceOptions `options`) and the
    /// result is a ReflectionChain (AD), whose differentiable flavour
    /// re-evaluates the found chains with gradients. `canonical_prim_table`
    /// and `image_source_tolerance` steer the de-duplication; `active`
    /// masks rays. The trace skips hits closer than 0.001 |d| (`symbolic`
    /// True) or 1e-5 |d| (False) to the origin; a tmax that is not finite is
    /// traced to 1e8 |d|.
    template <bool Detached>
    ReflectionChain<Detached> trace_reflections(const RaysT<Detached> &rays, int32_t max_bounces,
                                                const ReflectionTraceOptions &options,
                                                BoolT<Detached> active) const;
    template <bool Detached>
    ReflectionChain<Detached> trace_reflections(const RaysT<Detached> &rays, int32_t max_bounces,
                                                BoolT<Detached> active) const;
    /// The same bounces as lazy Dr.Jit arithmetic around intersect(), one
    /// record per bounce; usable inside symbolic recordings.
    template <bool Detached>
    ReflectionTrace<Detached> trace_bounces(const RaysT<Detached> &rays, int32_t max_bounces,
                                            const ReflectionTraceOptions &options,
                                            BoolT<Detached> active) const;
    template <bool Detached>
    ReflectionTrace<Detached> trace_bounces(const RaysT<Detached> &rays, int32_t max_bounces,
                                            BoolT<Detached> active) const;

    // --- Nearest-edge queries (Detached = true: detached flavour) ---------------
    // The edge backend chooses the edges; distances and closest points are
    // computed from the scene's edge table, so that the differentiable
    // flavour carries derivatives to the query and to the mesh vertices.
    // Lanes that are inactive, not finite or find no active edge hold the
    // records' empty values.

    /// The nearest active edge to each point of `point` ((3, N)), or to each
    /// ray of `ray`: its segment o + [0, tmax] d for a finite tmax (which must
    /// be positive), else the half-line. Returns a NearestPointEdge or a
    /// NearestRayEdge (AD), whose distances and closest points carry
    /// gradients to the query and to the mesh vertices.
    template <bool Detached>
    NearestPointEdgeData<FloatT<Detached>> nearest_edge(const Array3fT<Detached> &point,
                                                        BoolT<Detached> active) const;
    // The ray form of nearest_edge, documented above.
    template <bool Detached>
    NearestRayEdgeData<FloatT<Detached>> nearest_edge(const RaysT<Detached> &ray,
                                                      BoolT<Detached> active) const;
    /// The k (1 to 16) nearest active edges to each point of `point` ((3, N)),
    /// in ascending distance; returns a NearestEdgesTopK (AD) of k slots per
    /// point.
    template <bool Detached>
    NearestEdgesTopKData<FloatT<Detached>> nearest_edges(const Array3fT<Detached> &point, int k,
                                                         BoolT<Detached> active) const;

    // --- Reflected fields on a receiver grid (Detached = true: detached flavour)

    /// A radio map of reflections: the rays of `ray` (a Ray or RayAD) leave
    /// `tx_position` ((3, N) or one point, the first image source) with the
    /// polarisation `tx_polarization` (default x), reflect up to
    /// `max_bounces` times with the Fresnel coefficients of each hit
    /// triangle's `material` entry (a Material or MaterialAD, one entry per
    /// global triangle), and deposit field and power where every segment
    /// after a reflection crosses `grid` (an AccumGrid). `options` (an
    /// AccumOptions) give the wavelength or wave number, the solid angle per
    /// ray and the cell area that scale the power, Russian roulette, a power
    /// stop and the event record. Returns an AccumResult (AD): per cell a
    /// path gain and the complex field. The detached flavour runs one native
    /// launch; the differentiable one re-evaluates the reflection chains in
    /// Dr.Jit arithmetic, with gradients to the rays, the transmitter, the
    /// material and the mesh vertices. A tmax that is not finite is applied
    /// as a distance of 1e8 by the detached flavour and traced to 1e8 |d| by
    /// the differentiable one.
    template <bool Detached>
    AccumResultData<FloatT<Detached>>
    accumulate_reflections(const RaysT<Detached> &rays, const Array3fT<Detached> &tx_position,
                           const AccumGrid &grid, const MaterialData<FloatT<Detached>> &material,
                           int32_t max_bounces, const AccumOptions &options, BoolT<Detached> active,
                           const Array3fT<Detached> &tx_polarization) const;

    // --- Reflection EPC queries (Detached = true: detached flavour) ------------
    // Exact image-method paths with `max_bounces` (1 to 8) reflections to
    // `receiver` (one per lane, or one for all), every leg tested for
    // occlusion. Only the detached flavour searches paths.

    /// Exact image-method paths with `max_bounces` (1 to 8) reflections from
    /// each ray's origin to `receiver` ((3, N), or one point for all), every
    /// leg tested for occlusion: each ray of `ray` chooses the reflecting
    /// triangles of its path. `options` is a ReflEpcOptions, or a mask that
    /// takes the place of `active`. Returns a ReflEpc. Detached only. The
    /// rays' `tmax` is a distance along the unit direction; a tmax that is
    /// not finite is applied as a distance of 1e8.
    template <bool Detached>
    ReflEpcData<FloatT<Detached>>
    trace_refl_epc(const RaysT<Detached> &ray, const Array3fT<Detached> &receiver, int max_bounces,
                   const ReflEpcOptions &options, BoolT<Detached> active) const;
    /// The complex field each exact reflection path delivers at `receiver`
    /// (Fresnel reflection on each slot's plane and material, spreading and
    /// phase). `source` is a Ray (paths found from the rays as in
    /// trace_refl_epc: `tmax` is a distance along the unit direction, and a
    /// tmax that is not finite is applied as a distance of 1e8) or a (3, N)
    /// transmitter position (paths through the options' slot planes and
    /// triangles, `slot_plane_point` and `expected_prim_ids` required);
    /// `options` is a ReflEpcFieldOptions (AD) with the planes, materials,
    /// polarisation, frequency and optional outputs. Returns a ReflEpcField
    /// (AD); a RayAD or a differentiable point gives gradients.
    template <bool Detached>
    ReflEpcFieldData<FloatT<Detached>>
    trace_refl_epc_field(const RaysT<Detached> &ray, const Array3fT<Detached> &receiver,
                         int max_bounces, const ReflEpcFieldOptionsT<Detached> &options,
                         BoolT<Detached> active) const;
    // The transmitter form of trace_refl_epc_field, documented above.
    template <bool Detached>
    ReflEpcFieldData<FloatT<Detached>>
    trace_refl_epc_field(const Array3fT<Detached> &tx_position, const Array3fT<Detached> &receiver,
                         int max_bounces, const ReflEpcFieldOptionsT<Detached> &options,
                         BoolT<Detached> active) const;

    // --- Diffraction accumulation (Detached = true: detached flavour) ------------
    // The differentiable flavours carry derivatives to the float fields of the
    // states, to the material's gain and, through suffix reflections, to the
    // vertex positions.

    /// First-order edge diffraction of `states` (a DfrStates or DfrStatesAD)
    /// onto the cells of `grid` (a DfrGrid), by Monte-Carlo sampling of
    /// points on each state's edge segment: direct, Keller-cone and
    /// one-reflection samples as `options` (a DfrOptions, `max_order` 1)
    /// choose. `material` (a DfrMaterial (AD)) gives the gain of each edge's
    /// faces; `active` masks states. Returns a DfrAccum (AD) of per-cell
    /// power; the differentiable flavour carries gradients to the states'
    /// float fields, the material's gain and, through reflections, the
    /// vertices.
    template <bool Detached>
    DfrAccumData<FloatT<Detached>>
    accum_dfr_direct(const DfrStatesData<FloatT<Detached>> &states, const DfrGrid &grid,
                     const DfrMaterialData<FloatT<Detached>> &material, const DfrOptions &options,
                     BoolT<Detached> active) const;
    /// Diffraction over two or three edges (`options.max_order` 2 or 3): one
    /// of `initial_states`, then edges drawn from `recursive_states` (both
    /// DfrStates (AD)), onto the cells of `grid`; `active` masks the initial
    /// states. Returns a DfrAccum (AD) as accum_dfr_direct does.
    template <bool Detached>
    DfrAccumData<FloatT<Detached>>
    accum_dfr(const DfrStatesData<FloatT<Detached>> &initial_states,
              const DfrStatesData<FloatT<Detached>> &recursive_states, const DfrGrid &grid,
              const DfrMaterialData<FloatT<Detached>> &material, const DfrOptions &options,
              BoolT<Detached> active) const;
    /// Fill the fused pipeline slot of the current split mode ahead of a query.
    void ensure_dfr_order1_accumulation_pipeline() const;
    void ensure_dfr_chain_accumulation_pipeline() const;

    // --- Diffraction path export (Detached = true: detached flavour) -------------

    /// First-order diffraction paths from the source of each state over the
    /// midpoint of its edge segment to each receiver of `rx_positions`
    /// ((3, R)): one slot per (transmitter index, receiver, state) for the
    /// first `max_paths` states; `tx_positions` only labels the paths.
    /// Returns a DfrPaths (AD) with the diffraction point, delay and complex
    /// field of each path. The detached flavour packs accepted paths into the
    /// first `count` slots; the differentiable one keeps slot = lane.
    template <bool Detached>
    DfrPathsData<FloatT<Detached>>
    trace_dfr_paths(const Array3fT<Detached> &tx_positions, const Array3fT<Detached> &rx_positions,
                    const DfrStatesData<FloatT<Detached>> &states,
                    const DfrMaterialData<FloatT<Detached>> &material,
                    const DfrPathOptions &options, BoolT<Detached> active) const;

    // --- Coherent diffraction (Detached = true: detached flavour) ---------------
    // The differentiable flavours check their scene and options and then
    // refuse: they have no derivative path.

    /// The complex field diffracted by each state's edge at every cell of
    /// `grid` (a DfrGrid): an amplitude-and-phase estimate in the x
    /// components from plain DfrStates and a DfrMaterial table, or the
    /// polarimetric uniform-theory-of-diffraction field from
    /// DfrCoherentUtdStates (whose material may be None). Returns a
    /// DfrCoherentAccum. The differentiable flavour refuses: it has no
    /// derivative path.
    template <bool Detached>
    DfrCoherentAccumData<FloatT<Detached>>
    accum_dfr_coherent_direct(const DfrStatesData<FloatT<Detached>> &states, const DfrGrid &grid,
                              const DfrMaterialData<FloatT<Detached>> &material,
                              const DfrCoherentOptions &options, BoolT<Detached> active) const;
    // The UTD form of accum_dfr_coherent_direct, documented above.
    template <bool Detached>
    DfrCoherentAccumData<FloatT<Detached>>
    accum_dfr_coherent_direct(const DfrCoherentUtdStatesData<FloatT<Detached>> &states,
                              const DfrGrid &grid, const DfrCoherentOptions &options,
                              BoolT<Detached> active) const;
    /// First-order UTD states (a DfrCoherentUtdStates) of the candidate
    /// `edges` (a DfrCoherentEdge) that a transmitter at `tx_position` sees
    /// and lies in front of, compacted in edge order; `material` gives the
    /// faces' materials and `options.k` must be positive.
    template <bool Detached>
    DfrCoherentUtdStatesData<FloatT<Detached>>
    build_dfr_coherent_tx_states(const DfrCoherentEdgeData<FloatT<Detached>> &edges,
                                 const Array3fT<Detached> &tx_position,
                                 const DfrMaterialData<FloatT<Detached>> &material,
                                 const DfrCoherentOptions &options, BoolT<Detached> active) const;
    /// Pairs (previous state, candidate edge) for the next diffraction order,
    /// found by nearest-edge probes around each of `prev_states`' edge
    /// points; `global_to_local_edge_index` maps a global edge id to its
    /// index in `edges` (negative: not a candidate). Returns a
    /// DfrCoherentCandidatePairs.
    template <bool Detached>
    DfrCoherentCandidatePairsData<FloatT<Detached>> build_dfr_coherent_higher_candidates(
        const DfrCoherentUtdStatesData<FloatT<Detached>> &prev_states,
        const DfrCoherentEdgeData<FloatT<Detached>> &edges,
        const IntT<Detached> &global_to_local_edge_index, const DfrCoherentOptions &options,
        BoolT<Detached> active) const;

    /// Throws "<method>(): scene is not built." unless the scene is ready.
    void require_ready(const char *method) const;
    /// require_ready, then "<method>(): scene has pending updates. Call Scene::sync() first.",
    /// and a refusal inside a frozen function.
    void require_current(const char *method) const;
    /// The checks of require_current, each message starting with `prefix`.
    void require_current_prefixed(const std::string &prefix) const;

private:
    /// Which meshes shade with their face normal; intersections skip the
    /// gathers whose answer this decides.
    enum class FaceShading : uint8_t { none, some, all };
    struct SyncBookkeeping;

    /// An empty scene of the edge backend `backend`.
    explicit Scene(EdgeBvhBackend backend);
    // A build fills a new scene and moves it into this one once it succeeded.
    Scene(Scene &&);
    Scene &operator=(Scene &&);
    /// The build itself, on a scene that holds only its mesh records.
    void build_from_meshes();
    /// Evaluates the global tables (see settle in launch/lifetime.h) and shares
    /// them with the detached ones again.
    void settle_tables();
    /// Refuses, before anything changes, the pending updates that sync could not apply.
    void require_updates_applicable() const;
    /// The work of sync once its updates are known to be applicable.
    void apply_pending_updates();

    template <bool Detached>
    struct TraceSelection;
    /// Whether queries trace the static and dynamic structures separately.
    bool traces_split() const;
    void fill_host_tables(const std::vector<int32_t> &vertex_offsets,
                          const std::vector<int32_t> &face_offsets,
                          const std::vector<int32_t> &edge_offsets);
    void allocate_triangle_tables(size_t triangle_count, bool one_mesh);
    /// Derives, evaluated, the columns of `columns` that a lending mesh
    /// owes the tables and that they do not hold yet.
    void hold_columns(TableColumns columns) const;
    /// Drops the columns of `columns` that the mesh of `record` lends the
    /// tables, to be derived again where read; whether it lends the tables
    /// of `columns` (and so writes no rows into them).
    bool release_lent_columns(const SceneMeshRecord &record, TableColumns columns);
    /// Sets m_face_shading and m_any_uv from the meshes.
    void summarise_shading();
    void allocate_edge_tables(size_t edge_count, bool one_mesh);
    void build_optix_scenes();
    void build_edge_structures();
    /// Fresh, unbuilt edge structures of the scene's backend.
    void reset_edge_structures();
    /// The record of a dynamic mesh of a ready scene, for mutator `method`.
    SceneMeshRecord &dynamic_mesh_record(int32_t mesh_id, const char *method);
    /// Scatters the edge data of every mesh whose edge range is queued.
    void scatter_queued_edge_data();
    /// The differentiable part of scatter_mesh_data (texture coordinates
    /// with `with_uv`).
    void scatter_differentiable_triangles(const SceneMeshRecord &record, bool with_uv);
    /// Scatters a mesh's world vertices into the global geometry.
    void scatter_world_vertices(const SceneMeshRecord &record);
    /// Points the detached tables at the values of the differentiable ones.
    void share_detached_tables();
    /// Drops the detached tables' share while the differentiable ones are
    /// scattered into, so that the scatters need no copy, and shares them
    /// again when it goes out of scope (also on failure).
    struct DetachedTablesReleased {
        explicit DetachedTablesReleased(Scene &scene);
        ~DetachedTablesReleased();
        Scene &scene;
    };
    /// Whether a gradient pass consumed the graph behind a differentiable table.
    bool differentiable_tables_consumed() const;
    /// Rebuilds the differentiable tables over fresh graphs of the meshes
    /// whose inputs carry gradients.
    void rederive_differentiable_tables();
    /// Brings the acceleration structures up to date; returns its timings.
    void sync_optix_scenes(const std::vector<OptixSceneMeshDesc> &descriptors,
                           const std::vector<OptixSceneMeshUpdate> &updates,
                           SceneSyncProfile &profile);

    int32_t m_num_meshes = 0;
    std::vector<SceneMeshRecord> m_mesh_records;
    Int m_mesh_face_offsets;
    Int m_mesh_edge_offsets;
    Int m_mesh_vertex_offsets;
    TriangleInfoData<FloatAD> m_global_triangle_info;
    TriangleInfoData<Float> m_global_triangle_info_detached;
    std::array<Array2fAD, 3> m_global_triangle_uv;
    std::array<Array2f, 3> m_global_triangle_uv_detached;
    BoolAD m_global_use_face_normals;
    Bool m_global_use_face_normals_detached;
    FaceShading m_face_shading = FaceShading::none;
    bool m_any_uv = false; ///< some mesh has texture coordinates (else the UV tables are 0)
    SceneGeometry m_geometry;
    SecondaryEdgeInfoData<FloatAD> m_global_edges;
    SceneEdgeTopology m_topology;
    Int m_edge_shape_id;
    Int m_edge_local_id;
    Bool m_active_edge_mask;
    std::array<Int, 3> m_face_edge_ids;
    bool m_built = false;
    bool m_pending_updates = false;
    mutable bool m_edge_mask_dirty = false;
    uint64_t m_version = 0;
    uint64_t m_edge_version = 0;
    int32_t m_edge_count = 0;
    int32_t m_face_count = 0;   ///< rows of the triangle tables
    int32_t m_vertex_count = 0; ///< rows of the global vertices
    /// The mesh that alone fills the triangle, texture-coordinate and vertex
    /// tables (a scene of one mesh), and the one that alone fills the edge
    /// tables, or -1. Such a mesh lends the tables what it derives: the
    /// tables hold only the columns calls have read (see hold_columns).
    int32_t m_triangle_lender = -1;
    int32_t m_edge_lender = -1;
    mutable bool m_edge_data_dirty = false;
    mutable std::vector<EdgeDirtyRange> m_edge_dirty_ranges;
    bool m_optix_split_active = false;
    std::vector<int32_t> m_static_mesh_ids;
    std::vector<int32_t> m_dynamic_mesh_ids;
    std::vector<int32_t> m_dynamic_local_index;
    std::unique_ptr<OptixScene> m_optix_scene;
    std::unique_ptr<OptixScene> m_static_optix_scene;
    std::unique_ptr<OptixScene> m_dynamic_optix_scene;
    mutable std::array<std::shared_ptr<OptixLaunchPipeline>, (size_t) PipelineSlot::count>
        m_pipeline_slots;
    std::unique_ptr<SceneEdge> m_scene_edge;
    std::unique_ptr<SceneEdgeOptix> m_scene_edge_optix;
    EdgeBvhBackend m_edge_backend;
    /// The edge structures the backend builds, and which answers points and which rays.
    std::unique_ptr<EdgeIndices> m_edge_indices;
    SceneSyncProfile m_last_sync_profile;
};

} // namespace mivo
