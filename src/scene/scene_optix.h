// The acceleration structures of a mesh scene: one triangle GAS per mesh
// under one IAS, with refit and in-place update, and the rays traced against
// them through Dr.Jit.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>

#include "platform/optix.h"

#include <memory>
#include <vector>

namespace mivo {

class Mesh;

/// One mesh of an OptixScene.
struct OptixSceneMeshDesc {
    const Mesh *mesh = nullptr; ///< not owned
    bool dynamic = false;       ///< may be deformed or moved after the build
    int32_t face_offset = 0;    ///< global id of the mesh's first triangle
    int32_t mesh_id = 0;        ///< instance id and SBT offset of the mesh
};

/// What changed for one mesh since the build or the last sync.
struct OptixSceneMeshUpdate {
    int32_t mesh_id = 0; ///< position in the descriptor list given to build()
    bool vertices_changed = false;
    bool transform_changed = false;
};

/// Raw nearest hits of a trace; always detached arrays.
struct OptixIntersection {
    Int instance_id; ///< mesh id of the hit, -1 where nothing was hit
    Int prim_index;  ///< triangle index within its mesh, -1 where nothing was hit
    Float u, v;      ///< barycentric weights of corners 1 and 2
    Float t;         ///< hit distance, +inf where nothing was hit
};

/// Segment tests traced through Dr.Jit; always detached arrays.
struct OptixSegmentHit {
    Bool visible;       ///< active, finite and not blocked (too short to trace: not blocked)
    Bool hit;           ///< a blocking triangle was found
    Int global_prim_id; ///< the blocking triangle, -1 where `hit` is false
};

/// Refuses, under the name `method`, a mesh whose vertex coordinates in
/// object or in world space are not finite or exceed the traceable range.
void require_traceable_vertices(const Mesh &mesh, const char *method);

struct OptixSceneState;

class OptixScene {
public:
    OptixScene();
    ~OptixScene();
    OptixScene(const OptixScene &) = delete;
    OptixScene &operator=(const OptixScene &) = delete;

    /// Builds one GAS per descriptor and the IAS over them, replacing any
    /// previous state. `trace_source` (a built scene whose SBT covers every
    /// mesh id) makes this a part of a split scene. A failed build leaves the
    /// scene unbuilt.
    void build(const std::vector<OptixSceneMeshDesc> &meshes, const OptixScene *trace_source);
    /// Refits changed dynamic GASes, rewrites changed instances and updates the IAS.
    void sync(const std::vector<OptixSceneMeshDesc> &meshes,
              const std::vector<OptixSceneMeshUpdate> &updates);

    bool is_ready() const { return m_state != nullptr; }
    OptixDeviceContext context() const;
    OptixTraversableHandle ias_handle() const;

    /// Nearest hits of the rays; on return `active` holds active AND hit.
    template <bool Detached>
    OptixIntersection intersect(const RaysT<Detached> &rays, BoolT<Detached> &active) const;
    /// True where active and something lies on the ray.
    template <bool Detached>
    BoolT<Detached> shadow_test(const RaysT<Detached> &rays, BoolT<Detached> active) const;
    /// Whether the segments from `start` to `end` are free of triangles, and
    /// the blocking triangle; traced lazily (nothing is evaluated here). The
    /// differentiable flavour tests the detached points.
    template <bool Detached>
    OptixSegmentHit segment_hit(const Array3fT<Detached> &start, const Array3fT<Detached> &end,
                                const BoolT<Detached> &active) const;
    /// `visible` of segment_hit alone, traced as occlusion rays, which stop
    /// at any hit instead of looking for the nearest one.
    Bool segment_visible(const Array3f &start, const Array3f &end, const Bool &active) const;

    // Statistics of the last sync.
    double gas_update_ms = 0.0;
    double ias_update_ms = 0.0;
    double sync_ms = 0.0;
    int gas_updates = 0;
    int instance_updates = 0;

private:
    std::unique_ptr<OptixSceneState> m_state;
    /// Face offset of each instance id's mesh (0 for ids without a mesh here).
    Int m_face_offsets;
};

} // namespace mivo
