"""A first look at mivo: build a scene of two meshes and intersect rays with it."""
import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad

import mivo

print(mivo.__doc__)
print("devices:", mivo.device_count(), "current:", mivo.current_device())

# A unit cube and a ground quad below it.
cube_v = jit.Array3f([0, 0, 0, 0, 1, 1, 1, 1], [0, 0, 1, 1, 0, 0, 1, 1], [0, 1, 0, 1, 0, 1, 0, 1])
cube_f = jit.Array3i([0, 0, 4, 4, 0, 0, 2, 2, 0, 0, 1, 1],
                     [1, 3, 6, 7, 4, 5, 3, 7, 2, 6, 5, 7],
                     [3, 2, 7, 5, 5, 1, 7, 6, 6, 4, 7, 3])
ground_v = jit.Array3f([-5, 5, 5, -5], [-5, -5, 5, 5], [-1, -1, -1, -1])
ground_f = jit.Array3i([0, 0], [1, 2], [2, 3])

scene = mivo.Scene()
scene.add_mesh(mivo.Mesh(cube_v, cube_f))
scene.add_mesh(mivo.Mesh(ground_v, ground_f))
scene.build()
print(scene)

# Three rays straight down: onto the cube, onto the ground, and past both.
rays = mivo.Ray(jit.Array3f([0.5, 3.0, 9.0], [0.5, 0.0, 9.0], [5, 5, 5]), jit.Array3f(0, 0, -1))
hit = scene.intersect(rays)
print("hit distance:", hit.t, "mesh:", hit.shape_id, "triangle:", hit.global_prim_id)
print("blocked:", scene.shadow_test(rays))

# Visibility between pairs of points: the first segment ends inside the cube,
# through its top triangle 10. Ignore lists (here one id per segment, -1 for
# none) name global triangles that a segment looks through.
start = jit.Array3f([0.7, 3.0], [0.3, 0.0], [5, 5])
end = jit.Array3f([0.7, 3.0], [0.3, 0.0], [0.5, -0.5])
print("visible:", scene.visible(start, end).visible)
print("visible through triangle 10:", scene.visible(start, end, jit.Int([10, -1])).visible)

# Reflection paths of up to two bounces: the ray off the ground's corner hits
# the ground, then the cube's side. By default the bounces are lazy Dr.Jit
# arithmetic (one record per bounce); symbolic=False traces them natively.
rays = mivo.Ray(jit.Array3f([3.0], [0.5], [1.0]), jit.Array3f([-1.0], [0.0], [-1.0]))
trace = scene.trace_reflections(rays, 2)
print("reflections:", trace.bounce_count, "first image source:", trace.bounces[0].image_sources)
chain = scene.trace_reflections(rays, 2, symbolic=False)
print("reflection points:", chain.hit_points, "triangles:", chain.global_prim_ids)

# Gradients flow back to the ray: d t / d origin.
o = ad.Array3f(0.5, 0.5, 5)
dr.enable_grad(o)
t = scene.intersect(mivo.RayAD(o, ad.Array3f(0, 0, -1))).t
dr.backward(t)
print("d t / d origin:", dr.grad(o))

audit = mivo.native_launch_audit()
for stage, counters in audit.items():
    busy = {k: v for k, v in counters.items() if k != "kernels" and v}
    print(f"audit[{stage}]:", busy or "idle")
