// The address space left under RLIMIT_AS, and the cgroup memory limit read
// from /proc/self/cgroup, /proc/self/mountinfo and the cgroup mounts.
#include "launch/process_memory.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace mivo {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

uint64_t page_size() {
    return (uint64_t) sysconf(_SC_PAGE_SIZE);
}

/// The bytes the process has mapped: the first field of /proc/self/statm, in
/// pages; 0 when unreadable, so that nothing is refused for it.
uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * page_size();
}

/// The two cgroup layouts: how /proc/self/cgroup and mountinfo name the
/// hierarchy that limits memory, and the file holding the limit.
struct CgroupVersion {
    bool unified;
    const char *limit_file;
};

constexpr CgroupVersion kCgroupV2{ true, "memory.max" };
constexpr CgroupVersion kCgroupV1{ false, "memory.limit_in_bytes" };

bool lists(const std::string &comma_list, const std::string &entry) {
    std::istringstream entries(comma_list);
    for (std::string e; std::getline(entries, e, ',');)
        if (e == entry)
            return true;
    return false;
}

/// The process's cgroup in the hierarchy of `version`, from lines
/// "<id>:<controllers>:<path>" (v2: "0::<path>").
std::optional<fs::path> process_cgroup(const fs::path &root, CgroupVersion version) {
    std::ifstream file(root / "proc/self/cgroup");
    for (std::string line; std::getline(file, line);) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string id = line.substr(0, first),
                          controllers = line.substr(first + 1, second - first - 1);
        const bool match =
            version.unified ? id == "0" && controllers.empty() : lists(controllers, "memory");
        if (match)
            return fs::path(line.substr(second + 1));
    }
    return std::nullopt;
}

/// Where a hierarchy is mounted: the directory of the hierarchy at the mount
/// point, and the mount point.
struct CgroupMount {
    fs::path hierarchy_root, mount_point;
};

/// The mount of the hierarchy of `version`, from mountinfo lines
/// "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type>
/// <source> <super options>".
std::optional<CgroupMount> cgroup_mount(const fs::path &root, CgroupVersion version) {
    std::ifstream file(root / "proc/self/mountinfo");
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields.end() - separator < 4)
            continue;
        const std::string &type = separator[1], &super_options = separator[3];
        const bool match = version.unified ? type == "cgroup2"
                                           : type == "cgroup" && lists(super_options, "memory");
        if (match)
            return CgroupMount{ fields[3], fields[4] };
    }
    return std::nullopt;
}

/// v1 writes "no limit" as the largest page count in bytes, just below 2^63.
bool is_v1_unlimited(uint64_t bytes) {
    const uint64_t largest = (uint64_t) std::numeric_limits<int64_t>::max();
    return bytes >= largest / page_size() * page_size();
}

/// The byte count in a limit file; none for "max", v1's unlimited, or a file
/// that is missing or holds no number.
uint64_t limit_in(const fs::path &file) {
    std::ifstream in(file);
    std::string text;
    in >> text;
    uint64_t bytes;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error != std::errc() || end != text.data() + text.size() || is_v1_unlimited(bytes))
        return kNone;
    return bytes;
}

/// The smallest limit on the path from the mount down to the process's cgroup:
/// a parent's limit holds for its children too.
uint64_t hierarchy_limit(const fs::path &root, CgroupVersion version) {
    const std::optional<fs::path> cgroup = process_cgroup(root, version);
    const std::optional<CgroupMount> mount = cgroup_mount(root, version);
    if (!cgroup || !mount)
        return kNone;
    const fs::path below_mount = cgroup->lexically_relative(mount->hierarchy_root);
    // A cgroup outside the mounted part of the hierarchy has no files to read.
    if (below_mount.empty() || *below_mount.begin() == "..")
        return kNone;
    fs::path directory = root / mount->mount_point.relative_path();
    uint64_t limit = limit_in(directory / version.limit_file);
    for (const fs::path &name : below_mount) {
        if (name == ".")
            continue;
        directory /= name;
        limit = std::min(limit, limit_in(directory / version.limit_file));
    }
    return limit;
}

} // namespace

uint64_t address_space_left() {
    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kNone;
    const uint64_t mapped = mapped_bytes();
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

uint64_t cgroup_memory_limit(const fs::path &root) {
    return std::min(hierarchy_limit(root, kCgroupV2), hierarchy_limit(root, kCgroupV1));
}

} // namespace mivo
