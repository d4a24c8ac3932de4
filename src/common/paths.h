// Lexical path helpers on "/"-separated text. They never touch the file
// system and never resolve links.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace printprep {

// Shortest equivalent path: repeated "/" folded, "." dropped, "name/.."
// removed, ".." above a root dropped, no trailing "/" except the root
// itself; "" becomes ".".
std::string pathClean(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string pathJoin(std::initializer_list<std::string_view> elements);

// Everything up to and including the last "/", cleaned; "." without "/".
std::string pathDir(std::string_view path);

// Last element after trailing "/" are dropped; "." for "", "/" for "///".
std::string pathBase(std::string_view path);

}  // namespace printprep
