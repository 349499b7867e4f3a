"""Render a textured sphere of Gaussian surfels to a PNG, then take one gradient step that
moves the surfels' colours toward a target image.

    python3 examples/render_surfels.py [output.png]

The picture shows three renders side by side: the starting colours, the colours after the
gradient step, and the target."""
import sys

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import mivo

SURFELS = 4000
SIZE = 192
EYE = 3.0


def sphere_cloud(count):
    """Surfels on the unit sphere (a Fibonacci lattice), tangent to it, with a standard
    deviation of half their spacing; their texture colours from longitude and latitude."""
    i = np.arange(count)
    z = 1 - (2 * i + 1) / count
    phi = 2.39996323 * i
    n = np.c_[np.sqrt(1 - z * z) * np.cos(phi), np.sqrt(1 - z * z) * np.sin(phi), z]
    helper = np.where(np.abs(n[:, :1]) < 0.9, [[1.0, 0, 0]], [[0, 1.0, 0]])
    u = np.cross(n, helper)
    u /= np.linalg.norm(u, axis=1)[:, None]
    v = np.cross(n, u)
    sigma = 0.5 * np.sqrt(4 * np.pi / count)
    longitude, latitude = np.arctan2(n[:, 1], n[:, 0]), np.arcsin(z)
    checker = (np.floor(longitude / (np.pi / 6)) + np.floor(latitude / (np.pi / 8))) % 2
    colour = np.c_[0.9 - 0.6 * checker, 0.35 + 0.3 * (z + 1) / 2, 0.2 + 0.7 * checker]
    return n, sigma * u, sigma * v, colour


def camera_rays(size, family):
    """A pinhole camera on the z axis looking at the origin, one ray per pixel (rows top to
    bottom), seeing the sphere from slightly above."""
    y, x = np.mgrid[0:size, 0:size]
    px, py = 2.6 * (x + 0.5) / size - 1.3, 1.3 - 2.6 * (y + 0.5) / size
    tilt = np.radians(25)
    o = np.array([0, EYE * np.sin(tilt), EYE * np.cos(tilt)])
    forward, up = -o / EYE, np.array([0, np.cos(tilt), -np.sin(tilt)])
    right = np.cross(forward, up)
    d = forward * EYE + px.ravel()[:, None] * right + py.ravel()[:, None] * up
    to_array = lambda a: family.Array3f(np.asarray(a, np.float32).T)
    ray_class = mivo.Ray if family is jit else mivo.RayAD
    return ray_class(to_array(np.tile(o, (size * size, 1))), to_array(d))


def image_of(render):
    return np.array(render.rgb).T.reshape(SIZE, SIZE, 3)


def save_panels(path, panels):
    """The renders side by side, each with its title and pixel axes."""
    fig, axes = plt.subplots(1, len(panels), figsize=(4 * len(panels), 4.4))
    for ax, (title, rgb) in zip(axes, panels):
        ax.imshow(np.clip(rgb, 0, 1))
        ax.set_title(title)
        ax.set_xlabel("pixel column")
        ax.set_ylabel("pixel row")
    fig.suptitle(f"{SURFELS} Gaussian surfels on a unit sphere, {SIZE} x {SIZE} pixels")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(path):
    centers, tangent_u, tangent_v, texture = sphere_cloud(SURFELS)
    to_array = lambda a: jit.Array3f(np.asarray(a, np.float32).T)
    opacity = jit.Float(np.full(SURFELS, 0.9, np.float32))
    # On a convex surface a ray meets the tangent planes of the neighbours around
    # a surfel before the surfel itself: keep room for all of them.
    trace_options = mivo.SurfelTraceOptions()
    trace_options.max_candidate_hits = 16
    scene = mivo.SurfelScene(mivo.SurfelGeometry(to_array(centers), to_array(tangent_u),
                                                 to_array(tangent_v)), trace_options)
    scene.update_appearance(mivo.SurfelAppearance.rgb(opacity, to_array(texture)))
    scene.build()
    options = mivo.SurfelRenderOptions.rgb(background_rgb=[0.08, 0.08, 0.1], normal=True)

    # The target: the textured sphere, rendered by the native launch.
    target = scene.render(camera_rays(SIZE, jit), options)
    print("surfels:", scene.surfel_count, "proxy triangles:", scene.triangle_count,
          "covered pixels:", int(np.sum(np.array(target.alpha) > 0)))
    target_image = image_of(target)

    # Start from grey surfels and take one gradient step on their colours: the
    # differentiable render composites the native launch's candidates again.
    grey = np.full((3, SURFELS), 0.5, np.float32)
    loss, grad = loss_and_gradient(scene, opacity, grey, target.rgb, options)
    # The render is linear in the colours: scaled by each surfel's share of the
    # image, one step moves a colour about as far as its error.
    _, share = loss_and_gradient(scene, opacity, grey, None, options)
    updated = grey - 0.5 * grad / np.maximum(2 * share, 1e-12)
    start_image = image_of(scene.render(camera_rays(SIZE, jit), options))

    scene.update_appearance(mivo.SurfelAppearance.rgb(opacity, jit.Array3f(updated)))
    after = scene.render(camera_rays(SIZE, jit), options)
    after_loss = np.mean(np.sum((image_of(after) - target_image) ** 2, axis=2))
    print("loss before the step: %.5f" % loss)
    print("loss after the step:  %.5f" % after_loss)

    save_panels(path, [(f"start: grey surfels (loss {loss:.4f})", start_image),
                       (f"after one gradient step (loss {after_loss:.4f})", image_of(after)),
                       ("target: textured surfels", target_image)])
    print("wrote", path)


def loss_and_gradient(scene, opacity, colours, target, options):
    """The mean squared error of the render with `colours` against `target` and its gradient
    with respect to the colours; without a target, the mean of the image's channels (whose
    gradient is each surfel's share of the image)."""
    colours = ad.Array3f(colours)
    dr.enable_grad(colours)
    scene.update_appearance(mivo.SurfelAppearance.rgb(ad.Float(opacity), colours))
    rgb = scene.render(camera_rays(SIZE, ad), options).rgb
    loss = (dr.mean(dr.squared_norm(rgb - jit.Array3f(target))) if target is not None
            else dr.mean(rgb.x + rgb.y + rgb.z))
    dr.backward(loss)
    return float(loss[0]), np.array(dr.grad(colours))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "render_surfels.png")
