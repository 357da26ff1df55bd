// The compiled-in constants against their sources: config/*.json, config/updater.pub and
// icons/32x32.png (decoded here with libpng, independently of the build's own decoder).

#include <config/app_config_data.h>

#include "support/base64.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <regex>
#include <sstream>

namespace tolvek {
namespace {

// TOLVEK_FIXTURES_DIR is a build definition; two levels above it is taken as the source root
// holding config/ and icons/.
std::filesystem::path const SOURCE_DIR = std::filesystem::path(TOLVEK_FIXTURES_DIR) / ".." / "..";

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves the stream failed, so this flags a wrong path, and the
    // returned text is then empty.
    EXPECT_TRUE(in.good() || in.eof()) << path;
    return text.str();
}

// Fills the build settings into "@NAME@" placeholders, as the build does.
nlohmann::json load_config(std::filesystem::path const& path)
{
    std::string text = read_file(path);
    // Only the first updater endpoint is substituted, since the placeholder stands for a single
    // value.
    std::pair<std::string, std::string_view> const settings[] = {
        {"@TOLVEK_APP_HOST@", config::APP_HOST},
        {"@TOLVEK_BUNDLE_ID@", config::BUNDLE_IDENTIFIER},
        {"@TOLVEK_UPDATER_ENDPOINT@", config::UPDATER_ENDPOINTS[0]},
        {"@TOLVEK_UPDATER_PUBKEY@", config::UPDATER_PUBKEY},
    };
    for (auto const& [name, value] : settings) {
        // Each search resumes after the inserted value, so a value that contains its own
        // placeholder is not replaced again.
        for (auto pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + value.size()))
            text.replace(pos, name.size(), value);
    }
    // Checked before parsing: any "@NAME@" left over is a placeholder this table does not fill.
    EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z0-9_]+@"))) << "a placeholder without a build setting in " << path;
    return nlohmann::json::parse(text);
}

// Converts any range of string-like values into a JSON array of strings in the same order, so a
// whole list compares in one EXPECT_EQ, order included.
template <class Array>
nlohmann::json to_json(Array const& values)
{
    auto out = nlohmann::json::array();
    for (auto const& v : values)
        out.push_back(std::string(v));
    return out;
}

TEST(CompiledConfig, IdentityAndPackageMatchAppJson)
{
    auto const app = load_config(SOURCE_DIR / "config" / "app.json");
    EXPECT_EQ(config::PRODUCT_NAME, "Tolvek");
    EXPECT_EQ(app.at("productName"), config::PRODUCT_NAME);
    EXPECT_EQ(config::VERSION, "0.1.7");
    EXPECT_EQ(app.at("version"), config::VERSION);
    EXPECT_EQ(app.at("identifier"), config::BUNDLE_IDENTIFIER);
    EXPECT_EQ(app.at("package").at("name"), "tolvek-desktop");
    EXPECT_EQ(app.at("package").at("name"), config::PACKAGE_NAME);
    EXPECT_EQ(app.at("package").at("description"), config::PACKAGE_DESCRIPTION);
    EXPECT_EQ(app.at("package").at("authors"), to_json(config::PACKAGE_AUTHORS));
    // A reverse-domain form: at least two dot-separated parts made of letters, digits and hyphens.
    EXPECT_TRUE(std::regex_match(std::string(config::BUNDLE_IDENTIFIER), std::regex(R"([A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)")));
    EXPECT_EQ(app.at("app").at("capabilities"), to_json(config::CAPABILITY_REFERENCES));
    EXPECT_EQ(app.at("app").at("injectPageApi"), config::INJECT_PAGE_API);
    EXPECT_TRUE(app.at("app").at("windows").empty());
}

TEST(CompiledConfig, BundleAndPluginsMatchAppJson)
{
    auto const app = load_config(SOURCE_DIR / "config" / "app.json");
    auto const& bundle = app.at("bundle");
    EXPECT_EQ(bundle.at("icon"), to_json(config::BUNDLE_ICONS));
    EXPECT_EQ(config::BUNDLE_ICONS.size(), 5u);
    for (auto const icon : config::BUNDLE_ICONS)
        EXPECT_TRUE(std::filesystem::is_regular_file(SOURCE_DIR / icon)) << icon;
    // The default window icon is the first bundle icon.
    EXPECT_EQ(config::DEFAULT_WINDOW_ICON_PATH, config::BUNDLE_ICONS[0]);
    EXPECT_EQ(bundle.at("externalBin"), to_json(config::EXTERNAL_BINARIES));
    EXPECT_EQ(config::EXTERNAL_BINARIES.size(), 1u);
    EXPECT_EQ(bundle.at("minimumSystemVersion"), config::MINIMUM_SYSTEM_VERSION);
    // The counts must match first. Then every compiled name is looked up in the JSON, so the two
    // sets agree when the names are unique.
    ASSERT_EQ(config::ENTITLEMENTS.size(), bundle.at("entitlements").size());
    for (auto const& e : config::ENTITLEMENTS)
        EXPECT_EQ(bundle.at("entitlements").at(std::string(e.name)), e.value);

    auto const& plugins = app.at("plugins");
    EXPECT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins.at("deep-link").at("desktop").at("schemes"), to_json(config::DEEP_LINK_SCHEMES));
    EXPECT_EQ(config::DEEP_LINK_SCHEMES.size(), 1u);
    EXPECT_EQ(config::DEEP_LINK_SCHEMES[0], "tolvek");
    auto const& updater = plugins.at("updater");
    EXPECT_EQ(updater.at("endpoints"), to_json(config::UPDATER_ENDPOINTS));
    ASSERT_EQ(config::UPDATER_ENDPOINTS.size(), 1u);
    EXPECT_TRUE(config::UPDATER_ENDPOINTS[0].starts_with("https://"));
    EXPECT_TRUE(config::UPDATER_ENDPOINTS[0].ends_with("/latest.json"));
    EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
    EXPECT_EQ(config::UPDATER_WINDOWS_INSTALL_MODE, "passive");
}

TEST(CompiledConfig, CapabilityMatchesItsJson)
{
    auto const cap = load_config(SOURCE_DIR / "config" / "capabilities" / "main-capability.json");
    ASSERT_EQ(config::CAPABILITIES.size(), 1u);
    auto const& c = config::CAPABILITIES[0];
    EXPECT_EQ(cap.at("identifier"), c.identifier);
    // The compiled arrays are pointer-and-count pairs, wrapped in std::span so to_json can iterate
    // them.
    EXPECT_EQ(cap.at("windows"), to_json(std::span(c.windows, c.window_count)));
    EXPECT_EQ(cap.at("local"), c.local);
    EXPECT_EQ(cap.at("remote").at("urls"), to_json(std::span(c.remote_urls, c.remote_url_count)));
    EXPECT_EQ(cap.at("permissions"), to_json(std::span(c.permissions, c.permission_count)));
    ASSERT_EQ(c.remote_url_count, 1u);
    // The only remote pattern is https on the app host with any path.
    EXPECT_EQ(c.remote_urls[0], "https://" + std::string(config::APP_HOST) + "/*");
}

// The key is base64 of a minisign public-key file: a comment naming the key id, then the key
// ("Ed", the 8-byte id, the 32-byte Ed25519 key) in base64.
TEST(CompiledConfig, UpdaterKeyIsAMinisignPublicKeyFile)
{
    EXPECT_EQ(config::UPDATER_PUBKEY.size(), 152u);
    auto const file = base64_decode_strict(config::UPDATER_PUBKEY);
    ASSERT_TRUE(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*file, m, std::regex("untrusted comment: minisign public key ([0-9A-F]{16})\n([A-Za-z0-9+/=]+)\n")))
        << *file;
    auto const key = base64_decode_strict(m[2].str());
    ASSERT_TRUE(key);
    // 2 bytes of "Ed" plus 8 bytes of id plus 32 bytes of key makes 42.
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ(key->substr(0, 2), "Ed");
    std::string id_hex;
    // The id occupies bytes 2 to 9 and is read from the last byte down. For example, id bytes 01
    // 02 03 04 05 06 07 08 give "0807060504030201".
    for (int i = 9; i >= 2; --i) // the comment writes the little-endian id as one hex number
        id_hex += fmt::format("{:02X}", static_cast<unsigned char>((*key)[static_cast<std::size_t>(i)]));
    EXPECT_EQ(id_hex, m[1].str());
}

TEST(CompiledConfig, NoSecretKeyIsShipped)
{
    // Walks every regular file under config/, in subfolders as well, skipping directories.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(SOURCE_DIR / "config")) {
        if (!entry.is_regular_file())
            continue;
        auto const text = read_file(entry.path());
        EXPECT_EQ(text.find("secret key"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("RWQAAE"), std::string::npos) << entry.path(); // start of an unencrypted minisign secret key
    }
}

std::vector<unsigned char> decode_png_rgba(std::filesystem::path const& path, unsigned& width, unsigned& height)
{
    // The simplified libpng API needs a zeroed png_image with its version set before begin_read.
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    // The format is set after the header is read, so libpng converts whatever the file holds to
    // 8-bit RGBA, and PNG_IMAGE_SIZE sizes the buffer for that format.
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows. On either failure an empty vector comes back
    // and width and height keep the caller's values.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    width = image.width;
    height = image.height;
    return pixels;
}

TEST(CompiledConfig, DefaultWindowIconIsTheDecodedPng)
{
    static_assert(config::DEFAULT_WINDOW_ICON_WIDTH == 32 && config::DEFAULT_WINDOW_ICON_HEIGHT == 32);
    static_assert(config::DEFAULT_WINDOW_ICON_RGBA.size() == 4096);
    unsigned width = 0, height = 0;
    auto const pixels = decode_png_rgba(SOURCE_DIR / "icons" / "32x32.png", width, height);
    ASSERT_EQ(width, 32u);
    ASSERT_EQ(height, 32u);
    ASSERT_EQ(pixels.size(), 4096u);
    // Pixel-by-pixel comparison with the compiled table; the sizes are asserted equal just above.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), config::DEFAULT_WINDOW_ICON_RGBA.begin()));
}

TEST(Icons, EachFileIsInItsRealFormat)
{
    struct Case {
        char const* file;
        unsigned size;
    } const pngs[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
    for (auto const& c : pngs) {
        unsigned width = 0, height = 0;
        EXPECT_FALSE(decode_png_rgba(SOURCE_DIR / "icons" / c.file, width, height).empty()) << c.file;
        EXPECT_EQ(width, c.size) << c.file;
        EXPECT_EQ(height, c.size) << c.file;
    }

    // ICNS: "icns", the total length (big-endian), then typed entries that add up to it.
    auto const icns = read_file(SOURCE_DIR / "icons" / "icon.icns");
    // Reads four bytes as a big-endian number, going through uint8_t so that bytes with the high
    // bit set do not sign-extend.
    auto const be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(icns[at])) << 24) | (std::uint32_t(std::uint8_t(icns[at + 1])) << 16)
            | (std::uint32_t(std::uint8_t(icns[at + 2])) << 8) | std::uint32_t(std::uint8_t(icns[at + 3]));
    };
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    // The length stored in the header must equal the real file size.
    EXPECT_EQ(be32(4), icns.size());
    std::size_t at = 8;
    std::vector<std::string> kinds;
    // Each entry is a 4-byte type and a 4-byte length that counts its own 8-byte header. Asserting
    // a length of at least 8 keeps the walk moving forward, because a length of 0 would never
    // advance.
    while (at + 8 <= icns.size()) {
        kinds.push_back(icns.substr(at, 4));
        std::uint32_t const length = be32(at + 4);
        ASSERT_GE(length, 8u);
        // Every entry's payload must begin with the PNG signature.
        EXPECT_EQ(icns.substr(at + 8, 8), "\x89PNG\r\n\x1a\n");
        at += length;
    }
    // The entries must end exactly at the end of the file, with no gap and no overrun.
    EXPECT_EQ(at, icns.size());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "ic07"), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "ic10"), kinds.end());

    // ICO: reserved 0, type 1, a count, then directory entries pointing inside the file.
    auto const ico = read_file(SOURCE_DIR / "icons" / "icon.ico");
    // Reads `bytes` bytes little-endian by folding from the highest byte down; bytes 01 00 read as
    // 1.
    auto const le = [&](std::size_t pos, int bytes) {
        std::uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | std::uint8_t(ico[pos + std::size_t(i)]);
        return v;
    };
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(le(0, 2), 0u);
    EXPECT_EQ(le(2, 2), 1u);
    std::uint32_t const count = le(4, 2);
    EXPECT_GE(count, 1u);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Directory entries are 16 bytes each and start at byte 6, with the image size at +8 and
        // its offset at +12.
        std::size_t const entry = 6 + 16 * i;
        std::uint32_t const bytes = le(entry + 8, 4), offset = le(entry + 12, 4);
        // The image range must lie inside the file before substr reads its first 8 bytes.
        ASSERT_LE(std::size_t(offset) + bytes, ico.size());
        EXPECT_EQ(ico.substr(offset, 8), "\x89PNG\r\n\x1a\n");
    }
}

} // namespace
} // namespace tolvek
