#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirrovane {

// The extension of a client-side file name with its dot, taken from its last component; ""
// when the name has none.
std::string file_extension(std::string_view client_name);

// Whether a folder name, as it will stand on disk (the project, or "<date>_<label>"), names
// exactly that one folder on Linux and on Windows alike.
bool is_portable_folder_name(std::string_view folder_name);

// The extension ("" for none, else with its dot) as it will stand on disk after a file name
// of name_bytes_before bytes, or nothing when no platform could store it under that name.
std::optional<std::string> stored_extension(std::string_view extension, std::size_t name_bytes_before);

}  // namespace mirrovane
