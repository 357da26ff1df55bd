#include "app_driver/app_operations.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_driver/applescript_quote.h"
#include "bridge_core/args.h"
#include "bridge_core/prompts.h"
#include "support/text.h"

namespace tolvek {

namespace {

using Json = nlohmann::json;

constexpr std::size_t READ_LIMIT = 4000;

// The app operations; a Which is the index of its name.
enum class Which { Focus, Menu, Keys, Shortcut, Read };
constexpr std::array<std::string_view, 5> APP_OPERATION_NAMES { "app_focus", "app_menu", "app_keys", "app_shortcut",
    "app_read" };

struct KeyCode {
    std::string_view name;
    std::uint16_t code;
};

constexpr KeyCode KEY_CODES[] = {
    { "up", 126 },
    { "down", 125 },
    { "left", 123 },
    { "right", 124 },
    { "home", 115 },
    { "end", 119 },
    { "pageup", 116 },
    { "pagedown", 121 },
    { "tab", 48 },
    { "esc", 53 },
    { "escape", 53 },
    { "enter", 36 },
    { "return", 36 },
    { "space", 49 },
    { "delete", 51 },
    { "backspace", 51 },
    { "f1", 122 },
    { "f2", 120 },
    { "f3", 99 },
    { "f4", 118 },
    { "f5", 96 },
    { "f6", 97 },
    { "f7", 98 },
    { "f8", 100 },
    { "f9", 101 },
    { "f10", 109 },
    { "f11", 103 },
    { "f12", 111 },
};

struct Modifier {
    std::string_view word;
    std::string_view applescript;
};

constexpr Modifier MODIFIERS[] = {
    { "cmd", "command down" },
    { "command", "command down" },
    { "meta", "command down" },
    { "ctrl", "control down" },
    { "control", "control down" },
    { "alt", "option down" },
    { "opt", "option down" },
    { "option", "option down" },
    { "shift", "shift down" },
};

std::string activate_line(std::string_view app)
{
    return fmt::format("tell application {} to activate", applescript_quote(app));
}

std::string front_check_line(std::string_view app)
{
    return fmt::format("  if not (frontmost of process {}) then error \"app_not_front\"", applescript_quote(app));
}

// Activate, check the app is in front, then one System Events action.
std::string front_action_script(std::string_view app, std::string_view action)
{
    return fmt::format("{}\ndelay 0.3\ntell application \"System Events\"\n{}\n  {}\nend tell", activate_line(app),
        front_check_line(app), action);
}

// The name check runs before the grant, so a wildcard or blank name is refused even without it.
bool app_name_refused(Args const& args)
{
    auto const found = optional_str_arg(args, "app");
    if (!found)
        return false;
    auto const& text = *found;
    return trim_white_space(text).empty() || text.find_first_of("*?[]") != std::string::npos;
}

OpResult observed(std::string text)
{
    return Json { { "observed", std::move(text) } };
}

OpResult app_focus(OsascriptRunner const& runner, std::string const& app)
{
    auto const ran = runner.run_osascript(activate_line(app));
    if (!ran)
        return std::unexpected(ran.error());
    return observed(fmt::format("{} is in front", app));
}

OpResult app_menu(OsascriptRunner const& runner, std::string const& app, Args const& args)
{
    // The script holds every name, so names longer in all than the tool takes are never kept.
    auto const listed = args.text_list("path", max_script_bytes());
    args.let_go();
    if ((listed ? listed->size() : listed.error()) < 2)
        return std::unexpected("a menu path needs the menu and the item, like File > Export");
    if (!listed)
        return std::unexpected(runner.script_too_long_error());
    auto const& names = *listed;

    auto const ran = runner.run_osascript(menu_script(app, names));
    if (!ran)
        return std::unexpected(ran.error());
    return observed(fmt::format("chose {} in {}", fmt::join(names, " \u203A "), app));
}

OpResult app_keys(OsascriptRunner const& runner, std::string const& app, Args const& args)
{
    auto const found = optional_str_arg(args, "text");
    args.let_go();
    if (!found || found->empty())
        return std::unexpected("nothing to type");
    auto const& text = *found;
    auto const ran = runner.run_osascript(typing_script(app, text));
    if (!ran)
        return std::unexpected(ran.error());
    return observed(fmt::format("typed {} characters into {}", count_scalar_values(text), app));
}

OpResult app_shortcut(OsascriptRunner const& runner, std::string const& app, Args const& args)
{
    std::string keys = optional_str_arg(args, "keys").value_or(std::string());
    args.let_go();

    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t const plus = keys.find('+', start);
        auto piece = ascii_lower(trim_white_space(std::string_view(keys).substr(start, plus - start)));
        if (!piece.empty())
            pieces.push_back(std::move(piece));
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }
    if (pieces.empty())
        return std::unexpected("no key given");

    std::vector<std::string_view> modifiers;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto const match = std::find_if(std::begin(MODIFIERS), std::end(MODIFIERS),
            [&](Modifier const& modifier) { return modifier.word == pieces[i]; });
        if (match == std::end(MODIFIERS))
            return std::unexpected(fmt::format("unknown modifier: {}", pieces[i]));
        modifiers.push_back(match->applescript);
    }

    std::string const using_clause
        = modifiers.empty() ? std::string() : fmt::format(" using {{{}}}", fmt::join(modifiers, ", "));
    std::string const& key = pieces.back();
    std::string action;
    if (count_scalar_values(key) == 1) {
        action = fmt::format("keystroke {}{}", applescript_quote(key), using_clause);
    } else if (auto const code = key_code_for(key)) {
        action = fmt::format("key code {}{}", *code, using_clause);
    } else {
        return std::unexpected(fmt::format("unknown key: {}", key));
    }

    auto const ran = runner.run_osascript(front_action_script(app, action));
    if (!ran)
        return std::unexpected(ran.error());
    return observed(fmt::format("pressed {} in {}", keys, app));
}

OpResult app_read(OsascriptRunner const& runner, std::string const& app)
{
    auto const script = fmt::format(
        "tell application \"System Events\" to tell process {}\n"
        "  if (count of windows) is 0 then return \"no window\"\n"
        "  tell window 1\n"
        "    set t to \"window: \" & (name as text)\n"
        "    try\n"
        "      set t to t & \"\\nbuttons: \" & ((name of every button) as text)\n"
        "    end try\n"
        "    try\n"
        "      set t to t & \"\\nlabels: \" & ((value of every static text) as text)\n"
        "    end try\n"
        "    try\n"
        "      set t to t & \"\\nfields: \" & ((value of every text field) as text)\n"
        "    end try\n"
        "    return t\n"
        "  end tell\n"
        "end tell",
        applescript_quote(app));
    auto const ran = runner.run_osascript(script);
    if (!ran)
        return std::unexpected(ran.error());
    return observed(cut_scalar_values(*ran, READ_LIMIT));
}

OsascriptRunner const& system_runner()
{
    static OsascriptRunner const runner(OSASCRIPT_PATH);
    return runner;
}

} // namespace

std::optional<std::uint16_t> key_code_for(std::string_view name)
{
    auto const lowered = ascii_lower(name);
    for (auto const& key : KEY_CODES) {
        if (key.name == lowered)
            return key.code;
    }
    return std::nullopt;
}

std::string typing_script(std::string_view app, std::string_view text)
{
    return front_action_script(app, fmt::format("keystroke {}", applescript_quote(text)));
}

std::string menu_script(std::string_view app, std::span<std::string const> names)
{
    std::string script = fmt::format("{}\ndelay 0.3\ntell application \"System Events\" to tell process {} to click ",
        activate_line(app), applescript_quote(app));
    if (names.empty())
        return script;
    // The target names the item first and the menu bar last: the names are walked from the item
    // up, each quoted once and written straight into the one buffer.
    std::size_t size = script.size();
    for (auto const& name : names)
        size += 2 * name.size() + 40;
    script.reserve(size);
    // Each name goes in twice but one (the item); the second copy is taken from the first.
    auto const twice = [&](std::string_view before, std::string_view name, std::string_view between,
                           std::string_view after) {
        script.append(before);
        std::size_t const quoted = script.size();
        append_applescript_quoted(script, name);
        std::size_t const length = script.size() - quoted;
        script.append(between).append(script, quoted, length).append(after);
    };
    script.append("menu item ");
    append_applescript_quoted(script, names.back());
    script.append(" of ");
    for (std::size_t i = names.size() - 1; i-- > 1;)
        twice("menu ", names[i], " of menu item ", " of ");
    twice("menu ", names.front(), " of menu bar item ", " of menu bar 1");
    return script;
}

std::span<std::string_view const> app_operation_names()
{
    return APP_OPERATION_NAMES;
}

OpResult run_app_operation(ShellRef const&, SharedBridge& bridge, std::string const& op, Args const& args)
{
    return run_app_operation(system_runner(), bridge, op, args);
}

OpResult run_app_operation(OsascriptRunner const& runner, SharedBridge& bridge, std::string const& op,
    Args const& args)
{
    if (app_name_refused(args))
        return std::unexpected("name the app exactly as its window is titled");
    if (auto refused = require_apps_grant(bridge))
        return std::unexpected(std::move(*refused));

    auto const named = std::find(APP_OPERATION_NAMES.begin(), APP_OPERATION_NAMES.end(), op);
    if (named == APP_OPERATION_NAMES.end())
        return std::unexpected(fmt::format("unknown app op: {}", op));

    auto const app = app_name_arg(args);
    if (!app)
        return std::unexpected(app.error());

    switch (static_cast<Which>(named - APP_OPERATION_NAMES.begin())) {
    case Which::Focus:
        args.let_go();
        return app_focus(runner, *app);
    case Which::Menu:
        return app_menu(runner, *app, args);
    case Which::Keys:
        return app_keys(runner, *app, args);
    case Which::Shortcut:
        return app_shortcut(runner, *app, args);
    case Which::Read:
        args.let_go();
        return app_read(runner, *app);
    }
    return std::unexpected(fmt::format("unknown app op: {}", op));
}

} // namespace tolvek
