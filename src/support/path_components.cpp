/*
 * Splits a path into root, current-folder, parent and normal components by walking from one '/' to
 * the next. Equality, containment and labels all compare the resulting component lists.
 */
#include "support/path_components.h"

namespace tolvek {

std::vector<PathComponent> path_components(std::string_view path)
{
    std::vector<PathComponent> components;
    std::size_t pos = 0;
    bool const absolute = !path.empty() && path.front() == '/';
    if (absolute) {
        components.push_back({ PathComponentKind::Root, path.substr(0, 1) });
        pos = 1;
    }
    bool first_piece = true;
    // Using <= lets the piece after a trailing '/' be visited as empty. For "a/b/" the pieces are
    // "a", "b" and "", then pos becomes 5 and the loop ends.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view const piece = path.substr(pos, end - pos);
        if (piece.empty()) {
            // Doubled or trailing separators leave nothing.
        } else if (piece == ".") {
            // "./a" keeps the current-folder component, but "a/." and "/./a" drop it.
            if (first_piece && !absolute)
                components.push_back({ PathComponentKind::CurrentFolder, piece });
        } else if (piece == "..") {
            components.push_back({ PathComponentKind::Parent, piece });
        } else {
            components.push_back({ PathComponentKind::Normal, piece });
        }
        // Only the very first piece of a relative path may be the current-folder component.
        first_piece = false;
        pos = end + 1;
    }
    return components;
}

bool paths_equal(std::string_view a, std::string_view b)
{
    return path_components(a) == path_components(b);
}

bool path_lies_inside(std::string_view path, std::string_view outer)
{
    auto const inner_parts = path_components(path);
    auto const outer_parts = path_components(outer);
    // An empty outer path has no components, so every path lies inside it.
    if (outer_parts.size() > inner_parts.size())
        return false;
    for (std::size_t i = 0; i < outer_parts.size(); ++i) {
        if (!(inner_parts[i] == outer_parts[i]))
            return false;
    }
    return true;
}

std::string_view path_label(std::string_view path)
{
    auto const parts = path_components(path);
    // For "/" or "a/.." the last component is not normal, so the whole path is returned.
    if (!parts.empty() && parts.back().kind == PathComponentKind::Normal)
        return parts.back().text;
    return path;
}

} // namespace tolvek
