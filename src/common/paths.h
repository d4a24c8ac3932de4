// Lexical path helpers on "/"-separated text. They never touch the file
// system and never resolve links, so "name/.." names the directory holding
// "name" only when "name" is not a symbolic link: the kernel follows the
// link first. Where that matters, ".." elements are kept.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace printprep {

// What cleaning does with "..": lexical removes "name/.." (and ".." right
// after the root); kept leaves every ".." where it stands.
enum class dotDot { lexical, kept };

// Shortest equivalent path: repeated "/" folded, "." dropped, "name/.."
// removed (lexical), ".." above a root dropped (lexical), no trailing "/"
// except the root itself; "" becomes ".".
std::string pathClean(std::string_view path, dotDot rule = dotDot::lexical);

// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string pathJoin(std::initializer_list<std::string_view> elements, dotDot rule = dotDot::lexical);

// Everything up to and including the last "/", cleaned; "." without "/".
std::string pathDir(std::string_view path, dotDot rule = dotDot::lexical);

// Last element after trailing "/" are dropped; "." for "", "/" for "///".
std::string pathBase(std::string_view path);

}  // namespace printprep
