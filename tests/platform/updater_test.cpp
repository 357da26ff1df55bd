#include "platform/updater.h"
#include "platform/updater_manifest.h"
#include "platform/updater_package.h"
#include "platform/updater_signature.h"

#include "platform/updater_test_kit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <limits>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tolvek {
namespace {

using namespace testing::updater;
using testing::read_whole_file;
using testing::TempDir;

// ---- The manifest -----------------------------------------------------------------------------

std::string const k_entry = R"({"url":"https://example.com/p.tar.gz","signature":"c2ln"})";

TEST(ReleaseManifest, ReadsVersionsAndEntriesAndRefusesBrokenOnes)
{
    struct Case {
        std::string json;
        std::optional<std::string> version; // none: invalid
    };
    // Leading "v" letters are stripped however many there are, and "name" stands in for "version"
    // but may not appear beside it. A two-part version, a version with a leading space, or a
    // numeric version is refused. A platform entry needs both url and signature, and the url must
    // parse. platforms must be an object, a top-level entry needs a signature, pub_date must be a
    // date and notes a string. The deeply nested case has 100000 levels and must parse, not crash.
    Case const cases[] = {
        { R"({"version":"0.1.8","url":"https://e.com/p","signature":"s"})", "0.1.8" },
        { R"({"version":"v0.1.8","url":"https://e.com/p","signature":"s"})", "0.1.8" },
        { R"({"version":"vvv1.0.0-rc.1+b.2","url":"https://e.com/p","signature":"s"})", "1.0.0-rc.1+b.2" },
        { R"({"name":"0.2.0","notes":"n","pub_date":"2026-12-16T13:39:22.123+01:00","platforms":{"x":)" + k_entry + "}}",
            "0.2.0" },
        { R"({"version":"0.2.0","pub_date":null,"notes":null,"extra":[1,{"a":1}],"platforms":{}})", "0.2.0" },
        // Top-level url and signature are not looked at beside platforms.
        { R"({"version":"0.2.0","url":7,"platforms":{"x":)" + k_entry + "}}", "0.2.0" },
        { R"({"version":"0.2.0","name":"0.2.0","url":"https://e.com/p","signature":"s"})", std::nullopt },
        { R"({"url":"https://e.com/p","signature":"s"})", std::nullopt },
        { R"({"version":"0.1","url":"https://e.com/p","signature":"s"})", std::nullopt },
        { R"({"version":" 0.1.8","url":"https://e.com/p","signature":"s"})", std::nullopt },
        { R"({"version":1,"url":"https://e.com/p","signature":"s"})", std::nullopt },
        { R"({"version":"0.1.8","version":"0.1.9","url":"https://e.com/p","signature":"s"})", std::nullopt },
        { R"({"version":"0.2.0","platforms":{"x":{"url":"https://e.com/p"}}})", std::nullopt },
        { R"({"version":"0.2.0","platforms":{"x":{"signature":"s"}}})", std::nullopt },
        { R"({"version":"0.2.0","platforms":{"x":{"url":"not a url","signature":"s"}}})", std::nullopt },
        { R"({"version":"0.2.0","platforms":[]})", std::nullopt },
        { R"({"version":"0.2.0","url":"https://e.com/p"})", std::nullopt },
        { R"({"version":"0.2.0","pub_date":"yesterday","url":"https://e.com/p","signature":"s"})", std::nullopt },
        { R"({"version":"0.2.0","notes":5,"url":"https://e.com/p","signature":"s"})", std::nullopt },
        { R"(["0.2.0"])", std::nullopt },
        // The manifest is not signed: a deeply nested member must not bring the task down.
        { R"({"version":"0.2.0","url":"https://e.com/p","signature":"s","extra":)" + std::string(100000, '[')
                + std::string(100000, ']') + "}",
            "0.2.0" },
        { "not json", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        // Validity is asserted first, so a mismatch stops this case before the version is read.
        auto manifest = parse_release_manifest(c.json);
        ASSERT_EQ(manifest.has_value(), c.version.has_value()) << c.json;
        if (manifest) {
            // The version is compared in its printed form: "v0.1.8" must come out as "0.1.8".
            EXPECT_EQ(manifest->version.to_string(), *c.version) << c.json;
        }
    }
}

TEST(ReleaseManifest, PicksTheMostSpecificPlatformKeyOrTheTopLevelEntry)
{
    // Two keys come back, the more specific one first: the second with "-app" appended.
    auto keys = updater_platform_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1] + "-app");
#if defined(__x86_64__)
    // On x86_64 the plain key is "linux-x86_64".
    EXPECT_EQ(keys[1], "linux-x86_64");
#endif
    auto entry = [](std::string url) { return R"({"url":")" + url + R"(","signature":"s"})"; };
    struct Case {
        std::string platforms;
        std::optional<std::string> url;
    };
    // In the first case, a platforms map with only other keys gives no entry, although a top-level
    // url exists. In the third, when both of this build's keys are present, the "-app" one wins.
    Case const cases[] = {
        { R"("darwin-x86_64-app":)" + entry("https://e.com/mac") + R"(,"linux-aarch64":)" + entry("https://e.com/arm"),
            std::nullopt },
        { "\"" + keys[1] + "\":" + entry("https://e.com/plain"), "https://e.com/plain" },
        { "\"" + keys[1] + "\":" + entry("https://e.com/plain") + ",\"" + keys[0] + "\":" + entry("https://e.com/app"),
            "https://e.com/app" },
    };
    for (auto const& c : cases) {
        auto manifest = parse_release_manifest(
            R"({"version":"1.0.0","url":"https://e.com/top","signature":"t","platforms":{)" + c.platforms + "}}");
        ASSERT_TRUE(manifest) << manifest.error();
        auto picked = pick_release_entry(*manifest, keys);
        ASSERT_EQ(picked.has_value(), c.url.has_value()) << c.platforms;
        if (picked) {
            EXPECT_EQ(picked->url, *c.url);
        }
    }
    auto top = parse_release_manifest(R"({"version":"1.0.0","url":"https://e.com/top","signature":"t"})");
    ASSERT_TRUE(top);
    // Without a platforms map the top-level url and signature are the entry.
    EXPECT_EQ(pick_release_entry(*top, keys)->url, "https://e.com/top");
}

TEST(ReleaseManifest, AnyOfItsOwnKeysGivenTwiceMakesItInvalidWhereverItStands)
{
    auto keys = updater_platform_keys();
    // used is the more specific key and fallback the plain one, so duplicates are tried under both
    // of this build's keys.
    std::string const used = "\"" + keys[0] + "\":";
    std::string const fallback = "\"" + keys[1] + "\":";
    std::string const version = R"("version":"0.2.0",)";
    std::string const top = R"("url":"https://e.com/p","signature":"s")";
    std::string const url_twice = R"({"url":"https://e.com/p","url":"https://e.com/q","signature":"s"})";
    std::string const signature_twice = R"({"url":"https://e.com/p","signature":"s","signature":"t"})";
    struct Case {
        std::string members;
        bool valid;
    };
    Case const cases[] = {
        // Keys outside the data model, and whatever they hold, may repeat.
        { version + R"("extra":1,"extra":2,)" + top, true },
        { version + R"("extra":{"a":1,"a":2},)" + top, true },
        { version + R"("extra":[{"version":1,"version":2}],)" + top, true },
        { version + R"("extra":{"url":1,"url":2,"platforms":{"x":{},"x":{}}},)" + top, true },
        { version + R"("platforms":{)" + used + R"({"url":"https://e.com/p","signature":"s","x":1,"x":{"url":1,"url":2}}})",
            true },
        // The top-level keys, also url and signature beside platforms.
        { version + R"("version":"0.2.0",)" + top, false },
        { R"("name":"0.2.0","name":"0.2.0",)" + top, false },
        { version + R"("notes":"a","notes":"b",)" + top, false },
        { version + R"("pub_date":"2026-12-16T13:39:22Z","pub_date":"2026-12-16T13:39:22Z",)" + top, false },
        { version + R"("platforms":{},"platforms":{)" + used + k_entry + "}", false },
        { version + R"("url":"https://e.com/p","url":"https://e.com/q","signature":"s")", false },
        { version + R"("url":"https://e.com/p","signature":"s","signature":"t")", false },
        { version + R"("url":"https://e.com/p","url":"https://e.com/q","platforms":{)" + used + k_entry + "}", false },
        { version + R"("signature":"s","signature":"t","platforms":{)" + used + k_entry + "}", false },
        // Every platform key, this build's or not.
        { version + R"("platforms":{)" + used + k_entry + "," + used + k_entry + "}", false },
        { version + R"("platforms":{)" + used + k_entry + "," + fallback + k_entry + "," + fallback + k_entry + "}", false },
        { version + R"("platforms":{"x":)" + k_entry + R"(,"x":)" + k_entry + "," + used + k_entry + "}", false },
        // url and signature in every entry, the one in use or not.
        { version + R"("platforms":{)" + used + url_twice + "}", false },
        { version + R"("platforms":{)" + used + signature_twice + "}", false },
        { version + R"("platforms":{)" + used + k_entry + "," + fallback + url_twice + "}", false },
        { version + R"("platforms":{"darwin-x86_64":)" + url_twice + "," + used + k_entry + "}", false },
        { version + R"("platforms":{"darwin-x86_64":)" + signature_twice + "," + used + k_entry + "}", false },
    };
    for (auto const& c : cases) {
        // Each case holds only members, and this wraps them into one object.
        auto const json = "{" + c.members + "}";
        EXPECT_EQ(parse_release_manifest(json).has_value(), c.valid) << json;
    }
}

TEST(ReleaseManifest, DatesFollowRfc3339)
{
    // Lower-case "t" and "z", a fractional second, 29 February in the leap year 2024, a leap
    // second 60 and an offset of 23:59 are all accepted.
    for (auto text : { "2026-12-16T13:39:22Z", "2026-12-16t13:39:22z", "2024-02-29T00:00:00.5+23:59",
             "2026-12-31T23:59:60-05:00" })
        EXPECT_TRUE(is_rfc3339_date_time(text)) << text;
    // A date alone, a missing offset, a space for "T", 29 February 2025, month 13, hour 24, an
    // empty fraction, an offset without a colon, a trailing space and a two-digit year are
    // refused.
    for (auto text : { "2026-12-16", "2026-12-16T13:39:22", "2026-12-16 13:39:22Z", "2025-02-29T00:00:00Z",
             "2026-13-01T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T13:39:22.Z", "2026-12-16T13:39:22+0100",
             "2026-12-16T13:39:22+01:00 ", "26-12-16T13:39:22Z" })
        EXPECT_FALSE(is_rfc3339_date_time(text)) << text;
}

// ---- Signatures -------------------------------------------------------------------------------

// The signature file's text with one of its lines replaced.
std::string with_line(std::string const& signature_base64, std::size_t index, std::string const& line)
{
    // The signature is decoded strictly, and base64 that is not well formed fails here through the
    // dereference.
    auto text = *base64_decode_strict(signature_base64);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        // A last line without a newline is taken up to the end of the text. The rebuilt text ends
        // every line with a newline, including that one.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // at() throws for an index past the last line instead of growing the list.
    lines.at(index) = line;
    std::string out;
    for (auto const& l : lines)
        out += l + "\n";
    return base64_encode(out);
}

TEST(MinisignVerification, AcceptsBothAlgorithmsAndRefusesEveryForgery)
{
    MinisignKey key;
    MinisignKey other;
    std::string const data = "package bytes\n" + std::string(100000, 'x');
    // By default the signature is over a prehash of the data. Passing true gives the legacy form,
    // which signs the data itself.
    auto prehashed = key.sign_base64(data);
    auto legacy = key.sign_base64(data, true);
    // The decoded signature file must begin with the untrusted comment line, as every with_line
    // index below assumes.
    ASSERT_EQ(base64_decode_strict(prehashed)->find("untrusted comment:"), 0u);

    EXPECT_TRUE(verify_minisign(data, prehashed, key.public_key_base64()));
    EXPECT_TRUE(verify_minisign(data, legacy, key.public_key_base64()));

    std::string changed = data;
    // Flipping the lowest bit of one byte is enough to break both forms of signature.
    changed[5] ^= 1;
    // The global signature covers the signature and the trusted comment; swapping in the legacy
    // line under the prehashed comment must fail too.
    auto legacy_line = [&] {
        auto text = *base64_decode_strict(legacy);
        auto start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    }();
    struct Case {
        char const* what;
        std::string data;
        std::string signature;
        std::string key;
    };
    Case const cases[] = {
        { "one byte changed", changed, prehashed, key.public_key_base64() },
        { "one byte changed, legacy", changed, legacy, key.public_key_base64() },
        { "another key", data, other.sign_base64(data), key.public_key_base64() },
        { "checked with another key", data, prehashed, other.public_key_base64() },
        { "trusted comment changed", data, with_line(prehashed, 2, "trusted comment: timestamp:2"), key.public_key_base64() },
        { "signature line swapped", data, with_line(prehashed, 1, legacy_line), key.public_key_base64() },
        { "untrusted comment line malformed", data, with_line(prehashed, 0, "untrusted comment:x"), key.public_key_base64() },
        { "signature not base64", data, "%%%", key.public_key_base64() },
        { "signature not a signature file", data, base64_encode("hello"), key.public_key_base64() },
        { "key not base64", data, prehashed, "not base64!" },
        { "key not a key file", data, prehashed, base64_encode("untrusted comment: x\nRWQ=\n") },
        { "empty data", "", prehashed, key.public_key_base64() },
    };
    for (auto const& c : cases)
        EXPECT_FALSE(verify_minisign(c.data, c.signature, c.key)) << c.what;
}

TEST(MinisignVerification, TheVerifiedTrustedCommentNamesTheSignedVersion)
{
    MinisignKey key;
    // On success, the verified trusted comment text is returned and not just a flag.
    auto comment = verify_minisign("data", key.sign_release_base64("data", "0.1.8"), key.public_key_base64());
    ASSERT_TRUE(comment);
    // sign_release_base64 writes timestamp, file and version fields separated by tabs.
    EXPECT_EQ(*comment, "timestamp:1\tfile:package.tar.gz\tversion:0.1.8");

    struct Case {
        char const* comment;
        std::optional<std::string> version;
    };
    // The version may be followed by a space and another field. A missing or empty version, a
    // version given twice, or "version:" found only inside another field's value gives none.
    Case const cases[] = {
        { "timestamp:1\tfile:p.tar.gz\tversion:0.1.8", "0.1.8" },
        { "version:1.0.0-rc.1+b.2 file:p", "1.0.0-rc.1+b.2" },
        { "timestamp:1\tfile:p.tar.gz", std::nullopt },
        { "timestamp:1\tfile:p.tar.gz\thashed", std::nullopt },
        { "version:", std::nullopt },
        { "version:0.1.8 version:9.9.9", std::nullopt },
        { "file:version:9.9.9", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(trusted_comment_version(c.comment), c.version) << c.comment;
}

// ---- Unpacking --------------------------------------------------------------------------------

TEST(UnpackPackage, WritesFoldersFilesAndInsideLinksWithSafeModes)
{
    TempDir dir;
    // A member is a name, a tar type flag, a body, a link target and a mode. '0' is a file, '1' a
    // hard link, '2' a symbolic link, '5' a folder and '6' a FIFO.
    auto members = bundle_members("Tolvek", "program");
    // A relative link to a file in the same folder stays inside the bundle.
    members.push_back({ "Tolvek/lib/tolvek-desktop/link", '2', "", "resource.txt", 0777 });
    // The leading "./" and the doubled slash must be normalised, and this link climbs from lib to
    // bin, which is still inside.
    members.push_back({ "./Tolvek//lib/up", '2', "", "../bin/tolvek-desktop", 0777 });
    // A hard link's target is named from the archive's top, not from the link's own folder.
    members.push_back({ "Tolvek/lib/hard", '1', "", "Tolvek/lib/tolvek-desktop/resource.txt", 0644 });
    // Mode 06777 must be written as 0755: the set-id bits and the group and other write bits are
    // dropped.
    members.push_back({ "Tolvek/lib/setuid", '0', "s", "", 06777 });
    ASSERT_TRUE(unpack_package(gzip(ustar(members)), dir.path()));

    EXPECT_EQ(listing(dir.path()), std::vector<std::string> { "Tolvek" });
    EXPECT_EQ(read_whole_file(dir / "Tolvek/bin/tolvek-desktop"), "program");
    EXPECT_EQ(read_whole_file(dir / "Tolvek/lib/tolvek-desktop/link"), "resource of program");
    EXPECT_EQ(read_whole_file(dir / "Tolvek/lib/up"), "program");
    EXPECT_EQ(read_whole_file(dir / "Tolvek/lib/hard"), "resource of program");
    EXPECT_EQ(fs::status(dir / "Tolvek/bin/tolvek-desktop").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(dir / "Tolvek/lib/setuid").permissions(), fs::perms(0755));
}

TEST(UnpackPackage, RefusesEntriesThatLeaveTheTargetAndWritesNothingOutsideIt)
{
    struct Case {
        char const* what;
        std::vector<TarMember> members;
    };
    // Every case is the valid bundle plus the members that must make it fail, so a refusal comes
    // from those alone.
    auto base = bundle_members("Tolvek", "program");
    auto with = [&](std::vector<TarMember> extra) {
        auto all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    Case const cases[] = {
        { "dot-dot", with({ { "../escaped", '0', "x" } }) },
        { "dot-dot inside", with({ { "Tolvek/lib/../../../escaped", '0', "x" } }) },
        { "absolute", with({ { "/tmp/escaped-absolute", '0', "x" } }) },
        { "a file named like the target itself", with({ { "./", '0', "x" } }) },
        { "absolute link", with({ { "Tolvek/lib/etc", '2', "", "/etc" } }) },
        { "link leaving the top folder", with({ { "Tolvek/lib/out", '2', "", "../../escaped" } }) },
        { "link to the parent", with({ { "Tolvek/up", '2', "", ".." } }) },
        { "write through an inside link", with({ { "Tolvek/l", '2', "", "lib" }, { "Tolvek/l/file", '0', "x" } }) },
        { "write through a link to the target's parent",
            { { "Tolvek/", '5' }, { "Tolvek/x", '2', "", "." }, { "Tolvek/x/y", '0', "x" } } },
        { "hard link to a file outside", with({ { "Tolvek/passwd", '1', "", "/etc/passwd" } }) },
        { "hard link with dot-dot", with({ { "Tolvek/h", '1', "", "../sentinel" } }) },
        { "hard link to another top folder", with({ { "Other/f", '0', "x" }, { "Tolvek/h", '1', "", "Other/f" } }) },
        { "a link as the top folder", { { "Tolvek", '2', "", "." } } },
        // Each link stays inside on its own, but ".." after a link climbs from where that link
        // points: Tolvek/x/x is Tolvek itself, so Tolvek/y would name the folder above the target.
        { "a link climbing through another link",
            with({ { "Tolvek/x", '2', "", "." }, { "Tolvek/y", '2', "", "x/x/../.." } }) },
        // A hard link to a link moves the link's relative target: "../bin" from Tolvek/lib is
        // inside, from Tolvek it is not.
        { "a hard link to a link",
            with({ { "Tolvek/lib/bin", '2', "", "../bin" }, { "Tolvek/bin2", '1', "", "Tolvek/lib/bin" } }) },
        { "FIFO", with({ { "Tolvek/fifo", '6' } }) },
        { "a file written twice", with({ { "Tolvek/bin/tolvek-desktop", '0', "again", "", 0755 } }) },
        { "a folder where a file is", with({ { "Tolvek/bin/tolvek-desktop/", '5' } }) },
    };
    // Each case gets a fresh outer folder holding the target and a sentinel file. Anything created
    // beside the target, or any change to the sentinel, shows an escape.
    for (auto const& c : cases) {
        TempDir outer;
        auto target = outer / "target";
        fs::create_directory(target);
        outer.write("sentinel", "keep");
        auto unpacked = unpack_package(gzip(ustar(c.members)), target);
        EXPECT_FALSE(unpacked) << c.what;
        EXPECT_EQ(listing(outer.path()), (std::vector<std::string> { "sentinel", "target" })) << c.what;
        EXPECT_EQ(read_whole_file(outer / "sentinel"), "keep") << c.what;
        // The absolute member would land in /tmp, which the listing of outer cannot see.
        EXPECT_FALSE(fs::exists("/tmp/escaped-absolute")) << c.what;
    }
}

TEST(UnpackPackage, TakesAPackageMadeByGnuTar)
{
    TempDir source;
    make_bundle(source.path(), "Tolvek", "tar program");
    // A relative link inside the tree pointing at the program, as a real installed layout might
    // hold.
    fs::create_symlink("../../bin/tolvek-desktop", source / "Tolvek/lib/tolvek-desktop/program");
    // The package is written outside the folder it packs: tar fails when its own output grows
    // inside the tree it is reading.
    TempDir out;
    // The archive is packed from ".", so every member name starts with "./", and the unpacker must
    // accept that.
    run_command("tar -czf " + shell_quoted(out / "package.tar.gz") + " -C " + shell_quoted(source.path()) + " .");
    TempDir target;
    ASSERT_TRUE(unpack_package(read_whole_file(out / "package.tar.gz"), target.path()));
    EXPECT_EQ(listing(target.path()), std::vector<std::string> { "Tolvek" });
    EXPECT_EQ(read_whole_file(target / "Tolvek/lib/tolvek-desktop/program"), "tar program");
    // The shape check passes with the program name and an empty bundle id.
    EXPECT_TRUE(check_bundle_shape(target / "Tolvek", { k_program, "" }));
}

TEST(UnpackPackage, RefusesWhatIsNotAGzipTar)
{
    TempDir dir;
    // An empty input, plain text, a tar without gzip and a package cut in half must all fail.
    EXPECT_FALSE(unpack_package("", dir.path()));
    EXPECT_FALSE(unpack_package("plain text, not an archive", dir.path()));
    EXPECT_FALSE(unpack_package(ustar(bundle_members("Tolvek", "p")), dir.path())) << "tar without gzip";
    auto cut = good_package();
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(unpack_package(cut, dir.path()));
}

// ---- The bundle -------------------------------------------------------------------------------

TEST(Bundle, IsTheFolderAboveBinAndMustBeAFolderOfItsOwn)
{
    // The bundle is the folder above bin, so the executable must sit directly in a bin folder.
    EXPECT_EQ(*bundle_of_executable("/opt/Tolvek/bin/tolvek-desktop"), fs::path("/opt/Tolvek"));
    EXPECT_FALSE(bundle_of_executable("/opt/Tolvek/tolvek-desktop"));
    // Here the bundle would be "/" itself, which is refused, and so is a relative path.
    EXPECT_FALSE(bundle_of_executable("/bin/tolvek-desktop"));
    EXPECT_FALSE(bundle_of_executable("bin/tolvek-desktop"));

    TempDir dir;
    make_bundle(dir.path());
    EXPECT_TRUE(check_bundle_shape(dir / "Tolvek", { k_program, "" }));
    // The program in bin must have the expected name.
    EXPECT_FALSE(check_bundle_shape(dir / "Tolvek", { "other-program", "" }));
    // Without a bundle id nothing under share/ can be told to be ours.
    fs::create_directory(dir / "Tolvek" / "share");
    // A share folder alone makes the bundle fail when the id is empty.
    EXPECT_FALSE(check_bundle_shape(dir / "Tolvek", { k_program, "" }));
    EXPECT_FALSE(check_bundle_shape("/usr", { "ls", "" }));
    // /usr is refused with or without a bundle id.
    EXPECT_FALSE(check_bundle_shape("/usr", { "ls", "com.tolvek.desktop" }));
}

// What `cmake --install --prefix <bundle>` lays out, with the node runtime and a resource.
void make_installed_bundle(fs::path const& bundle, std::string const& id)
{
    // make_bundle(parent, name) creates the bundle as parent/name, so the bundle path passed in is
    // the one that gets filled.
    make_bundle(bundle.parent_path(), bundle.filename().string());
    // Creates an empty file, making its parent folders first.
    auto touch = [](fs::path const& path) {
        fs::create_directories(path.parent_path());
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fclose(file);
    };
    touch(bundle / "bin" / "node");
    touch(bundle / "lib" / "tolvek-desktop" / "dorvin-worker" / "bundle" / "dist" / "index.js");
    touch(bundle / "share" / "applications" / (id + ".desktop"));
    touch(bundle / "share" / "metainfo" / (id + ".metainfo.xml"));
    for (auto size : { "32x32", "128x128", "256x256" })
        touch(bundle / "share" / "icons" / "hicolor" / size / "apps" / (id + ".png"));
}

TEST(Bundle, TheInstalledLayoutIsABundleAndAnythingElseInItMakesItASharedPrefix)
{
    std::string const id = "com.tolvek.desktop";
    // The layout pairs the program name with the bundle id whose files under share count as ours.
    BundleLayout const layout { k_program, id };
    {
        TempDir dir;
        make_installed_bundle(dir / "tolvek-desktop", id);
        EXPECT_TRUE(check_bundle_shape(dir / "tolvek-desktop", layout));
        // Another bundle id does not own these files.
        EXPECT_FALSE(check_bundle_shape(dir / "tolvek-desktop", { k_program, "com.other.app" }));
    }
    // One foreign entry at any checked level: what a shared prefix has beside our files. A name
    // ending in "/" is made as a folder, one starting with "@" as a link to the bin folder.
    char const* const foreign[] = {
        "include/x.h",
        "bin/python3",
        "lib/x86_64-linux-gnu/libc.so.6",
        "share/com.tolvek.desktop/local-bridge.json", // this app's own data folder in ~/.local/share
        "share/recently-used.xbel",
        "share/applications/mimeinfo.cache",
        "share/applications/org.other.App.desktop",
        "share/metainfo/org.other.App.metainfo.xml",
        "share/icons/Adwaita/index.theme",
        "share/icons/hicolor/48x48/apps/org.other.App.png",
        "share/icons/hicolor/48x48/mimetypes/x.png",
        "share/icons/hicolor/index.theme",
        "share/icons/hicolor/icon-theme.cache",
        "share/icons/hicolor/scalable/apps/com.tolvek.desktop.svg",
        // Our names, but not of the kind the install makes.
        "share/icons/hicolor/48x48",
        "share/icons/hicolor/48x48/apps/com.tolvek.desktop.png/",
        "share/applications/com.tolvek.desktop.desktop/",
        "share/metainfo",
        "share/icons/hicolor/48x48/apps",
        "lib/tolvek-desktop",
        "bin/node/",
        "@share/icons/hicolor/48x48",
        "@lib/tolvek-desktop",
    };
    // Each entry gets a freshly installed bundle, so exactly one foreign thing is present when the
    // check runs.
    for (std::string entry : foreign) {
        TempDir dir;
        auto bundle = dir / "tolvek-desktop";
        make_installed_bundle(bundle, id);
        // Entries marked with "@" are made as links to bin and entries ending in "/" as folders.
        // Both marks are stripped before the path is built.
        bool link = entry.starts_with('@');
        if (link)
            entry.erase(0, 1);
        bool folder = entry.ends_with('/');
        if (folder)
            entry.pop_back();
        auto path = bundle / entry;
        // Removing first lets an entry take the place of what the install made: "share/metainfo"
        // becomes a file where a folder was, and "bin/node/" a folder where a file was.
        fs::remove_all(path);
        fs::create_directories(path.parent_path());
        if (link) {
            fs::create_directory_symlink(bundle / "bin", path);
        } else if (folder) {
            fs::create_directories(path);
        } else {
            std::FILE* file = std::fopen(path.c_str(), "wb");
            std::fclose(file);
        }
        // Any one of these entries must make the bundle fail the check.
        EXPECT_FALSE(check_bundle_shape(bundle, layout)) << entry;
    }
    // The shared prefixes by name, even when they hold nothing but our files.
    for (auto const* name : { "usr", "local", ".local" }) {
        TempDir dir;
        make_installed_bundle(dir / name, id);
        EXPECT_FALSE(check_bundle_shape(dir / name, layout)) << name;
    }
}

// ---- The whole updater over HTTP ----------------------------------------------------------------

struct UpdateRig {
    TempDir root;
    UpdateServer server;
    MinisignKey key;
    // make_bundle returns the program's path inside the bundle it creates under root.
    fs::path program = make_bundle(root.path());
    fs::path bundle = root / "Tolvek";

    UpdaterSettings settings()
    {
        // A fresh copy on each call lets a test change its own settings without affecting run().
        return { .endpoints = { server.url("/latest.json") },
            .public_key = key.public_key_base64(),
            .current_version = *parse_semver("0.1.7"),
            .executable = program,
            .install = {} };
    }

    // Serves `package` signed by `signer` under a manifest naming `version`.
    void publish(std::string const& version, std::string const& package, MinisignKey const* signer = nullptr)
    {
        // The signer defaults to the rig's own key, which is the key the settings trust.
        std::string signature = (signer ? *signer : key).sign_release_base64(package, version);
        server.route("/package.tar.gz", { 200, package, {} });
        // The manifest puts its entry under the plain platform key in a platforms map, not at the
        // top level.
        server.route("/latest.json",
            { 200,
                R"({"version":")" + version + R"(","platforms":{")" + updater_platform_keys()[1] + R"(":{"url":")"
                    + server.url("/package.tar.gz") + R"(","signature":")" + signature + R"("}}})",
                {} });
    }

    // Check, then download and install when there is a release; the install's outcome.
    std::expected<bool, std::string> run()
    {
        auto updater = Updater::create(settings(), http_fetcher());
        if (!updater)
            return std::unexpected(updater.error());
        auto release = updater->check();
        if (!release)
            return std::unexpected(release.error());
        // An empty optional from check means there is no newer release. That is a successful run
        // that installs nothing.
        if (!*release)
            return false;
        auto installed = updater->download_and_install(**release);
        if (!installed)
            return std::unexpected(installed.error());
        return true;
    }

    std::string program_text() const { return read_whole_file(program); }
    // Nothing but the bundle may be left beside it (no temporary folders).
    void expect_only_the_bundle() const { EXPECT_EQ(listing(root.path()), std::vector<std::string> { "Tolvek" }); }
};

TEST(Updater, InstallsOnlyReleasesNewerThanTheRunningVersion)
{
    struct Case {
        std::string version;
        bool installs;
    };
    // Equal versions, a prerelease of the running version and older versions are not installed. A
    // prerelease of a higher version is installed. The cases require "0.1.7+build.5" to count as
    // newer than the running 0.1.7.
    Case const cases[] = {
        { "0.1.7", false },
        { "v0.1.7", false },
        { "0.1.7-beta", false },
        { "0.1.6", false },
        { "0.1.8", true },
        { "v0.1.8", true },
        { "0.2.0-beta.1", true },
        { "0.1.7+build.5", true },
    };
    for (auto const& c : cases) {
        UpdateRig rig;
        rig.publish(c.version, good_package());
        auto outcome = rig.run();
        ASSERT_TRUE(outcome) << c.version << ": " << outcome.error();
        EXPECT_EQ(*outcome, c.installs) << c.version;
        EXPECT_EQ(rig.program_text(), c.installs ? "new program" : "old program") << c.version;
        EXPECT_EQ(read_whole_file(rig.bundle / "lib/tolvek-desktop/resource.txt"),
            c.installs ? "resource of new program" : "old resource");
        rig.expect_only_the_bundle();
        // One request when nothing is installed, because only the manifest is read; two when the
        // package is downloaded too.
        EXPECT_EQ(rig.server.requests().size(), c.installs ? 2u : 1u) << c.version;
    }
}

TEST(Updater, AsksWithTheRightHeadersAndTakesTheLegacyAlgorithmToo)
{
    UpdateRig rig;
    auto package = good_package();
    rig.server.route("/package.tar.gz", { 200, package, {} });
    rig.server.route("/latest.json",
        { 200,
            R"({"version":"1.0.0","url":")" + rig.server.url("/package.tar.gz") + R"(","signature":")"
                + rig.key.sign_release_base64(package, "1.0.0", true) + R"("})",
            {} });
    ASSERT_EQ(rig.run(), true);
    EXPECT_EQ(rig.program_text(), "new program");
    auto seen = rig.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/latest.json");
    // The manifest is requested as JSON and the package as an octet stream.
    EXPECT_EQ(seen[0].accept, "application/json");
    EXPECT_EQ(seen[1].path, "/package.tar.gz");
    EXPECT_EQ(seen[1].accept, "application/octet-stream");
    // The test fetcher sends the user agent "tolvek-test".
    EXPECT_EQ(seen[0].user_agent, "tolvek-test");
}

TEST(Updater, NothingHappensWithoutAReadableReleaseForThisPlatform)
{
    struct Case {
        char const* what;
        Route manifest;
        bool is_error; // check fails (rather than answering "no release")
    };
    // A 204 or a manifest listing only other platforms means there is no release, not an error.
    // Text that is not JSON, a 500 or 404 status, and version given beside name are errors, even
    // when a 500 carries a valid body.
    Case const cases[] = {
        { "204", { 204, "", {} }, false },
        { "manifest not JSON", { 200, "<html>", {} }, true },
        { "manifest 500", { 500, R"({"version":"9.0.0","url":"https://e.com/p","signature":"s"})", {} }, true },
        { "manifest 404", { 404, "", {} }, true },
        { "only other platforms",
            { 200, R"({"version":"9.0.0","platforms":{"darwin-x86_64-app":)" + k_entry + "}}", {} }, false },
        { "version and name", { 200, R"({"version":"9.0.0","name":"9.0.0","url":"https://e.com/p","signature":"s"})", {} },
            true },
    };
    for (auto const& c : cases) {
        UpdateRig rig;
        rig.server.route("/latest.json", c.manifest);
        auto outcome = rig.run();
        EXPECT_EQ(!outcome, c.is_error) << c.what;
        if (outcome) {
            EXPECT_FALSE(*outcome) << c.what;
        }
        EXPECT_EQ(rig.program_text(), "old program") << c.what;
        // In every case only the manifest was requested.
        EXPECT_EQ(rig.server.requests().size(), 1u) << c.what;
    }
}

TEST(Updater, AManifestGivingOneOfItsKeysTwiceInstallsNothing)
{
    struct Case {
        char const* what;
        std::string members; // THIS stands for this build's platform key and its good entry
        bool installs;
    };
    Case const cases[] = {
        { "names twice only inside a key outside the manifest's own", R"("extra":{"url":1,"url":2},"platforms":{THIS})",
            true },
        { "url twice in another platform's entry",
            R"("platforms":{"darwin-x86_64":{"url":"https://e.com/a","url":"https://e.com/b","signature":"s"},THIS})",
            false },
        { "this build's platform key twice", R"("platforms":{THIS,THIS})", false },
        { "top-level url twice beside platforms", R"("url":"https://e.com/a","url":"https://e.com/b","platforms":{THIS})",
            false },
    };
    for (auto const& c : cases) {
        UpdateRig rig;
        auto package = good_package();
        rig.server.route("/package.tar.gz", { 200, package, {} });
        // The good entry under this build's plain key, signed for version 0.1.8.
        std::string const good = "\"" + updater_platform_keys()[1] + R"(":{"url":")" + rig.server.url("/package.tar.gz")
            + R"(","signature":")" + rig.key.sign_release_base64(package, "0.1.8") + R"("})";
        std::string members = c.members;
        // Each search resumes past the text just inserted, so the entry put in place of the first
        // placeholder is not searched again.
        for (auto at = members.find("THIS"); at != std::string::npos; at = members.find("THIS", at + good.size()))
            members.replace(at, 4, good);
        // 0.1.8 is newer than the running 0.1.7, so the only thing that can stop the install is
        // the duplicate key.
        rig.server.route("/latest.json", { 200, R"({"version":"0.1.8",)" + members + "}", {} });
        auto outcome = rig.run();
        // A manifest with a duplicate key is an error from check, not a "no release" answer.
        EXPECT_EQ(outcome.has_value(), c.installs) << c.what;
        EXPECT_EQ(rig.program_text(), c.installs ? "new program" : "old program") << c.what;
        EXPECT_EQ(rig.server.requests().size(), c.installs ? 2u : 1u) << c.what;
        rig.expect_only_the_bundle();
    }
}

TEST(Updater, InstallsNothingUnlessTheDownloadCarriesTheConfiguredKeysSignature)
{
    MinisignKey stranger;
    auto package = good_package();
    auto tampered = package;
    // Flipping the 0x20 bit of the middle byte changes the package while keeping its size.
    tampered[tampered.size() / 2] ^= 0x20;

    struct Case {
        char const* what;
        std::function<void(UpdateRig&)> arrange;
        std::string error;
    };
    // Each refusal has its own error text. A foreign key, a changed package and a changed trusted
    // comment are reported apart, as are the statuses of a failed download.
    std::vector<Case> cases = {
        { "another key", [&](UpdateRig& rig) { rig.publish("1.0.0", package, &stranger); },
            "the package was signed with another key" },
        { "one byte changed",
            [&](UpdateRig& rig) {
                rig.publish("1.0.0", package);
                rig.server.route("/package.tar.gz", { 200, tampered, {} });
            },
            "the package's signature does not verify" },
        { "trusted comment changed",
            [&](UpdateRig& rig) {
                auto signature =
                    with_line(rig.key.sign_release_base64(package, "1.0.0"), 2, "trusted comment: version:1.0.0");
                rig.server.route("/package.tar.gz", { 200, package, {} });
                rig.server.route("/latest.json",
                    { 200,
                        R"({"version":"1.0.0","url":")" + rig.server.url("/package.tar.gz") + R"(","signature":")"
                            + signature + R"("})",
                        {} });
            },
            "the trusted comment's signature does not verify" },
        { "package 404",
            [&](UpdateRig& rig) {
                rig.publish("1.0.0", package);
                rig.server.route("/package.tar.gz", { 404, "gone", {} });
            },
            "Download request failed with status: 404" },
        { "package 500",
            [&](UpdateRig& rig) {
                rig.publish("1.0.0", package);
                rig.server.route("/package.tar.gz", { 500, package, {} });
            },
            "Download request failed with status: 500" },
    };
    for (auto const& c : cases) {
        UpdateRig rig;
        c.arrange(rig);
        auto outcome = rig.run();
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.error) << c.what;
        EXPECT_EQ(rig.program_text(), "old program") << c.what;
        rig.expect_only_the_bundle();
    }
}

TEST(Updater, AnOldSignedPackageUnderANewerManifestVersionIsNotInstalled)
{
    // The release 0.1.6 as it was signed, replayed under manifests that call it newer.
    auto old_package = good_package("replayed old program");
    struct Case {
        char const* what;
        std::string manifest_version;
        std::function<std::string(MinisignKey const&)> sign;
        std::string error;
    };
    // The version signed in the trusted comment must equal the manifest's version exactly. A build
    // suffix alone ("0.1.8" against "0.1.8+1") is refused. A signature with no version field, or a
    // version that does not parse, is refused as well, and the signed text is quoted in the error.
    std::vector<Case> const cases = {
        { "replayed as 9.9.9", "9.9.9", [&](MinisignKey const& k) { return k.sign_release_base64(old_package, "0.1.6"); },
            R"(the package is signed as version "0.1.6", the manifest names 9.9.9)" },
        { "0.1.8 offered as 0.1.8+1", "0.1.8+1",
            [&](MinisignKey const& k) { return k.sign_release_base64(old_package, "0.1.8"); },
            R"(the package is signed as version "0.1.8", the manifest names 0.1.8+1)" },
        { "signed without a version", "9.9.9", [&](MinisignKey const& k) { return k.sign_base64(old_package); },
            "the signature names no version" },
        { "signed version not a version", "9.9.9",
            [&](MinisignKey const& k) { return k.sign_base64(old_package, false, "version:latest"); },
            R"(the package is signed as version "latest", the manifest names 9.9.9)" },
    };
    for (auto const& c : cases) {
        UpdateRig rig;
        rig.server.route("/package.tar.gz", { 200, old_package, {} });
        rig.server.route("/latest.json",
            { 200,
                R"({"version":")" + c.manifest_version + R"(","url":")" + rig.server.url("/package.tar.gz")
                    + R"(","signature":")" + c.sign(rig.key) + R"("})",
                {} });
        auto outcome = rig.run();
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.error) << c.what;
        EXPECT_EQ(rig.program_text(), "old program") << c.what;
        rig.expect_only_the_bundle();
    }
}

TEST(Updater, APackageLargerThanTheLimitEndsTheDownloadEarly)
{
    // The default limit is 1 GiB.
    EXPECT_EQ(k_updater_max_package_bytes, 1024ull * 1024 * 1024);
    std::string const block(64 * 1024, 'x');
    struct Case {
        char const* what;
        Route package;
        std::uint64_t limit;
    };
    // The fourth field repeats the 64 KiB block: 1024 times gives 64 MiB, far above each limit.
    // The first two are refused on the announced length and the third on the running total.
    Case const cases[] = {
        // Refused on the announced length, before the body.
        { "Content-Length above the default limit", { 200, block, { { "Content-Length", "1099511627776" } }, 1024 },
            k_updater_max_package_bytes },
        { "Content-Length above a small limit", { 200, block, {}, 1024 }, 1024 * 1024 },
        // No length (the stream ends only with the connection): the running total decides.
        { "a stream without a length", { 200, block, { { "Content-Length", "" } }, 1024 },
            1024 * 1024 },
    };
    for (auto const& c : cases) {
        UpdateRig rig;
        rig.publish("1.0.0", good_package());
        rig.server.route("/package.tar.gz", c.package);
        auto settings = rig.settings();
        // Only this case's copy of the settings gets the smaller limit.
        settings.package_limits.max_bytes = c.limit;
        auto updater = Updater::create(settings, http_fetcher());
        ASSERT_TRUE(updater);
        auto release = updater->check();
        ASSERT_TRUE(release && *release) << c.what;
        auto outcome = updater->download_and_install(**release);
        ASSERT_FALSE(outcome) << c.what;
        // The error text names the limit that was crossed.
        EXPECT_EQ(outcome.error(), body_too_large_text(c.limit)) << c.what;
        // What the sockets' buffers took in before the client hung up, at most.
        EXPECT_LT(rig.server.body_bytes_sent(), c.package.body.size() * c.package.repeat / 4) << c.what;
        EXPECT_EQ(rig.program_text(), "old program") << c.what;
        rig.expect_only_the_bundle();
    }
}

TEST(Updater, AnEndlessStalledOrSlowAnswerEndsTheRunWithinItsLimits)
{
    EXPECT_EQ(k_manifest_limits.max_bytes, 1024u * 1024);
    EXPECT_EQ(k_manifest_limits.stall, std::chrono::seconds(30));
    EXPECT_EQ(k_package_limits.stall, std::chrono::seconds(30));
    // A 1 GiB package still arrives at 64 KiB/s.
    EXPECT_GE(k_package_limits.deadline, std::chrono::seconds(k_updater_max_package_bytes / (64 * 1024)));

    // Repeating the body this many times makes the stream endless for any test run.
    auto const forever = std::numeric_limits<std::size_t>::max();
    auto const no_length = std::vector<std::pair<std::string, std::string>> { { "Content-Length", "" } };
    auto const package = good_package();
    std::string const half = package.substr(0, package.size() / 2);
    struct Case {
        char const* what;
        bool package; // the route is the package's (the manifest is good)
        Route route;
        std::function<void(UpdaterSettings&)> limit;
        std::string error;
    };
    // A 200 ms stall limit lets a stopped stream fail quickly.
    auto short_stall = [](TransferLimits& limits) { limits.stall = std::chrono::milliseconds(200); };
    // Bytes keep coming, so only the deadline can end it.
    auto short_deadline = [](TransferLimits& limits) { limits.deadline = std::chrono::milliseconds(1000); };
    // The manifest cases must fail in check, and the package cases in download_and_install. An
    // endless body fails on the 1 MiB manifest size limit, whether or not a huge length is
    // announced.
    Case const cases[] = {
        { "spaces for ever", false, { 200, std::string(64 * 1024, ' '), no_length, forever }, [](UpdaterSettings&) {},
            body_too_large_text(1024 * 1024) },
        { "an endless announced length", false,
            { 200, std::string(64 * 1024, ' '), { { "Content-Length", "1099511627776" } }, forever },
            [](UpdaterSettings&) {}, body_too_large_text(1024 * 1024) },
        { "a manifest that stops coming", false,
            { 200, R"({"version":)", no_length, 1, Route::Pace::stall_after_body },
            [&](UpdaterSettings& s) { short_stall(s.manifest_limits); }, stalled_text(std::chrono::milliseconds(200)) },
        { "a manifest that trickles", false, { 200, std::string(1000, ' '), no_length, forever, Route::Pace::trickle, 10 },
            [&](UpdaterSettings& s) { short_deadline(s.manifest_limits); },
            past_deadline_text(std::chrono::milliseconds(1000)) },
        { "a package that stops coming", true,
            { 200, half, { { "Content-Length", std::to_string(package.size()) } }, 1, Route::Pace::stall_after_body },
            [&](UpdaterSettings& s) { short_stall(s.package_limits); }, stalled_text(std::chrono::milliseconds(200)) },
        { "a package that trickles", true, { 200, package, {}, 1, Route::Pace::trickle, 50 },
            [&](UpdaterSettings& s) { short_deadline(s.package_limits); },
            past_deadline_text(std::chrono::milliseconds(1000)) },
    };
    for (auto const& c : cases) {
        UpdateRig rig;
        rig.publish("1.0.0", package);
        // This route replaces the one publish() set for the same path, so only the chosen request
        // misbehaves.
        rig.server.route(c.package ? "/package.tar.gz" : "/latest.json", c.route);
        auto settings = rig.settings();
        c.limit(settings);
        auto updater = Updater::create(settings, http_fetcher());
        ASSERT_TRUE(updater);
        auto release = updater->check();
        // For a package case the manifest is good, so check must succeed and the failure comes
        // from the download.
        if (c.package) {
            ASSERT_TRUE(release && *release) << c.what;
            auto outcome = updater->download_and_install(**release);
            ASSERT_FALSE(outcome) << c.what;
            EXPECT_EQ(outcome.error(), c.error) << c.what;
        } else {
            ASSERT_FALSE(release) << c.what;
            EXPECT_EQ(release.error(), c.error) << c.what;
        }
        // The server must have sent less than 64 MiB of body, whichever limit ended the run.
        EXPECT_LT(rig.server.body_bytes_sent(), 64u * 1024 * 1024) << c.what;
        EXPECT_EQ(rig.program_text(), "old program") << c.what;
        rig.expect_only_the_bundle();
    }
}

// Runs `work` in a forked child process; its exit status (-1 when it did not exit) and text come
// back, the text through a pipe.
std::pair<int, std::string> run_in_child(std::function<std::pair<int, std::string>()> const& work)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return { -1, "no pipe" };
    pid_t child = ::fork();
    // The child closes its read end, runs the work, writes the text and leaves with _exit. _exit
    // runs no atexit handlers and flushes no stdio buffers inherited from the parent.
    if (child == 0) {
        ::close(pipe_fds[0]);
        auto [code, text] = work();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    // A failed fork, a failed wait or an end by signal all give -1, together with whatever text
    // arrived.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return { -1, text };
    return { WEXITSTATUS(status), text };
}

// This process's resident memory now ("VmRSS") or at its peak ("VmHWM"), in bytes.
std::uint64_t resident_bytes(std::string const& field)
{
    std::ifstream status("/proc/self/status");
    // A line reads like "VmRSS:    1234 kB". stoull skips the blanks and stops at " kB", so 1234
    // becomes 1263616 bytes.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    // 0 means the field was not found.
    return 0;
}

TEST(Updater, ARefusedPackageWithoutALengthNeverHoldsMoreThanTheLimit)
{
    std::uint64_t const limit = 64 * 1024 * 1024;
    UpdateRig rig;
    rig.publish("1.0.0", good_package());
    // 256 MiB with no length: only the running total can stop it.
    rig.server.route("/package.tar.gz", { 200, std::string(64 * 1024, 'x'), { { "Content-Length", "" } }, 4096 });
    auto settings = rig.settings();
    settings.package_limits.max_bytes = limit;

    // The download runs in a child process, whose peak is its own; it reports how far the peak
    // rose above what it held before the download, and the download's error.
    auto [status, text] = run_in_child([&]() -> std::pair<int, std::string> {
        auto updater = Updater::create(settings, http_fetcher());
        // A failed create skips check and carries its error into release, so both failures take
        // the same path.
        auto release = updater ? updater->check() : std::unexpected(updater.error());
        if (!release || !*release)
            return { 1, "no release" };
        std::uint64_t before = resident_bytes("VmRSS");
        auto outcome = updater->download_and_install(**release);
        // The peak after the download minus the resident size before it gives how far this
        // download raised memory.
        std::uint64_t rise = resident_bytes("VmHWM") - before;
        // The text is the rise, a blank, and then the outcome, which the parent splits at the
        // first blank.
        return { 0, std::to_string(rise) + " " + (outcome ? std::string("installed") : outcome.error()) };
    });
    ASSERT_EQ(status, 0) << text;
    auto blank = text.find(' ');
    ASSERT_NE(blank, std::string::npos) << text;
    EXPECT_EQ(text.substr(blank + 1), body_too_large_text(limit));
    // One read chunk is 16 KiB; the rest of the allowance is the HTTP library's own state, and under
    // AddressSanitizer its shadow memory, an eighth of every byte the buffer touches.
    std::uint64_t allowance = limit + 16 * 1024 + 2 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    allowance += limit / 8;
#endif
    std::uint64_t const rise = std::stoull(text.substr(0, blank));
    EXPECT_LE(rise, allowance) << "peak rose by " << rise << " bytes";
    EXPECT_EQ(rig.program_text(), "old program");
    rig.expect_only_the_bundle();
}

TEST(Updater, StagingFoldersLeftByACrashAreRemovedWhenStaleAndOurs)
{
    UpdateRig rig;
    rig.server.route("/latest.json", { 204, "", {} });
    // Sets a path's modification time the given number of minutes in the past.
    auto age = [](fs::path const& path, int minutes) {
        auto when = fs::file_time_type::clock::now() - std::chrono::minutes(minutes);
        fs::last_write_time(path, when);
    };
    // Each staging folder holds a bundle-like Tolvek/bin inside, and its own time is set
    // afterwards, since creating the inner folders changes it.
    auto folder = [&](std::string const& name, int minutes) {
        fs::create_directories(rig.root / name / "Tolvek" / "bin");
        age(rig.root / name, minutes);
        return rig.root / name;
    };
    // The hour-old folder with our name and a six-character suffix is the only one expected to go.
    // The fresh one, another app's, the one with a seven-character suffix and the link with our
    // name all stay.
    folder(".Tolvek.update-a1B2c3", 60);
    folder(".Tolvek.update-fresh1", 1);
    folder(".Other.update-a1B2c3", 60);
    folder(".Tolvek.update-toolong", 60);
    fs::create_symlink(rig.root / ".Other.update-a1B2c3", rig.root / ".Tolvek.update-link01");
    // Only root can hand a folder to another owner. As root, a stale folder owned by uid 65534
    // must be kept.
    bool as_root = ::geteuid() == 0;
    if (as_root) {
        auto theirs = folder(".Tolvek.update-theirs", 60);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    // The 204 manifest makes the run answer "no release". The cleanup has to happen even so.
    ASSERT_EQ(rig.run(), false);
    std::vector<std::string> expected = { ".Other.update-a1B2c3", ".Tolvek.update-fresh1", ".Tolvek.update-link01",
        ".Tolvek.update-toolong", "Tolvek" };
    if (as_root)
        expected.insert(expected.begin() + 3, ".Tolvek.update-theirs");
    EXPECT_EQ(listing(rig.root.path()), expected);
}

TEST(Updater, AStaleStagingFolderHoldingTheOnlyOldBundleGivesItBack)
{
    // A crash between moving the old bundle aside and moving the new one in (file systems that
    // cannot swap two folders in one step).
    UpdateRig rig;
    rig.server.route("/latest.json", { 204, "", {} });
    // The updater is created while the bundle is still in place, because create checks the
    // bundle's shape.
    auto updater = Updater::create(rig.settings(), http_fetcher());
    ASSERT_TRUE(updater);
    fs::path staging = rig.root / ".Tolvek.update-q9W8e7";
    fs::create_directory(staging);
    // The old bundle now exists only as ".old" inside the staging folder, and the bundle path
    // itself is empty.
    fs::rename(rig.bundle, staging / ".old");
    // An hour-old time makes the staging folder stale, so the cleanup during check acts on it.
    fs::last_write_time(staging, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto release = updater->check();
    ASSERT_TRUE(release);
    // The bundle is back at its path with the old program, and the staging folder is gone.
    EXPECT_EQ(rig.program_text(), "old program");
    rig.expect_only_the_bundle();
}

TEST(Updater, ASignedButBrokenPackageLeavesTheOldBundleAndNoTraces)
{
    struct Case {
        char const* what;
        std::string package;
    };
    auto escaping = bundle_members("Tolvek", "new program");
    escaping.push_back({ "Tolvek/../../escaped", '0', "x" });
    auto two_tops = bundle_members("Tolvek", "new program");
    two_tops.push_back({ "Second/file", '0', "x" });
    Case const cases[] = {
        { "path traversal", gzip(ustar(escaping)) },
        { "two top folders", gzip(ustar(two_tops)) },
        { "no program", gzip(ustar({ { "Tolvek/lib/x", '0', "x" } })) },
        { "not a bundle of its own", gzip(ustar({ { "usr/bin/tolvek-desktop", '0', "x" }, { "usr/share/x", '0', "x" } })) },
        { "not an archive", "signed garbage" },
    };
    for (auto const& c : cases) {
        UpdateRig rig;
        rig.publish("1.0.0", c.package);
        auto outcome = rig.run();
        EXPECT_FALSE(outcome) << c.what;
        EXPECT_EQ(rig.program_text(), "old program") << c.what;
        rig.expect_only_the_bundle();
        // The escaping member aimed one level above root, so nothing may appear there.
        EXPECT_FALSE(fs::exists(rig.root.path().parent_path() / "escaped")) << c.what;
    }
}

TEST(Updater, NeedsABundleOfItsOwnBeforeAskingAnything)
{
    UpdateRig rig;
    auto settings = rig.settings();
    // This executable does not sit in a bin folder, so no bundle can be found.
    settings.executable = rig.root / "elsewhere" / k_program;
    EXPECT_FALSE(Updater::create(settings, http_fetcher()));
    // A share folder makes the real bundle fail its shape check, as in the Bundle tests.
    fs::create_directory(rig.bundle / "share");
    EXPECT_FALSE(Updater::create(rig.settings(), http_fetcher()));
    // A null fetcher is refused even when the bundle itself is fine.
    EXPECT_FALSE(Updater::create(rig.settings(), nullptr));
    // None of these attempts may reach the server.
    EXPECT_TRUE(rig.server.requests().empty());
}

TEST(Updater, TheProductFetcherSpeaksOnlyHttps)
{
    UpdateServer server;
    server.route("/latest.json", { 200, "{}", {} });
    // The fetcher used in the product refuses the plain-HTTP URL of the local server.
    CurlUpdateFetcher product("tolvek-desktop/0.1.7");
    EXPECT_FALSE(product.get(server.url("/latest.json"), "application/json", k_manifest_limits));
    // Nor does it follow a redirect away from https (here from http, which the test allows).
    server.route("/moved", { 302, "", { { "Location", "file:///etc/passwd" } } });
    auto redirected = http_fetcher()->get(server.url("/moved"), "application/json", k_manifest_limits);
    EXPECT_FALSE(redirected);
    // Only the first request, the redirect, reached the server; the first fetcher sent none.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Updater, ARedirectsOwnBodyNeitherCountsNorSizesTheBuffer)
{
    UpdateServer server;
    std::string const package(100 * 1024, 'p');
    server.route("/package.tar.gz", { 200, package, {} });
    // The 302 carries a body of its own. A reply exactly equal to the package shows that this body
    // was neither appended nor counted.
    server.route("/moved", { 302, "see elsewhere", { { "Location", server.url("/package.tar.gz") } } });
    auto reply = http_fetcher()->get(server.url("/moved"), "application/octet-stream", k_package_limits);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, package);
}

TEST(Updater, FillsEndpointPlaceholders)
{
    auto keys = updater_platform_keys();
    auto filled = fill_endpoint("https://e.com/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}/latest.json",
        *parse_semver("0.1.7"));
    // The target and arch parts come from the plain key with its first "-" replaced by "/", such
    // as "linux/x86_64", and the bundle type is "app".
    EXPECT_EQ(filled, "https://e.com/" + std::string(keys[1]).replace(keys[1].find('-'), 1, "/") + "/app/0.1.7/latest.json");
    // A URL without placeholders comes back unchanged.
    EXPECT_EQ(fill_endpoint("https://e.com/latest.json", *parse_semver("0.1.7")), "https://e.com/latest.json");
}

// ---- Replacement without the rights to the bundle's folder -------------------------------------

// A folder whose path holds characters a shell would act on.
std::string const k_hostile_name = "Tol vek 'x' \"y\" $(touch pwned) `id` ;rm -rf ~";

void write_script(fs::path const& path, std::string const& text)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    fs::permissions(path, fs::perms(0755));
}

TEST(PrivilegedReplacement, SwapsTheBundleKeepingItsOwnerWithPathsAsArguments)
{
    TempDir root;
    // The bundle's folder name carries quotes, command substitutions and a separator, so any shell
    // reading it as code would act on it.
    make_bundle(root.path(), k_hostile_name, "old program");
    auto bundle = root / k_hostile_name;
    // The bundle belongs to uid and gid 65534, the same ids as_nobody switches to, so that the
    // swap can be seen to keep its owner.
    ASSERT_EQ(::chown(bundle.c_str(), 65534, 65534), 0);
    TempDir staging;
    make_bundle(staging.path(), "incoming", "new program");
    // Stands in for pkexec: runs what it is given, with no shell of its own.
    write_script(root / "pkexec", "#!/bin/sh\nexec \"$@\"\n");

    ASSERT_TRUE(replace_bundle_privileged(root / "pkexec", bundle, staging / "incoming"));
    EXPECT_EQ(read_whole_file(bundle / "bin" / k_program), "new program");
    struct stat info {};
    ASSERT_EQ(::lstat((bundle / "bin" / k_program).c_str(), &info), 0);
    // The new program belongs to the old bundle's owner, not to the user who ran the swap.
    EXPECT_EQ(info.st_uid, 65534u);
    // No temporary or old folder is left beside the bundle, and the incoming bundle was moved, not
    // copied.
    EXPECT_EQ(listing(root.path()), (std::vector<std::string> { k_hostile_name, "pkexec" }));
    EXPECT_FALSE(fs::exists(staging / "incoming"));
    // A file named "pwned" would mean the command substitution in the name had been run.
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // A new bundle that is not there: the old one stays, nothing is left behind.
    EXPECT_EQ(replace_bundle_privileged(root / "pkexec", bundle, staging / "missing").error(),
        "Failed to move the new app into place");
    // The failed second swap left the bundle from the first swap untouched.
    EXPECT_EQ(read_whole_file(bundle / "bin" / k_program), "new program");
    EXPECT_EQ(listing(root.path()), (std::vector<std::string> { k_hostile_name, "pkexec" }));
    // No pkexec at all.
    EXPECT_FALSE(replace_bundle_privileged(root / "no-pkexec", bundle, staging / "incoming"));
}

// Runs `work` in a child process as the user nobody; its result comes back as the exit status and
// the error text through a pipe.
std::expected<void, std::string> as_nobody(std::function<std::expected<void, std::string>()> const& work)
{
    auto [status, text] = run_in_child([&]() -> std::pair<int, std::string> {
        // Groups and gid are dropped before the uid, because after setuid the process may no
        // longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return { 3, "" };
        auto outcome = work();
        // 0 means success; 1 carries the work's error text back through the pipe.
        return { outcome ? 0 : 1, outcome ? "" : outcome.error() };
    });
    // Any other status, including -1 for a child that did not exit normally, is reported as a
    // failure to become nobody.
    if (status != 0 && status != 1)
        return std::unexpected(std::string("the child could not become nobody"));
    if (status == 0)
        return {};
    return std::unexpected(text);
}

TEST(PrivilegedReplacement, AUserWhoMayNotChangeTheFolderGoesThroughPkexecAndCancellingKeepsTheOldApp)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder that the test user may not change";
    TempDir root;
    // 0755 on root keeps nobody from changing the bundle's folder, which forces the privileged
    // path.
    fs::permissions(root.path(), fs::perms(0755));
    make_bundle(root.path(), k_hostile_name, "old program");
    auto bundle = root / k_hostile_name;
    TempDir shared;
    fs::permissions(shared.path(), fs::perms(0777));
    fs::create_directory(shared / "tmp");
    fs::permissions(shared / "tmp", fs::perms(0777));
    // Records its arguments one per NUL-ended field, then answers as a cancelled prompt does.
    write_script(shared / "pkexec",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + shell_quoted(shared / "args") + "\nexit 126\n");

    auto package = good_package();
    auto outcome = as_nobody([&]() -> std::expected<void, std::string> {
        ::setenv("TMPDIR", (shared / "tmp").c_str(), 1);
        return install_package(package, bundle, { k_program, "" }, { .pkexec = shared / "pkexec" });
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Failed to move the new app into place");
    EXPECT_EQ(read_whole_file(bundle / "bin" / k_program), "old program");
    EXPECT_EQ(listing(root.path()), std::vector<std::string> { k_hostile_name });
    EXPECT_TRUE(listing(shared / "tmp").empty()) << "the private unpack folder is removed";

    auto recorded = read_whole_file(shared / "args");
    std::vector<std::string> args;
    // Arguments were written as NUL-ended fields, so each NUL closes one argument.
    for (std::size_t at = 0; at < recorded.size();) {
        auto end = recorded.find('\0', at);
        args.push_back(recorded.substr(at, end - at));
        at = end + 1;
    }
    // The eight arguments are /bin/sh, -c and the script text, one argument this test does not
    // check, the bundle, the new bundle two levels under the shared tmp, and two paths in root.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0], "/bin/sh");
    EXPECT_EQ(args[1], "-c");
    // The hostile name never appears in the script text. Paths reach the script only as separate
    // arguments.
    EXPECT_EQ(args[2].find(k_hostile_name), std::string::npos) << "no path is part of the program text";
    EXPECT_EQ(args[4], bundle.string());
    EXPECT_EQ(fs::path(args[5]).parent_path().parent_path(), shared / "tmp");
    EXPECT_EQ(fs::path(args[6]).parent_path(), root.path());
    EXPECT_EQ(fs::path(args[7]).parent_path(), root.path());
    EXPECT_FALSE(fs::exists(root / "pwned"));
}

} // namespace
} // namespace tolvek
