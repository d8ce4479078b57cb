/*
 * Checks how the CA certificates for TLS are located: the choice between environment variables and
 * a list of known bundle paths, the real lookup on this system, the message when nothing is found,
 * and the path test. The choice is tested with a callback in place of the file system, so those
 * cases need no files. The lookup test changes the environment of the whole process, and the path
 * test works in a temporary directory that it removes at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/ca_bundle.hpp"

namespace {

using quorvel::support::CaLocations;
using quorvel::support::choose_ca_locations;

// Either variable, when set and not empty, settles the choice without a look at any bundle.
// Otherwise the list is probed in order up to the first hit, so both the result and the number of
// probes are checked.
TEST(CaBundle, VariablesWinThenTheFirstPresentBundle) {
    constexpr std::array<std::string_view, 3> bundles = {"/a/debian.crt", "/b/fedora.crt", "/c/suse.pem"};
    struct Case {
        const char* name;
        std::optional<std::string_view> file_variable;
        std::optional<std::string_view> dir_variable;
        std::set<std::string_view> present;
        // Filled as file, then dir.
        CaLocations expected;
        std::size_t probes;  // bundles looked at, in list order
    };
    // A probe count of 2 means the first path was absent and the second present; 3 means the list
    // was walked to its end, whether or not the last one hit.
    const Case cases[] = {
        {"first present bundle", std::nullopt, std::nullopt, {"/b/fedora.crt", "/c/suse.pem"}, {"/b/fedora.crt", ""}, 2},
        {"list order, not the order found", std::nullopt, std::nullopt, {"/c/suse.pem", "/a/debian.crt"},
         {"/a/debian.crt", ""}, 1},
        {"only the last one", std::nullopt, std::nullopt, {"/c/suse.pem"}, {"/c/suse.pem", ""}, 3},
        {"none present", std::nullopt, std::nullopt, {}, {"", ""}, 3},
        {"file variable wins over a present bundle", "/my/ca.pem", std::nullopt, {"/a/debian.crt"},
         {"/my/ca.pem", ""}, 0},
        {"file variable is taken even when absent", "/missing.pem", std::nullopt, {"/a/debian.crt"},
         {"/missing.pem", ""}, 0},
        {"dir variable alone: no bundle beside it", std::nullopt, "/my/certs", {"/a/debian.crt"}, {"", "/my/certs"}, 0},
        {"both variables", "/my/ca.pem", "/my/certs", {"/a/debian.crt"}, {"/my/ca.pem", "/my/certs"}, 0},
        {"empty variables count as unset", "", "", {"/b/fedora.crt"}, {"/b/fedora.crt", ""}, 2},
        {"an empty file variable beside a dir", "", "/my/certs", {"/b/fedora.crt"}, {"", "/my/certs"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string_view> asked;
        // Notes each path it is asked about and answers from the case's set, which shows the order
        // of the probes and any needless one.
        const CaLocations got = choose_ca_locations(c.file_variable, c.dir_variable, bundles, [&](std::string_view p) {
            asked.push_back(p);
            return c.present.contains(p);
        });
        EXPECT_EQ(got.file, c.expected.file);
        EXPECT_EQ(got.dir, c.expected.dir);
        EXPECT_EQ(got.found(), !c.expected.file.empty() || !c.expected.dir.empty());
        // The paths asked must be exactly the first ones of the list: with 2 probes, the Debian
        // and Fedora paths, each once.
        EXPECT_EQ(asked, std::vector<std::string_view>(bundles.begin(), bundles.begin() + c.probes));
    }
}

// Each step sets one variable and unsets the other, because a value left over from the shell or
// the step before would change the result. The paths do not exist, and the lookup still has to
// return them as they are.
TEST(CaBundle, SystemLookupReadsOpenSslVariables) {
    ASSERT_EQ(::setenv("SSL_CERT_FILE", "/nowhere/ca.pem", 1), 0);
    ASSERT_EQ(::unsetenv("SSL_CERT_DIR"), 0);
    auto got = quorvel::support::system_ca_locations();
    EXPECT_EQ(got.file, "/nowhere/ca.pem");
    EXPECT_EQ(got.dir, "");
    ASSERT_EQ(::unsetenv("SSL_CERT_FILE"), 0);
    ASSERT_EQ(::setenv("SSL_CERT_DIR", "/nowhere/certs", 1), 0);
    got = quorvel::support::system_ca_locations();
    EXPECT_EQ(got.file, "");
    EXPECT_EQ(got.dir, "/nowhere/certs");
    // With both variables gone, the lookup falls back to the bundles.
    ASSERT_EQ(::unsetenv("SSL_CERT_DIR"), 0);
    // The toolchain root has Debian's bundle, the first one tried.
    got = quorvel::support::system_ca_locations();
    EXPECT_EQ(got.file, "/etc/ssl/certs/ca-certificates.crt");
}

// The message lists each path once, at its first place, and leaves out empty ones. With no path to
// name, the "none of" part drops out entirely.
TEST(CaBundle, NothingFoundNamesTheVariablesAndEachPathOnce) {
    using quorvel::support::no_ca_certificates_found;
    struct Case {
        const char* name;
        std::vector<std::string_view> tried;
        const char* expected;
    };
    const Case cases[] = {
        {"in the order tried", {"/a/debian.crt", "/b/fedora.crt", "/usr/lib/ssl/certs"},
         "no CA certificates found: SSL_CERT_FILE and SSL_CERT_DIR are unset and none of /a/debian.crt, "
         "/b/fedora.crt, /usr/lib/ssl/certs exists"},
        // libcurl's compiled-in bundle is Debian's, already in the list
        {"a path tried twice is named once", {"/a/debian.crt", "/etc/ssl/certs", "/a/debian.crt"},
         "no CA certificates found: SSL_CERT_FILE and SSL_CERT_DIR are unset and none of /a/debian.crt, "
         "/etc/ssl/certs exists"},
        {"an empty compiled-in path is left out", {"/a/debian.crt", ""},
         "no CA certificates found: SSL_CERT_FILE and SSL_CERT_DIR are unset and none of /a/debian.crt exists"},
        {"no paths at all", {}, "no CA certificates found: SSL_CERT_FILE and SSL_CERT_DIR are unset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(no_ca_certificates_found(c.tried), c.expected);
    }
}

TEST(CaBundle, PathExistsFollowsLinks) {
    using quorvel::support::ca_path_exists;
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("ca_exists_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "certs");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is probed.
    std::ofstream(dir / "bundle.pem") << "x";
    std::filesystem::create_symlink(dir / "bundle.pem", dir / "link.pem");
    // The target is never created. The link itself exists, but following it leads nowhere, so it
    // must count as absent.
    std::filesystem::create_symlink(dir / "gone.pem", dir / "dangling.pem");
    std::filesystem::create_directory_symlink(dir / "certs", dir / "certs-link");
    EXPECT_TRUE(ca_path_exists((dir / "bundle.pem").string()));
    EXPECT_TRUE(ca_path_exists((dir / "link.pem").string()));
    EXPECT_TRUE(ca_path_exists((dir / "certs").string()));
    EXPECT_TRUE(ca_path_exists((dir / "certs-link").string()));
    EXPECT_FALSE(ca_path_exists((dir / "dangling.pem").string()));  // Debian's /usr/lib/ssl/certs without /etc/ssl
    EXPECT_FALSE(ca_path_exists((dir / "absent.pem").string()));
    EXPECT_FALSE(ca_path_exists(""));
    // Removes the links themselves without following them.
    std::filesystem::remove_all(dir);
}

}  // namespace
