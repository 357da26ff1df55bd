#pragma once

// Lexical path components as the bridge compares paths: split at "/", empty pieces dropped, "."
// dropped except as the first piece of a path that does not begin with "/" (a current-folder
// component), a leading "/" is the root component, ".." a parent component, every other piece a
// normal component. "\" is an ordinary character. Nothing touches the file system. Pure
// functions, any thread; the views point into the argument.

#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

enum class PathComponentKind {
    Root,
    CurrentFolder,
    Parent,
    Normal,
};

struct PathComponent {
    PathComponentKind kind;
    std::string_view text; // "/", ".", ".." or the piece itself

    bool operator==(PathComponent const&) const = default;
};

std::vector<PathComponent> path_components(std::string_view path);

// Equal when the lists of components are equal (so "/a/b/" equals "/a//b/.").
bool paths_equal(std::string_view a, std::string_view b);

// True when outer's components are a prefix of path's (a path lies inside itself; /a/bc does not
// lie inside /a/b).
bool path_lies_inside(std::string_view path, std::string_view outer);

// The text of the last component when it is a normal component, otherwise the whole path.
// The bytes are returned as they are; callers that need valid UTF-8 convert afterwards.
std::string_view path_label(std::string_view path);

} // namespace tolvek
