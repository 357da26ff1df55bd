#!/usr/bin/env python3
"""Turns config/app.json, the capabilities it names and icons/32x32.png into a C++ header of
compiled-in constants. Run by the build whenever one of its inputs changes.

Build settings enter the JSON as placeholders "@NAME@" inside strings, given with --set NAME=VALUE.
The updater public key arrives in its compiled-in form (the configure step turns the setting into
it with updater_key.py). Anything malformed stops the build.
"""
import argparse
import json
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from png_rgba import PngError, read_png_rgba  # noqa: E402
from updater_key import BadKey, check_compiled  # noqa: E402

PLACEHOLDER = re.compile(r"@([A-Z0-9_]+)@")
ICON_SIZE = 32


def fail(message):
    sys.exit(f"gen_config: {message}")


def substitute(value, settings, where):
    if isinstance(value, str):
        def repl(m):
            if m.group(1) not in settings:
                fail(f"{where}: no build setting for placeholder @{m.group(1)}@")
            return settings[m.group(1)]
        return PLACEHOLDER.sub(repl, value)
    if isinstance(value, list):
        return [substitute(v, settings, where) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, settings, where) for k, v in value.items()}
    return value


def load_json(path, settings):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f, object_pairs_hook=no_duplicates(path))
    except (OSError, ValueError) as e:
        fail(f"{path}: {e}")
    return substitute(data, settings, path)


def no_duplicates(path):
    def hook(pairs):
        keys = [k for k, _ in pairs]
        dup = {k for k in keys if keys.count(k) > 1}
        if dup:
            fail(f"{path}: duplicate key {sorted(dup)[0]!r}")
        return dict(pairs)
    return hook


def get(data, path, kind, where):
    value = data
    for key in path.split("."):
        if not isinstance(value, dict) or key not in value:
            fail(f"{where}: missing {path}")
        value = value[key]
    if kind is not None and not isinstance(value, kind):
        fail(f"{where}: {path} has the wrong type")
    if kind is list and not all(isinstance(v, str) for v in value):
        fail(f"{where}: {path} must hold strings only")
    return value


def check_pubkey(text):
    """The key is base64 of a minisign public-key file: a comment line, then the key line."""
    try:
        check_compiled(text)
    except BadKey as e:
        fail(str(e))


def check_endpoint(url):
    if not url.startswith("https://") or url.split("?")[0].rstrip().split("/")[-1] != "latest.json":
        fail(f"updater endpoint must be an https address ending in latest.json: {url!r}")


def cpp_string(text):
    out = ['"']
    for b in text.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F and c != "?":
            out.append(c)
        else:
            out.append(f"\\{b:03o}")
    out.append('"')
    return "".join(out)


def cpp_string_array(name, values):
    items = ", ".join(cpp_string(v) for v in values)
    return f"inline constexpr std::array<std::string_view, {len(values)}> {name} = {{{items}}};"


def cpp_bool(value):
    return "true" if value else "false"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--capabilities-dir", required=True)
    ap.add_argument("--icons-dir", required=True)
    ap.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--output", required=True)
    args = ap.parse_args()

    settings = {}
    for item in args.set:
        name, sep, value = item.partition("=")
        if not sep:
            fail(f"--set needs NAME=VALUE: {item!r}")
        settings[name] = value
    if not settings.get("TOLVEK_UPDATER_PUBKEY"):
        fail("no updater public key (--set=TOLVEK_UPDATER_PUBKEY=...)")
    host = settings.get("TOLVEK_APP_HOST", "")
    if not re.fullmatch(r"[A-Za-z0-9.-]+", host):
        fail(f"TOLVEK_APP_HOST must be a plain host name: {host!r}")

    app = load_json(args.app, settings)
    where = args.app
    product = get(app, "productName", str, where)
    version = get(app, "version", str, where)
    if settings.get("TOLVEK_VERSION"):
        # A build stamped with another version than the source's (test and pre-release builds).
        version = settings["TOLVEK_VERSION"]
        if not re.fullmatch(r"(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)([-+][0-9A-Za-z.+-]*)?", version):
            fail(f"TOLVEK_VERSION is not a semantic version: {version!r}")
    identifier = get(app, "identifier", str, where)
    if not re.fullmatch(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+", identifier):
        fail(f"{where}: identifier must be reverse-DNS: {identifier!r}")
    package_name = get(app, "package.name", str, where)
    description = get(app, "package.description", str, where)
    authors = get(app, "package.authors", list, where)
    windows = get(app, "app.windows", list, where)
    inject = get(app, "app.injectPageApi", bool, where)
    csp = get(app, "app.contentSecurityPolicy", None, where)
    assets = get(app, "app.localAssets", list, where)
    dev_url = get(app, "app.devUrl", None, where)
    frontend = get(app, "app.frontendDist", None, where)
    if csp is not None or dev_url is not None or frontend is not None or assets or windows:
        fail(f"{where}: windows, local assets, CSP, devUrl and frontendDist are not supported")
    capability_refs = get(app, "app.capabilities", list, where)
    icons = get(app, "bundle.icon", list, where)
    default_icon = get(app, "bundle.defaultWindowIcon", str, where)
    external = get(app, "bundle.externalBin", list, where)
    minimum = get(app, "bundle.minimumSystemVersion", str, where)
    arch = get(app, "bundle.architecture", str, where)
    hardened = get(app, "bundle.hardenedRuntime", bool, where)
    entitlements = get(app, "bundle.entitlements", dict, where)
    if not all(isinstance(v, bool) for v in entitlements.values()):
        fail(f"{where}: entitlements must be true or false")
    plugins = get(app, "plugins", dict, where)
    if sorted(plugins) != ["deep-link", "updater"]:
        fail(f"{where}: plugins must be exactly deep-link and updater")
    schemes = get(app, "plugins.deep-link.desktop.schemes", list, where)
    endpoints = get(app, "plugins.updater.endpoints", list, where)
    pubkey = get(app, "plugins.updater.pubkey", str, where)
    install_mode = get(app, "plugins.updater.windows.installMode", str, where)
    for e in endpoints:
        check_endpoint(e)
    check_pubkey(pubkey)

    capabilities = []
    for ref in capability_refs:
        path = Path(args.capabilities_dir) / f"{ref}.json"
        cap = load_json(path, settings)
        if get(cap, "identifier", str, path) != ref:
            fail(f"{path}: identifier is not {ref!r}")
        capabilities.append({
            "identifier": ref,
            "windows": get(cap, "windows", list, path),
            "webviews": get(cap, "webviews", list, path),
            "local": get(cap, "local", bool, path),
            "remote": get(cap, "remote.urls", list, path),
            "permissions": get(cap, "permissions", list, path),
        })

    icon_path = Path(args.icons_dir) / Path(default_icon).name
    try:
        width, height, rgba = read_png_rgba(icon_path)
    except (OSError, PngError) as e:
        fail(f"{icon_path}: {e}")
    if (width, height) != (ICON_SIZE, ICON_SIZE):
        fail(f"{icon_path}: the default window icon must be {ICON_SIZE}x{ICON_SIZE}, not {width}x{height}")

    out = [
        "// Generated by config/gen_config.py from config/app.json, config/capabilities/ and",
        "// icons/32x32.png. Do not edit: change those files or the build settings instead.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstddef>",
        "#include <string_view>",
        "",
        "namespace tolvek::config {",
        "",
        f"inline constexpr std::string_view APP_HOST = {cpp_string(host)};",
        f"inline constexpr std::string_view PRODUCT_NAME = {cpp_string(product)};",
        f"inline constexpr std::string_view VERSION = {cpp_string(version)};",
        f"inline constexpr std::string_view BUNDLE_IDENTIFIER = {cpp_string(identifier)};",
        f"inline constexpr std::string_view PACKAGE_NAME = {cpp_string(package_name)};",
        f"inline constexpr std::string_view PACKAGE_DESCRIPTION = {cpp_string(description)};",
        cpp_string_array("PACKAGE_AUTHORS", authors),
        "",
        f"inline constexpr bool INJECT_PAGE_API = {cpp_bool(inject)};",
        cpp_string_array("CAPABILITY_REFERENCES", capability_refs),
        "",
        cpp_string_array("BUNDLE_ICONS", icons),
        f"inline constexpr std::string_view DEFAULT_WINDOW_ICON_PATH = {cpp_string(default_icon)};",
        cpp_string_array("EXTERNAL_BINARIES", external),
        f"inline constexpr std::string_view MINIMUM_SYSTEM_VERSION = {cpp_string(minimum)};",
        f"inline constexpr std::string_view ARCHITECTURE = {cpp_string(arch)};",
        f"inline constexpr bool HARDENED_RUNTIME = {cpp_bool(hardened)};",
        "struct Entitlement {",
        "    std::string_view name;",
        "    bool value;",
        "};",
        f"inline constexpr std::array<Entitlement, {len(entitlements)}> ENTITLEMENTS = {{{{"
        + ", ".join(f"{{{cpp_string(k)}, {cpp_bool(v)}}}" for k, v in entitlements.items()) + "}};",
        "",
        cpp_string_array("DEEP_LINK_SCHEMES", schemes),
        cpp_string_array("UPDATER_ENDPOINTS", endpoints),
        f"inline constexpr std::string_view UPDATER_PUBKEY = {cpp_string(pubkey)};",
        f"inline constexpr std::string_view UPDATER_WINDOWS_INSTALL_MODE = {cpp_string(install_mode)};",
        "",
    ]
    for i, cap in enumerate(capabilities):
        out += [
            cpp_string_array(f"CAPABILITY_{i}_WINDOWS", cap["windows"]),
            cpp_string_array(f"CAPABILITY_{i}_WEBVIEWS", cap["webviews"]),
            cpp_string_array(f"CAPABILITY_{i}_REMOTE_URLS", cap["remote"]),
            cpp_string_array(f"CAPABILITY_{i}_PERMISSIONS", cap["permissions"]),
        ]
    out += [
        "struct CapabilityData {",
        "    std::string_view identifier;",
        "    std::string_view const* windows;",
        "    std::size_t window_count;",
        "    std::string_view const* webviews;",
        "    std::size_t webview_count;",
        "    bool local;",
        "    std::string_view const* remote_urls;",
        "    std::size_t remote_url_count;",
        "    std::string_view const* permissions;",
        "    std::size_t permission_count;",
        "};",
        f"inline constexpr std::array<CapabilityData, {len(capabilities)}> CAPABILITIES = {{{{",
    ]
    for i, cap in enumerate(capabilities):
        fields = [cpp_string(cap["identifier"])]
        for part in ("WINDOWS", "WEBVIEWS"):
            fields += [f"CAPABILITY_{i}_{part}.data()", f"CAPABILITY_{i}_{part}.size()"]
        fields.append(cpp_bool(cap["local"]))
        for part in ("REMOTE_URLS", "PERMISSIONS"):
            fields += [f"CAPABILITY_{i}_{part}.data()", f"CAPABILITY_{i}_{part}.size()"]
        out.append("    {" + ", ".join(fields) + "},")
    out += [
        "}};",
        "",
        "// The default window icon: 32 x 32 pixels of 8-bit RGBA, rows top first, not premultiplied.",
        f"inline constexpr unsigned DEFAULT_WINDOW_ICON_WIDTH = {width};",
        f"inline constexpr unsigned DEFAULT_WINDOW_ICON_HEIGHT = {height};",
        f"inline constexpr std::array<unsigned char, {len(rgba)}> DEFAULT_WINDOW_ICON_RGBA = {{{{",
    ]
    for row in range(0, len(rgba), 32):
        out.append("    " + ", ".join(str(b) for b in rgba[row:row + 32]) + ",")
    out += ["}};", "", "} // namespace tolvek::config", ""]

    text = "\n".join(out)
    output = Path(args.output)
    output.parent.mkdir(parents=True, exist_ok=True)
    # Leave an unchanged header alone so nothing that includes it rebuilds.
    if not output.exists() or output.read_text(encoding="utf-8") != text:
        output.write_text(text, encoding="utf-8")


main()
