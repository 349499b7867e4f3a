// reflection_dedup_gpu on host buffers (device memory is host memory here):
// its refusals, the cluster layout and what it leaves untouched.
#include "reflection/reflection_dedup.h"

#include "optix_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace mivo::test {

namespace {

constexpr int kMaxBounces = 2;

/// Traced chains of a few rays and the outputs, pre-filled with a sentinel.
struct Chains {
    std::vector<int32_t> bounces, shapes, locals;
    std::array<std::vector<float>, 12> floats; // t, u, v, hit, normal, image source
    std::vector<int32_t> offsets{ 0, 1 };      // mesh 1 starts at global id 1

    struct Out {
        std::vector<int32_t> bounces, shapes, locals, discovery, representative;
        std::array<std::vector<float>, 12> floats;
    } out;

    /// Adds a ray whose slots hold (shape, local) pairs and whose every bounce
    /// has the image source `image`; the other floats hold the ray's index.
    void add(std::vector<std::pair<int32_t, int32_t>> hits, std::array<float, 3> image) {
        const float ray = (float) bounces.size();
        bounces.push_back((int32_t) hits.size());
        for (int b = 0; b < kMaxBounces; ++b) {
            const bool hit = b < (int) hits.size();
            shapes.push_back(hit ? hits[b].first : -1);
            locals.push_back(hit ? hits[b].second : -1);
            for (int k = 0; k < 12; ++k)
                floats[k].push_back(k >= 9 ? image[k - 9] : ray);
        }
    }

    int run(float tolerance, const std::vector<int32_t> &table = {}) {
        const size_t n = bounces.size(), slots = n * kMaxBounces;
        out.bounces.assign(n, 99);
        out.discovery.assign(n, 99);
        out.representative.assign(n, 99);
        out.shapes.assign(slots, 99);
        out.locals.assign(slots, 99);
        for (auto &f : out.floats)
            f.assign(slots, 99.f);
        auto in = [&](int k) {
            return floats[k].data();
        };
        auto o = [&](int k) {
            return out.floats[k].data();
        };
        return reflection_dedup_gpu(
            (int) n, kMaxBounces, bounces.data(), shapes.data(), locals.data(), in(0), in(1), in(2),
            in(3), in(4), in(5), in(6), in(7), in(8), in(9), in(10), in(11), offsets.data(), 2,
            table.empty() ? nullptr : table.data(), (int) table.size(), tolerance,
            out.bounces.data(), out.shapes.data(), out.locals.data(), o(0), o(1), o(2), o(3), o(4),
            o(5), o(6), o(7), o(8), o(9), o(10), o(11), out.discovery.data(),
            out.representative.data());
    }

    /// The output row whose representative is `ray`, or -1.
    int row_of(int ray) const {
        auto it = std::find(out.representative.begin(), out.representative.end(), ray);
        return it == out.representative.end() ? -1 : (int) (it - out.representative.begin());
    }
};

Chains example() {
    Chains c;
    c.add({ { 0, 1 }, { 0, 0 } }, { 1.f, 1.f, 1.f });  // 0
    c.add({}, { 0.f, 0.f, 0.f });                      // 1: no bounce, no cluster
    c.add({ { 0, 1 }, { 0, 0 } }, { 1.2f, 1.f, 1.f }); // 2: ray 0's path, image 0.2 away
    c.add({ { 0, 1 } }, { 1.f, 1.f, 1.f });            // 3: a prefix of ray 0's path
    c.add({ { 1, 0 }, { 0, 0 } }, { 1.f, 1.f, 1.f });  // 4: global ids 1, 0 like ray 0
    return c;
}

} // namespace

TEST(ReflectionDedup, Refusals) {
    init_backend();
    EXPECT_EQ(reflection_dedup_gpu(0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, 0, nullptr, 0, 1e-5f, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
              0);
    auto call = [](int n, int mb) {
        return error_of([&] {
            reflection_dedup_gpu(
                n, mb, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                0, 1e-5f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    };
    EXPECT_EQ(call(-1, 1), "reflection_dedup_gpu(): n_rays must be non-negative.");
    EXPECT_EQ(call(4, 0), "reflection_dedup_gpu(): max_bounces must be positive.");
    EXPECT_EQ(call(1 << 16, 1 << 16),
              "reflection_dedup_gpu(): n_rays * max_bounces exceeds the 32-bit slot range.");
}

TEST(ReflectionDedup, ClustersAndWhatStaysUntouched) {
    init_backend();
    Chains c = example();
    ASSERT_EQ(c.run(0.5f), 2);
    const int first = c.row_of(0), prefix = c.row_of(3);
    ASSERT_GE(first, 0);
    ASSERT_GE(prefix, 0);
    EXPECT_EQ(c.out.discovery[first], 3); // rays 0, 2 and 4
    EXPECT_EQ(c.out.discovery[prefix], 1);
    EXPECT_EQ(c.out.bounces[first], 2);
    EXPECT_EQ(c.out.bounces[prefix], 1);
    for (int b = 0; b < kMaxBounces; ++b) {
        const size_t to = (size_t) first * kMaxBounces + b, from = (size_t) b;
        EXPECT_EQ(c.out.shapes[to], c.shapes[from]);
        EXPECT_EQ(c.out.locals[to], c.locals[from]);
        for (int k = 0; k < 12; ++k)
            EXPECT_EQ(c.out.floats[k][to], c.floats[k][from]) << k;
    }
    // Slots past a cluster's bounces and rows past the cluster count keep their values,
    // except the discovery counts and representatives of those rows.
    EXPECT_EQ(c.out.shapes[(size_t) prefix * kMaxBounces + 1], 99);
    for (size_t row = 2; row < 5; ++row) {
        EXPECT_EQ(c.out.bounces[row], 99);
        EXPECT_EQ(c.out.discovery[row], 0);
        EXPECT_EQ(c.out.representative[row], -1);
        EXPECT_EQ(c.out.floats[0][row * kMaxBounces], 99.f);
    }

    // Cells of 1e-12 (any tolerance <= 0) split ray 2 off.
    EXPECT_EQ(c.run(0.f), 3);
    EXPECT_EQ(c.run(-1.f), 3);
    EXPECT_EQ(c.out.discovery[c.row_of(2)], 1);
}

TEST(ReflectionDedup, CanonicalTable) {
    init_backend();
    Chains c;
    c.add({ { 0, 0 } }, { 1.f, 1.f, 1.f });
    c.add({ { 1, 0 } }, { 1.f, 1.f, 1.f }); // global id 1
    c.add({ { 0, 0 } }, { 1.f, 1.f, 1.f });
    EXPECT_EQ(c.run(0.5f), 2);
    EXPECT_EQ(c.run(0.5f, { 7, 7 }), 1); // both ids map to 7
    EXPECT_EQ(c.out.discovery[0], 3);
    EXPECT_EQ(c.run(0.5f, { 7, -1 }), 2); // a negative entry keeps the id
    EXPECT_EQ(c.run(0.5f, { 1 }), 1);     // id 1 lies outside the table and stays 1
}

} // namespace mivo::test
