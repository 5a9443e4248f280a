// Where the Brask library keeps its data and its downloaded models. Both are
// computed from the environment only; nothing is created or checked.
//
// Environment values are used exactly as set; a value that is not UTF-8
// counts as unset.
#pragma once

#include <filesystem>

namespace brask::config {

// BRASK_DATA_DIR; else the application-support folder joined with
// "Brask/Data"; else the relative path ".local/share/Brask/Data".
std::filesystem::path data_dir();

// BRASK_MODELS_DIR; else HOME joined with "Models"; else the relative path
// "Models".
std::filesystem::path models_dir();

}  // namespace brask::config
