// Mesh internals that Python does not reach: triangle records in object and
// world space, corner texture coordinates, the acceleration-structure
// buffers, incremental updates, copies and the transform helpers.
#include <mivo/mesh.h>
#include <mivo/transform.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace mivo;

namespace {

// Initialises Dr.Jit once for kBackend before any test runs. The argument is a bitmask, hence the
// shift by the backend's value.
class DrJitEnvironment : public ::testing::Environment {
public:
    void SetUp() override { jit_init(1u << (uint32_t) kBackend); }
};

// Registered during static initialisation; gtest takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment *const drjit_environment =
    ::testing::AddGlobalTestEnvironment(new DrJitEnvironment);

using Vec3 = std::array<double, 3>;
using Mat4 = std::array<std::array<double, 4>, 4>;

Vec3 operator-(const Vec3 &a, const Vec3 &b) { return { a[0] - b[0], a[1] - b[1], a[2] - b[2] }; }
Vec3 operator+(const Vec3 &a, const Vec3 &b) { return { a[0] + b[0], a[1] + b[1], a[2] + b[2] }; }
Vec3 cross(const Vec3 &a, const Vec3 &b) {
    return { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
}
double norm(const Vec3 &a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
// Vectors no longer than min_length become (0, 0, 1). This matches what the tests expect from the
// mesh for degenerate faces and unweighted vertices.
Vec3 unit_or_z(const Vec3 &a, double min_length) {
    double n = norm(a);
    return n > min_length ? Vec3{ a[0] / n, a[1] / n, a[2] / n } : Vec3{ 0, 0, 1 };
}

// Row-major product: product(a, b) applies b first. The world test expects product(kMirror,
// kRotation), that is rotation first, after set_to_world(kRotation) and set_transform(kMirror,
// true).
Mat4 product(const Mat4 &a, const Mat4 &b) {
    Mat4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                r[i][j] += a[i][k] * b[k][j];
    return r;
}

// Points (w = 1) are divided by the homogeneous coordinate. Directions (w = 0) ignore the
// translation column and are not divided.
Vec3 apply(const Mat4 &m, const Vec3 &p, double w) {
    std::array<double, 4> h{};
    for (int i = 0; i < 4; ++i)
        h[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + m[i][3] * w;
    return w == 0 ? Vec3{ h[0], h[1], h[2] } : Vec3{ h[0] / h[3], h[1] / h[3], h[2] / h[3] };
}

/// Inverse transpose of the upper-left 3x3 block (cofactor matrix / determinant).
Mat4 normal_matrix(const Mat4 &m) {
    // Cyclic indices give the signed cofactor without an explicit sign. For kMirror, c(0, 0) = 1*3
    // - 0.5*0 = 3 and det = -2*3 = -6.
    auto c = [&](int i, int j) {
        int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
        return m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1];
    };
    double det = m[0][0] * c(0, 0) + m[0][1] * c(0, 1) + m[0][2] * c(0, 2);
    Mat4 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = c(i, j) / det;
    // The translation part stays zero; it is only applied to directions with w = 0 anyway.
    r[3][3] = 1;
    return r;
}

// Narrows each entry to float, so later comparisons use a tolerance of 2e-5.
Matrix4fAD to_drjit(const Mat4 &m) {
    Matrix4fAD r;
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j)
            r(i, j) = FloatAD((float) m[i][j]);
    return r;
}

template <typename T> std::vector<double> host(const T &array) {
    // detach<false> drops AD tracking before reading. A zero-width array skips the store and gives
    // an empty vector.
    auto detached = dr::detach<false>(array);
    using Value = dr::scalar_t<decltype(detached)>;
    std::vector<Value> values(dr::width(detached));
    if (!values.empty())
        dr::store(values.data(), detached);
    return std::vector<double>(values.begin(), values.end());
}

template <typename T> std::vector<Vec3> host3(const T &array) {
    std::vector<double> x = host(array.x()), y = host(array.y()), z = host(array.z());
    std::vector<Vec3> r(x.size());
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = { x[i], y[i], z[i] };
    return r;
}

void expect_near(const std::vector<Vec3> &actual, const std::vector<Vec3> &expected,
                 const char *what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(actual[i][k], expected[i][k], 2e-5) << what << " entry " << i;
}

// The message must match exactly. A call that throws nothing records a failure and lets the test
// continue.
void expect_error(const std::function<void()> &call, const std::string &text) {
    try {
        call();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(e.what(), text);
    }
}

/// A square pyramid without its base plus one face without area.
struct Pyramid {
    // Vertex 5 is used only by the face {5, 5, 4}, whose repeated corner gives it zero area. Its
    // face normal and its vertex normal both fall back to (0, 0, 1).
    std::vector<Vec3> vertices{ { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 }, { .5, .5, 1 },
                                { 2, 2, 2 } };
    std::vector<std::array<int, 3>> faces{ { 0, 1, 4 }, { 1, 2, 4 }, { 2, 3, 4 }, { 3, 0, 4 },
                                           { 5, 5, 4 } };

    Array3f positions() const {
        std::vector<float> c[3];
        for (const Vec3 &v : vertices)
            for (size_t k = 0; k < 3; ++k)
                c[k].push_back((float) v[k]);
        return Array3f(dr::load<Float>(c[0].data(), c[0].size()),
                       dr::load<Float>(c[1].data(), c[1].size()),
                       dr::load<Float>(c[2].data(), c[2].size()));
    }
    Array3i indices() const {
        std::vector<int> c[3];
        for (const auto &f : faces)
            for (size_t k = 0; k < 3; ++k)
                c[k].push_back(f[k]);
        return Array3i(dr::load<Int>(c[0].data(), c[0].size()),
                       dr::load<Int>(c[1].data(), c[1].size()),
                       dr::load<Int>(c[2].data(), c[2].size()));
    }
    // No UVs: an empty UV array and empty UV faces.
    Mesh mesh() const { return Mesh(positions(), indices(), Array2f(), Array3i(), false); }

    /// Area-weighted unit vertex normals, (0, 0, 1) without weight.
    std::vector<Vec3> vertex_normals() const {
        // Unnormalised cross products have length twice the face area, so summing them weights
        // each face by its area. weight sums those lengths per vertex. Vertex 5 gets weight 0 and
        // keeps (0, 0, 1).
        std::vector<Vec3> sum(vertices.size(), Vec3{});
        std::vector<double> weight(vertices.size(), 0.0);
        for (const auto &f : faces) {
            Vec3 n = cross(vertices[f[1]] - vertices[f[0]], vertices[f[2]] - vertices[f[0]]);
            for (int corner : f) {
                sum[corner] = sum[corner] + n;
                weight[corner] += norm(n);
            }
        }
        std::vector<Vec3> r(vertices.size(), Vec3{ 0, 0, 1 });
        for (size_t i = 0; i < r.size(); ++i)
            if (weight[i] > 1e-5)
                r[i] = unit_or_z(sum[i], 1e-5 * weight[i]);
        return r;
    }
};

struct ExpectedTriangles {
    std::vector<Vec3> p0, e1, e2, n[3], face_normal;
    std::vector<double> area;
};

// Positions are transformed as points and normals by the inverse transpose, then renormalised.
// Face normals and areas come from the transformed edges. For face {0, 1, 4} under the identity:
// e1 = (1, 0, 0), e2 = (.5, .5, 1), cross = (0, -1, .5), area = 0.5*sqrt(1.25) ≈ 0.559.
ExpectedTriangles expected_triangles(const Pyramid &p, const Mat4 &w) {
    ExpectedTriangles t;
    std::vector<Vec3> normals = p.vertex_normals();
    Mat4 nm = normal_matrix(w);
    for (const auto &f : p.faces) {
        Vec3 a = apply(w, p.vertices[f[0]], 1), b = apply(w, p.vertices[f[1]], 1),
             c = apply(w, p.vertices[f[2]], 1);
        t.p0.push_back(a);
        t.e1.push_back(b - a);
        t.e2.push_back(c - a);
        Vec3 n = cross(b - a, c - a);
        t.face_normal.push_back(unit_or_z(n, 1e-5));
        t.area.push_back(0.5 * norm(n));
        for (size_t k = 0; k < 3; ++k)
            t.n[k].push_back(unit_or_z(apply(nm, normals[f[k]], 0), 1e-5));
    }
    return t;
}

void expect_triangles(const TriangleInfo &actual, const ExpectedTriangles &expected,
                      const Pyramid &p) {
    expect_near(host3(actual.p0), expected.p0, "p0");
    expect_near(host3(actual.e1), expected.e1, "e1");
    expect_near(host3(actual.e2), expected.e2, "e2");
    expect_near(host3(actual.n0), expected.n[0], "n0");
    expect_near(host3(actual.n1), expected.n[1], "n1");
    expect_near(host3(actual.n2), expected.n[2], "n2");
    expect_near(host3(actual.face_normal), expected.face_normal, "face_normal");
    std::vector<double> area = host(actual.area);
    ASSERT_EQ(area.size(), expected.area.size());
    for (size_t i = 0; i < area.size(); ++i)
        EXPECT_NEAR(area[i], expected.area[i], 2e-5) << "area " << i;
    // Face indices are compared exactly, after conversion to double.
    std::vector<Vec3> faces = host3(actual.face_indices);
    for (size_t i = 0; i < faces.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(faces[i][k], p.faces[i][k]);
}

const Mat4 kIdentity{ { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0, 0, 0, 1 } } };
// Mirrors x and scales non-uniformly, then moves.
const Mat4 kMirror{ { { -2, 0, 0, 1 }, { 0, 1, 0.5, -1 }, { 0, 0, 3, 2 }, { 0, 0, 0, 1 } } };
// Rotates 90 degrees about z, (x, y) to (-y, x), then moves by 0.5 along y.
const Mat4 kRotation{ { { 0, -1, 0, 0 }, { 1, 0, 0, 0.5 }, { 0, 0, 1, 0 }, { 0, 0, 0, 1 } } };

} // namespace

// Object-space records are expected untransformed; world records use rotation then mirror. No UVs
// were given, so there is no UV record.
TEST(MeshTriangles, ObjectAndWorldRecordsMatchBruteForce) {
    Pyramid p;
    Mesh mesh = p.mesh();
    mesh.set_to_world(to_drjit(kRotation));
    mesh.set_transform(to_drjit(kMirror), true);
    mesh.build();
    ASSERT_TRUE(mesh.built());
    expect_triangles(*mesh.triangle_info(), expected_triangles(p, kIdentity), p);
    expect_triangles(*mesh.world_triangle_info(), expected_triangles(p, product(kMirror, kRotation)),
                     p);
    expect_near(host3(mesh.vertex_normals()), p.vertex_normals(), "vertex normals");
    EXPECT_EQ(mesh.triangle_uv(), nullptr);
}

TEST(MeshTriangles, TransformOnlyUpdateRefreshesWorldDataLazily) {
    Pyramid p;
    Mesh mesh = p.mesh();
    mesh.build();
    std::vector<double> vertex_buffer = host(mesh.optix_vertex_buffer());
    // With false here the mesh is expected to report itself unbuilt until the transform-only
    // update at the next step.
    mesh.set_transform(to_drjit(kMirror), false);
    EXPECT_FALSE(mesh.built());
    mesh.update_runtime_data(false, true);
    EXPECT_TRUE(mesh.built());
    expect_triangles(*mesh.world_triangle_info(), expected_triangles(p, kMirror), p);
    // A transform-only update leaves the object-space vertex buffer unchanged.
    EXPECT_EQ(host(mesh.optix_vertex_buffer()), vertex_buffer);
    std::vector<Vec3> world;
    for (const Vec3 &v : p.vertices)
        world.push_back(apply(kMirror, v, 1));
    expect_near(host3(mesh.vertex_positions_world()), world, "world positions");
}

TEST(MeshTriangles, VertexUpdateRefreshesObjectDataAndVertexBuffer) {
    Pyramid p;
    Mesh mesh = p.mesh();
    mesh.build();
    for (Vec3 &v : p.vertices)
        v = { v[0] * 2, v[2], v[1] - 1 };
    mesh.set_vertex_positions(Array3fAD(p.positions()));
    mesh.update_runtime_data(true, false);
    expect_triangles(*mesh.triangle_info(), expected_triangles(p, kIdentity), p);
    expect_triangles(*mesh.world_triangle_info(), expected_triangles(p, kIdentity), p);
    std::vector<double> buffer = host(mesh.optix_vertex_buffer());
    ASSERT_EQ(buffer.size(), 3 * p.vertices.size());
    for (size_t i = 0; i < p.vertices.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(buffer[3 * i + k], p.vertices[i][k]);
}

TEST(MeshTriangles, RecordsReadLateDescribeThePositionsOfTheBuild) {
    // The triangle records stay lazy after a build: read after the caller
    // overwrote its positions in place and gave the mesh others, they still
    // describe the positions the build saw.
    Pyramid p;
    Mesh mesh = p.mesh();
    Array3fAD positions(p.positions());
    mesh.set_vertex_positions(positions);
    mesh.set_transform(to_drjit(kMirror), true);
    mesh.build();
    Pyramid moved = p;
    for (Vec3 &v : moved.vertices)
        v = { v[1] + 3, -v[0], 2 * v[2] };
    // Overwrites, in place, the array the mesh received before its build; the next line also hands
    // the mesh new arrays.
    dr::scatter(positions, Array3fAD(moved.positions()),
                dr::arange<Diff::UInt>(p.vertices.size()));
    mesh.set_vertex_positions(Array3fAD(moved.positions()));
    expect_triangles(*mesh.triangle_info(), expected_triangles(p, kIdentity), p);
    expect_triangles(*mesh.world_triangle_info(), expected_triangles(p, kMirror), p);
}

TEST(MeshTriangles, IncrementalUpdateErrorsInOrder) {
    Pyramid p;
    Mesh built = p.mesh();
    built.build();
    // Errors come in this order: no dirty flag, even on a built mesh; then no vertices; then no
    // faces; then an unbuilt mesh.
    expect_error([&] { built.update_runtime_data(false, false); },
                 "Mesh::update_runtime_data(): expected either vertices or transform to be dirty.");
    Mesh empty;
    expect_error([&] { empty.update_runtime_data(true, false); },
                 "Mesh::update_runtime_data(): mesh has no vertices.");
    Mesh no_faces(p.positions(), Array3i(), Array2f(), Array3i(), false);
    expect_error([&] { no_faces.update_runtime_data(false, true); },
                 "Mesh::update_runtime_data(): mesh has no faces.");
    Mesh unbuilt = p.mesh();
    // Both a vertex-only and a transform-only update are refused before a build.
    for (bool vertices : { false, true })
        expect_error([&] { unbuilt.update_runtime_data(vertices, !vertices); },
                     "Mesh::update_runtime_data(): mesh must be built before applying "
                     "incremental updates.");
    expect_error([&] { unbuilt.update_world_triangle_info(); },
                 "Mesh::update_world_triangle_info(): object-space geometry must be built first.");
    expect_error([&] { unbuilt.prepare_optix_buffers(); },
                 "Mesh::prepare_optix_buffers(): mesh must be built first.");
}

TEST(MeshTriangles, NewFacesNeedABuildBeforeAVertexUpdate) {
    Pyramid p;
    Mesh mesh = p.mesh();
    mesh.build();
    p.faces.pop_back();
    mesh.set_face_indices(p.indices());
    expect_error([&] { mesh.update_runtime_data(true, false); },
                 "Mesh::update_runtime_data(): mesh must be built before applying incremental "
                 "updates.");
    // New faces drop the triangle records. The test expects edge data already for the four
    // remaining faces: 8 distinct edges, 4 around the base and 4 to the apex.
    EXPECT_EQ(mesh.triangle_info(), nullptr);
    EXPECT_EQ(dr::width(mesh.edge_v0()), 8u);
    mesh.build();
    expect_triangles(*mesh.triangle_info(), expected_triangles(p, kIdentity), p);
}

TEST(MeshBuffers, InterleavedVerticesAndFaces) {
    Pyramid p;
    Mesh mesh = p.mesh();
    mesh.build();
    // Both buffers are interleaved: x, y, z per vertex and three indices per face.
    std::vector<double> vertices = host(mesh.optix_vertex_buffer()),
                        faces = host(mesh.optix_face_buffer());
    ASSERT_EQ(vertices.size(), 3 * p.vertices.size());
    ASSERT_EQ(faces.size(), 3 * p.faces.size());
    for (size_t i = 0; i < p.vertices.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(vertices[3 * i + k], p.vertices[i][k]);
    for (size_t j = 0; j < p.faces.size(); ++j)
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(faces[3 * j + k], p.faces[j][k]);

    p.faces.resize(2);
    mesh.set_face_indices(p.indices());
    mesh.build();
    // Two faces after a rebuild: {0, 1, 4} and {1, 2, 4}.
    EXPECT_EQ(host(mesh.optix_face_buffer()), std::vector<double>({ 0, 1, 4, 1, 2, 4 }));
}

// Three UV entries and five UV faces. triangle_uv()[k] gathers, for each face, the UV that column
// k of f_uv points to. For face 4, corner 2 has c2[4] = 2, giving (2, 12).
TEST(MeshUV, CornersFollowTheUVFaces) {
    Pyramid p;
    std::vector<float> u{ 0.f, 1.f, 2.f }, v{ 10.f, 11.f, 12.f };
    std::vector<int> c0{ 0, 1, 2, 0, 1 }, c1{ 1, 2, 0, 0, 1 }, c2{ 2, 0, 1, 0, 2 };
    Array2f uv(dr::load<Float>(u.data(), 3), dr::load<Float>(v.data(), 3));
    Array3i f_uv(dr::load<Int>(c0.data(), 5), dr::load<Int>(c1.data(), 5),
                 dr::load<Int>(c2.data(), 5));
    Mesh mesh(p.positions(), p.indices(), uv, f_uv, false);
    mesh.build();
    ASSERT_NE(mesh.triangle_uv(), nullptr);
    const std::vector<int> *corners[3] = { &c0, &c1, &c2 };
    for (size_t k = 0; k < 3; ++k) {
        std::vector<double> us = host((*mesh.triangle_uv())[k].x()),
                            vs = host((*mesh.triangle_uv())[k].y());
        for (size_t j = 0; j < 5; ++j) {
            EXPECT_EQ(us[j], u[(*corners[k])[j]]);
            EXPECT_EQ(vs[j], v[(*corners[k])[j]]);
        }
    }
}

// Copying an unbuilt mesh gives no records. Copying a built one gives an unbuilt mesh with the
// same id that shares the JIT arrays (equal indices) but owns its own record objects, whose arrays
// are also shared. The copy can then be built.
TEST(MeshCopy, SharesArraysAndDuplicatesRecords) {
    Pyramid p;
    Mesh source = p.mesh();
    Mesh unbuilt_copy(source);
    EXPECT_EQ(unbuilt_copy.triangle_info(), nullptr);
    source.set_mesh_id(3);
    source.build();
    Mesh copy(source);
    EXPECT_FALSE(copy.built());
    EXPECT_EQ(copy.mesh_id(), 3);
    EXPECT_EQ(copy.vertex_positions().x().index(), source.vertex_positions().x().index());
    EXPECT_EQ(copy.edge_face1().index(), source.edge_face1().index());
    EXPECT_EQ(copy.optix_face_buffer().index(), source.optix_face_buffer().index());
    ASSERT_NE(copy.world_triangle_info(), nullptr);
    EXPECT_NE(copy.world_triangle_info(), source.world_triangle_info());
    EXPECT_EQ(copy.world_triangle_info()->area.index(), source.world_triangle_info()->area.index());
    EXPECT_NE(copy.secondary_edge_info(), source.secondary_edge_info());
    copy.build();
    EXPECT_TRUE(copy.built());
}

TEST(Transforms, PointsDivideByWDirectionsIgnoreTranslation) {
    // The last row makes w = z + 1.
    Matrix4fAD m = to_drjit({ { { 2, 0, 0, 1 }, { 0, 1, 0, 2 }, { 0, 0, 1, 3 }, { 0, 0, 1, 1 } } });
    Array3fAD p(1.f, 2.f, 3.f);
    // (2 + 1, 2 + 2, 3 + 3) / (3 + 1)
    expect_near(host3(transform_pos(m, p)), { { 0.75, 1.0, 1.5 } }, "point");
    // Directions use only the upper 3x3 block: (2*1, 2, 3).
    expect_near(host3(transform_dir(m, p)), { { 2, 2, 3 } }, "direction");
    // Three lanes: (3, 4, 0) normalises to (0.6, 0.8, 0). A 1e-6-long vector and the zero vector
    // both fall back to (0, 0, 1).
    Array3fAD v(FloatAD(3.f, 1e-6f, 0.f), FloatAD(4.f, 0.f, 0.f), FloatAD(0.f, 0.f, 0.f));
    expect_near(host3(safe_normalize(v)), { { 0.6, 0.8, 0 }, { 0, 0, 1 }, { 0, 0, 1 } },
                "normalised");
}
