// Launch pipelines: the shared cache, launches and their audit, launch
// errors, launch timing and the pipeline configurations.
#include "optix_fixtures.h"

#include "launch/optix_api.h"
#include "launch/optix_pipeline.h"
#include "launch/pipeline_configs.h"
#include "programs/program_modules.h"

#include <mivo/audit.h>

#include <drjit-core/jit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

using namespace mivo;
using namespace mivo::test;

namespace {

// Config for the test PTX module. ptx_size drops the terminating null of the string-literal array.
// Passing kIgnoreListed as the any-hit entry makes a config that differs from the default and so
// gets its own cache entry.
OptixPipelineConfig test_config(const char *anyhit = nullptr) {
    OptixPipelineConfig config;
    config.ptx = kTestModule;
    config.ptx_size = sizeof(kTestModule) - 1;
    config.raygen_entries = { "__raygen__test" };
    config.miss_entry = "__miss__test";
    config.closesthit_entry = "__closesthit__test";
    config.anyhit_entry = anyhit;
    config.payload_count = 8;
    config.params_size = sizeof(TestParams);
    return config;
}

// Every audit count this file checks is read from the group indexed by NativeLaunchStage::unknown,
// where the tests expect launches that name no stage to be counted.
const NativeLaunchAuditGroup &unknown_group(const NativeLaunchAuditSnapshot &s) {
    return s.groups[(size_t) NativeLaunchStage::unknown];
}

// Each test starts with the backend initialised and the audit counters cleared, so counts reflect
// only that test. The pipeline cache is not cleared between tests, so a record count already built
// elsewhere returns a cached pipeline and counts no build.
class LaunchPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        init_backend();
        native_launch_audit_clear();
    }
};

// Requested record counts are raised to the next power of two and never below 64: 1 and 64 give
// 64, 65 gives 128, 200 gives 256, and zero or negative requests also give 64. Configurations with
// the same raised count and equal contents share one cached pipeline object.
TEST_F(LaunchPipeline, CacheSharesOnePipelinePerRaisedRecordCount) {
    OptixDeviceContext context = optix_cpu_context();
    struct Case {
        int requested, records;
    };
    for (Case c : { Case{ 1, 64 }, Case{ 64, 64 }, Case{ 65, 128 }, Case{ 200, 256 },
                    Case{ 0, 64 }, Case{ -5, 64 } })
        EXPECT_EQ(shared_optix_launch_pipeline(context, c.requested, test_config())
                      ->hitgroup_record_count,
                  c.records)
            << "n = " << c.requested;
    // 10 and 50 both raise to 64 and so return the same object; 100 raises to 128 and a different
    // any-hit entry changes the config, so both return other objects.
    auto p10 = shared_optix_launch_pipeline(context, 10, test_config());
    EXPECT_EQ(p10, shared_optix_launch_pipeline(context, 50, test_config()));
    EXPECT_NE(p10, shared_optix_launch_pipeline(context, 100, test_config()));
    EXPECT_NE(p10, shared_optix_launch_pipeline(context, 10, test_config(kIgnoreListed)));

    // ensure_launch_pipeline fills an empty slot from the same cache: 3 raises to 64, so the slot
    // receives the pipeline already held in p10.
    std::shared_ptr<OptixLaunchPipeline> slot;
    ensure_launch_pipeline(slot, context, 3, test_config());
    EXPECT_EQ(slot, p10);
}

TEST_F(LaunchPipeline, BuildAndLaunchAreAudited) {
    OptixDeviceContext context = optix_cpu_context();
    // A record count no other test uses, so that this call builds.
    auto pipeline = shared_optix_launch_pipeline(context, 1000, test_config(kIgnoreListed));
    auto s = native_launch_audit_snapshot();
    EXPECT_EQ(unknown_group(s).jit_memcpy, 3u); // raygen, miss and hit-group records
    // 1000 raises to 1024 records. The test expects a built pipeline to hold neither a module nor
    // a hit-group handle, and a 1024-byte params buffer even though TestParams is smaller.
    EXPECT_TRUE(pipeline->ready);
    EXPECT_EQ(pipeline->hitgroup_record_count, 1024);
    EXPECT_EQ(pipeline->module, nullptr);
    EXPECT_EQ(pipeline->hitgroup, nullptr);
    EXPECT_EQ(pipeline->params_capacity, 1024u);

    SoupScene scene(1, 40, 100);
    Accel ias = build_identity_instance(scene.gas.handle, 3);
    Outputs out(100);
    TestParams params = out.params(ias.handle, scene.rays);
    // Cleared after the scene and instance builds so that only the launch's own copies and calls
    // are counted.
    native_launch_audit_clear();
    // Arguments are raygen index, params record, record size and launch width. One async copy of
    // the record and one launch are expected. No event is recorded because launch timing is off in
    // this process; the timing child below sees two per launch.
    pipeline->launch_impl(0, &params, sizeof(params), 100);
    s = native_launch_audit_snapshot();
    EXPECT_EQ(unknown_group(s).jit_memcpy_async, 1u);
    EXPECT_EQ(unknown_group(s).optix_launch, 1u);
    EXPECT_EQ(unknown_group(s).cuda_event_record, 0u);
    // The launch has finished when it returns: every ray has its outcome.
    for (int i = 0; i < 100; ++i) {
        // Each ray ends in state 0 or 1, and only state 1 carries an instance id. The primitive is
        // checked against a brute-force nearest hit over the interval [0, 1e30].
        ASSERT_TRUE(out.state[i] == 0u || out.state[i] == 1u);
        EXPECT_EQ(out.prim[i], nearest_triangle(scene.soup, scene.ray(i), 0.0, 1e30).triangle);
        if (out.state[i] == 1u)
            EXPECT_EQ(out.instance[i], 3u);
    }
}

// The config has a single raygen entry, so only index 0 is valid. A 1025-byte record exceeds the
// 1024-byte params buffer, and a record 8 bytes shorter than params_size is rejected. A
// default-constructed pipeline is not ready.
TEST_F(LaunchPipeline, LaunchErrorsLaunchNothing) {
    auto pipeline = shared_optix_launch_pipeline(optix_cpu_context(), 1, test_config());
    TestParams params{};
    std::vector<unsigned char> big(2048, 0);
    struct Case {
        int raygen;
        const void *record;
        size_t size;
        const char *message;
    };
    for (Case c : { Case{ 1, &params, sizeof(params),
                          "OptixLaunchPipeline::launch(): raygen index out of range." },
                    Case{ -1, &params, sizeof(params),
                          "OptixLaunchPipeline::launch(): raygen index out of range." },
                    Case{ 0, big.data(), 1025,
                          "OptixLaunchPipeline::launch(): params buffer is too small." },
                    Case{ 0, &params, sizeof(params) - 8,
                          "OptixLaunchPipeline::launch(): params record is smaller than the "
                          "pipeline's params size." } })
        EXPECT_EQ(error_of([&] { pipeline->launch_impl(c.raygen, c.record, c.size, 1); }),
                  c.message);
    OptixLaunchPipeline fresh;
    EXPECT_EQ(error_of([&] { fresh.launch_impl(0, &params, sizeof(params), 1); }),
              "OptixLaunchPipeline::launch(): pipeline is not ready.");
    // Zero launches and zero async copies show that every check runs before the record is copied
    // or a launch is issued.
    auto s = native_launch_audit_snapshot();
    EXPECT_EQ(unknown_group(s).optix_launch, 0u);
    EXPECT_EQ(unknown_group(s).jit_memcpy_async, 0u);
}

TEST_F(LaunchPipeline, ParamsBufferAcceptsRecordsUpToItsCapacity) {
    OptixPipelineConfig config = test_config();
    // A params_size well below the 1024-byte capacity, so that records between the two sizes can
    // be tried.
    config.params_size = 304;
    auto pipeline = shared_optix_launch_pipeline(optix_cpu_context(), 1, config);
    EXPECT_EQ(pipeline->params_capacity, 1024u);
    std::vector<unsigned char> record(1024, 0);
    // A zero record traces nothing (null handle) and writes through null
    // pointers nowhere: launch width 0 keeps the programs from running.
    EXPECT_NO_THROW(pipeline->launch_impl(0, record.data(), 304, 0));
    // A record that fills the whole 1024-byte buffer is accepted; the 1025-byte record in the
    // previous test is one byte over.
    EXPECT_NO_THROW(pipeline->launch_impl(0, record.data(), 1024, 0));
}

// build() itself rejects a null context, a record count of zero and an empty raygen list. The
// cache, unlike build(), raises a count of zero to 64. Each case uses a fresh, unbuilt pipeline.
TEST_F(LaunchPipeline, BuildChecksItsArguments) {
    OptixPipelineConfig no_raygen = test_config();
    no_raygen.raygen_entries.clear();
    struct Case {
        OptixDeviceContext context;
        int records;
        OptixPipelineConfig config;
        const char *message;
    };
    for (const Case &c :
         { Case{ nullptr, 1, test_config(), "OptixLaunchPipeline::build(): invalid OptiX context." },
           Case{ optix_cpu_context(), 0, test_config(),
                 "OptixLaunchPipeline::build(): hitgroup_record_count must be positive." },
           Case{ optix_cpu_context(), 1, no_raygen,
                 "OptixLaunchPipeline::build(): config requires at least one raygen entry." } }) {
        OptixLaunchPipeline pipeline;
        EXPECT_EQ(error_of([&] { pipeline.build(c.context, c.records, c.config); }), c.message);
    }
}

TEST_F(LaunchPipeline, FailedBuildLeavesNoCacheEntry) {
    OptixPipelineConfig config = test_config();
    config.raygen_entries = { "__raygen__missing" };
    // The message names the program-group kind, the module and the missing entry.
    const char *expected = "OptiX error in optixProgramGroupCreate(raygen): module "
                           "\"mivo_test_programs\" has no entry \"__raygen__missing\".";
    for (int attempt = 0; attempt < 2; ++attempt) // no entry: the second call builds again
        EXPECT_EQ(error_of([&] { shared_optix_launch_pipeline(optix_cpu_context(), 1, config); }),
                  expected);
}

/// The launch-timing run: a child process with MIVO_NATIVE_LAUNCH_AUDIT_TIMING=1
/// runs LaunchTimingChild, since the switch is read once per process.
TEST(LaunchTiming, TimedLaunchesAddEventsAndDurations) {
    char self[4096];
    // readlink does not null-terminate its result, so one byte is kept free and the terminator is
    // written at index n.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Reruns this executable with the timing switch set, selecting only the child suite.
    // --gtest_also_run_disabled_tests is needed because the child's name starts with DISABLED_,
    // which keeps it out of ordinary runs. The path is single-quoted and all output is discarded.
    std::string command = std::string("MIVO_NATIVE_LAUNCH_AUDIT_TIMING=1 '") + self +
              "' --gtest_filter=LaunchTimingChild.* --gtest_also_run_disabled_tests > /dev/null 2>&1";
    // std::system returns 0 only when the child exits with status 0, that is when all of its
    // assertions passed.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Runs only inside the child started above. Two launches of 5000 rays give two async copies, two
// launches and four events, two per launch. With exactly two timed launches the total time must
// equal the minimum plus the maximum.
TEST(LaunchTimingChild, DISABLED_RecordsDurations) {
    ASSERT_TRUE(native_launch_audit_timing_enabled());
    init_backend();
    auto pipeline = shared_optix_launch_pipeline(optix_cpu_context(), 1, test_config());
    SoupScene scene(1, 40, 5000);
    Accel ias = build_identity_instance(scene.gas.handle, 0);
    Outputs out(5000);
    TestParams params = out.params(ias.handle, scene.rays);
    native_launch_audit_clear();
    for (int k = 0; k < 2; ++k)
        pipeline->launch_impl(0, &params, sizeof(params), 5000);
    const NativeLaunchAuditSnapshot snapshot = native_launch_audit_snapshot();
    const NativeLaunchAuditGroup &g = unknown_group(snapshot);
    EXPECT_EQ(g.jit_memcpy_async, 2u);
    EXPECT_EQ(g.optix_launch, 2u);
    EXPECT_EQ(g.cuda_event_record, 4u);
    EXPECT_GT(g.optix_launch_time_ms, 0.0);
    EXPECT_GT(g.optix_launch_time_min_ms, 0.0);
    EXPECT_LE(g.optix_launch_time_min_ms, g.optix_launch_time_max_ms);
    EXPECT_NEAR(g.optix_launch_time_ms,
                g.optix_launch_time_min_ms + g.optix_launch_time_max_ms, 1e-9);
}

// --- Configurations ------------------------------------------------------------

struct FactoryCase {
    // Each row gives the factory's name and function, the module it should reference, its raygen
    // entries, the stem that the miss and closest-hit names are built from, the any-hit entry or
    // null, the payload count and the params size.
    const char *name;
    OptixPipelineConfig (*factory)();
    const char *module;
    std::vector<const char *> raygens;
    const char *stem;
    const char *anyhit;
    int payloads;
    size_t params;
};

std::vector<FactoryCase> factory_cases() {
    const char *rt = kReflectionTraceModule, *epc = kReflectionEpcModule,
               *acc = kReflectionAccumulationModule, *dfr = kDiffractionAccumulationModule,
               *paths = kDiffractionPathsModule, *vis = kSegmentVisibilityModule;
    // Only the EPC and visibility families set an any-hit entry; every other row expects null.
    const char *epc_ah = "__anyhit__reflection_epc", *vis_ah = "__anyhit__segment_visibility";
// F expands to the stringized factory name and a pointer to the matching name_pipeline_config
// function, filling the first two fields of a row.
#define F(name) #name, name##_pipeline_config
    return {
        { F(reflection_trace), rt, { "__raygen__reflection_trace" }, "reflection", nullptr, 6, 408 },
        { F(reflection_epc), epc, { "__raygen__reflection_epc" }, "reflection_epc", epc_ah, 6, 488 },
        { F(reflection_epc_direct), epc, { "__raygen__reflection_epc_direct" }, "reflection_epc", epc_ah, 6, 488 },
        { F(reflection_epc_direct_primary), epc, { "__raygen__reflection_epc_direct_primary" }, "reflection_epc", epc_ah, 6, 488 },
        { F(reflection_accumulation), acc, { "__raygen__reflection_accumulation" }, "reflection_accumulation", nullptr, 6, 616 },
        { F(diffraction_accumulation), dfr,
          { "__raygen__diffraction_order1_accumulation", "__raygen__diffraction_chain_accumulation",
            "__raygen__diffraction_order1_coherent_accumulation" },
          "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_accumulation), dfr, { "__raygen__diffraction_order1_accumulation" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_accumulation_primary), dfr, { "__raygen__diffraction_order1_accumulation_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_accumulation_no_suffix), dfr, { "__raygen__diffraction_order1_accumulation_no_suffix" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_accumulation_no_suffix_primary), dfr, { "__raygen__diffraction_order1_accumulation_no_suffix_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_accumulation_suffix), dfr, { "__raygen__diffraction_order1_accumulation_suffix" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_accumulation_suffix_primary), dfr, { "__raygen__diffraction_order1_accumulation_suffix_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_source_visibility_primary), dfr, { "__raygen__diffraction_order1_source_visibility_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_no_suffix_target_primary), dfr, { "__raygen__diffraction_order1_no_suffix_target_accumulation_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_suffix_first_visibility_primary), dfr, { "__raygen__diffraction_order1_suffix_first_visibility_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_order1_suffix_target_primary), dfr, { "__raygen__diffraction_order1_suffix_target_accumulation_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_chain_accumulation), dfr, { "__raygen__diffraction_chain_accumulation" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_chain_accumulation_primary), dfr, { "__raygen__diffraction_chain_accumulation_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_coherent_accumulation), dfr, { "__raygen__diffraction_order1_coherent_accumulation" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_coherent_accumulation_primary), dfr, { "__raygen__diffraction_order1_coherent_accumulation_primary" }, "diffraction_accumulation", nullptr, 4, 1712 },
        { F(diffraction_paths), paths, { "__raygen__diffraction_paths_order1" }, "diffraction_paths", nullptr, 4, 552 },
        { F(diffraction_paths_primary), paths, { "__raygen__diffraction_paths_order1_primary" }, "diffraction_paths", nullptr, 4, 552 },
        { F(diffraction_paths_source_visibility_primary), paths, { "__raygen__diffraction_paths_order1_source_visibility_primary" }, "diffraction_paths", nullptr, 4, 552 },
        { F(diffraction_paths_target_export_primary), paths, { "__raygen__diffraction_paths_order1_target_export_primary" }, "diffraction_paths", nullptr, 4, 552 },
        { F(segment_visibility), vis, { "__raygen__segment_visibility" }, "segment_visibility", vis_ah, 3, 304 },
        { F(segment_pair_visibility), vis, { "__raygen__segment_pair_visibility" }, "segment_visibility", vis_ah, 3, 304 },
        { F(axial_edge_visibility), vis, { "__raygen__axial_edge_visibility" }, "segment_visibility", vis_ah, 3, 304 },
        { F(segment_chain_visibility), vis, { "__raygen__segment_chain_visibility" }, "segment_visibility", vis_ah, 3, 304 },
    };
#undef F
}

// Maps null to "(null)" so that entry names can be compared as text, including the null any-hit
// entries, without dereferencing null.
std::string str(const char *s) { return s ? s : "(null)"; }

// Each of the 28 factories is called twice. ptx_size must equal strlen of the module, so the size
// excludes the terminator. The miss and closest-hit names are "__miss__" or "__closesthit__"
// followed by the stem.
TEST(PipelineConfigs, TheTwentyEightFactories) {
    std::vector<FactoryCase> cases = factory_cases();
    ASSERT_EQ(cases.size(), 28u);
    for (const FactoryCase &c : cases) {
        SCOPED_TRACE(c.name);
        OptixPipelineConfig a = c.factory(), b = c.factory();
        EXPECT_EQ(a.ptx, c.module);
        EXPECT_EQ(a.ptx_size, std::strlen(c.module));
        ASSERT_EQ(a.raygen_entries.size(), c.raygens.size());
        for (size_t i = 0; i < c.raygens.size(); ++i)
            EXPECT_EQ(str(a.raygen_entries[i]), str(c.raygens[i]));
        EXPECT_EQ(str(a.miss_entry), std::string("__miss__") + c.stem);
        EXPECT_EQ(str(a.closesthit_entry), std::string("__closesthit__") + c.stem);
        EXPECT_EQ(str(a.anyhit_entry), str(c.anyhit));
        EXPECT_EQ(a.payload_count, c.payloads);
        EXPECT_EQ(a.params_size, c.params);
        // Equal configurations with one PTX address share a cache entry.
        EXPECT_EQ(a.ptx, b.ptx);
        EXPECT_EQ(a.raygen_entries.size(), b.raygen_entries.size());
        for (size_t i = 0; i < a.raygen_entries.size(); ++i)
            EXPECT_EQ(str(a.raygen_entries[i]), str(b.raygen_entries[i]));
        // The miss and any-hit entries are compared as pointers, not text, because two calls must
        // return the same addresses.
        EXPECT_EQ(a.miss_entry, b.miss_entry);
        EXPECT_EQ(a.anyhit_entry, b.anyhit_entry);
    }
}

// A real factory config with a missing raygen entry fails the same way, naming its own module.
TEST(PipelineConfigs, MissingEntriesFailNamingTheEntry) {
    init_backend();
    OptixPipelineConfig config = reflection_accumulation_pipeline_config();
    config.raygen_entries = { "__raygen__missing" };
    EXPECT_EQ(error_of([&] { shared_optix_launch_pipeline(optix_cpu_context(), 1, config); }),
              "OptiX error in optixProgramGroupCreate(raygen): module "
              "\"reflection_accumulation\" has no entry \"__raygen__missing\".");
}

TEST(OptixApi, TableAndChecks) {
    init_backend();
    // The address is taken after init_backend so that it can show that a second init_optix_api
    // leaves the entry table as it was.
    void *before = reinterpret_cast<void *>(optixLaunch);
    init_optix_api();
    EXPECT_EQ(reinterpret_cast<void *>(optixLaunch), before);
#define MIVO_EXPECT_ENTRY(fn) EXPECT_NE(reinterpret_cast<void *>(fn), nullptr) << #fn;
    MIVO_OPTIX_ENTRY_POINTS(MIVO_EXPECT_ENTRY)
#undef MIVO_EXPECT_ENTRY
    EXPECT_NO_THROW(check_optix(0, "anything"));
    // A nonzero result throws. rfind with position 0 only matches at the start, so this checks
    // that the message begins with the stated prefix.
    EXPECT_EQ(error_of([] { check_optix(7001, "optixProgramGroupCreate(raygen)"); }).rfind(
                  "OptiX error in optixProgramGroupCreate(raygen)", 0),
              0u);

    // The test expects these values from the CPU backend, with no function table found and an
    // rtcore version of 0.
    OptixRuntimeInfo info = query_optix_runtime_info();
    EXPECT_EQ(info.header_version, 80100);
    EXPECT_EQ(info.abi_version, 93);
    EXPECT_TRUE(info.has_module_create);
    EXPECT_TRUE(info.has_device_property);
    EXPECT_FALSE(info.function_table_found);
    EXPECT_EQ(info.query_result, 0);
    EXPECT_EQ(info.rtcore_version, 0); // no RT cores on the CPU
}

// The record made for a program group must begin with the same 32-byte header that
// optixSbtRecordPackHeader packs. Building the record counts exactly one jit_memcpy. The caller
// frees the record with jit_free and destroys the group before the module.
TEST(OptixApi, SbtRecordHoldsTheGroupHeader) {
    init_backend();
    native_launch_audit_clear();
    OptixModuleCompileOptions module_options{};
    OptixPipelineCompileOptions options{};
    OptixModule module = nullptr;
    check_optix(optixModuleCreate(optix_cpu_context(), &module_options, &options, kTestModule,
                                  sizeof(kTestModule) - 1, nullptr, nullptr, &module),
                "optixModuleCreate");
    OptixProgramGroup group = make_miss_group(optix_cpu_context(), module, "__miss__test");
    void *record = make_sbt_record(group);
    unsigned char header[32];
    ASSERT_EQ(optixSbtRecordPackHeader(group, header), OPTIX_SUCCESS);
    EXPECT_EQ(std::memcmp(record, header, 32), 0);
    EXPECT_EQ(unknown_group(native_launch_audit_snapshot()).jit_memcpy, 1u);
    jit_free(record);
    optixProgramGroupDestroy(group);
    optixModuleDestroy(module);
}

} // namespace
