// Environment settings: matching, errors, read-once and re-read after failure.
#include "launch/settings.h"

#include <mivo/audit.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace mivo;

// `EnvChoice` takes a variable name, a table of accepted words with their values, a default, the
// list quoted in errors and, last, whether dashes count as underscores.
TEST(Settings, ChoiceMatchingLowercasesAndMapsDashes) {
    EnvChoice plain("MIVO_TEST_PLAIN", { { "auto", 0 }, { "dirty_ancestors", 2 } }, 0,
                    "auto, dirty_ancestors");
    EnvChoice dashed("MIVO_TEST_DASHED", { { "auto", 0 }, { "dirty_ancestors", 2 } }, 0,
                     "auto, dirty_ancestors", true);
    // Null and empty both give the default 0.
    EXPECT_EQ(plain.match(nullptr), 0);
    EXPECT_EQ(plain.match(""), 0);
    // Matching ignores case.
    EXPECT_EQ(plain.match("AUTO"), 0);
    EXPECT_EQ(plain.match("Dirty_Ancestors"), 2);
    // Without the dash flag a dash fails to match and gives -1.
    EXPECT_EQ(plain.match("dirty-ancestors"), -1);
    // Leading whitespace is not trimmed, so " auto" fails.
    EXPECT_EQ(plain.match(" auto"), -1);
    EXPECT_EQ(dashed.match("Dirty-Ancestors"), 2);
}

// "drjit" is accepted as another word for 1 but is left out of the list the error quotes.
TEST(Settings, InvalidValueThrowsAndIsReadAgain) {
    EnvChoice setting("MIVO_TEST_BACKEND",
                      { { "auto", 0 }, { "jit", 1 }, { "drjit", 1 }, { "native", 2 } }, 0,
                      "auto, jit, native");
    setenv("MIVO_TEST_BACKEND", "gpu", 1);
    try {
        // A failed read throws and caches nothing, so the next `get()` reads the variable again.
        setting.get();
        FAIL() << "expected an error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Invalid MIVO_TEST_BACKEND. Expected one of: auto, jit, native.");
    }
    setenv("MIVO_TEST_BACKEND", "Native", 1);
    EXPECT_EQ(setting.get(), 2);
    // The value read first holds for the rest of the process.
    setenv("MIVO_TEST_BACKEND", "jit", 1);
    // After a successful read the value is kept, and the new setting is ignored.
    EXPECT_EQ(setting.get(), 2);
    // Unset so that other tests in the process do not see the value.
    unsetenv("MIVO_TEST_BACKEND");
}

TEST(Settings, Switches) {
    // Null, empty, and each string listed here that starts with '0' are off; every other listed
    // string, even "false", is on.
    for (const char *off : { "", "0", "00", "0ff" })
        EXPECT_FALSE(env_switch_nonzero_prefix(off)) << off;
    EXPECT_FALSE(env_switch_nonzero_prefix(nullptr));
    for (const char *on : { "1", "yes", "false" })
        EXPECT_TRUE(env_switch_nonzero_prefix(on)) << on;
    // Only the exact string "0" is off for this switch; null, empty, "00" and "off" are all on.
    EXPECT_FALSE(env_switch_not_zero("0"));
    for (const char *on : { "", "00", "1", "off" })
        EXPECT_TRUE(env_switch_not_zero(on)) << on;
    EXPECT_TRUE(env_switch_not_zero(nullptr));
}

// The test passes whichever value the first read gets, even one read earlier in the process,
// because it only checks that a flipped variable changes nothing.
TEST(Settings, LaunchTimingSwitchIsReadOnce) {
    // The first read decides for the whole process.
    setenv("MIVO_NATIVE_LAUNCH_AUDIT_TIMING", "1", 1);
    bool first = native_launch_audit_timing_enabled();
    setenv("MIVO_NATIVE_LAUNCH_AUDIT_TIMING", first ? "0" : "1", 1);
    EXPECT_EQ(native_launch_audit_timing_enabled(), first);
    unsetenv("MIVO_NATIVE_LAUNCH_AUDIT_TIMING");
}
