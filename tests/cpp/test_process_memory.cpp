// The cgroup memory limit read from fake /proc/self and cgroup mounts in a
// temporary directory: v2 and v1, limits set, unset and on ancestors, files
// missing.
#include "launch/process_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

using namespace mivo;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// Mounts as a container without a cgroup namespace sees them: the v1 memory
// hierarchy and the unified one.
const std::string kMountinfo =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n"
    "42 32 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw,nsdelegate\n";

/// The limit read from a root holding `files` (path under the root -> text).
uint64_t limit_of(const std::map<std::string, std::string> &files) {
    std::string pattern = (fs::temp_directory_path() / "mivo-cgroup-XXXXXX").string();
    const fs::path root = mkdtemp(pattern.data());
    for (const auto &[path, text] : files) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    }
    const uint64_t limit = cgroup_memory_limit(root);
    fs::remove_all(root);
    return limit;
}

/// A v2-only system: the process in /user.slice/app, `memory.max` of that
/// cgroup and of its parent.
uint64_t v2_limit(const std::string &own, const std::string &parent) {
    return limit_of({
        { "proc/self/cgroup", "0::/user.slice/app\n" },
        { "proc/self/mountinfo",
          "25 30 0:23 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n" },
        { "sys/fs/cgroup/memory.max", "" },
        { "sys/fs/cgroup/user.slice/memory.max", parent + "\n" },
        { "sys/fs/cgroup/user.slice/app/memory.max", own + "\n" },
    });
}

/// The v1 memory hierarchy as mounted in kMountinfo, the process in
/// /docker/abc, `memory.limit_in_bytes` of that cgroup.
uint64_t v1_limit(const std::string &own) {
    return limit_of({
        { "proc/self/cgroup", "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/\n" },
        { "proc/self/mountinfo", kMountinfo },
        { "sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n" },
        { "sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", own + "\n" },
    });
}

} // namespace

TEST(ProcessMemory, CgroupV2Limit) {
    EXPECT_EQ(v2_limit("6442450944", "max"), 6442450944u);
    EXPECT_EQ(v2_limit("max", "max"), kNone);
    // A parent's limit holds for the cgroups below it.
    EXPECT_EQ(v2_limit("max", "2147483648"), 2147483648u);
    EXPECT_EQ(v2_limit("6442450944", "2147483648"), 2147483648u);
}

TEST(ProcessMemory, CgroupV1Limit) {
    EXPECT_EQ(v1_limit("2147483648"), 2147483648u);
    // v1's "unlimited": the largest page count in bytes.
    EXPECT_EQ(v1_limit("9223372036854771712"), kNone);
    // The smaller of the two hierarchies where both are present.
    EXPECT_EQ(limit_of({
                  { "proc/self/cgroup", "4:memory:/docker/abc\n0::/docker/abc\n" },
                  { "proc/self/mountinfo", kMountinfo },
                  { "sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "3000000000\n" },
                  { "sys/fs/cgroup/unified/docker/abc/memory.max", "1000000000\n" },
              }),
              1000000000u);
}

TEST(ProcessMemory, CgroupMountedBelowTheHierarchyRoot) {
    // Mounted at the process's own cgroup, as in a container: its limit is at
    // the mount point.
    const std::string mountinfo =
        "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n";
    EXPECT_EQ(limit_of({
                  { "proc/self/cgroup", "4:memory:/docker/abc\n" },
                  { "proc/self/mountinfo", mountinfo },
                  { "sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n" },
              }),
              1073741824u);
    // A cgroup outside the mounted part has no files to read.
    EXPECT_EQ(limit_of({
                  { "proc/self/cgroup", "4:memory:/other\n" },
                  { "proc/self/mountinfo", mountinfo },
                  { "sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n" },
              }),
              kNone);
}

TEST(ProcessMemory, MissingOrUnreadableFilesSetNoLimit) {
    EXPECT_EQ(limit_of({}), kNone);
    // No mount of the hierarchy the process is in.
    EXPECT_EQ(limit_of({
                  { "proc/self/cgroup", "4:memory:/docker/abc\n" },
                  { "proc/self/mountinfo", kMountinfo.substr(0, kMountinfo.find("36 32")) },
                  { "sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "1000\n" },
              }),
              kNone);
    // No limit file, or one that holds no number.
    EXPECT_EQ(v2_limit("", "max"), kNone);
    EXPECT_EQ(v1_limit("12abc"), kNone);
    EXPECT_EQ(limit_of({
                  { "proc/self/cgroup", "0::/user.slice/app\n" },
                  { "proc/self/mountinfo", kMountinfo },
              }),
              kNone);
}
