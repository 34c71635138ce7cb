#pragma once

#include <string>

namespace tessara {

// Moves a full file out of the way in the one way every rotating output of the program does:
// PATH.(keep-1) -> PATH.keep ... PATH.1 -> PATH.2, PATH -> PATH.1, the oldest deleted; with
// `keep` below 1, PATH is deleted. False when PATH could not be moved (errno says why); PATH is
// then free to be created again only when true.
bool shift_numbered_files(const std::string& path, int keep);

}  // namespace tessara
