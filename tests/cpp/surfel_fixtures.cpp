// Random surfels, their Dr.Jit arrays and scenes, and the double-precision
// reference hit of surfel_fixtures.h.
#include "surfel_fixtures.h"

#include <algorithm>
#include <limits>

namespace mivo::test {

namespace {

// Draws three independent standard normals and scales them to length one, which gives a direction
// spread evenly over the sphere.
V3 random_unit(std::mt19937 &rng) {
    std::normal_distribution<double> g;
    V3 a{ g(rng), g(rng), g(rng) };
    return (1.0 / norm(a)) * a;
}

// Narrows each double to float and loads the floats into a Dr.Jit array whose lane count equals
// the input size.
Float component_array(const std::vector<double> &x) {
    std::vector<float> f(x.begin(), x.end());
    return dr::load<Float>(f.data(), f.size());
}

// Rounds each component through float and back to double, so the double reference later computes
// on exactly the values the float arrays will hold.
V3 to_float(const V3 &x) {
    return { (float) x[0], (float) x[1], (float) x[2] };
}

/// Relative distance of `x` from the threshold `at` (how safely a comparison is decided).
double relative_gap(double x, double at) {
    // The denominator is at least 1e-30 so a threshold of zero divides safely; for example x =
    // 1.1e-3 against at = 1e-3 gives 0.1.
    return std::abs(x - at) / std::max(std::abs(at), 1e-30);
}

} // namespace

// b is the cross product of a with a second random direction, normalised, so it is perpendicular
// to a. Adding shear times a to b makes v lean toward u, giving non-orthogonal axes.
TestSurfel random_surfel(std::mt19937 &rng, const V3 &center) {
    std::uniform_real_distribution<double> length(0.2, 1.2), shear(-0.6, 0.6);
    const V3 a = random_unit(rng);
    V3 b = cross(a, random_unit(rng));
    b = (1.0 / norm(b)) * b;
    TestSurfel s;
    // Values the float arrays hold exactly.
    s.c = to_float(center);
    s.u = to_float(length(rng) * a);
    s.v = to_float(length(rng) * (b + shear(rng) * a));
    return s;
}

// For each surfel the centre, the axes and then the opacity are drawn in that fixed order, so a
// given seed always reproduces the same list.
std::vector<TestSurfel> random_surfels(std::mt19937 &rng, int count, double extent) {
    std::uniform_real_distribution<double> pos(-extent, extent), opacity(0.05, 1.0);
    std::vector<TestSurfel> out;
    for (int i = 0; i < count; ++i) {
        TestSurfel s = random_surfel(rng, { pos(rng), pos(rng), pos(rng) });
        s.opacity = (float) opacity(rng);
        out.push_back(s);
    }
    return out;
}

// k selects the field: 0 gives c, 1 gives u, and any other value gives v. The result holds one
// array per axis, with one lane per surfel.
Array3f surfel_array(const std::vector<TestSurfel> &surfels, int k) {
    std::array<std::vector<double>, 3> xyz;
    for (const TestSurfel &s : surfels) {
        const V3 &value = k == 0 ? s.c : k == 1 ? s.u : s.v;
        for (int a = 0; a < 3; ++a)
            xyz[a].push_back(value[a]);
    }
    return { component_array(xyz[0]), component_array(xyz[1]), component_array(xyz[2]) };
}

Float opacity_array(const std::vector<TestSurfel> &surfels) {
    std::vector<double> o;
    for (const TestSurfel &s : surfels)
        o.push_back(s.opacity);
    return component_array(o);
}

Array3f points_array(const std::vector<V3> &points) {
    std::array<std::vector<double>, 3> xyz;
    for (const V3 &p : points)
        for (int a = 0; a < 3; ++a)
            xyz[a].push_back(p[a]);
    return { component_array(xyz[0]), component_array(xyz[1]), component_array(xyz[2]) };
}

// Calls surfel_array three times, for the centres and the two tangent axes, in the order the
// SurfelGeometry constructor takes them.
SurfelGeometry geometry_of(const std::vector<TestSurfel> &surfels) {
    return SurfelGeometry(surfel_array(surfels, 0), surfel_array(surfels, 1),
                          surfel_array(surfels, 2));
}

// Copies the proxy vertices and indices to the host. Each index then expands to its vertex's three
// floats, so every three indices become one triangle of nine floats. Shared vertices are repeated
// in every triangle that uses them.
Soup proxy_soup(const SurfelScene &scene) {
    const std::vector<float> v = host<float>(scene.proxies().vertices);
    const std::vector<int32_t> idx = host<int32_t>(scene.proxies().indices);
    Soup soup;
    for (int32_t i : idx)
        for (int a = 0; a < 3; ++a)
            soup.push_back(v[3 * (size_t) i + a]);
    return soup;
}

ReferenceSurfelHit reference_surfel_hit(const V3 &o, const V3 &d, const TestSurfel &s, double tmax,
                                        double alpha_min, double alpha_cap, bool face_forward,
                                        bool mask) {
    ReferenceSurfelHit h;
    // The plane normal is u×v. A squared length of at most 1e-16 (length 1e-8) counts as
    // degenerate, and the normal is then left unnormalised.
    const V3 n = cross(s.u, s.v);
    const double q = dot(n, n);
    const bool normal_ok = q > 1e-16;
    V3 nh = normal_ok ? (1.0 / std::sqrt(q)) * n : n;
    // With face_forward set, the normal is flipped to point against the ray.
    if (face_forward && dot(d, nh) > 0)
        nh = -1.0 * nh;
    h.n = nh;
    const double den = dot(d, nh);
    const bool den_ok = std::abs(den) > 1e-8;
    // When the ray is nearly parallel to the plane, the divisor is replaced by 1 only to keep t
    // finite. distance_ok then rejects that lane anyway.
    h.t = dot(s.c - o, nh) / (den_ok ? den : 1.0);
    h.distance_ok = mask && normal_ok && den_ok && std::isfinite(h.t) && h.t > 1e-3 && h.t < tmax;
    // A rejected lane evaluates its local coordinates at the ray origin instead of at a hit point.
    h.p = o + (h.distance_ok ? h.t : 0.0) * d;
    const V3 r = h.p - s.c;
    // Solves the 2x2 Gram system for r = lu·u + lv·v. For example, u=(1,0,0), v=(0,2,0) and
    // r=(0.5,1,0) give a=1, b=0, e=4, det=4, so lu=(4·0.5)/4=0.5 and lv=(1·2)/4=0.5.
    const double a = dot(s.u, s.u), b = dot(s.u, s.v), e = dot(s.v, s.v);
    const double det = a * e - b * b;
    const bool det_ok = std::abs(det) > 1e-16;
    const double ds = det_ok ? det : 1.0;
    h.lu = (e * dot(r, s.u) - b * dot(r, s.v)) / ds;
    h.lv = (a * dot(r, s.v) - b * dot(r, s.u)) / ds;
    // A Gaussian falloff in the local coordinates: 1 at the centre, and exp(-0.5)≈0.607 at lu=1,
    // lv=0.
    h.weight = std::exp(-0.5 * (h.lu * h.lu + h.lv * h.lv));
    h.a0 = s.opacity * h.weight;
    // The tolerance is at least 1e-6 and grows with alpha_min. With alpha_min=0.01 the slack is
    // 1e-6, so an a0 of 0.009999 still passes.
    const double slack = std::max(1.0, alpha_min) * 1e-6;
    h.valid = h.distance_ok && det_ok && h.a0 + slack >= alpha_min;
    h.alpha = h.valid ? std::min(alpha_cap, std::max(0.0, h.a0)) : 0.0;

    // margin is the smallest relative gap to any threshold the test actually compared against. The
    // t gaps apply only when t came from a real division, the tmax gap only when tmax is finite,
    // and the alpha gap only when the distance passed.
    double margin = std::numeric_limits<double>::infinity();
    margin = std::min(margin, relative_gap(q, 1e-16));
    margin = std::min(margin, relative_gap(std::abs(den), 1e-8));
    if (normal_ok && den_ok) {
        margin = std::min(margin, relative_gap(h.t, 1e-3));
        if (std::isfinite(tmax))
            margin = std::min(margin, relative_gap(h.t, tmax));
    }
    margin = std::min(margin, relative_gap(std::abs(det), 1e-16));
    if (h.distance_ok)
        margin = std::min(margin, relative_gap(h.a0 + slack, alpha_min));
    h.margin = margin;
    return h;
}

} // namespace mivo::test
